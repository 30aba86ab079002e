// The simulator's certificates: a CA of its own (DIR/ca.pem, key DIR/ca.key)
// and a server key (DIR/server.key), both created by `init`; at every start
// `serve` issues a fresh server certificate for the address it listens on
// (an IP address subject-alternative name), signed by that CA, valid for a
// year. Keys are EC P-256, written with mode 0600.
//
// Clients trust DIR/ca.pem. For fault tests the certificate can name another
// address or be already expired.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace orvsim {

// Creates ca.key, ca.pem and server.key in `dir` (none may exist yet).
bool CreateAuthority(const std::string& dir, std::string* error);

struct CertificateOptions {
  std::string address;   // the name in the certificate: an IP address or a DNS name
  bool expired = false;  // valid from two days ago until yesterday
};

// A TLS 1.2+ server context with a new certificate for options.address.
SSL_CTX* NewServerContext(const std::string& dir, const CertificateOptions& options,
                          std::string* error);

}  // namespace orvsim
