// Hashing of the account secrets: passwords and PINs as bcrypt ("$2b$", cost 10),
// login tokens as SHA-256, and new tokens as random version-4 UUIDs.
//
// All functions are thread-safe and never throw. None of them logs its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::secret {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes; longer secrets are refused, not cut.
inline constexpr size_t kBcryptMaxBytes = 72;
inline constexpr std::string_view kErrTooLong = "bcrypt: password length exceeds 72 bytes";

// The bcrypt hash of secret with a fresh salt. Errors: a secret longer than 72 bytes
// (kErrTooLong), a failing random source or hash.
Result<std::string> HashPassword(std::string_view secret, int cost = kBcryptCost);

// True when secret matches the stored hash (a constant-time comparison of the
// computed hash). An empty or malformed hash never matches, nor does a secret longer
// than 72 bytes.
bool ComparePassword(std::string_view hash, std::string_view secret);

// Lower-case hex of the SHA-256 of a token: the form tokens are stored and looked up in.
std::string HashToken(std::string_view token);

// A new random version-4 UUID in its 36-character text form.
std::string NewToken();

}  // namespace tvl::osservice::secret
