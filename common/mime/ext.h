// File-name extension to MIME type, as file listings and downloads report it.
//
// The table is Debian's /etc/mime.types (package media-types) laid over a built-in
// table of common web types, read once on first use; later lookups only read it.
// Text types carry "; charset=utf-8". Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tvl::mime {

// The MIME type of an extension given with its dot (".jpg"); tried as written, then in
// lower case. "" when none is known.
std::string TypeByExtension(std::string_view ext);

// The extension of the last element of a path: from its last "." to the end, dot
// included; "" when there is no dot.
std::string ExtOf(std::string_view path);

}  // namespace tvl::mime
