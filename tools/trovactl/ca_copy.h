// The CA certificates that `trovactl set-ca` installs. The file the
// administrator names is read once and taken only as X.509 certificates
// (parsed by OpenSSL); the certificates, written again as PEM, become a copy
// in the programs' own CA folder (common/folder.h: /etc/trovasync), which
// only root can write. The deployment file then names the copy, so a later
// change of the original file, or of a folder above it, changes nothing the
// programs trust.
//
// Not thread-safe for the same copy (one set-ca at a time). Every failure
// says why (Portuguese, with accents) and leaves the previous copy in place.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace trova {

// The certificates of a CA file: PEM "CERTIFICATE" blocks, or one DER
// certificate. *pem gets each of them re-encoded as PEM, in order, and
// *count how many there are. Text outside the PEM blocks (comments, the
// output of `openssl x509 -text`) is left out. Refused: a file without a
// certificate, one with a private key anywhere, one with a PEM block of
// another kind, and a certificate that does not parse whole.
Status ParseCaCertificates(std::string_view bytes, std::string* pem, int* count);

// Writes `pem` atomically as `name` in the CA copies folder, mode 0644, owned
// by the program's user. The folder is made (0755) when missing; it must be
// one that nobody but root can change (common/trusted_file.h), and so must
// the copy. *path gets the copy's path.
Status InstallCaCopy(const std::string& name, std::string_view pem, std::string* path);

}  // namespace trova
