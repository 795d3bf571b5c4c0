/*
 * Puts libsodium's password hashing, digests, random bytes and base64 behind std::string results.
 * Everything but Base64 passes through Ready first, so a library that failed to start shows as
 * false or an empty string.
 */
#include "platform/crypto/crypto.h"

#include <sodium.h>

#include <vector>

namespace crypto {

bool Ready() {
  // Only a negative result is a failure; 1 means the library was already initialised. The static
  // keeps the first answer, so a failed start is not tried again.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool HashPassword(std::string_view password, std::string& hash, Cost cost) {
  if (!Ready()) return false;
  const bool strong = cost == Cost::Interactive;
  const unsigned long long ops =
      strong ? crypto_pwhash_OPSLIMIT_INTERACTIVE : crypto_pwhash_OPSLIMIT_MIN;
  const std::size_t mem = strong ? crypto_pwhash_MEMLIMIT_INTERACTIVE : crypto_pwhash_MEMLIMIT_MIN;
  char out[crypto_pwhash_STRBYTES];
  // The caller's hash is written only on success and keeps its old value otherwise.
  if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0) return false;
  hash = out;
  return true;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  if (hash.empty() || !Ready()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool IsPasswordHash(const std::string& hash) {
  // STRBYTES counts the closing NUL, so a hash must be shorter than that. An embedded NUL would
  // make the library judge only the part before it.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string::npos || !Ready()) {
    return false;
  }
  // Reads the algorithm and its limits without hashing anything: -1 only for a text that is no
  // such hash (the limits given decide only whether a readable one would be made again).
  return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

bool IsMinimalCostHash(const std::string& hash) {
  // 0: readable, and made with exactly these limits.
  return IsPasswordHash(hash) &&
         crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_MIN,
                                        crypto_pwhash_MEMLIMIT_MIN) == 0;
}

std::string Digest(std::string_view text) {
  if (!Ready()) return "";
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  char hex[sizeof out * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

std::string RandomHex(std::size_t bytes) {
  if (bytes == 0 || !Ready()) return "";
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The library also writes a NUL: 16 bytes need 33 characters, and pop_back leaves 32.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  // Wipes the raw bytes before their memory is released.
  sodium_memzero(raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string Base64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts the terminating NUL the library writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  out.pop_back();
  return out;
}

}  // namespace crypto
