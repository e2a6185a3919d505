// Random texts for generated names (pool names, group-space namespaces, file system
// labels), logins and passwords, and random UUIDs. Both draw from the kernel's
// cryptographic source (also right after a fork), so their texts may serve as
// secrets. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tvl::random {

// Positions 0-15 are the lower-case hexadecimal digits, 0-61 all 62 characters.
inline constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n characters drawn uniformly (from the cryptographic source) from alphabet positions lo..hi (both included). Empty
// when n < 1, lo < 0, hi > 61 or lo >= hi.
std::string RandStringRange(int n, int lo, int hi);

// A new random (version 4) UUID in its lower-case text form.
std::string NewUUID();

}  // namespace tvl::random
