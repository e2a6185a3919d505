#include "common/web/request_head_parser.h"

#include <array>
#include <cstring>
#include <string_view>

#include "common/sutils/byte_words.h"
#include "common/web/headers.h"
#include "common/web/server_core.h"

namespace tvl::web {
namespace {

// tchar: "!#$%&'*+-.^_`|~", digits and letters (what Beast takes in a method and a
// field name).
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

// The first byte of [q, end) at or below SP or DEL: where a target ends (Beast
// takes every other byte in a target, obs-text too).
const char* TargetEnd(const char* q, const char* end) { return sutils::words::FirstBelowOrDel(q, end, 0x21); }

// The first control byte of [q, end) other than HTAB: where a field value ends
// (Beast takes SP, HTAB, visible characters and obs-text in a value).
const char* ValueEnd(const char* q, const char* end) {
  for (;;) {
    q = sutils::words::FirstBelowOrDel(q, end, 0x20);
    if (q == end || *q != '\t') return q;
    ++q;
  }
}

const char* TokenEnd(const char* q, const char* end) {
  while (q < end && kToken[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

bool OnlyToken(std::string_view v) { return !v.empty() && TokenEnd(v.data(), v.data() + v.size()) == v.data() + v.size(); }

size_t Parse(const char* p, size_t n, size_t limit, RequestHead& head, uint8_t& tokens) {
  const char* const end = p + std::min(n, limit);
  // request-line = method SP request-target SP HTTP-version CRLF
  const char* q = TokenEnd(p, end);
  if (q == p || q == end || *q != ' ') return 0;
  const std::string_view method(p, size_t(q - p));
  const char* const target_at = ++q;
  q = TargetEnd(q, end);
  if (q == target_at || q == end || *q != ' ') return 0;
  const std::string_view target(target_at, size_t(q - target_at));
  ++q;
  if (end - q < 10 || std::memcmp(q, "HTTP/1.", 7) != 0 || (q[7] != '0' && q[7] != '1') || q[8] != '\r' ||
      q[9] != '\n')
    return 0;
  const unsigned version = q[7] == '1' ? 11 : 10;
  q += 10;
  tokens = 0;
  // The fields point into the head's bytes, copied whole into head.text at its end.
  for (;;) {
    if (end - q < 2) return 0;
    if (*q == '\r') {
      if (q[1] != '\n') return 0;
      const size_t used = size_t(q + 2 - p);
      head.method = http::string_to_verb(method);
      head.version = version;
      head.text.assign(p, used);
      head.method_len = uint32_t(method.size());
      head.target_at = uint32_t(target_at - p);
      head.target_len = uint32_t(target.size());
      return used;
    }
    // field-name ":" OWS field-value OWS CRLF
    const char* const name_at = q;
    q = TokenEnd(q, end);
    if (q == name_at || q == end || *q != ':') return 0;
    const std::string_view name(name_at, size_t(q - name_at));
    ++q;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    const char* const value_at = q;
    q = ValueEnd(q, end);
    // CR LF and a byte past it, as Beast looks for one (a folded line, starting with
    // SP or HTAB, then fails as the next field's name).
    if (end - q < 3 || q[0] != '\r' || q[1] != '\n') return 0;
    const char* value_end = q;
    while (value_end > value_at && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value(value_at, size_t(value_end - value_at));
    q += 2;
    const http::field id = http::string_to_field(name);
    switch (id) {
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::upgrade:
      case http::field::proxy_connection:
        return 0;
      case http::field::connection:
        if (!OnlyToken(value)) return 0;
        if (EqualFold(value, "close")) tokens |= kConnectionClose;
        else if (EqualFold(value, "keep-alive")) tokens |= kConnectionKeepAlive;
        else if (EqualFold(value, "upgrade")) tokens |= kConnectionUpgrade;
        break;
      default:
        break;
    }
    head.fields.push_back(
        {id, uint32_t(name_at - p), uint32_t(name.size()), uint32_t(value_at - p), uint32_t(value.size())});
  }
}

}  // namespace

size_t ParseSimpleRequestHead(const char* p, size_t n, size_t limit, RequestHead& head, uint8_t& tokens) {
  head.fields.clear();
  const size_t used = Parse(p, n, limit, head, tokens);
  if (used == 0) {
    head.Clear();
    tokens = 0;
  }
  return used;
}

}  // namespace tvl::web
