/*
 * Cuts the host and optional port out of a URL by scanning its text, without decoding.
 */
#include "common/sutils/url.h"

#include <cctype>

namespace tvl::sutils {

std::string URLHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (char c : url.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  std::string_view rest = url.substr(sep + 3);
  // With no delimiter, npos makes substr take everything left.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Searching from the right keeps an '@' inside the user info out of the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c))) return {};
  }
  return std::string(authority);
}

}  // namespace tvl::sutils
