// Hashing of the account secrets: passwords and PINs as bcrypt ("$2b$", cost 10),
// login tokens as SHA-256, and new tokens as random version-4 UUIDs.
//
// All functions are thread-safe and never throw. None of them logs its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/bcrypt/bcrypt.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::secret {

// The bcrypt functions of the common package, under the names the account code uses.
using bcrypt::ComparePassword;
using bcrypt::HashPassword;
using bcrypt::kBcryptCost;
using bcrypt::kBcryptMaxBytes;
using bcrypt::kErrTooLong;

// Lower-case hex of the SHA-256 of a token: the form tokens are stored and looked up in.
std::string HashToken(std::string_view token);

// A new random version-4 UUID in its 36-character text form.
std::string NewToken();

}  // namespace tvl::osservice::secret
