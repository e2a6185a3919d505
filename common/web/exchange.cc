/*
 * Turns the reply a handler chose into calls on a ReplySink. FinishChain first lets a refused body
 * replace the reply, then branches on its kind: a path is opened into a FileRange on the calling
 * thread, while a stream goes through RunStream, whose SinkWriter counts the bytes against the
 * declared length. Buffered, file and upgrade replies reach the sink on the I/O thread, directly
 * or posted.
 */
#include "common/web/exchange.h"

#include "common/web/file_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/web/app.h"

namespace tvl::web {

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<uint64_t> DigitsValue(const std::string* v) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so n cannot
  // wrap. Leading zeros count towards the limit.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

FileRange::~FileRange() {
  if (fd >= 0) ::close(fd);
}

Status SendOpenFile(Context& ctx, int status, int fd, uint64_t offset, uint64_t length) {
  auto fs = std::make_shared<FileRange>();
  // Duplicated before ctx is touched, so a failure leaves the reply as it was.
  fs->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fs->fd < 0) return Err(fmt::format("dup: {}", std::strerror(errno)));
  fs->offset = offset;
  fs->remaining = length;
  auto& in = ctx.internal().reply;
  in.kind = Context::BodyKind::kFile;
  in.open_file = std::move(fs);
  ctx.SetStatus(status);
  ctx.MutableResponseBody().clear();
  ctx.MarkReplyChosen();
  return Ok();
}

std::shared_ptr<FileRange> OpenFileReply(Context& ctx) {
  auto& in = ctx.internal().reply;
  // A file from SendOpenFile already has its status, offset and length, so the path and Range
  // steps below are skipped.
  if (in.open_file) return std::move(in.open_file);
  auto fs = std::make_shared<FileRange>();
  fs->fd = ::open(in.file_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fs->fd < 0 || ::fstat(fs->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Headers set for the file must not go out with the 404. Returning drops fs, which closes any
    // descriptor that was opened.
    ctx.ResponseHeaders().Clear();
    ctx.Empty(404);
    return nullptr;
  }
  uint64_t size = uint64_t(st.st_size);
  auto& hdr = ctx.ResponseHeaders();
  if (!hdr.Has("Content-Type"))
    hdr.Set("Content-Type", in.file_opts.content_type.empty() ? MimeByName(in.file_path) : in.file_opts.content_type);
  if (!in.file_opts.attachment_name.empty()) {
    std::string enc;
    for (unsigned char c : in.file_opts.attachment_name) {
      // Other bytes are percent-encoded one by one: a space becomes %20, a UTF-8 "é" becomes
      // %C3%A9.
      if (isalnum(c) || c == '.' || c == '-' || c == '_') enc.push_back(char(c));
      else enc += fmt::format("%{:02X}", c);
    }
    hdr.Set("Content-Disposition", "attachment; filename*=UTF-8''" + enc);
  }
  hdr.Set("Last-Modified", HttpDate(st.st_mtime));
  fs->offset = 0;
  fs->remaining = size;
  int status = 200;
  if (in.file_opts.ranges) {
    hdr.Set("Accept-Ranges", "bytes");
    ByteRange r;
    switch (ParseRange(ctx.Header("Range"), size, r)) {
      case RangeResult::kOk:
        status = 206;
        fs->offset = r.start;
        fs->remaining = r.length;
        // The end is inclusive, hence the minus one: "bytes=-200" of a 1000-byte file gives start
        // 800, length 200 and "bytes 800-999/1000". ParseRange gives kOk only with a length of at
        // least 1.
        hdr.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
        break;
      case RangeResult::kUnsatisfiable:
        hdr.Set("Content-Range", fmt::format("bytes */{}", size));
        hdr.Del("Content-Type");
        ctx.Empty(416);
        return nullptr;
      case RangeResult::kNone:
        break;
    }
  }
  ctx.SetStatus(status);
  return fs;
}

void ApplyRefusedBody(Context& ctx, int refused) {
  // The handler's own limit outranks the status passed in: 413 replaces a 503.
  if (ctx.BodyTooLarge()) refused = 413;
  if (refused && !ctx.internal().recovered) {
    ctx.ResponseHeaders().Clear();
    ctx.Empty(refused);
  }
}

std::optional<uint64_t> HeadReplyLength(const Context& ctx) {
  int status = ctx.Status();
  if (!ctx.ResponseBody().empty()) return ctx.ResponseBody().size();
  if (auto own = DigitsValue(ctx.ResponseHeaders().Find("Content-Length"))) return own;
  if (status >= 200 && status != 204 && status != 304) return 0;
  return std::nullopt;
}

namespace {

// The producer's writer: keeps a body to its Content-Length.
class SinkWriter : public StreamWriter {
 public:
  SinkWriter(ReplySink& sink, std::optional<uint64_t> length) : sink_(sink), length_(length) {}
  Status Write(std::string_view bytes) override {
    if (bytes.empty()) return Ok();
    if (failed_) return Err("stream closed");
    // With a length of 10 and 8 bytes written, a 5-byte chunk is refused whole, and later
    // non-empty writes fail too.
    if (length_ && written_ + bytes.size() > *length_) {
      failed_ = true;
      return Err("stream longer than its Content-Length");
    }
    written_ += bytes.size();
    auto r = sink_.StreamChunk(bytes);
    if (!r) failed_ = true;
    return r;
  }
  bool Whole() const { return !failed_ && (!length_ || written_ == *length_); }

 private:
  ReplySink& sink_;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace

void RunStream(Context& ctx, ReplySink& sink) {
  auto& hdr = ctx.ResponseHeaders();
  std::optional<uint64_t> length;
  if (const std::string* cl = hdr.Find("Content-Length")) {
    length = DigitsValue(cl);
    if (!length) hdr.Del("Content-Length");  // not a length: the body goes out without one
  }
  if (!sink.StreamHead(length)) return sink.StreamEnd(false);
  // HEAD ends after the head, so the producer never runs.
  if (ctx.Method() == "HEAD") return sink.StreamEnd(true);
  SinkWriter w(sink, length);
  auto producer = std::move(ctx.internal().reply.producer);
  Status st = Ok();
  GuardCall(ctx, [&] { st = producer(w); }, nullptr);
  if (!st) TVL_LOGW("stream reply cut off: {}", st.error().msg);
  // The producer's status alone is not enough: it may ignore a failed Write or stop short and
  // still return Ok, and st keeps its initial Ok if the producer never returns normally.
  sink.StreamEnd(st && w.Whole() && !ctx.internal().recovered);
}

void FinishChain(Context& ctx, ReplySink& sink, bool on_io, int refused) {
  // Must precede the switch, since a refusal replaces the reply whose kind is read there.
  ApplyRefusedBody(ctx, refused);
  auto on_io_thread = [&](auto fn) {
    if (on_io) fn();
    else sink.OnIo(std::move(fn));
  };
  switch (ctx.internal().reply.kind) {
    case Context::BodyKind::kStream:
      // The job holds only references: ctx and sink must live until it has run.
      if (on_io) return sink.OffIo([&ctx, &sink] { RunStream(ctx, sink); });
      return RunStream(ctx, sink);
    case Context::BodyKind::kFile: {
      std::shared_ptr<FileRange> fs = OpenFileReply(ctx);
      if (!fs) return on_io_thread([&sink] { sink.SendBuffered(); });
      // The captured fs keeps the descriptor open until the I/O thread takes it.
      return on_io_thread([&sink, fs] { sink.SendFile(fs); });
    }
    case Context::BodyKind::kWebSocket:
    case Context::BodyKind::kTakeover:
      return on_io_thread([&sink] { sink.Upgrade(); });
    case Context::BodyKind::kBuffer:
      break;
  }
  on_io_thread([&sink] { sink.SendBuffered(); });
}

}  // namespace tvl::web
