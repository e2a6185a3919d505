// Lexical path helpers (no file-system access): cleaning, joining, containment.
// All are pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvl::sutils {

// Lexical clean: repeated "/" collapse, "." parts drop, ".." removes the part before
// it ("/.." stays "/"), no trailing "/". "" -> ".". A relative path stays relative.
std::string CleanPath(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result; all parts empty -> "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when `child` equals `parent` or lies below it, both taken as absolute (joined to
// "/") and cleaned; the parent "/" contains every path.
bool IsSubDir(std::string_view parent, std::string_view child);

// True when two different positions i, j exist with IsSubDir(paths[i], paths[j]); the
// same path twice counts.
bool HasSubDir(const std::vector<std::string>& paths);

}  // namespace tvl::sutils
