/*
 * Rebuilds a URL or request target pair by pair, leaving out the query parameters whose names are
 * listed.
 */
#include "common/sutils/redact.h"

#include <algorithm>

#include "common/sutils/escape.h"

namespace tvl::sutils {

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
    // The decoded name is compared, so "%74oken=x" goes like "token=x"; a pair without "=" is all
    // name.
    std::string key = PercentDecode(pair.substr(0, pair.find('=')), true);
    if (!pair.empty() && std::find(query.begin(), query.end(), key) == query.end()) {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  // With nothing kept the "?" goes too: "/p?token=t" gives "/p".
  if (!kept.empty()) out += "?" + kept;
  return out;
}

}  // namespace tvl::sutils
