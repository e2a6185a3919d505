// Whole-file reads and writes for small appliance files (mode, version, locale,
// configuration). Paths are host paths: pass them through RootPath first.
// Thread-safe; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

// The file's whole content; error text "<path>: <strerror>" when it cannot be read
// (missing, a directory, no permission).
Result<std::string> ReadFile(const std::string& path);

// Writes `data` as the whole content, in place (truncate, write, close). A new file
// gets `mode` (less the umask); an existing file keeps its mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes through "<path>.tmp-<random>" in the same folder, fsync, rename over `path`.
// The result has exactly `mode`. A reader sees the old or the new content, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates the folder and its parents with `mode` (less the umask); existing is fine.
Status MkdirAll(const std::string& path, mode_t mode);

// White space: blank, tab, line ends, vertical tab and form feed.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
// `s` without its leading and trailing characters of `set` (white space by default;
// " \t" for the optional white space of HTTP). A view into `s`.
std::string_view TrimSpace(std::string_view s, std::string_view set = kWhiteSpace);
// `s` without its trailing characters of `set`. A view into `s`.
std::string_view TrimRight(std::string_view s, std::string_view set = kWhiteSpace);

}  // namespace tvl::sutils
