#include "common/web/reply_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/sutils/byte_words.h"
#include "common/sutils/copy_into.h"
#include "common/web/folded_name.h"

namespace tvl::web {
namespace {

using error = boost::beast::http::error;
using error_code = boost::system::error_code;

// tchar of a field name: any visible ASCII but the separators.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[size_t(c)] = true;
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// A byte of a value or the reason: visible ASCII, SP, HTAB or obs-text.
constexpr std::array<bool, 256> kText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[size_t(c)] = c != 0x7f;
  t['\t'] = true;
  return t;
}();

bool IsToken(char c) { return kToken[static_cast<unsigned char>(c)]; }
bool IsText(char c) { return kText[static_cast<unsigned char>(c)]; }
bool IsWs(char c) { return c == ' ' || c == '\t'; }

// All of [p, p + n) IsText: a run with no byte below 0x20 and none equal to 0x7f
// needs no look at its bytes, and HTAB, the one control allowed, is passed.
inline bool AllText(const char* p, size_t n) {
  const char* const end = p + n;
  for (;;) {
    p = sutils::words::FirstBelowOrDel(p, end, 0x20);
    if (p == end) return true;
    if (*p != '\t') return false;
    ++p;
  }
}

// The fields the proxy treats apart, by name in any case.
constexpr FoldedName kTe{"te"};
constexpr FoldedName kTrailer{"trailer"};
constexpr FoldedName kUpgrade{"upgrade"};
constexpr FoldedName kConnection{"connection"};
constexpr FoldedName kKeepAlive{"keep-alive"};
constexpr FoldedName kContentLength{"content-length"};
constexpr FoldedName kProxyConnection{"proxy-connection"};
constexpr FoldedName kTransferEncoding{"transfer-encoding"};
constexpr FoldedName kProxyAuthenticate{"proxy-authenticate"};
constexpr FoldedName kProxyAuthorization{"proxy-authorization"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWs(s.back())) s.remove_suffix(1);
  return s;
}

// Calls each(element) for the elements of a comma-separated list, OWS trimmed.
// Empty elements are skipped when skip_empty, otherwise refused. False when an
// element is not a token or each refuses it.
template <class Each>
bool ForEachToken(std::string_view list, bool skip_empty, Each&& each) {
  size_t n = 0;
  while (true) {
    const size_t comma = list.find(',');
    const auto item = Trim(list.substr(0, comma));
    if (item.empty()) {
      if (!skip_empty) return false;
    } else {
      if (!std::all_of(item.begin(), item.end(), IsToken)) return false;
      if (!each(item)) return false;
      ++n;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return skip_empty || n > 0;
}

bool ParseDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  uint64_t r = 0;
  if (s.size() <= 19) {  // no 19 digits pass 2^64
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      r = r * 10 + unsigned(c - '0');
    }
    v = r;
    return true;
  }
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = unsigned(c - '0');
    if (r > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    r = r * 10 + d;
  }
  v = r;
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ),
// the whole of s.
bool ValidChunkExtensions(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && IsWs(s[i])) ++i;
  };
  auto token = [&] {
    const size_t at = i;
    while (i < s.size() && IsToken(s[i])) ++i;
    return i > at;
  };
  while (i < s.size()) {
    ws();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    ws();
    if (!token()) return false;
    const size_t name_end = i;
    ws();
    if (i == s.size()) return i == name_end;  // no white space at the end
    if (s[i] == ';') continue;
    if (s[i] != '=') return false;
    ++i;
    ws();
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i == s.size()) return false;
        const char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == s.size() || !IsText(s[i])) return false;
          ++i;
        } else if (!IsText(c)) {
          return false;
        }
      }
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

// A whole trailer or field line (no CRLF): name ":" OWS value OWS.
bool ValidFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(line.begin(), line.begin() + colon, IsToken)) return false;
  return AllText(line.data() + colon + 1, line.size() - colon - 1);
}

// The longest chunk-size line (with its extensions) taken.
constexpr size_t kChunkLineMax = 4096;

// The line at p[at, n) up to its LF, without its CR LF. False when no LF comes within
// max bytes (ec set to too_long once that many are there; more bytes may bring it) or
// the line does not end in CR LF (ec set).
bool CrlfLine(const char* p, size_t at, size_t n, size_t max, error_code too_long, std::string_view& line,
              error_code& ec) {
  const void* lf = std::memchr(p + at, '\n', std::min(n - at, max));
  if (!lf) {
    if (n - at >= max) ec = too_long;
    return false;
  }
  line = std::string_view(p + at, size_t(static_cast<const char*>(lf) - (p + at)));
  if (line.empty() || line.back() != '\r') {
    ec = error::bad_line_ending;
    return false;
  }
  line.remove_suffix(1);
  return true;
}

}  // namespace

ReplyField ClassifyReplyField(std::string_view n) {
  using F = ReplyField;
  if (n.empty()) return F::kOther;
  // Every name below starts with c, k, p, t or u: most others end here.
  switch (n[0] | 0x20) {
    case 'c':
    case 'k':
    case 'p':
    case 't':
    case 'u':
      break;
    default:
      return F::kOther;
  }
  switch (n.size()) {
    case 2:
      return kTe.Matches(n) ? F::kTe : F::kOther;
    case 7:
      if (kTrailer.Matches(n)) return F::kTrailer;
      return kUpgrade.Matches(n) ? F::kUpgrade : F::kOther;
    case 10:
      if (kConnection.Matches(n)) return F::kConnection;
      return kKeepAlive.Matches(n) ? F::kKeepAlive : F::kOther;
    case 14:
      return kContentLength.Matches(n) ? F::kContentLength : F::kOther;
    case 16:
      return kProxyConnection.Matches(n) ? F::kProxyConnection : F::kOther;
    case 17:
      return kTransferEncoding.Matches(n) ? F::kTransferEncoding : F::kOther;
    case 18:
      return kProxyAuthenticate.Matches(n) ? F::kProxyAuthenticate : F::kOther;
    case 19:
      return kProxyAuthorization.Matches(n) ? F::kProxyAuthorization : F::kOther;
    default:
      return F::kOther;
  }
}

void ReplyParser::Reset(bool no_body, size_t header_limit) {
  head_.Clear();
  state_ = State::kHead;
  no_body_ = no_body;
  got_some_ = has_length_ = chunked_ = has_te_ = close_ = keep_alive_field_ = to_eof_ = false;
  length_ = left_ = 0;
  header_limit_ = header_limit;
  partial_ = false;
  scanned_ = 0;
}

bool ReplyParser::keep_alive() const {
  if (to_eof_) return false;
  if (head_.version >= 11) return !close_;
  return keep_alive_field_ && !close_;
}

size_t ReplyParser::PutHead(std::string_view data, error_code& ec) {
  ec = {};
  if (!data.empty()) got_some_ = true;
  const size_t n = std::min(data.size(), header_limit_);
  const char* const p = data.data();
  // Mostly the whole head is there at the first look: parsed in one pass.
  if (!partial_) {
    const size_t len = ParseHead(p, n, ec);
    if (len > 0) {
      sutils::CopyInto(head_.text, {p, len});  // kept: the fields point into it
      return len;
    }
    if (ec) return 0;
    partial_ = true;
  }
  // The blank line: the first "\r\n\r\n", searched from where the last call stopped.
  const char* end = nullptr;
  for (size_t at = scanned_; at + 4 <= n;) {
    const void* lf = std::memchr(p + at + 3, '\n', n - at - 3);
    if (!lf) break;
    const size_t i = size_t(static_cast<const char*>(lf) - p);  // i >= at + 3
    if (p[i - 1] == '\r' && p[i - 2] == '\n' && p[i - 3] == '\r') {
      end = p + i + 1;
      break;
    }
    at = i - 2;
  }
  if (!end) {
    if (n >= header_limit_) {
      ec = error::header_limit;
    } else {
      scanned_ = n >= 3 ? n - 3 : 0;
    }
    return 0;
  }
  const size_t len = size_t(end - p);
  sutils::CopyInto(head_.text, {p, len});
  return ParseHead(head_.text.data(), len, ec) == len ? len : 0;
}

size_t ReplyParser::ParseHead(const char* p, size_t n, error_code& ec) {
  const char* const base = p;
  const char* const end = p + n;
  // What an earlier look at a part of this head found is found again.
  head_.fields.clear();
  has_length_ = chunked_ = has_te_ = close_ = keep_alive_field_ = false;
  length_ = 0;
  auto more = [] { return size_t(0); };
  // The status line: HTTP/1.d SP ddd SP reason CRLF.
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  if (!lf) return more();
  std::string_view line(p, size_t(lf - p));
  if (line.empty() || line.back() != '\r') {
    ec = error::bad_line_ending;
    return 0;
  }
  line.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 8 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1')) {
    ec = error::bad_version;
    return 0;
  }
  head_.version = 10 + (line[7] - '0');
  if (line.size() < 13 || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]) ||
      line[12] != ' ') {
    ec = error::bad_status;
    return 0;
  }
  head_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  const auto reason = line.substr(13);
  if (!AllText(reason.data(), reason.size())) {
    ec = error::bad_reason;
    return 0;
  }
  head_.reason_at = uint32_t(reason.data() - base);
  head_.reason_len = uint32_t(reason.size());

  // The fields, up to the blank line, each line in one pass: its name through the
  // token table, its value a word at a time up to its first control byte, which
  // must be the CR of its CR LF (HTAB, the one control a value may hold, passed).
  p = lf + 1;
  while (true) {
    if (p == end) return more();
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p + 1 == end) return more();
      if (*p == '\n' || p[1] != '\n') {
        ec = error::bad_line_ending;
        return 0;
      }
      p += 2;
      break;
    }
    // A name of tokens up to the colon (a folded line starts with SP or HTAB,
    // which is no token).
    const char* q = p;
    while (end - q >= 4 && IsToken(q[0]) && IsToken(q[1]) && IsToken(q[2]) && IsToken(q[3])) q += 4;
    while (q < end && IsToken(*q)) ++q;
    if (q == end) return more();
    if (q == p || *q != ':') {
      ec = *q == '\n' || *q == '\r' ? error::bad_line_ending : error::bad_field;
      return 0;
    }
    const std::string_view name(p, size_t(q - p));
    const char* v = q + 1;
    while (v < end && IsWs(*v)) ++v;
    const char* cr = v;
    for (;;) {
      cr = sutils::words::FirstBelowOrDel(cr, end, 0x20);  // HTAB among them
      if (cr == end) return more();
      if (*cr == '\t') {
        ++cr;
        continue;
      }
      if (*cr != '\r') {
        ec = *cr == '\n' ? error::bad_line_ending : error::bad_value;
        return 0;
      }
      if (cr + 1 == end) return more();
      if (cr[1] != '\n') {
        ec = error::bad_value;  // a CR within the value
        return 0;
      }
      break;
    }
    const char* value_end = cr;
    while (value_end > v && IsWs(value_end[-1])) --value_end;
    const std::string_view value(v, size_t(value_end - v));
    p = cr + 2;
    if (p == end) return more();  // the next line's first byte shows a fold
    if (IsWs(*p)) {  // obs-fold: the next line continues this one
      ec = error::bad_value;
      return 0;
    }
    const ReplyField id = ClassifyReplyField(name);
    if (id != ReplyField::kOther && !OnField(id, value, ec)) return 0;
    head_.fields.push_back({id, uint32_t(name.data() - base), uint32_t(name.size()), uint32_t(value.data() - base),
                            uint32_t(value.size())});
  }

  // The body's framing.
  const int status = head_.status;
  if (no_body_ || status / 100 == 1 || status == 204 || status == 304) {
    state_ = State::kDone;
  } else if (has_length_) {
    left_ = length_;
    state_ = length_ > 0 ? State::kLength : State::kDone;
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else {
    state_ = State::kToEof;
    to_eof_ = true;
  }
  return size_t(p - base);
}

bool ReplyParser::OnField(ReplyField id, std::string_view value, error_code& ec) {
  switch (id) {
    case ReplyField::kConnection:
    case ReplyField::kProxyConnection:
      if (!ForEachToken(value, true, [&](std::string_view t) {
            if (EqualFold(t, "close")) close_ = true;
            else if (EqualFold(t, "keep-alive")) keep_alive_field_ = true;
            return true;
          })) {
        ec = error::bad_value;
        return false;
      }
      return true;
    case ReplyField::kContentLength: {
      if (has_te_) {
        ec = error::bad_content_length;
        return false;
      }
      if (uint64_t v = 0; !has_length_ && ParseDecimal(value, v)) {  // the common case: one number
        has_length_ = true;
        length_ = v;
        return true;
      }
      bool differs = false;
      if (!ForEachToken(value, false, [&](std::string_view t) {
            uint64_t v = 0;
            if (!ParseDecimal(t, v)) return false;
            if (has_length_ && v != length_) {
              differs = true;
              return false;
            }
            has_length_ = true;
            length_ = v;
            return true;
          })) {
        ec = differs ? error::multiple_content_length : error::bad_content_length;
        return false;
      }
      return true;
    }
    case ReplyField::kTransferEncoding: {
      if (has_te_ || has_length_) {
        ec = error::bad_transfer_encoding;
        return false;
      }
      has_te_ = true;
      // Only "chunked", last and once, frames a reply here.
      bool last_chunked = false;
      int chunked = 0;
      if (!ForEachToken(value, false, [&](std::string_view t) {
            last_chunked = EqualFold(t, "chunked");
            chunked += last_chunked;
            return true;
          }) ||
          !last_chunked || chunked != 1) {
        ec = error::bad_transfer_encoding;
        return false;
      }
      chunked_ = true;
      return true;
    }
    default:
      return true;
  }
}

size_t ReplyParser::Copy(const char* p, size_t n) {
  n = size_t(std::min<uint64_t>({uint64_t(n), uint64_t(body_size), state_ == State::kToEof ? UINT64_MAX : left_}));
  if (n > 0) std::memcpy(body_data, p, n);
  body_data += n;
  body_size -= n;
  if (state_ != State::kToEof) left_ -= n;
  return n;
}

size_t ReplyParser::PutBody(std::string_view data, error_code& ec) {
  ec = {};
  if (!data.empty()) got_some_ = true;
  const char* const p = data.data();
  const size_t n = data.size();
  size_t at = 0;
  while (at < n && state_ != State::kDone) {
    switch (state_) {
      case State::kLength:
        if (body_size == 0) return at;
        at += Copy(p + at, n - at);
        if (left_ == 0) state_ = State::kDone;
        break;
      case State::kToEof:
        if (body_size == 0) return at;
        at += Copy(p + at, n - at);
        break;
      case State::kChunkData:
        if (body_size == 0) return at;
        at += Copy(p + at, n - at);
        if (left_ == 0) state_ = State::kChunkEnd;
        break;
      case State::kChunkEnd:
        if (n - at < 2) return at;
        if (p[at] != '\r' || p[at + 1] != '\n') {
          ec = error::bad_chunk;
          return at;
        }
        at += 2;
        state_ = State::kChunkSize;
        break;
      case State::kChunkSize: {
        std::string_view line;
        if (!CrlfLine(p, at, n, kChunkLineMax, error::bad_chunk, line, ec)) return at;
        uint64_t size = 0;
        size_t i = 0;
        for (int d; i < line.size() && (d = Hex(line[i])) >= 0; ++i) {
          if (size > (UINT64_MAX >> 4)) {
            ec = error::bad_chunk;
            return at;
          }
          size = size << 4 | uint64_t(d);
        }
        if (i == 0) {
          ec = error::bad_chunk;
          return at;
        }
        if (!ValidChunkExtensions(line.substr(i))) {
          ec = error::bad_chunk_extension;
          return at;
        }
        at += line.size() + 2;
        left_ = size;
        state_ = size > 0 ? State::kChunkData : State::kTrailer;
        break;
      }
      case State::kTrailer: {
        std::string_view line;
        if (!CrlfLine(p, at, n, header_limit_, error::header_limit, line, ec)) return at;
        const size_t lf = at + line.size() + 1;
        if (line.empty()) {
          at += 2;
          state_ = State::kDone;
          break;
        }
        // A trailer field is checked and dropped; a folded one is refused. Its
        // line is taken only with the first byte of the next, to see the fold.
        if (lf + 1 >= n) return at;
        if (!ValidFieldLine(line) || IsWs(p[lf + 1])) {
          ec = error::bad_field;
          return at;
        }
        at += line.size() + 2;
        break;
      }
      case State::kHead:
      case State::kDone:
        return at;
    }
  }
  return at;
}

void ReplyParser::PutEof(error_code& ec) {
  ec = {};
  if (state_ == State::kToEof) {
    state_ = State::kDone;
    return;
  }
  if (state_ != State::kDone) ec = error::partial_message;
}

}  // namespace tvl::web
