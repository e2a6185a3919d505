// Small file helpers of the update tool. Paths are taken as given: callers pass
// appliance paths through sutils::RootPath first. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvl::kup::utils {

// True iff the path exists and is not a directory.
bool FileExists(const std::string& path);
// True iff the path exists, or looking it up fails for a reason other than
// "does not exist" (a permission error counts as existing).
bool PathExist(const std::string& path);
// Creates each missing path with its parents (0777 before the process's umask, so
// 0755 under the tool's umask 022). Stops silently at the first creation that fails
// for a reason other than "already exists".
void EnsureDirExist(const std::vector<std::string>& paths);

// The MD5 digest of `data` as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view data);

}  // namespace tvl::kup::utils
