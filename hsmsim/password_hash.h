// Password storage of the simulated HSM and its memory of verified logins.
//
// Stored form: PBKDF2-HMAC-SHA256 over a random 16-byte salt, kIterations
// rounds, 32 bytes. The slow hash is what an attacker holding the state file
// faces.
//
// LoginCache: a successful check is remembered in memory under
// HMAC-SHA256(process key, user NUL password), the key drawn at random when
// the process starts and never stored. The entry also records the stored hash
// it was checked against, so a user that is removed and created again, with
// a new salt, is checked afresh. Failed checks are never remembered: every
// wrong password costs the full hash. The cache holds at most kMaxEntries and
// is emptied when full.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvsim {

struct StoredPassword {
  std::string salt;
  std::string hash;
  uint32_t iterations = 0;
};

inline constexpr uint32_t kIterations = 20000;

// A new salt and hash; false only when the random source fails.
bool HashPassword(std::string_view password, StoredPassword* out);

// Recomputes the hash and compares in constant time.
bool VerifyPassword(const StoredPassword& stored, std::string_view password);

class LoginCache {
 public:
  static constexpr size_t kMaxEntries = 10000;
  LoginCache();
  bool Known(std::string_view user, std::string_view password, const std::string& storedHash);
  void Remember(std::string_view user, std::string_view password, const std::string& storedHash);

 private:
  std::string Key(std::string_view user, std::string_view password) const;
  unsigned char secret_[32];
  std::mutex mu_;
  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace orvsim
