#include "common/sutils/redact.h"

#include <algorithm>

namespace tvl::sutils {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and '+' of one query key.
std::string DecodeKey(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string RedactTarget(std::string_view target, const std::vector<std::string>& query) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // A fragment (never sent by a client, but a URL may hold one) is dropped.
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  std::string out(target.substr(0, q));
  std::string kept;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::string key = DecodeKey(pair.substr(0, pair.find('=')));
    if (!pair.empty() && std::find(query.begin(), query.end(), key) == query.end()) {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

}  // namespace tvl::sutils
