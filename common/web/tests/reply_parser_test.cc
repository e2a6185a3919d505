// The reverse proxy's reply parser against Beast's on the same bytes: every reply
// of the table parses to the same head, body, framing and connection reuse (or is
// refused by both), whether it arrives whole, byte by byte or in two pieces cut at
// any position; the replies Beast takes but the proxy refuses (folded lines, a
// Transfer-Encoding that does not end in chunked) are refused however they arrive.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/web/reply_parser.h"

namespace tvl::web {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What a parse came to: refused, or the head, the body, the framing and what the
// connection may do next.
struct Outcome {
  // An Outcome left at its defaults is a refusal. Both parse functions return it with nothing else
  // filled in, so two refusals compare equal whatever the parsers had read before they gave up.
  bool ok = false;
  int status = 0;
  std::string reason;
  // Compared in order and with repeats, so a parser that drops, merges or reorders fields fails.
  // Trailers are not part of it.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool done = false;        // the reply ended (before or at the end of the input)
  bool keep_alive = false;  // ... and the connection may carry another
  bool chunked = false;
  // Empty when the reply gave no length, which is not the same as a length of 0.
  std::optional<uint64_t> length;
  // "a zero length" leaves 4 here, for the bytes "more". The count must not depend on how those
  // bytes were split between pieces.
  size_t rest = 0;  // bytes left after the reply's end

  // Compares member by member, so a new member takes part by itself; Show has to be extended by
  // hand.
  bool operator==(const Outcome&) const = default;
};

// The text serves both as the compared value and as the failure message. A refusal shows as one
// word, and an accepted reply shows all its members, so a difference in any of them appears in the
// text.
std::string Show(const Outcome& o) {
  if (!o.ok) return "refused";
  std::string s = fmt::format("{} '{}' done={} keep_alive={} chunked={} length={} rest={} body='{}'", o.status, o.reason,
                              o.done, o.keep_alive, o.chunked, o.length ? std::to_string(*o.length) : "none", o.rest,
                              o.body);
  for (const auto& [k, v] : o.fields) s += fmt::format(" [{}: {}]", k, v);
  return s;
}

// Beast's response parser over the whole input, then its end.
Outcome BeastParse(std::string_view in, bool head_request, size_t limit) {
  http::response_parser<http::string_body> p;
  // The limit has to be set before the first put, as do the body limit and the skip below.
  p.header_limit(uint32_t(limit));
  // Beast caps response bodies by default. With the cap lifted, a large declared length is judged
  // by its syntax alone.
  p.body_limit(boost::none);
  // A reply to HEAD may announce a length and send no body. Without the skip, Beast would wait for
  // the 100 bytes of "the reply to HEAD" and report a partial message at the end of the input.
  if (head_request) p.skip(true);
  error_code ec;
  size_t at = 0;
  // The head's fields as they were when it ended (the trailers come after).
  std::vector<std::pair<std::string, std::string>> fields;
  bool head_seen = false;
  while (at < in.size() && !p.is_done()) {
    const size_t n = p.put(boost::asio::buffer(in.data() + at, in.size() - at), ec);
    at += n;
    // Until eager is set, put returns once the head is complete, even with body bytes left in the
    // buffer. That pause is the moment to copy the fields: Beast stores trailers in the same
    // container, and a later copy would mix them in.
    if (p.is_header_done() && !head_seen) {
      head_seen = true;
      for (const auto& f : p.get()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // From here one put may run on through the body and the trailers.
      p.eager(true);
    }
    // Beast wants more bytes to finish an element, but the whole input has already been offered.
    // The error is cleared so that the end of input decides: a head cut off after its
    // Content-Length line becomes a partial message, and so a refusal.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    // A put that consumes nothing would be repeated with the same bytes for ever.
    if (ec || n == 0) break;
  }
  // The end of input completes a body that has neither length nor chunks, such as "abcdef" in the
  // 1.0 case. It is an error in a head, a counted body or a chunked body that is still open.
  if (!ec && !p.is_done() && p.got_some()) p.put_eof(ec);
  Outcome o;
  if (ec || !p.is_header_done()) return o;
  o.ok = true;
  const auto& m = p.get();
  o.status = m.result_int();
  o.reason = std::string(m.reason());  // an empty one reads as the status's own
  // The copy taken at the head's end, since the message itself may hold trailers by now.
  o.fields = fields;
  o.body = m.body();
  o.done = p.is_done();
  o.keep_alive = p.keep_alive();
  o.chunked = p.chunked();
  o.length = p.content_length() ? std::optional<uint64_t>(*p.content_length()) : std::nullopt;
  o.rest = in.size() - at;
  return o;
}

// Ours, fed the pieces as the proxy feeds it from its buffer (the unparsed front
// kept), its body room a few bytes at a time, then the end of the input.
Outcome OursParse(const std::vector<std::string_view>& pieces, bool head_request, size_t limit) {
  // The parser writes its results here, so the head has to outlive it.
  ReplyHead head;
  ReplyParser p(head);
  p.Reset(head_request, limit);
  // buf holds the bytes received but not yet consumed; body collects the decoded output.
  std::string buf, body;
  error_code ec;
  size_t rest = 0;
  auto run = [&] {
    // PutHead says how many bytes it consumed. The others stay in front and are offered again
    // together with the next piece. If the head ends within this piece, the loop below goes
    // straight on with the body bytes behind it.
    if (!p.is_header_done()) buf.erase(0, p.PutHead(buf, ec));
    while (!ec && p.is_header_done() && !p.is_done() && !buf.empty()) {
      // Seven bytes are fewer than many bodies in the table, so PutBody has to stop and resume
      // within one: the 16 bytes of "abcdefghijklmnop" need at least three calls.
      char room[7];
      p.body_data = room;
      p.body_size = sizeof room;
      // Two counts come back: the return value is the input consumed, chunk framing included,
      // while body_size is the room still free. They differ for chunked bodies, so the output
      // length is taken from body_size, which is set anew before each call.
      const size_t used = p.PutBody(buf, ec);
      buf.erase(0, used);
      body.append(room, sizeof room - p.body_size);
      // No progress means that the bytes at hand are too few, for instance half a chunk size line.
      // The next piece continues from there.
      if (used == 0) break;
    }
  };
  for (auto piece : pieces) {
    // Nothing is fed after the end of the reply. After the interim 100 reply, the 39 bytes of the
    // next one are only counted, here or as what remains in buf.
    if (p.is_done()) {
      rest += piece.size();
      continue;
    }
    buf.append(piece);
    run();
    if (ec) return {};
  }
  // The same condition as on Beast's side, so both parsers are told of the end under the same
  // circumstances.
  if (!p.is_done() && p.got_some()) p.PutEof(ec);
  if (ec || !p.is_header_done()) return {};
  Outcome o;
  o.ok = true;
  o.status = head.status;
  // Beast's reason() falls back to the standard phrase when the line has none, so the same is done
  // here: a bare 204 reads "No Content" on both sides.
  o.reason = head.Reason().empty() ? std::string(http::obsolete_reason(http::status(head.status)))
                                    : std::string(head.Reason());
  // Read after buf has been erased and refilled, so names and values must not point into it.
  for (const auto& f : head.fields) o.fields.emplace_back(std::string(head.Name(f)), std::string(head.Value(f)));
  o.body = body;
  o.done = p.is_done();
  o.keep_alive = p.keep_alive();
  o.chunked = p.chunked();
  o.length = p.content_length();
  // Bytes behind the end lie in two places: those that shared a piece with it are still in buf,
  // and later pieces were counted in rest.
  o.rest = rest + buf.size();
  return o;
}

struct Case {
  const char* name;
  // A string rather than a C string, because one row contains a NUL. Its literal needs the s
  // suffix; without it the text would stop at the NUL and be refused merely as a head cut off.
  std::string bytes;
  // Also lets a row test a huge length, such as the one of 19 digits, without supplying the body.
  bool head_request = false;
  bool stricter = false;  // Beast takes it; the proxy refuses it
  // Counts the whole head with its final blank line. The row at the limit is 17 + 10 + 2 = 29
  // bytes; one more digit makes 30 and is refused.
  size_t limit = 64u << 10;
};

const std::vector<Case>& Cases() {
  using namespace std::string_literals;
  // A row needs no expected result: unless it is marked stricter, Beast's answer on the same bytes
  // is the expectation.
  static const std::vector<Case> cases = {
      // Taken by both.
      {"a length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"an empty reason", "HTTP/1.1 204 \r\nX-A: 1\r\n\r\n"},
      {"chunks with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b;c=\"q\\\"x\" ;d\r\nhello\r\nA\r\n0123456789\r\n"
       "0\r\nX-T: 1\r\nX-U:\r\n\r\n"},
      {"chunked among other codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip , Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
      {"a body to the end (1.0)", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nabcdef"},
      {"a body to the end (1.1)", "HTTP/1.1 200 OK\r\n\r\nabcdefghijklmnop"},
      {"1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi"},
      {"closed by a list", "HTTP/1.1 200 OK\r\nConnection: foo, Close,,\r\nContent-Length: 0\r\n\r\n"},
      {"closed by Proxy-Connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
      {"an interim reply, then the rest", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"},
      {"the reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
      {"white space, tabs and obs-text in values", "HTTP/1.1 200 O\tK\xff\r\nX-A: \t a\x80 b \t\r\nX-B:\r\n\r\n"},
      {"one length repeated", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\ncontent-length: 3\r\n\r\nabc"},
      {"bytes after the reply", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"},
      {"a zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nmore"},
      {"a status past 599", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n"},
      {"long values: a tab in a word, obs-text, white space around",
       "HTTP/1.1 200 OK\r\nX-Long-Name-Of-Many-Tokens_1.2~3!#$%&'*+^`|: \t abcdefgh\tijklmnopq\t\r\n"
       "X-B: \x80\x81\xfe\xff\x80\x81\xfe\xff\x7e \r\nX-C:\t \t \t \t \t\r\nContent-Length: 1\r\n\r\nz"},
      {"a length of 19 digits", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", true},
      {"a length of 20 digits", "HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000002\r\n\r\nhi"},
      {"a head just within its limit", "HTTP/1.1 200 OK\r\nX: 12345\r\n\r\n", false, false, 29},
      // Refused by both.
      {"no space after the status", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {"a status of letters", "HTTP/1.1 20x OK\r\n\r\n"},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n"},
      {"not HTTP", "HTTQ/1.1 200 OK\r\n\r\n"},
      {"a version without its dot", "HTTP/11 200 OK\r\n\r\n"},
      {"a version past 1.1", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a version before 1.0", "HTTP/0.9 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a control in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n"},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n"},
      {"a separator in a name", "HTTP/1.1 200 OK\r\nX(A): 1\r\n\r\n"},
      {"a name of obs-text", "HTTP/1.1 200 OK\r\nX\xe9: 1\r\n\r\n"},
      {"an empty name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\n"},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nX-A\r\n\r\n"},
      {"NUL in a value", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s},
      {"DEL in a value", "HTTP/1.1 200 OK\r\nX-A: a\x7f\r\n\r\n"},
      {"DEL in a long value's second word", "HTTP/1.1 200 OK\r\nX-A: abcdefghij\x7fklmnop\r\nContent-Length: 0\r\n\r\n"},
      {"a control after obs-text in a long value",
       "HTTP/1.1 200 OK\r\nX-A: \xff\xff\xff\xff\xff\xff\xff\xff\xff\x1f\r\nContent-Length: 0\r\n\r\n"},
      {"CR in a long value", "HTTP/1.1 200 OK\r\nX-A: abcdefghijk\rlmnop\r\nContent-Length: 0\r\n\r\n"},
      {"LF alone after a long value", "HTTP/1.1 200 OK\r\nX-A: abcdefghijklmnop\nX-B: 1\r\n\r\n"},
      {"CR alone ends the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\rX\r\n\r\n"},
      {"a separator in a long name", "HTTP/1.1 200 OK\r\nX-Abcdefg(hijkl: 1\r\n\r\n"},
      {"a space in a long name", "HTTP/1.1 200 OK\r\nX-Abcdefghi jkl: 1\r\n\r\n"},
      {"CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n"},
      {"LF alone ends a line", "HTTP/1.1 200 OK\r\nX-A: a\nX-B: b\r\n\r\n"},
      {"LF alone ends the status line", "HTTP/1.1 200 OK\nX-B: b\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"two lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nab"},
      {"an empty element in the length", "HTTP/1.1 200 OK\r\nContent-Length: 1,,1\r\n\r\na"},
      {"a length of letters", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\na"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\na"},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\na"},
      {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\na"},
      {"a length, then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
      {"chunked, then a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\na\r\n0\r\n\r\n"},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a chunk size of letters", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"a chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\na\r\n0\r\n\r\n"},
      {"no chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;a\r\n0\r\n\r\n"},
      {"an empty extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;\r\na\r\n0\r\n\r\n"},
      {"space after an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a \r\na\r\n0\r\n\r\n"},
      {"space after a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\na\r\n0\r\n\r\n"},
      {"no line end after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naX0\r\n\r\n"},
      {"a bad trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX A: 1\r\n\r\n"},
      {"a chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"},
      {"a head cut off", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      // Taken by Beast, refused here.
      {"a folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, true},
      {"a folded line with a tab", "HTTP/1.1 200 OK\r\nX-A: a\r\n\tb\r\n\r\n", false, true},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", false, true},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc", false, true},
      // (Beast bounds the fields apart from the status line; the limit here is the
      // whole head's.)
      {"a head past its limit", "HTTP/1.1 200 OK\r\nX: 123456\r\n\r\n", false, true, 29},
  };
  return cases;
}

TEST(ReplyParser, ParsesAsBeastDoesWhereverTheBytesAreCut) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view in = c.bytes;
    const Outcome beast = BeastParse(in, c.head_request, c.limit);
    const Outcome want = c.stricter ? Outcome{} : beast;
    // Makes sure that a stricter row still shows a difference. If Beast refused the bytes too, the
    // row would belong with those refused by both.
    if (c.stricter) {
      EXPECT_TRUE(beast.ok) << "Beast refuses it too";
    }
    EXPECT_EQ(Show(OursParse({in}, c.head_request, c.limit)), Show(want)) << "whole";
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(Show(OursParse(bytes, c.head_request, c.limit)), Show(want)) << "byte by byte";
    // Both pieces are non-empty, as a cut at either end would repeat the whole input. Each cut is
    // a fresh parse, so the work grows with the square of a row's length.
    for (size_t cut = 1; cut < in.size(); ++cut) {
      const auto got = OursParse({in.substr(0, cut), in.substr(cut)}, c.head_request, c.limit);
      // Compares the outcomes directly and formats them only on a mismatch.
      if (got == want) continue;
      ADD_FAILURE() << "cut at " << cut << ": " << Show(got) << "\n  want: " << Show(want);
      // One failing cut per row is enough; its neighbours would mostly repeat the same message.
      break;
    }
  }
}

// The names the proxy treats apart, in any case, and a few that only look like them.
TEST(ReplyParser, KnowsTheFieldsItTreatsApart) {
  // The near misses catch shortcuts: "Xontent-Length" has the right length but a wrong first
  // letter, "Content-Lengthy" and "Trailers" extend a known name, and "T" is the start of one.
  const std::vector<std::pair<std::string_view, ReplyField>> rows = {
      {"Content-Length", ReplyField::kContentLength},
      {"content-length", ReplyField::kContentLength},
      {"Transfer-Encoding", ReplyField::kTransferEncoding},
      {"CONNECTION", ReplyField::kConnection},
      {"Proxy-Connection", ReplyField::kProxyConnection},
      {"Keep-Alive", ReplyField::kKeepAlive},
      {"Proxy-Authenticate", ReplyField::kProxyAuthenticate},
      {"Proxy-Authorization", ReplyField::kProxyAuthorization},
      {"TE", ReplyField::kTe},
      {"Trailer", ReplyField::kTrailer},
      {"Upgrade", ReplyField::kUpgrade},
      {"Content-Type", ReplyField::kOther},
      {"Content-Lengthy", ReplyField::kOther},
      {"Xontent-Length", ReplyField::kOther},
      {"Trailers", ReplyField::kOther},
      {"T", ReplyField::kOther},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(ClassifyReplyField(name), want) << name;
}

}  // namespace
}  // namespace tvl::web
