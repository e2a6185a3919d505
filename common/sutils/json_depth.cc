/*
 * Walks the text once and counts the brackets open outside strings, giving up at the first that
 * exceeds the limit. Square and curly brackets share one count and are not matched.
 */
#include "common/sutils/json_depth.h"

namespace tvl::sutils {

bool JSONDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Without this test surplus closers would wrap the unsigned count, and "]][" would look
        // too deep.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace tvl::sutils
