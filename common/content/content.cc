/*
 * Turns a Source into an HTTP reply. ServeContent asks for the size, evaluates the conditional
 * headers, settles the content type and parses the Range header, in that order, so a 304 or 412
 * wins over a 416. The body then goes out by one of three routes: the web layer sending an open
 * descriptor, a stream of one span, or a multipart stream. The stream callbacks share ownership of
 * the source and close it when they finish; the other paths close it before returning.
 */
#include "common/content/content.h"

#include "common/web/file_reply.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "common/mime/ext.h"
#include "common/random/random.h"
#include "common/sutils/fileio.h"

namespace tvl::content {
namespace {

// Splits at commas and trims blanks but keeps empty elements: "a, ,b" gives "a", "" and "b". The
// loop bound includes s.size() so that a trailing comma yields a last empty element.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    const size_t n = c == std::string_view::npos ? std::string_view::npos : c - start;
    out.push_back(sutils::TrimSpace(s.substr(start, n), " \t"));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Takes plain digits only, so signs and blanks fail. The 18-digit limit keeps v within int64_t,
// whose largest value has 19 digits.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// HTTP dates carry whole seconds, so a modification time of 22:13:20.7 must be cut to 22:13:20
// before comparing. Otherwise a client returning the Last-Modified it was given would look out of
// date.
std::chrono::system_clock::time_point Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

bool KnownTime(std::chrono::system_clock::time_point t) { return t > std::chrono::system_clock::time_point{}; }

// The result of the conditions: serve (possibly without ranges), 304 or 412.
enum class Cond { kServe, kNotModified, kFailed };

// No entity tags exist here, so only "*" matches an If-Match or If-None-Match list.
bool ListHasStar(std::string_view v) {
  for (auto t : SplitComma(v)) {
    if (t == "*") return true;
  }
  return false;
}

// If-Match hides If-Unmodified-Since and If-None-Match hides If-Modified-Since: the date header
// counts only when the tag header is absent or empty. A date that doesn't parse, or an unknown
// modification time, drops that condition. If-Range never stops the reply; it only clears
// ranges_allowed, so that the whole content is sent.
Cond CheckPreconditions(web::Context& ctx, std::chrono::system_clock::time_point mod, bool& ranges_allowed) {
  ranges_allowed = true;
  std::string im = ctx.Header("If-Match");
  if (!im.empty()) {
    if (!ListHasStar(im)) return Cond::kFailed;
  } else if (std::string ius = ctx.Header("If-Unmodified-Since"); !ius.empty() && KnownTime(mod)) {
    if (auto t = ParseHTTPDate(ius); t && Seconds(mod) > *t) return Cond::kFailed;
  }
  bool get_or_head = ctx.Method() == "GET" || ctx.Method() == "HEAD";
  std::string inm = ctx.Header("If-None-Match");
  if (!inm.empty()) {
    if (ListHasStar(inm)) return get_or_head ? Cond::kNotModified : Cond::kFailed;
  } else if (std::string ims = ctx.Header("If-Modified-Since"); !ims.empty() && get_or_head && KnownTime(mod)) {
    if (auto t = ParseHTTPDate(ims); t && Seconds(mod) <= *t) return Cond::kNotModified;
  }
  if (std::string ir = ctx.Header("If-Range"); !ir.empty()) {
    // A date must equal the modification time; an entity tag never matches.
    auto t = ParseHTTPDate(ir);
    if (!t || !KnownTime(mod) || Seconds(mod) != *t) ranges_allowed = false;
  }
  return Cond::kServe;
}

constexpr size_t kChunk = 512 * 1024;

// Moves on by what ReadAt really returned, so short reads are fine. A span of 600 KiB takes at
// least two rounds, of 512 KiB and 88 KiB.
Status CopyRange(Source& src, web::StreamWriter& w, int64_t start, int64_t length) {
  std::vector<char> buf(kChunk);
  int64_t off = start, left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = src.ReadAt(buf.data(), want, off);
    if (!n) return std::unexpected(n.error());
    // The length has been announced already, and a source that shrank would otherwise keep this
    // loop spinning on zero bytes.
    if (*n == 0) return Err("content: source ended early");
    if (auto s = w.Write(std::string_view(buf.data(), *n)); !s) return s;
    off += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  return Ok();
}

// The end in the header is inclusive: start 17, length 3 and size 20 give "bytes 17-19/20". The
// length must be above zero, which ParseRange ensures.
std::string ContentRange(const Range& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

// Ranges come back in header order, clipped to the size but neither sorted nor merged. A spec
// without a dash rejects the whole header, while a range starting past the end is merely left out:
// with size 20, "bytes=30-40,0-1" yields just 0-1. If no range remains, the result is an error.
Result<std::vector<Range>> ParseRange(std::string_view header, int64_t size) {
  std::vector<Range> out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) return Err("invalid range");
  bool overlaps_size = false;
  for (auto spec : SplitComma(header.substr(6))) {
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return Err("invalid range");
    auto a = sutils::TrimSpace(spec.substr(0, dash), " \t"), b = sutils::TrimSpace(spec.substr(dash + 1), " \t");
    Range r;
    if (a.empty()) {
      int64_t n;
      if (!ParseInt(b, n)) return Err("invalid range");
      if (n == 0) continue;
      // A suffix longer than the content means all of it: "-50" of 20 bytes becomes start 0,
      // length 20.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      int64_t s;
      if (!ParseInt(a, s)) return Err("invalid range");
      if (s >= size) {
        overlaps_size = true;
        continue;
      }
      // e is the last byte, inclusive. With size 20, "15-" keeps e at 19 for a length of 5, and
      // "15-99" is cut to the same range.
      int64_t e = size - 1;
      if (!b.empty()) {
        if (!ParseInt(b, e) || e < s) return Err("invalid range");
        e = std::min(e, size - 1);
      }
      r.start = s;
      r.length = e - s + 1;
    }
    if (r.length > 0) out.push_back(r);
  }
  if (out.empty()) return Err(overlaps_size || size == 0 ? "invalid range: failed to overlap" : "invalid range");
  return out;
}

// Tries markup first, then fixed signatures, then looks for control bytes. Markup may follow
// blanks and use either case, so signatures handed to lower_starts must be lower case; the binary
// ones must match from the first byte. Bytes of 0x80 and above count as text, and an empty head
// ends up as text/plain.
std::string DetectContentType(std::string_view head) {
  auto lower_starts = [&](std::string_view sig) {
    size_t i = 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
    if (head.size() - i < sig.size()) return false;
    for (size_t k = 0; k < sig.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(head[i + k])) != sig[k]) return false;
    }
    return true;
  };
  for (auto sig : {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
                   "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"}) {
    if (lower_starts(sig)) return "text/html; charset=utf-8";
  }
  if (lower_starts("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view sig;
    const char* type;
  } magics[] = {{"%PDF-", "application/pdf"}, {"\x89PNG\r\n\x1a\n", "image/png"},
                {"\xff\xd8\xff", "image/jpeg"},   {"GIF87a", "image/gif"},
                {"GIF89a", "image/gif"},          {"PK\x03\x04", "application/zip"},
                {"\x1f\x8b\x08", "application/x-gzip"}, {"BM", "image/bmp"}};
  for (const auto& m : magics) {
    if (head.substr(0, m.sig.size()) == m.sig) return m.type;
  }
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string text(sutils::TrimSpace(s, " \t"));
  // The preferred format, then two obsolete ones. tm is fresh in each round so that a failed
  // attempt leaves nothing behind, and a match must consume the whole text.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

std::string ContentDisposition(std::string_view type, std::string_view name) {
  std::string ascii, ext;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) continue;  // control characters never go out
    bool plain = c < 0x80 && c != '"' && c != '\\' && c != ';' && c != '%';
    // Continuation bytes have the form 10xxxxxx and add nothing here, so the three bytes E7 85 A7
    // of one character give a single "_" in ascii but "%E7%85%A7" in ext.
    if ((c & 0xC0) != 0x80) ascii += plain ? static_cast<char>(c) : '_';  // one "_" per character
    // strchr would also find the terminating zero, but a zero byte has already been skipped above.
    bool attr = std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c);
    if (c < 0x80 && attr) {
      ext += static_cast<char>(c);
    } else {
      ext += '%';
      ext += kHex[c >> 4];
      ext += kHex[c & 15];
    }
  }
  return std::string(type) + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + ext;
}

bool IsActiveContent(std::string_view ct) {
  // "Text/HTML; charset=utf-8" is reduced to "text/html" before comparing, so parameters, case and
  // blanks around the type don't matter.
  std::string t(ct.substr(0, ct.find(';')));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  t = std::string(sutils::TrimSpace(t, " \t"));
  return t == "text/html" || t == "image/svg+xml" || t == "application/xhtml+xml" || t == "text/xml" ||
         t == "application/xml";
}

void ServeContent(web::Context& ctx, std::string_view name, std::chrono::system_clock::time_point modtime,
                  std::shared_ptr<Source> src) {
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  auto size = src->Size();
  if (!size) {
    src->Close();
    ctx.String(500, size.error().msg);
    return;
  }
  if (KnownTime(modtime)) ctx.SetHeader("Last-Modified", FormatHTTPDate(modtime));
  bool ranges_allowed = true;
  switch (CheckPreconditions(ctx, modtime, ranges_allowed)) {
    case Cond::kNotModified:
      src->Close();
      ctx.ResponseHeaders().Del("Content-Type");
      ctx.Empty(304);
      return;
    case Cond::kFailed:
      src->Close();
      ctx.Empty(412);
      return;
    case Cond::kServe:
      break;
  }
  // A type already set on the reply wins over the extension, and the extension over sniffing. A
  // failed read sniffs zero bytes and gives text/plain.
  std::string ctype = ctx.ResponseHeaders().Get("Content-Type");
  if (ctype.empty()) {
    ctype = mime::TypeByExtension(mime::ExtOf(name));
    if (ctype.empty()) {
      char head[512];
      auto n = src->ReadAt(head, sizeof head, 0);
      ctype = DetectContentType(std::string_view(head, n ? *n : 0));
    }
  }
  ctx.SetHeader("Accept-Ranges", "bytes");
  std::vector<Range> ranges;
  if (std::string rh = ctx.Header("Range"); !rh.empty() && ranges_allowed) {
    auto parsed = ParseRange(rh, *size);
    if (!parsed) {
      src->Close();
      ctx.SetHeader("Content-Range", "bytes */" + std::to_string(*size));
      ctx.String(416, parsed.error().msg);
      return;
    }
    ranges = std::move(*parsed);
    // With size 20, "bytes=0-14,10-19" asks for 15 + 10 = 25 bytes and gets a plain 200.
    int64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    if (sum > *size) ranges.clear();  // asking for more than the whole: send the whole
  }
  if (int fd = src->Fd(); fd >= 0 && ranges.size() <= 1) {
    Range r = ranges.empty() ? Range{0, *size} : ranges[0];
    if (!ranges.empty()) ctx.SetHeader("Content-Range", ContentRange(r, *size));
    ctx.SetHeader("Content-Type", ctype);
    if (web::SendOpenFile(ctx, ranges.empty() ? 200 : 206, fd, static_cast<uint64_t>(r.start),
                          static_cast<uint64_t>(r.length))) {
      src->Close();
      return;
    }
    ctx.ResponseHeaders().Del("Content-Range");  // served by reading below
  }
  if (ranges.empty()) {
    ctx.SetHeader("Content-Length", std::to_string(*size));
    int64_t total = *size;
    ctx.Stream(200, ctype, [src, total](web::StreamWriter& w) {
      auto s = CopyRange(*src, w, 0, total);
      src->Close();
      return s;
    });
    return;
  }
  if (ranges.size() == 1) {
    Range r = ranges[0];
    ctx.SetHeader("Content-Range", ContentRange(r, *size));
    ctx.SetHeader("Content-Length", std::to_string(r.length));
    ctx.Stream(206, ctype, [src, r](web::StreamWriter& w) {
      auto s = CopyRange(*src, w, r.start, r.length);
      src->Close();
      return s;
    });
    return;
  }
  std::string boundary = random::NewUUID();
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  std::vector<std::string> heads;
  int64_t length = 0;
  // Part headers are built up front because Content-Length must count them, together with the data
  // and the tail, before the body is written. From the second part on, the header begins with the
  // CRLF that ends the previous part's data.
  for (const auto& r : ranges) {
    std::string h = (heads.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + ctype +
                    "\r\nContent-Range: " + ContentRange(r, *size) + "\r\n\r\n";
    length += static_cast<int64_t>(h.size()) + r.length;
    heads.push_back(std::move(h));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  ctx.SetHeader("Content-Length", std::to_string(length));
  ctx.Stream(206, "multipart/byteranges; boundary=" + boundary,
             [src, ranges, heads, tail](web::StreamWriter& w) -> Status {
               for (size_t i = 0; i < ranges.size(); ++i) {
                 Status s = w.Write(heads[i]);
                 if (s) s = CopyRange(*src, w, ranges[i].start, ranges[i].length);
                 if (!s) {
                   src->Close();
                   return s;
                 }
               }
               src->Close();
               return w.Write(tail);
             });
}

}  // namespace tvl::content
