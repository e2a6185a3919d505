// An RFC 9110 content server over any seekable source, on the web layer's streamed
// replies: the content type (by extension, else sniffed from the first 512 bytes),
// Last-Modified, the conditional headers (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range), single and multiple byte ranges (206,
// multipart/byteranges; 416 for unsatisfiable ones) and "X-Content-Type-Options:
// nosniff" on every reply. The body is read piece by piece, never held whole.
//
// Also the Content-Disposition value of a download name (RFC 6266: an ASCII fallback
// and the UTF-8 extended form, control characters removed).
//
// Called from a handler; the source is read and closed later on a handler thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::content {

// What is served. ReadAt fills up to n bytes at `off` and answers 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<int64_t> Size() = 0;
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  virtual void Close() = 0;
  // The host descriptor when the source is an open regular file, else -1. A whole
  // reply or a single range of such a source is then sent by the web layer itself
  // (zero-copy), not read through ReadAt.
  virtual int Fd() { return -1; }
};

// One byte range [start, start+length).
struct Range {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a "Range" value against a size. nullopt-like: empty vector and ok for no
// header; an error for a malformed or unsatisfiable one.
Result<std::vector<Range>> ParseRange(std::string_view header, int64_t size);

// The content type of the first bytes of a file (a small subset of the WHATWG sniffing
// rules: HTML, XML, PDF, images, archives, UTF-8 text, else octet-stream).
std::string DetectContentType(std::string_view head);

// HTTP dates (IMF-fixdate) and back; nullopt when unparsable.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// `attachment; filename="<ascii>"; filename*=UTF-8''<pct-encoded>` (type "attachment"
// or "inline"). Control characters are dropped, quotes and backslashes and non-ASCII
// bytes become "_" in the fallback.
std::string ContentDisposition(std::string_view type, std::string_view name);

// Whether a content type must never be shown inline by a browser (HTML, SVG, XML
// documents that run scripts).
bool IsActiveContent(std::string_view content_type);

// Serves `src` as the reply of ctx. `name` gives the content type by extension when
// the reply has none yet; `modtime` (epoch or earlier = unknown) gives Last-Modified
// and the date conditions. The source is closed when serving ends.
void ServeContent(web::Context& ctx, std::string_view name, std::chrono::system_clock::time_point modtime,
                  std::shared_ptr<Source> src);

}  // namespace tvl::content
