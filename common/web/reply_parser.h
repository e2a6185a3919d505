// The reverse proxy's parser of an upstream's reply (internal; used by
// proxy_exchange.h).
//
// The head is taken whole once its blank line has arrived: one scan for the end,
// one pass over its lines into a ReplyHead. The body is then framed as the head
// says (Content-Length, chunked, to the end of the connection, or none for HEAD,
// 1xx, 204 and 304) and copied into the buffer the caller gives. A reply the
// parser refuses is an error, never a guess: a bad status line, a field name
// outside the token set, a control character (CR, LF, NUL, ...) in a value, a
// folded line, Content-Length values that differ or come with Transfer-Encoding,
// a Transfer-Encoding not ending in chunked, a bad chunk size or extension, a head
// past its limit.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "common/web/headers.h"

namespace tvl::web {

// The fields the proxy treats apart; every other name is kOther.
enum class ReplyField : uint8_t {
  kOther,
  kContentLength,
  kTransferEncoding,
  kConnection,
  kProxyConnection,
  kKeepAlive,
  kProxyAuthenticate,
  kProxyAuthorization,
  kTe,
  kTrailer,
  kUpgrade,
};

// Which of the fields above a name is, in any case; name holds token characters
// only (as every name the parser admits).
ReplyField ClassifyReplyField(std::string_view name);

// A field not to pass on from one hop to the next.
inline bool HopByHop(ReplyField f) { return f != ReplyField::kOther && f != ReplyField::kContentLength; }

// An upstream's reply head as the reverse proxy keeps it: the status, the reason
// and the fields in their order, their text in one string that keeps its room
// from reply to reply.
struct ReplyHead {
  struct Field {
    ReplyField id;
    uint32_t name_at, name_len, value_at, value_len;
  };
  int status = 0;
  int version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1 (no other is taken)
  std::string text;  // the head as it came; the reason, names and values point into it
  uint32_t reason_at = 0, reason_len = 0;
  std::vector<Field> fields;

  void Clear() {
    status = 0;
    version = 0;
    text.clear();
    reason_at = reason_len = 0;
    fields.clear();
  }
  std::string_view Reason() const { return std::string_view(text.data() + reason_at, reason_len); }
  std::string_view Name(const Field& f) const { return std::string_view(text.data() + f.name_at, f.name_len); }
  std::string_view Value(const Field& f) const { return std::string_view(text.data() + f.value_at, f.value_len); }
  bool Has(std::string_view name) const {
    for (const auto& f : fields)
      if (EqualFold(Name(f), name)) return true;
    return false;
  }
};

// One reply: Reset, then PutHead until the head is done, then PutBody until done
// (PutEof at the end of the connection). Errors are Beast's http::error codes, so
// that logs read as before. Not thread-safe: one exchange at a time.
class ReplyParser {
 public:
  using error_code = boost::system::error_code;

  explicit ReplyParser(ReplyHead& head) : head_(head) {}

  // Ready for a new reply, its head cleared. no_body: the reply to a HEAD request.
  void Reset(bool no_body, size_t header_limit = 64u << 10);

  // Parses the head from the front of data (which holds whatever came so far,
  // the same front again on each call). Returns the bytes of the head once it is
  // whole (is_header_done() then holds), 0 while more is needed or on an error
  // (ec set: header_limit for a head past the limit).
  size_t PutHead(std::string_view data, error_code& ec);

  // Copies body bytes from data into [body_data, body_data + body_size), moving
  // both on, through the framing; stops when the body is done, the room is full or
  // the data runs out in the middle of a framing line. Returns the bytes taken.
  size_t PutBody(std::string_view data, error_code& ec);

  // The end of the connection: ends a body that runs to it; before the end of a
  // head or a framed body it is partial_message.
  void PutEof(error_code& ec);

  bool got_some() const { return got_some_; }
  bool is_header_done() const { return state_ != State::kHead; }
  bool is_done() const { return state_ == State::kDone; }
  // The length the head declared (none when chunked, to the end, or absent).
  std::optional<uint64_t> content_length() const {
    return has_length_ ? std::optional<uint64_t>(length_) : std::nullopt;
  }
  bool chunked() const { return chunked_; }
  // The connection may carry the next exchange after this reply.
  bool keep_alive() const;

  char* body_data = nullptr;
  size_t body_size = 0;

 private:
  enum class State { kHead, kLength, kToEof, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  // The head at the front of [p, p + n): its length; 0 when it is not whole yet
  // (ec clear) or on an error.
  size_t ParseHead(const char* p, size_t n, error_code& ec);
  bool OnField(ReplyField id, std::string_view value, error_code& ec);
  size_t Copy(const char* p, size_t n);

  ReplyHead& head_;
  State state_ = State::kHead;
  bool no_body_ = false, got_some_ = false;
  bool has_length_ = false, chunked_ = false, has_te_ = false;
  bool close_ = false, keep_alive_field_ = false, to_eof_ = false;
  uint64_t length_ = 0, left_ = 0;
  size_t header_limit_ = 64u << 10;
  // A head that came in pieces: its end is searched for first (from where the last
  // search stopped) and the head parsed once, whatever the number of pieces.
  bool partial_ = false;
  size_t scanned_ = 0;
};

}  // namespace tvl::web
