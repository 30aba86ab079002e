/*
 * Turns a failed directory or HSM contact into one line of Portuguese by looking up its values in
 * constant tables. Both entry points first gather what a text may quote into a Fills, then take
 * the first row that fits and expand its placeholders. Directory rows match on a combination of
 * fields, so their order carries meaning, while HSM rows match on the result code alone.
 * Certificate findings are worded separately beforehand and enter the directory text as one more
 * fill.
 */
#include "manager/core/failure_causes.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "common/text_table.h"
#include "hsmsession/hsm_session.h"
#include "orvclient/orvclient.h"

namespace trova {
namespace {

// Placeholders of the cause texts: "%a" the peer as HOST:PORTA, "%h" the
// host alone, "%t" the time limit in seconds, "%n" the result code, "%f"
// the CA file, "%c" what was wrong with the certificate, "%d" the peer's or
// the library's diagnostic (rows that quote it end with ": %d", dropped
// when there is none).
struct Fills {
  std::string address, host, seconds, code, caFile, certificate, diagnostic;
};

std::string Fill(std::string_view text, const Fills& fills) {
  // Drops exactly the four characters of ": %d", so a cause without a diagnostic does not end in a
  // dangling colon. Only the local view shrinks; the table's text is untouched.
  if (fills.diagnostic.empty() && text.ends_with(": %d")) text.remove_suffix(4);
  return FillPattern(text, {{'a', fills.address},
                            {'h', fills.host},
                            {'t', fills.seconds},
                            {'n', fills.code},
                            {'f', fills.caFile},
                            {'c', fills.certificate},
                            {'d', fills.diagnostic}});
}

// A colon inside the host marks it as IPv6, which needs brackets to keep the port apart: "::1" and
// 636 give "[::1]:636", while "dc1" and 636 give "dc1:636". The host must come without brackets,
// or they would be doubled.
std::string Address(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + std::to_string(port);
}

// The rows are tried in order; an unset field matches anything. Samba and
// Active Directory answer 49 (invalidCredentials) both for an account that
// does not exist and for a wrong password, so one text says both.
struct DirectoryCauseRow {
  std::optional<LdapOutcome> outcome;
  std::optional<LdapStep> step;
  std::optional<int> code;          // the LDAP result code
  std::optional<int> errorNumber;   // the system's errno of the TCP connection
  std::optional<bool> certificate;  // whether the TLS check named certificate problems
  std::string_view text;
};
// Narrow rows must stay above the wider ones that also match: ECONNREFUSED before the other
// connect failures, certificate findings before a refused StartTLS, and that before the remaining
// TLS failures. Timeout and cancellation come first and so win at whatever step they happen. The
// TLS rows stand above the one for code 49, so a failure in that step is never told as a wrong
// password. The last row sets no field and catches what is left; a row added below it would never
// be reached.
const DirectoryCauseRow kDirectoryCauses[] = {
    {LdapOutcome::kTimedOut, {}, {}, {}, {}, "sem resposta de %a em %t s"},
    {LdapOutcome::kCancelled, {}, {}, {}, {}, "a verificação foi interrompida"},
    {LdapOutcome::kDown, LdapStep::kResolve, {}, {}, {}, "o nome %h não foi encontrado: %d"},
    {LdapOutcome::kDown, LdapStep::kConnect, {}, ECONNREFUSED, {}, "conexão recusada por %a"},
    {LdapOutcome::kDown, LdapStep::kConnect, {}, {}, {}, "não foi possível conectar a %a: %d"},
    {{}, LdapStep::kTls, {}, {}, true, "certificado do DC não confiável: %c (TLS: %d)"},
    {LdapOutcome::kServerError,
     LdapStep::kTls,
     {},
     {},
     {},
     "%a recusou o StartTLS (código LDAP %n): %d"},
    {{}, LdapStep::kTls, {}, {}, {}, "a negociação TLS com %a falhou: %d"},
    {LdapOutcome::kServerError,
     {},
     kLdapInvalidCredentials,
     {},
     {},
     "conta ou senha recusada (código LDAP 49, invalidCredentials: o Controlador de Domínio dá "
     "o mesmo código para uma conta que não existe e para uma senha errada): %d"},
    {LdapOutcome::kServerError,
     {},
     {},
     {},
     {},
     "o Controlador de Domínio recusou o pedido (código LDAP %n): %d"},
    {LdapOutcome::kLocalError, {}, {}, {}, {}, "recusado antes de qualquer contato: %d"},
    {{}, {}, {}, {}, {}, "a conexão com %a falhou (código LDAP %n): %d"},
};

// T is deduced from both arguments, so the value passed must have exactly the type of the row's
// field.
template <typename T>
bool Matches(const std::optional<T>& wanted, const T& actual) {
  return !wanted || *wanted == actual;
}

struct CertificateText {
  unsigned bit;
  std::string_view text;
};
// The order here is the order in which several problems are listed in the message. Each text
// continues the words "o certificado", so it has to start with a verb phrase.
const CertificateText kCertificateTexts[] = {
    {kCertIssuerUnknown, "não foi emitido pela CA de %f"},
    {kCertWrongName, "não é de %h"},
    {kCertExpired, "expirou"},
    {kCertNotYetValid, "ainda não é válido (confira o relógio desta máquina)"},
    {kCertRevoked, "foi revogado"},
    {kCertInsecureAlgorithm, "usa um algoritmo inseguro"},
    {kCertOther, "foi recusado pela verificação TLS"},
};

// Several bits may be set at once, and each adds its text. For host dc1 with kCertWrongName and
// kCertExpired the result is "o certificado não é de dc1; expirou". With no bit set it is empty.
std::string CertificateProblems(unsigned problems, const Fills& fills) {
  std::string out;
  for (const CertificateText& row : kCertificateTexts) {
    if ((problems & row.bit) == 0) continue;
    out += out.empty() ? "o certificado " : "; ";
    out += Fill(row.text, fills);
  }
  return out;
}

struct HsmCauseRow {
  int32_t code;
  std::string_view text;
};
// Searched by code alone. These texts do not use %d, since HsmResultCause has no diagnostic to put
// there; a code without a row gets the general text at the end of that function.
const HsmCauseRow kHsmCauses[] = {
    {ORV_E_CONNECT, "conexão recusada por %a, ou o endereço não é alcançável"},
    {ORV_E_TLS,
     "certificado do HSM/Brivet não confiável, ou falha no TLS com %a (a CA confiada é a de %f)"},
    {ORV_E_TIMEOUT, "sem resposta de %a em %t s"},
    {ORV_E_LOGIN, "conta ou senha recusada pelo HSM/Brivet"},
    {ORV_E_BLOCKED, "a conta está bloqueada no HSM/Brivet"},
    {ORV_E_PERMISSION, "a conta não tem permissão para essa operação no HSM/Brivet"},
    {ORV_E_MALFORMED, "a resposta de %a não foi entendida (é mesmo um HSM/Brivet?)"},
    {ORV_E_CONNECTION_LOST, "a conexão com %a caiu durante a operação"},
    {ORV_E_TOO_LONG, "um nome ou uma senha é longo demais para o HSM/Brivet"},
    {ORV_E_ARGUMENT, "um valor inválido foi recusado pela biblioteca do HSM/Brivet"},
    {ORV_E_NOT_INITIALIZED, "a biblioteca do HSM/Brivet não foi iniciada"},
    {ORV_E_INTERNAL, "o HSM/Brivet falhou internamente (erro de armazenamento)"},
    {ORV_E_USER_EXISTS, "a conta já existe no HSM/Brivet"},
    {ORV_E_INVALID_NAME, "o nome não é um nome de conta válido para o HSM/Brivet"},
    {ORV_E_NO_OBJECT, "a conta não existe no HSM/Brivet"},
    {ORV_E_CANCELLED, "a operação foi interrompida"},
    {kIncompleteLoginCode, "endereço, conta ou senha em branco: o HSM/Brivet não foi contatado"},
};

}  // namespace

std::string DirectoryFailureCause(const DirectoryOutcome& outcome, std::string_view caFile) {
  const LdapStatus& failure = outcome.failure;
  // This has to come before the table search: the last row matches anything, so a success would
  // otherwise be described as a failed connection.
  if (outcome.ok || failure.ok()) return {};
  Fills fills;
  fills.address = Address(outcome.host, outcome.port);
  fills.host = outcome.host;
  fills.seconds = std::to_string(outcome.timeoutSeconds);
  fills.code = std::to_string(failure.code);
  fills.caFile = caFile;
  fills.diagnostic = failure.detail;
  // Must follow the host and CA file assignments, because CertificateProblems reads both from this
  // same `fills` to expand %h and %f.
  fills.certificate = CertificateProblems(failure.certificateProblems, fills);
  for (const DirectoryCauseRow& row : kDirectoryCauses) {
    // The certificate bits are reduced to whether there are any; which ones they were is already
    // in the %c text. For example, kDown at kConnect with ECONNREFUSED passes over the first three
    // rows and stops at the fourth, giving "conexão recusada por dc1:636" for host dc1 and port
    // 636.
    if (Matches(row.outcome, failure.outcome) && Matches(row.step, failure.step) &&
        Matches(row.code, failure.code) && Matches(row.errorNumber, failure.errorNumber) &&
        Matches(row.certificate, failure.certificateProblems != 0)) {
      return Fill(row.text, fills);
    }
  }
  return {};  // unreachable: the last row matches everything
}

// Unlike DirectoryFailureCause, this has no test for success and words whatever code it gets, so
// it is meant to be called only for a failure.
std::string HsmResultCause(int32_t code, std::string_view host, uint32_t port,
                           std::string_view caFile) {
  Fills fills;
  fills.address = Address(host, static_cast<int>(port));
  fills.host = host;
  // The limit comes from the constant, not from the call, so the text is right only while the
  // library really waits that long.
  fills.seconds = std::to_string(kHsmTimeoutSeconds);
  fills.code = std::to_string(code);
  fills.caFile = caFile;
  for (const HsmCauseRow& row : kHsmCauses) {
    if (row.code == code) return Fill(row.text, fills);
  }
  // An unlisted code is still reported by its number, so the administrator has something to look
  // up.
  return Fill("o HSM/Brivet respondeu com o código %n", fills);
}

}  // namespace trova
