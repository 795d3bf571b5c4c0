// Password hashes, random tokens and base64, on libsodium. The one place that initialises the library
// and owns the hashing limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// True once libsodium is ready (initialised on the first call; safe from any thread).
bool Ready();

// How much work a password hash costs. Interactive is for every stored password; Minimal only
// for test fixtures and throwaway secrets that are never guessed at.
enum class Cost { Interactive, Minimal };

// A self-describing hash of the password (libsodium's crypto_pwhash_str: algorithm, limits and
// salt inside). False when the library is not ready or the hash cannot be made (out of memory).
bool HashPassword(std::string_view password, std::string& hash, Cost cost = Cost::Interactive);
// True when the password matches a hash made by HashPassword. An empty or malformed hash
// matches nothing.
bool VerifyPassword(const std::string& hash, std::string_view password);
// True when the text is a hash in the form HashPassword makes (algorithm, limits and salt
// readable), so that VerifyPassword can match it at all. The password itself is not looked at.
[[nodiscard]] bool IsPasswordHash(const std::string& hash);
// True when the hash was made with Cost::Minimal. No stored password is hashed so: older
// versions gave users without a password the Minimal hash of a random secret nobody knew.
[[nodiscard]] bool IsMinimalCostHash(const std::string& hash);

// A short digest of the text (BLAKE2b, 16 bytes, lower-case hex; "" when the library is not
// ready): tells two texts apart without keeping either.
std::string Digest(std::string_view text);

// `bytes` random bytes as lower-case hex ("" when the library is not ready).
std::string RandomHex(std::size_t bytes);

// Base64 of the bytes in one piece: the standard alphabet ("+", "/"), "=" padding, no line
// breaks. Needs no initialisation.
std::string Base64(std::string_view bytes);

}  // namespace crypto
