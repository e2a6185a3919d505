// Password hashing with bcrypt ("$2b$", cost 10 unless asked otherwise) through
// libxcrypt, and the constant-time check of a password against a stored hash.
//
// Both functions are thread-safe and never throw. Neither logs its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::bcrypt {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes; longer secrets are refused, not cut.
inline constexpr size_t kBcryptMaxBytes = 72;
inline constexpr std::string_view kErrTooLong = "bcrypt: password length exceeds 72 bytes";

// The bcrypt hash of secret with a fresh salt. Errors: a secret longer than 72 bytes
// (kErrTooLong), one holding a NUL byte, a failing random source or hash.
Result<std::string> HashPassword(std::string_view secret, int cost = kBcryptCost);

// True when secret matches the stored hash (a constant-time comparison of the
// computed hash). An empty or malformed hash never matches, nor does a secret longer
// than 72 bytes.
bool ComparePassword(std::string_view hash, std::string_view secret);

}  // namespace tvl::bcrypt
