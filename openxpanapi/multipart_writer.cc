/*
 * Builds a multipart body as a list of segments, either text or the path and size of a file, and
 * hands it out as a pull source. The Add calls and Close append text, which Text merges into the
 * last segment when that is text too, so text and file segments alternate. Source copies the list
 * and walks it with a cursor shared by read and rewind, opening a file only when the walk reaches
 * it. Close must come before Source, because the copy does not see later changes.
 */
#include "openxpanapi/multipart_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/random/random.h"

namespace tvl::openapi {

namespace {

// Quotes a name for a Content-Disposition parameter.
std::string Quote(std::string_view s) {
  // A backslash or a quote gets a backslash in front, and CR and LF are dropped so that a name
  // cannot end its header line: a"b becomes a\"b.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

// Reading state of one source: the segment, the offset in it, the open file.
struct Cursor {
  size_t seg = 0;
  int64_t off = 0;
  int fd = -1;
  // Runs when the last holder of the shared cursor goes away, so a body sent only in part leaves
  // no file open.
  ~Cursor() {
    if (fd >= 0) ::close(fd);
  }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    seg = 0;
    off = 0;
  }
};

}  // namespace

MultipartWriter::MultipartWriter() : boundary_(random::RandStringRange(60, 0, 15)) {}

std::string MultipartWriter::FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartWriter::Text(std::string s) {
  if (!segments_.empty() && std::holds_alternative<std::string>(segments_.back())) {
    std::get<std::string>(segments_.back()) += s;
  } else {
    segments_.emplace_back(std::move(s));
  }
}

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  // The CRLF in front of a later boundary belongs to the delimiter and ends the previous part; the
  // first part has nothing to end.
  std::string head = first_ ? "--" : "\r\n--";
  first_ = false;
  head += boundary_ + "\r\nContent-Disposition: form-data; name=\"" + Quote(name) + "\"\r\n\r\n";
  head += value;
  Text(std::move(head));
}

void MultipartWriter::AddFile(std::string_view field, std::string_view filename, std::string path, int64_t size) {
  std::string head = first_ ? "--" : "\r\n--";
  first_ = false;
  head += boundary_ + "\r\nContent-Disposition: form-data; name=\"" + Quote(field) + "\"; filename=\"" +
          Quote(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  Text(std::move(head));
  segments_.emplace_back(FileSegment{std::move(path), size});
}

void MultipartWriter::Close() { Text("\r\n--" + boundary_ + "--\r\n"); }

int64_t MultipartWriter::Length() const {
  int64_t n = 0;
  for (const auto& s : segments_) {
    n += std::holds_alternative<std::string>(s) ? static_cast<int64_t>(std::get<std::string>(s).size())
                                                : std::get<FileSegment>(s).size;
  }
  return n;
}

curlhttp::BodySource MultipartWriter::Source() const {
  auto segs = std::make_shared<const std::vector<Segment>>(segments_);
  auto cur = std::make_shared<Cursor>();
  curlhttp::BodySource src;
  src.length = Length();
  src.read = [segs, cur](std::span<char> buf) -> Result<size_t> {
    size_t done = 0;
    while (done < buf.size() && cur->seg < segs->size()) {
      const Segment& s = (*segs)[cur->seg];
      if (const auto* text = std::get_if<std::string>(&s)) {
        const size_t n = std::min(buf.size() - done, text->size() - static_cast<size_t>(cur->off));
        std::memcpy(buf.data() + done, text->data() + cur->off, n);
        done += n;
        cur->off += static_cast<int64_t>(n);
        if (cur->off >= static_cast<int64_t>(text->size())) {
          ++cur->seg;
          cur->off = 0;
        }
        continue;
      }
      const auto& f = std::get<FileSegment>(s);
      // Tested before the open, so a file part of size 0 is passed over without its file being
      // opened.
      if (cur->off >= f.size) {
        if (cur->fd >= 0) ::close(cur->fd);
        cur->fd = -1;
        ++cur->seg;
        cur->off = 0;
        continue;
      }
      if (cur->fd < 0) {
        cur->fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (cur->fd < 0) return Err("open " + f.path + ": " + std::strerror(errno));
      }
      const int64_t room = static_cast<int64_t>(buf.size() - done);
      // Stops at the declared size even if the file is longer: size 10 read through a 4-byte
      // buffer gives 4, 4 and 2.
      const size_t want = static_cast<size_t>(std::min<int64_t>(room, f.size - cur->off));
      const ssize_t got = ::pread(cur->fd, buf.data() + done, want, cur->off);
      if (got < 0) return Err("read " + f.path + ": " + std::strerror(errno));
      if (got == 0) return Err("read " + f.path + ": the file ended early");
      done += static_cast<size_t>(got);
      cur->off += got;
    }
    return done;
  };
  src.rewind = [cur]() -> Status {
    cur->Reset();
    return {};
  };
  return src;
}

Result<std::string> MultipartWriter::Bytes() const {
  auto src = Source();
  std::string out(static_cast<size_t>(src.length), '\0');
  size_t at = 0;
  while (at < out.size()) {
    auto n = src.read(std::span<char>(out.data() + at, out.size() - at));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  out.resize(at);
  return out;
}

}  // namespace tvl::openapi
