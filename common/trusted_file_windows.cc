/*
 * Judges one part of a Windows path at a time and words the refusals. RootLength and RootOf settle
 * where the walk over a path starts; Examine reads a part's facts through one handle and passes
 * its owner and access list to JudgeTrust. A refusal travels back in a TrustRefusal, which Refuse
 * completes, and ErrorDetail turns a Windows error number into text. Nothing here keeps state
 * between calls.
 */
#include <windows.h>

#include <cctype>
#include <cwctype>

#include "common/file_security.h"
#include "common/trusted_file_platform.h"
#include "common/windows_security.h"
#include "common/windows_util.h"

namespace trova::trust_platform {
namespace {

// %A is the account (its name and SID), %R the right it holds.
constexpr PairedText<TrustProblem> kTexts[] = {
    {TrustProblem::kNotAbsolute, "o caminho %P nao comeca em uma unidade (como C:\\)",
     "o caminho %P não começa em uma unidade (como C:\\)"},
    {TrustProblem::kForeignOwner,
     "%P pertence a %A, e nao ao SYSTEM, aos Administradores ou a conta do programa",
     "%P pertence a %A, e não ao SYSTEM, aos Administradores ou à conta do programa"},
    {TrustProblem::kWritable, "outros usuarios podem alterar %P: %A tem o direito %R",
     "outros usuários podem alterar %P: %A tem o direito %R"},
    {TrustProblem::kLink,
     "%P eh um link simbolico ou ponto de juncao, que nao eh seguido; indique o caminho real",
     "%P é um link simbólico ou ponto de junção, que não é seguido; indique o caminho real"},
};

// Returns false in every case, so a caller can fill the refusal and leave in one statement. The
// error number, SID, account and rights are not touched here: Examine sets those that apply before
// it calls this.
bool Refuse(TrustRefusal* out, TrustProblem problem, const std::string& part) {
  out->problem = problem;
  out->part = part;
  return false;
}

}  // namespace

std::string_view Separators() {
  return "\\/";
}

// Only a drive letter's root: a network path (\\server\share) would be
// judged by a server whose administrators are not this machine's.
size_t RootLength(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive ? 3 : 0;
}

// Expects a path for which RootLength gave 3. The separator becomes a backslash whichever one was
// written: "c:/dados" gives "c:\".
std::string RootOf(std::string_view path) {
  return std::string(path.substr(0, 2)) + "\\";
}

// True with `kind` set, or false with `out` filled and `kind` left as it was.
bool Examine(const std::string& part, PartKind* kind, TrustRefusal* out) {
  win::PathFacts facts;
  const DWORD read = win::ReadPathFacts(win::WideFromNarrow(part), &facts);
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) {
    return Refuse(out, TrustProblem::kMissing, part);
  }
  if (read != ERROR_SUCCESS) {
    out->errorNumber = static_cast<int>(read);
    return Refuse(out, TrustProblem::kUnreadable, part);
  }
  // Tested before the owner and access list, because the facts describe the link itself and not
  // the place it names.
  if (facts.IsLink()) return Refuse(out, TrustProblem::kLink, part);
  const TrustJudgement judged = JudgeTrust(facts.security, win::ProcessUserSid(), facts.IsFolder());
  if (judged.verdict != TrustVerdict::kTrusted) {
    out->sid = judged.sid;
    out->account = win::AccountNameOf(judged.sid);
    out->rights = judged.rights;
    return Refuse(out,
                  judged.verdict == TrustVerdict::kForeignOwner ? TrustProblem::kForeignOwner
                                                                : TrustProblem::kWritable,
                  part);
  }
  *kind = !facts.onDisk ? PartKind::kOther : facts.IsFolder() ? PartKind::kFolder : PartKind::kFile;
  return true;
}

// Links are refused by Examine, so the walk never asks where one leads.
bool ReadLink(const std::string& link, std::string*, TrustRefusal* out) {
  return Refuse(out, TrustProblem::kLink, link);
}

std::span<const PairedText<TrustProblem>> PlatformTexts() {
  return kTexts;
}

// A log gets the number alone. Otherwise the system's words come first, as in "<words>, erro do
// Windows 5"; if the system has no message for the error, the number stands alone here too.
std::string ErrorDetail(int error, bool forLog) {
  const std::string number = "erro do Windows " + std::to_string(error);
  if (forLog) return number;
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  // The system allocated this buffer, and `words` already holds its own copy. The trimming below
  // drops the final period and line break, so that the comma and number can follow.
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (iswspace(words.back()) || words.back() == L'.')) words.pop_back();
  return words.empty() ? number : win::Utf8FromWide(words) + ", " + number;
}

}  // namespace trova::trust_platform
