#include "common/trusted_file.h"

#include <cstdio>
#include <system_error>

#include "common/text_table.h"

namespace trova {
namespace {

// Texts per problem; %P is the part that failed, %M its permission bits,
// %U its owner.
constexpr PairedText<TrustProblem> kProblemTexts[] = {
    {TrustProblem::kNotAbsolute, "o caminho %P nao comeca na pasta raiz (/)",
     "o caminho %P não começa na pasta raiz (/)"},
    {TrustProblem::kMissing, "%P nao existe", "%P não existe"},
    {TrustProblem::kUnreadable, "nao foi possivel examinar %P", "não foi possível examinar %P"},
    {TrustProblem::kNotFolder, "%P nao eh uma pasta", "%P não é uma pasta"},
    {TrustProblem::kNotRegular, "%P nao eh um arquivo comum", "%P não é um arquivo comum"},
    {TrustProblem::kForeignOwner, "%P pertence a outro usuario (uid %U), nao ao root",
     "%P pertence a outro usuário (uid %U), não ao root"},
    {TrustProblem::kWritable, "outros usuarios podem alterar %P (permissao %M)",
     "outros usuários podem alterar %P (permissão %M)"},
    {TrustProblem::kTooManyLinks, "o caminho %P passa por links simbolicos demais",
     "o caminho %P passa por links simbólicos demais"},
};

std::string Expand(const char* pattern, const TrustRefusal& r) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", r.mode & 07777);
  return FillPattern(pattern, {{'P', r.part}, {'M', mode}, {'U', std::to_string(r.owner)}});
}

const PairedText<TrustProblem>& TextOf(TrustProblem problem) {
  const PairedText<TrustProblem>* row = FindPairedText(kProblemTexts, problem);
  return row != nullptr ? *row : kProblemTexts[0];  // unreachable: every problem has its row
}

}  // namespace

// The log takes only the errno's number: its text may be translated and
// carry accents, which log lines never do.
std::string TrustRefusal::ForLog() const {
  std::string text = Expand(TextOf(problem).log, *this);
  if (problem == TrustProblem::kUnreadable) text += " (errno " + std::to_string(errorNumber) + ")";
  return text;
}

std::string TrustRefusal::ForConsole() const {
  std::string text = Expand(TextOf(problem).console, *this);
  if (problem == TrustProblem::kUnreadable) {
    text += " (" + std::error_code(errorNumber, std::generic_category()).message() + ")";
  }
  return text;
}

}  // namespace trova
