// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace tvl::sutils {

// Every byte except the unreserved characters (letters, digits, "-", "_", ".", "~")
// as "%XX" with upper-case hex digits; a space becomes "%20". For query values and
// RFC 5987 header parameters (filename*=UTF-8''...).
std::string QueryEscape(std::string_view s);

// The form encoding of a query part: as QueryEscape, but a space becomes "+".
std::string FormEscape(std::string_view s);

// Decodes "%XX" (either case of hex digit) and, with `plus_is_space`, "+" as a space;
// a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace tvl::sutils
