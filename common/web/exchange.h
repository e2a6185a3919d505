// The protocol-neutral steps of an exchange: what every protocol session (HTTP/1.1,
// HTTP/2) does the same way between parsing a request and putting its reply on
// the wire. The reply the handler chose is the context's Reply (internal.h); the
// steps here choose what to send, and a ReplySink, which each protocol implements,
// puts it on the wire in that protocol's framing.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/internal.h"

namespace tvl::web {

// A parsed Range header against a file size.
struct ByteRange {
  uint64_t start = 0, length = 0;
};
enum class RangeResult { kNone, kOk, kUnsatisfiable };

inline RangeResult ParseRange(std::string_view h, uint64_t size, ByteRange& out) {
  if (h.empty()) return RangeResult::kNone;
  if (h.substr(0, 6) != "bytes=") return RangeResult::kNone;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::kNone;  // several ranges: whole file
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  auto num = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: last y bytes
    if (!num(b, y)) return RangeResult::kNone;
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    if (y > size) y = size;
    out = {size - y, y};
    return RangeResult::kOk;
  }
  if (!num(a, x)) return RangeResult::kNone;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    if (!num(b, y)) return RangeResult::kNone;
    if (y < x) return RangeResult::kNone;
    if (y >= size) y = size - 1;
  }
  if (x >= size) return RangeResult::kUnsatisfiable;
  out = {x, y - x + 1};
  return RangeResult::kOk;
}

std::string HttpDate(time_t t);

// The value of a header made of decimal digits only (a length), else none.
std::optional<uint64_t> DigitsValue(const std::string* v);

// An open file and the part of it a reply sends.
struct FileRange {
  int fd = -1;
  uint64_t offset = 0, remaining = 0;
  std::vector<char> buf;  // a copy buffer for streams that cannot sendfile
  FileRange() = default;
  FileRange(const FileRange&) = delete;
  FileRange& operator=(const FileRange&) = delete;
  ~FileRange();
};

// For a file reply, on the thread that ran the handler: opens the file and sets
// the status and headers (200, or 206 for a satisfiable single range; Content-Type,
// Content-Disposition, Last-Modified, Accept-Ranges, Content-Range). Returns null
// when the reply became a buffered one instead: 404 for a file that cannot be
// opened or is not a regular file, 416 for a range past its end.
std::shared_ptr<FileRange> OpenFileReply(Context& ctx);

// After the chain: a body the layer refused (over the handler's limit: 413; over
// the memory budget or too many streamed at once: `refused`) answers alike
// whatever the handler wrote, unless the crash recovery already answered.
void ApplyRefusedBody(Context& ctx, int refused);

// The Content-Length a HEAD reply announces: the buffered body's size, else a
// length the handler named itself, else 0 for a status that may have a body;
// none for 1xx, 204 and 304.
std::optional<uint64_t> HeadReplyLength(const Context& ctx);

// The protocol side of one exchange: how its reply reaches the client. The HTTP/1.1
// session implements it for its current request, HTTP/2 for each stream. The
// status and headers of every kind are the context's.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Runs fn on the connection's I/O thread, or on a handler thread (posted; the
  // sink stays alive until fn has run; dropped once the server has stopped).
  virtual void OnIo(std::function<void()> fn) = 0;
  virtual void OffIo(std::function<void()> fn) = 0;

  // I/O thread. A reply with the context's buffered body (for HEAD no body, and
  // the Content-Length HeadReplyLength names), then the end of the exchange.
  virtual void SendBuffered() = 0;
  // I/O thread. A reply whose body is the open file range, then the end.
  virtual void SendFile(std::shared_ptr<FileRange> fs) = 0;
  // I/O thread. A websocket upgrade or a take-over of the connection (a relay,
  // the asynchronous reverse proxy); a protocol without them answers 501.
  virtual void Upgrade() = 0;

  // The thread of a stream's producer. The head of a streamed body (`length`: its
  // Content-Length; none: a body of unknown length), then its chunks; each waits
  // while the connection cannot take more. An error: the client is gone.
  virtual Status StreamHead(std::optional<uint64_t> length) = 0;
  virtual Status StreamChunk(std::string_view bytes) = 0;
  // The end of a streamed body: whole, or cut off (never taken for a whole one).
  virtual void StreamEnd(bool whole) = 0;
};

// After the handler chain, on the thread that ran it (`on_io`: an I/O thread): a
// body the layer refused answers alike (ApplyRefusedBody), then the reply goes to
// the sink by its kind. A file is opened here; a streamed body's producer runs on
// a handler thread, never on an I/O thread.
void FinishChain(Context& ctx, ReplySink& sink, bool on_io, int refused);

// A streamed reply on a handler thread: the head, the producer's chunks (a body
// longer or shorter than its Content-Length is cut off), the end.
void RunStream(Context& ctx, ReplySink& sink);

}  // namespace tvl::web
