/*
 * Turns passwords into salted hashes, checks them, and keeps a keyed memory of checks that passed.
 * HashPassword and VerifyPassword share Derive, so equal password, salt and round count give equal
 * hashes. Remember stores whatever it is told without checking, so it may be called only after
 * VerifyPassword has accepted the same password and stored hash.
 */
#include "hsmsim/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace orvsim {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

bool Derive(std::string_view password, const std::string& salt, uint32_t iterations,
            std::string* out) {
  // Sized first, because PBKDF2 writes kHashBytes straight into the string's buffer.
  out->assign(kHashBytes, '\0');
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), static_cast<int>(kHashBytes),
                           reinterpret_cast<unsigned char*>(out->data())) == 1;
}

}  // namespace

bool HashPassword(std::string_view password, StoredPassword* out) {
  out->salt.assign(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out->salt.data()), kSaltBytes) != 1) {
    return false;
  }
  // Stored with the hash and used again by VerifyPassword, so changing kIterations leaves older
  // records verifiable.
  out->iterations = kIterations;
  return Derive(password, out->salt, out->iterations, &out->hash);
}

bool VerifyPassword(const StoredPassword& stored, std::string_view password) {
  // The comparison below reads kHashBytes from both buffers, so a stored hash of another length
  // must stop here.
  if (stored.hash.size() != kHashBytes || stored.iterations == 0) return false;
  std::string computed;
  if (!Derive(password, stored.salt, stored.iterations, &computed)) return false;
  return CRYPTO_memcmp(computed.data(), stored.hash.data(), kHashBytes) == 0;
}

LoginCache::LoginCache() {
  if (RAND_bytes(secret_, sizeof secret_) != 1) {
    // Without a secret key the cache would be a table of password hashes
    // anyone could recompute: refuse to run rather than weaken it.
    abort();
  }
}

std::string LoginCache::Key(std::string_view user, std::string_view password) const {
  std::string message(user);
  // The separator keeps pairs apart: without it user "ab" with password "c" and user "a" with "bc"
  // would share a key.
  message.push_back('\0');
  message.append(password);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_, sizeof secret_,
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  // Wipes the clear password from this copy before its memory is freed.
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool LoginCache::Known(std::string_view user, std::string_view password,
                       const std::string& storedHash) {
  const std::string key = Key(user, password);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second == storedHash;
}

void LoginCache::Remember(std::string_view user, std::string_view password,
                          const std::string& storedHash) {
  const std::string key = Key(user, password);
  std::lock_guard lock(mu_);
  // The test runs before the insert, so the map never passes kMaxEntries. Emptying it costs only
  // fresh full checks.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = storedHash;
}

}  // namespace orvsim
