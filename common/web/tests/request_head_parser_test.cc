// The request parser's fast path judged against Beast's parser alone: every head
// below, fed whole, byte by byte and in two pieces at every cut through the
// connection's read of a head, must come out as Beast makes of the same pieces
// (accepted or the same error, the request line, the fields in order, keep-alive,
// the body's framing and the bytes left for the next request).
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/web/server_core.h"

namespace tvl::web {
namespace {

// Judges one parser by another: a list of request heads is fed, in the same pieces, to
// RequestParser through PutRequestHead and PutRequestEnd, and to a plain Beast parser whose
// callbacks fill the same kind of RequestHead. Describe turns either outcome into one line of
// text, so a test only has to compare two strings. Both runs start with a fresh parser and buffer
// and stop at the first error or completed head, which makes the bytes left in the buffer part of
// the result. A separate flag on each case says whether the fast path must have taken the whole
// head, since equal text alone could not show that.
constexpr uint32_t kLimit = 1024;  // the header limit of every case

// Beast's own request parser, keeping the head as RequestParser keeps it.
class BeastOnly final : public http::basic_parser<true> {
 public:
  // Method, target, names and values lie end to end in head.text, and the fields refer to them by
  // offset and length. Offsets stay right when the string grows and moves its storage, which views
  // into it would not.
  RequestHead head;

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                       error_code&) override {
    // Beast's verb is case-sensitive, so "get" arrives as the unknown verb. The spelling is
    // therefore stored too, or two different unknown methods would look alike.
    head.method = method;
    head.version = unsigned(version);
    // assign drops whatever the text held before, and the target must follow the method directly.
    // For "GET" and "/" the text becomes "GET/", with method_len and target_at both 3 and
    // target_len 1.
    head.text.assign(method_str.data(), method_str.size());
    head.text.append(target.data(), target.size());
    head.method_len = head.target_at = uint32_t(method_str.size());
    head.target_len = uint32_t(target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field id, beast::string_view name, beast::string_view value, error_code&) override {
    // Fields that come once the header is done, such as the trailers after a chunked body, are not
    // part of the head and must not be added to it.
    if (is_header_done()) return;
    // The name's offset is the text's size before the append, so this line has to come first. The
    // value's offset is not known yet and stands at 0 until the name is in. After "GET/", the
    // field "Host: a" gets name offset 4 and length 4, then value offset 8 and length 1.
    RequestHead::Field f{id, uint32_t(head.text.size()), uint32_t(name.size()), 0, uint32_t(value.size())};
    head.text.append(name.data(), name.size());
    f.value_at = uint32_t(head.text.size());
    head.text.append(value.data(), value.size());
    head.fields.push_back(f);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  // Returning the full size tells Beast the body bytes were consumed; they are not stored, because
  // only the head is compared.
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

// The backslash is escaped as well, as \x5c, so that a literal "\x0d" in the input cannot read the
// same as a real CR. Taking the bytes as unsigned char keeps 0xff as "ff" instead of a negative
// number.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') out += char(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// What a parser made of a head, as text (so that a difference shows in full).
template <class Parser>
std::string Describe(const Parser& p, const RequestHead& head, error_code ec, const beast::flat_buffer& buf) {
  std::string left(static_cast<const char*>(buf.data().data()), buf.size());
  // After an error only the message and the unread bytes count. Whatever part of the head was
  // filled in before the failure is left out, so the two parsers may differ there.
  if (ec) return fmt::format("error {} left \"{}\"", ec.message(), Escape(left));
  // This check must stay ahead of the lines below: Beast allows keep_alive, content_length and the
  // like to be asked only once the header is done.
  if (!p.is_header_done()) return fmt::format("not done left \"{}\"", Escape(left));
  std::string out = fmt::format("{} \"{}\" \"{}\" {} |", int(head.method), Escape(head.Method()), Escape(head.Target()),
                                head.version);
  for (const auto& f : head.fields)
    out += fmt::format(" {}:\"{}\"=\"{}\"", int(f.id), Escape(head.Name(f)), Escape(head.Value(f)));
  // An absent length prints as "none", which keeps it apart from a length of 0.
  auto opt = [](boost::optional<uint64_t> v) { return v ? std::to_string(*v) : std::string("none"); };
  out += fmt::format(" | keep_alive={} done={} chunked={} upgrade={} need_eof={} length={} remaining={} got_some={}",
                     p.keep_alive(), p.is_done(), p.chunked(), p.upgrade(), p.need_eof(), opt(p.content_length()),
                     opt(p.content_length_remaining()), p.got_some());
  out += fmt::format(" left \"{}\"", Escape(left));
  return out;
}

// A piece of the stream arriving in the connection's buffer.
void Append(beast::flat_buffer& buf, std::string_view piece) {
  // prepare may move the buffer's storage, so no pointer into it may be held from one piece to the
  // next. The bytes become readable only with commit.
  auto b = buf.prepare(piece.size());
  std::memcpy(b.data(), piece.data(), piece.size());
  buf.commit(piece.size());
}

// The pieces fed through the connection's read of a head, then the end of the
// stream if the head is not complete by then.
std::string ThroughSession(const std::vector<std::string>& pieces, bool* simple = nullptr,
                           RequestHead* kept = nullptr) {
  // Declared ahead of the parser, which is built on it, so that it also outlives the parser. A
  // caller that passes kept supplies its own head and can carry it from one call to the next.
  RequestHead own;
  RequestHead& head = kept ? *kept : own;
  RequestParser p(head);
  // These two limits must match the ones in ThroughBeast, or a difference in the text could come
  // from the setup rather than the parsing.
  p.header_limit(kLimit);
  p.body_limit(boost::none);
  beast::flat_buffer buf;
  error_code ec;
  bool finished = false;
  for (const auto& piece : pieces) {
    Append(buf, piece);
    // Feeding ends at the first true result, so later pieces never reach the buffer and do not
    // show among the bytes left. ThroughBeast stops at the same point.
    if (PutRequestHead(p, buf, ec)) {
      finished = true;
      break;
    }
  }
  if (!finished) PutRequestEnd(p, ec);
  if (simple) *simple = p.simple();
  return Describe(p, head, ec, buf);
}

std::string ThroughBeast(const std::vector<std::string>& pieces) {
  BeastOnly p;
  p.header_limit(kLimit);
  p.body_limit(boost::none);
  beast::flat_buffer buf;
  error_code ec;
  bool finished = false;
  for (const auto& piece : pieces) {
    Append(buf, piece);
    // Only what the parser took is removed; the rest stays in front of the next piece and is
    // offered again with it. Beast's parser is not eager by default, so it stops at the end of the
    // header and leaves body bytes and a following request in the buffer.
    buf.consume(p.put(buf.data(), ec));
    // need_more only means the head is still incomplete. It is cleared so that the loop goes on to
    // the next piece, or to the end of the stream after the last one.
    if (ec == http::error::need_more) ec = {};
    if (ec || p.is_header_done()) {
      finished = true;
      break;
    }
  }
  if (!finished) {
    // A stream that ends before its first byte is a normal close, which Beast's own reads report
    // as end_of_stream. If something had arrived, as with "GET / HTT", put_eof reports a partial
    // message instead.
    if (!p.got_some()) {
      ec = http::error::end_of_stream;
    } else {
      ec = {};
      p.put_eof(ec);
    }
  }
  return Describe(p, p.head, ec, buf);
}

struct Case {
  std::string name;
  std::string bytes;
  bool simple;  // taken by the fast path when fed whole
};

const std::string kHost = "Host: a\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: b\r\n\r\n";

// A head of exactly n bytes, padded in one field's value.
std::string HeadOfSize(size_t n) {
  // The fixed parts take 32 bytes before the padding and 4 after it, so a head of 1024 bytes gets
  // 988 times 'p'. n must be at least 36, or the unsigned subtraction wraps round.
  std::string start = "GET / HTTP/1.1\r\n" + kHost + "X-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(n - start.size() - end.size(), 'p') + end;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\n" + kHost + "\r\n", true},
      {"several fields", "HEAD /tvl/status/ready HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk/4\r\nAccept: */*\r\n"
                         "x-token: tok\r\nx-device-id: dev1\r\nCookie: a=b; c=d\r\n\r\n", true},
      {"HTTP/1.0 without host", "GET /a?b=c HTTP/1.0\r\n\r\n", true},
      {"extension method and star", "M-SEARCH * HTTP/1.1\r\n" + kHost + "\r\n", true},
      {"lower-case method", "get / HTTP/1.1\r\n" + kHost + "\r\n", true},
      {"odd target characters", "GET /a%20b/\x80\xff~!$&'()*+,;=:@[]{}|\\^`\"<>#? HTTP/1.1\r\n" + kHost + "\r\n", true},
      {"absolute target", "GET http://h:1/x?y HTTP/1.1\r\nHost: h:1\r\n\r\n", true},
      {"white space around and in values", "GET / HTTP/1.1\r\n" + kHost + "X-A: \t a\tb  c \t \r\nX-B:d\r\n\r\n", true},
      {"obs-text in values", "GET / HTTP/1.1\r\n" + kHost + "X-B: caf\xc3\xa9 \x80\xff\r\nX-C: \xfe\r\n\r\n", true},
      {"empty values", "GET / HTTP/1.1\r\n" + kHost + "X-E:\r\nX-F:   \r\nX-G:\t\r\n\r\n", true},
      {"mixed-case names", "GET / HTTP/1.1\r\nhOsT: a\r\nCONNECTION: Close\r\nuser-AGENT: x\r\n\r\n", true},
      {"keep-alive on HTTP/1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"close on HTTP/1.0", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", true},
      {"Connection upgrade without Upgrade", "GET / HTTP/1.1\r\n" + kHost + "Connection: UpGrade\r\n\r\n", true},
      {"unknown Connection token", "GET / HTTP/1.1\r\n" + kHost + "Connection: x-y\r\n\r\n", true},
      {"two Connection fields", "GET / HTTP/1.1\r\n" + kHost + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
       true},
      {"token characters in a name", "GET / HTTP/1.1\r\n" + kHost + "!#$%&'*+-.^_`|~09az: v\r\n\r\n", true},
      {"pipelined request", "GET / HTTP/1.1\r\n" + kHost + "\r\n" + kNext, true},
      {"bytes after a head without a body", "POST / HTTP/1.1\r\n" + kHost + "\r\nxyz", true},
      {"head at the limit", HeadOfSize(kLimit), true},
      {"head at the limit, pipelined", HeadOfSize(kLimit) + kNext, true},

      // Left to Beast: what it refuses, and what it takes but frames itself.
      {"head one byte past the limit", HeadOfSize(kLimit + 1), false},
      {"head far past the limit", HeadOfSize(3 * kLimit), false},
      {"request line past the limit", "GET /" + std::string(kLimit, 'a') + " HTTP/1.1\r\n\r\n", false},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n" + kHost + "\r\n", false},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n" + kHost + "\r\n", false},
      {"HTTP/2.0 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
      {"lower-case version", "GET / http/1.1\r\n" + kHost + "\r\n", false},
      {"version of one digit", "GET / HTTP/1\r\n" + kHost + "\r\n", false},
      {"space after the version", "GET / HTTP/1.1 \r\n" + kHost + "\r\n", false},
      {"two spaces before the target", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"two spaces after the target", "GET /  HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"HTAB in the request line", "GET\t/ HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"HTAB in the target", "GET /a\tb HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"no target", "GET HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"separator in the method", "G(T / HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"high byte in the method", "G\xc3\x89T / HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"empty method", " / HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n", false},
      {"LF alone after the request line", "GET / HTTP/1.1\n" + kHost + "\r\n", false},
      {"LF alone after a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", false},
      {"LF alone at the end", "GET / HTTP/1.1\r\n" + kHost + "\n", false},
      {"CR without LF at the end", "GET / HTTP/1.1\r\n" + kHost + "\rX\r\n\r\n", false},
      {"space in a name", "GET / HTTP/1.1\r\n" + kHost + "X A: v\r\n\r\n", false},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"empty name", "GET / HTTP/1.1\r\n" + kHost + ": v\r\n\r\n", false},
      {"separator in a name", "GET / HTTP/1.1\r\n" + kHost + "X(: v\r\n\r\n", false},
      {"high byte in a name", "GET / HTTP/1.1\r\n" + kHost + "X\x80: v\r\n\r\n", false},
      {"no colon", "GET / HTTP/1.1\r\n" + kHost + "Xv\r\n\r\n", false},
      {"folded value", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\r\n b\r\n\r\n", false},
      {"folded with HTAB", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\r\n\tb\r\n\r\n", false},
      {"folded empty value", "GET / HTTP/1.1\r\n" + kHost + "X-A:\r\n b\r\n\r\n", false},
      {"fold on the first field", "GET / HTTP/1.1\r\n a\r\n" + kHost + "\r\n", false},
      {"CR in a value", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\rb\r\n\r\n", false},
      {"LF in a value", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\nb\r\n\r\n", false},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + kHost + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", false},
      {"DEL in a value", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\x7f\r\n\r\n", false},
      {"Content-Length 0", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n" + kNext, false},
      {"Content-Length with a body", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello" + kNext, false},
      {"mixed-case Content-Length", "POST / HTTP/1.1\r\n" + kHost + "content-LENGTH: 3\r\n\r\nabc", false},
      {"the same Content-Length twice", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       false},
      {"Content-Lengths that differ", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       false},
      {"Content-Length list", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 2, 2\r\n\r\nab", false},
      {"Content-Length not a number", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: x\r\n\r\n", false},
      {"empty Content-Length", "POST / HTTP/1.1\r\n" + kHost + "Content-Length:\r\n\r\n", false},
      {"chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"chunked and Content-Length",
       "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", false},
      {"Content-Length and chunked",
       "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"coding that is not chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\nabc", false},
      {"Upgrade", "GET / HTTP/1.1\r\n" + kHost + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"Proxy-Connection", "GET / HTTP/1.1\r\n" + kHost + "Proxy-Connection: close\r\n\r\n", false},
      {"Connection list", "GET / HTTP/1.1\r\n" + kHost + "Connection: keep-alive, Upgrade\r\n\r\n", false},
      {"Connection with an empty item", "GET / HTTP/1.1\r\n" + kHost + "Connection: close,\r\n\r\n", false},
      {"empty Connection", "GET / HTTP/1.1\r\n" + kHost + "Connection:\r\n\r\n", false},
      {"Connection with a separator", "GET / HTTP/1.1\r\n" + kHost + "Connection: a/b\r\n\r\n", false},
      {"head cut short", "GET / HTTP/1.1\r\n" + kHost, false},
      {"request line cut short", "GET / HTT", false},
      {"nothing", "", false},
  };
  // Every byte at every place of a value and of a target, across the word scans'
  // boundaries: the fast path takes exactly the bytes Beast takes.
  for (int c = 0; c < 256; ++c) {
    // Eighteen places reach past two words of eight bytes and into the tail behind them.
    for (size_t at = 0; at < 18; ++at) {
      std::string value(18, 'v');
      value[at] = char(c);
      // c is an int, so bytes from 0x80 up compare as large values and count as allowed. A space
      // or HTAB at either end of the value is accepted too, as white space around it.
      const bool in_value = c == '\t' || (c >= 0x20 && c != 0x7F);
      cases.push_back({fmt::format("byte {:02x} at {} of a value", c, at),
                       "GET / HTTP/1.1\r\n" + kHost + "X-V: " + value + "\r\n\r\n", in_value});
      std::string target = "/" + std::string(18, 't');
      // The offset of one keeps the leading slash in place. A space is not allowed here, unlike in
      // a value, because it would end the target early and leave the rest where the version
      // belongs.
      target[at + 1] = char(c);
      cases.push_back({fmt::format("byte {:02x} at {} of a target", c, at + 1),
                       "GET " + target + " HTTP/1.1\r\n" + kHost + "\r\n", c > 0x20 && c != 0x7F});
    }
    std::string name = "X-Name";
    // With a colon the line becomes "X-:ame: v", a valid field named "X-" with the value "ame: v",
    // hence the exception in the expected result.
    name[2] = char(c);
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    // A colon ends the name early; the rest is the value.
    cases.push_back({fmt::format("byte {:02x} in a name", c), "GET / HTTP/1.1\r\n" + kHost + name + ": v\r\n\r\n",
                     token || c == ':'});
  }
  return cases;
}

TEST(RequestHeadParser, FastPathAgreesWithBeastInEveryPiecing) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    bool simple = false;
    const std::string whole = ThroughSession({c.bytes}, &simple);
    EXPECT_EQ(whole, ThroughBeast({c.bytes}));
    // The path is checked only for the whole head. For the piecewise runs below, only the outcome
    // has to agree.
    EXPECT_EQ(simple, c.simple) << "whole: " << whole;
    std::vector<std::string> bytes;
    // An empty case yields no pieces at all here, while the whole run above feeds one empty piece;
    // both must end as a stream that closed before its first byte.
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(ThroughSession(bytes), ThroughBeast(bytes)) << "byte by byte";
    // Cuts run from 1 to size - 1, so neither piece is empty, and a case of one byte or none has
    // no cut. Where more bytes follow a head, some cuts fall behind its end.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      const std::vector<std::string> two{c.bytes.substr(0, cut), c.bytes.substr(cut)};
      EXPECT_EQ(ThroughSession(two), ThroughBeast(two)) << "cut at " << cut;
    }
  }
}

// A connection keeps one RequestHead for all its requests: a head after a longer
// one, taken by the other path, holds only its own fields.
TEST(RequestHeadParser, OneHeadKeptAcrossRequestsOfBothPaths) {
  // The order matters: five fields come before a head with one, a long target before a short one,
  // and a head without fields comes last. Anything left over from an earlier request would show up
  // in the text.
  const std::vector<std::string> heads = {
      "POST /upload HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n",
      "GET /a HTTP/1.1\r\n" + kHost + "\r\n",
      "GET /longer/target/than/before?x=1 HTTP/1.1\r\n" + kHost + "X-D: 4\r\nX-E: 5\r\n\r\n",
      "PUT /b HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n",
      "HEAD / HTTP/1.0\r\n\r\n",
  };
  RequestHead kept;
  // The second round puts the first head, which goes to Beast, right after the last one, which the
  // fast path takes. ThroughBeast builds a new head each time, so its side of the comparison
  // cannot carry anything over.
  for (int round = 0; round < 2; ++round)
    for (const auto& h : heads) {
      SCOPED_TRACE(h);
      EXPECT_EQ(ThroughSession({h}, nullptr, &kept), ThroughBeast({h}));
    }
}

// The parser a connection keeps for a head the fast path took is done: a further
// put is refused as Beast refuses one after a message's end.
TEST(RequestHeadParser, PutAfterFastHeadIsStale) {
  RequestHead head;
  RequestParser p(head);
  p.header_limit(kLimit);
  const std::string bytes = "GET / HTTP/1.1\r\n" + kHost + "\r\n";
  error_code ec;
  EXPECT_EQ(p.put(net::buffer(bytes), ec), bytes.size());
  ASSERT_FALSE(ec);
  // Without this the test could pass on Beast's own state and say nothing about the fast path.
  ASSERT_TRUE(p.simple());
  // The same complete head was accepted a moment ago, so only the parser's finished state can
  // refuse it now. Taking 0 bytes leaves the input for whichever parser reads the next request.
  EXPECT_EQ(p.put(net::buffer(bytes), ec), 0u);
  EXPECT_EQ(ec, http::error::stale_parser);
}

}  // namespace
}  // namespace tvl::web
