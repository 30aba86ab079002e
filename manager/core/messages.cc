/*
 * Holds the wording of the manager's message boxes in one constant table and turns a row into a
 * ready Message. BuildMessage finds the row by id, copies its icon, buttons and caption, and then
 * rebuilds the text from left to right, putting values in place of the placeholders. MessageName
 * uses the same lookup for the short name. The table is never modified and there is no other
 * shared state, so calls need no order and may come from different threads.
 */
#include "manager/core/messages.h"

#include <cstdio>

#include "common/text.h"

namespace trova {
namespace {

// One line of the table. The views point at string literals, which live as long as the program, so
// a row owns nothing and the whole table can be constexpr.
struct MessageRow {
  MessageId id;
  std::string_view name;
  MessageIcon icon;
  MessageButtons buttons;
  // Copied as it stands: BuildMessage fills placeholders in the text only, so a "%s" written here
  // would be shown literally.
  std::u16string_view caption;
  std::u16string_view text;
};

// The texts are the administrator-facing wording, byte for byte, including
// the long-standing spellings "alteraões" and "Não possível" that existing
// installations and their documentation show.
constexpr MessageRow kMessages[] = {
    {MessageId::kCloseWithChanges, "close-with-changes", MessageIcon::kQuestion,
     MessageButtons::kYesNo, u"Atenção",
     u"Algumas configurações foram alteradas.\n\nO Serviço de Integração deve ser reinicializado "
     u"para que as alterações tenham efeito.\n\nDeseja fechar o Gerenciador assim mesmo?"},
    {MessageId::kStartRefused, "start-refused", MessageIcon::kError, MessageButtons::kOk, u"Erro",
     u"Não possível iniciar o Serviço de Integração.\n\nCódigo [%x]."},
    {MessageId::kStopRefused, "stop-refused", MessageIcon::kError, MessageButtons::kOk, u"Erro",
     u"Não possível parar o Serviço de Integração.\n\nCódigo [%x]."},
    {MessageId::kNoHsm, "no-HSM", MessageIcon::kError, MessageButtons::kOk, u"Acesso ao HSM/Brivet",
     u"Não foi possível conectar ao HSM/Brivet.\n\nVerifique se todos os campos estão "
     u"preenchidos corretamente.\n\n"},
    {MessageId::kNoOperator, "no-operator", MessageIcon::kError, MessageButtons::kOk,
     u"Acesso ao HSM/Brivet",
     u"A conexão com o HSM/Brivet está correta.\n\nNo entanto o usuário digitado não tem "
     u"permissão de Operador do HSM/Brivet.\n\nA permissão de Operador é obrigatória.\n\n"},
    {MessageId::kHsmPasswordTooLong, "password-too-long", MessageIcon::kError, MessageButtons::kOk,
     u"Atenção",
     u"Não foi possível aplicar as alterações.\n\nA senha do usuário deverá ter no máximo 16 "
     u"caracteres.\n\nEm caso de atendimento de Suporte envie um e-mail para %s.\n\n"},
    {MessageId::kAdPasswordTooLong, "ad-password-too-long", MessageIcon::kError,
     MessageButtons::kOk, u"Atenção",
     u"Não foi possível aplicar as alterações.\n\nA senha do usuário deverá ter no máximo 31 "
     u"caracteres.\n\nEm caso de atendimento de Suporte envie um e-mail para %s.\n\n"},
    {MessageId::kApplied, "applied", MessageIcon::kInformation, MessageButtons::kOk, u"Aplicar",
     u"As alterações foram aplicadas com sucesso.\n\nO Serviço de Integração deve ser "
     u"reinicializado para que as alterações tenham efeito.\n\n"},
    {MessageId::kNotApplied, "not-applied", MessageIcon::kError, MessageButtons::kOk, u"Atenção",
     u"Não foi possível aplicar as alterações.\n\nConsulte o arquivo de configuração "
     u"TROVASYNC.INI\n\nEm caso de atendimento de Suporte envie um e-mail para %s.\n\n"},
    {MessageId::kNoGroup, "no-group", MessageIcon::kError, MessageButtons::kOk, u"Atenção",
     u"Nenhum Grupo do AD foi selecionado.\n\nVocê deve selecionar um Grupo para Aplicar as "
     u"alteraões.\n\nEm caso de atendimento de Suporte envie um e-mail para %s.\n\n"},
    {MessageId::kNoDomainController, "no-DC", MessageIcon::kError, MessageButtons::kOk,
     u"Acesso ao Controlador de Domínio",
     u"Não foi possível conectar no Controlador de Domínio (DC).\n\nVerifique se todos os campos "
     u"estão preenchidos corretamente.\n\n"},
    {MessageId::kBadAddress, "bad-address", MessageIcon::kError, MessageButtons::kOk, u"Atenção",
     u"O endereço digitado não é válido.\n\nDigite um endereço IPv4 (por exemplo 10.0.0.5) ou o "
     u"nome DNS do servidor.\n\n"},
    {MessageId::kBadDirectoryAddress, "bad-directory-address", MessageIcon::kError,
     MessageButtons::kOk, u"Atenção",
     u"O endereço digitado não é válido.\n\nDigite o nome DNS ou o endereço IPv4 do Controlador "
     u"de Domínio (por exemplo dc1.empresa.local ou 10.0.0.5), ou um endereço IPv6 entre "
     u"colchetes ([fd00::5]). Uma porta pode seguir após dois-pontos: dc1.empresa.local:636 "
     u"usa LDAPS, :389 usa StartTLS.\n\n"},
    // Without the CA certificate the TLS link cannot be checked, and the
    // contact would fail as if the server or the account were wrong.
    {MessageId::kMissingCaFile, "missing-CA-file", MessageIcon::kError, MessageButtons::kOk,
     u"Atenção",
     u"O arquivo com o certificado da Autoridade Certificadora (CA) não existe ou não pode ser "
     u"lido:\n\n%f\n\nCopie o certificado da CA para esse arquivo ou indique outro arquivo com "
     u"\"trovactl set-ca\".\n\n"},
    // A CA file that another user could swap would let that user's server
    // pass the TLS check and receive the password: refused before any
    // contact, with the part of the path that is at fault.
    {MessageId::kUnsafeCaFile, "unsafe-CA-file", MessageIcon::kError, MessageButtons::kOk,
     u"Atenção",
     u"O arquivo com o certificado da Autoridade Certificadora (CA) não é seguro:\n\n%f\n\n"
     u"Motivo: %r.\n\nSomente o root pode alterar esse arquivo e as pastas acima dele. "
     u"Indique o certificado com \"trovactl set-ca\", que o copia para uma pasta protegida.\n\n"},
};

// Searches by id rather than indexing, so the rows need not follow the order of the enum. The
// function must return a reference to something, hence the first row after the loop; an id added
// without a row would show up as the question asked on closing.
const MessageRow& RowOf(MessageId id) {
  for (const MessageRow& row : kMessages) {
    if (row.id == id) return row;
  }
  return kMessages[0];  // unreachable: every id has its row (see the table test)
}

}  // namespace

// Arguments that the row's text has no placeholder for are simply not used, so a caller passes
// only what its message needs. The detail of the result stays empty and is the caller's to fill.
Message BuildMessage(MessageId id, std::string_view supportEmail, uint32_t code,
                     std::string_view file, std::string_view reason) {
  const MessageRow& row = RowOf(id);
  // Large enough for any code: 32 bits give at most eight hexadecimal digits and the terminating
  // zero. Code 1062 becomes "426", so "[%x]" in a text reads "[426]".
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
  // The placeholders are replaced, never handed to a formatter, so a '%' in
  // the support address stays what it is.
  const struct {
    // The values are owned strings because the conversions return temporaries that must last
    // through the loop below. The address is widened byte by byte, while path and reason are
    // decoded as UTF-8 so that accents in them survive.
    std::u16string_view placeholder;
    std::u16string value;
  } fills[] = {{u"%s", WidenText(supportEmail)},
               {u"%x", WidenText(hex)},
               {u"%f", DecodeUtf8(file)},
               {u"%r", DecodeUtf8(reason)}};
  // Initialised by position, so this line depends on the order of the members in Message.
  Message out{row.icon, row.buttons, std::u16string(row.caption), {}, {}};
  std::u16string_view text = row.text;
  // Consumes the template from the front. Inserted values go straight to the output and are not
  // scanned again, so a path that contains "%r" is shown with those two characters. Each pass
  // removes a whole placeholder or one code unit, which is what ends the loop; an empty
  // placeholder in the list above would break that.
  while (!text.empty()) {
    bool filled = false;
    for (const auto& fill : fills) {
      if (text.starts_with(fill.placeholder)) {
        out.text += fill.value;
        text.remove_prefix(fill.placeholder.size());
        filled = true;
        break;
      }
    }
    // Ordinary text, and also a '%' that starts none of the four placeholders, passes through
    // unchanged.
    if (!filled) {
      out.text += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

// The view refers to a literal in the table and stays valid for the life of the program.
std::string_view MessageName(MessageId id) {
  return RowOf(id).name;
}

}  // namespace trova
