// The two archive forms the update tool installs.
//
// A module update package is a zip file holding one gzip-compressed tar archive per
// module, named "<module id>.tar.gz" at the zip's top level. `unzipTarGz` checks every
// module archive against the MD5 the registry announced while it reads it, and unpacks
// each into its own folder "<entry name>-install" of the target. A module archive is
// unpacked into a hidden staging folder first and renamed into place only once it is
// complete and its checksum matched; a failed one leaves no folder behind.
//
// Refused: a module archive that the checksum table does not list or lists without a
// checksum, a checksum that differs, a listed archive missing from the package (each
// the "A00500" "error.upgrade_pkg_err" error); an entry name that is absolute or climbs
// out with ".." (zip or tar); a tar entry that is not a regular file or a folder
// ("err file type"). Folders missing in front of a file are made (0755). Every file is
// closed as soon as it is written. Blocking; callable from any thread.
#pragma once

#include <map>
#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::kup::install {

// Zip entry name ("<id>.tar.gz") -> announced MD5 (hexadecimal, either case).
using Checksums = std::map<std::string, std::string>;

inline constexpr const char* kInstallSuffix = "-install";
inline constexpr const char* kErrFileType = "err file type";

// The verification failure: "A00500" "error.upgrade_pkg_err".
Error PkgErr();

// Unpacks the package `zip_path` into the folder `target` (host paths).
Status unzipTarGz(const Checksums& sums, const std::string& zip_path, const std::string& target);

// Unpacks a root-file-system package (gzip-compressed tar) into `target` with the
// system's `tar` (xzf FILE -C TARGET), after checking that no entry is absolute,
// climbs out with "..", or is a link or device. Returns tar's error.
Status extractTarGz(const std::string& path, const std::string& target);

// True when `name` is a relative path none of whose components is "..".
bool SafeEntryName(std::string_view name);

}  // namespace tvl::kup::install
