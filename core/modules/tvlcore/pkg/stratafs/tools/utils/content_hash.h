// Content fingerprints of a file, each the XXH3-128 digest (seed 0) of some of its
// bytes as 32 lower-case hex digits (high half then low half, big-endian):
//   level 1: up to 1 MiB at the start, at the middle and at the end;
//   level 2: up to 1 MiB at every multiple of 10 MiB + 1 byte below the size;
//   level 3: the whole content.
// Clients compare these texts with values computed elsewhere, so every window is exact.
// Levels 1 and 2 take their 1 MiB buffer from a shared pool and feed whatever a read
// returns; level 3 fails on a read error.
#pragma once

#include <string>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::utils {

inline constexpr int64_t kHashWindow = 1'048'576;
inline constexpr int64_t kHashStep2 = 10'485'761;

Result<std::string> DoHashV1(fs::File& f);
Result<std::string> DoHashV2(fs::File& f);
Result<std::string> DoHashV3(fs::File& f);
// "1", "2", anything else level 3.
Result<std::string> DoHashLevel(fs::File& f, std::string_view level);

}  // namespace tvl::stratafs::utils
