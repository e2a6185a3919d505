// Whole-file reading and atomic replacement for the small setting files of this
// package (the registry-region file and the device serial).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

// The whole content of `path` (a host path). Errors carry the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `data` through a temporary file in the same folder and a
// rename, so that readers see the old or the new content, never a part.
Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tvl::sutils
