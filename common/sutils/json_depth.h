// Nesting bound of JSON text from outside, checked before the text is parsed: a
// document nested deeper than the bound is refused as a parameter error instead of
// running recursive decoders off the end of the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace tvl::sutils {

// The deepest nesting any record of the system needs, with room to spare.
inline constexpr size_t kMaxJSONDepth = 64;

// True when no array or object in `text` is nested deeper than `limit` (strings and
// their escapes are skipped). Linear, no allocation; malformed text is left to the
// parser.
bool JSONDepthWithin(std::string_view text, size_t limit = kMaxJSONDepth);

}  // namespace tvl::sutils
