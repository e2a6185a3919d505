/*
 * Reads a remote file's bytes through download streams, either from the file's own position or at
 * a given offset. Read keeps an open-ended stream between calls and compares stream_pos_ with pos_
 * to see whether it still follows on; Seek changes pos_ alone, so a stale stream is dropped at the
 * next Read. ReadAt opens a separate stream limited to its range and leaves that state untouched.
 * Both collect bytes through Fill.
 */
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"

namespace tvl::stratafs::fs {

Status RemoteFile::Close() {
  stream_.reset();
  stream_pos_ = -1;
  return Ok();
}

Result<size_t> RemoteFile::Fill(RemoteStream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    // The count in got is lost here, so Read leaves pos_ before these bytes and a later download
    // fetches them again.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> RemoteFile::Read(std::span<char> buf) {
  if (pos_ >= Size()) return ErrEOF();
  if (buf.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), Size() - pos_));
  size_t got = 0;
  // A download may end before the file does (a provider's window): one more is
  // opened from there, and a second that gives nothing is an error.
  for (int opened_here = 0; got < want;) {
    if (!stream_ || stream_pos_ != pos_) {
      stream_.reset();
      if (opened_here++ > 1) return Err(std::string(kErrStreamEnded));
      auto s = OpenStream(pos_, std::nullopt);
      if (!s) {
        // Bytes already delivered go out as a short read, since pos_ has moved past them.
        if (got > 0) return got;
        return std::unexpected(s.error());
      }
      stream_ = std::move(*s);
      stream_pos_ = pos_;
    }
    auto n = Fill(*stream_, buf.subspan(got, want - got));
    if (!n) {
      stream_.reset();
      stream_pos_ = -1;
      if (got > 0) return got;
      return std::unexpected(n.error());
    }
    got += *n;
    pos_ += static_cast<int64_t>(*n);
    stream_pos_ = pos_;
    if (*n == 0) {
      // This download has no more: the next round opens a fresh one.
      stream_.reset();
      stream_pos_ = -1;
    } else {
      // Progress resets the count, so one call may cross many windows: with windows of 4096,
      // reading 10000 bytes opens at 0, 4096 and 8192.
      opened_here = 0;
    }
  }
  return got;
}

Result<size_t> RemoteFile::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return Err("invalid offset");
  if (off >= Size()) return ErrEOF();
  if (buf.empty()) return size_t{0};
  const int64_t len = std::min<int64_t>(static_cast<int64_t>(buf.size()), Size() - off);
  auto s = OpenStream(off, len);
  if (!s) return std::unexpected(s.error());
  auto n = Fill(**s, buf.first(static_cast<size_t>(len)));
  if (!n) return std::unexpected(n.error());
  // Unlike Read, no second download is tried.
  if (*n < static_cast<size_t>(len)) return Err(std::string(kErrStreamEnded));
  return *n;
}

Result<int64_t> RemoteFile::Seek(int64_t off, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = pos_; break;
    case 2: base = Size(); break;
    default: return Err("invalid whence");
  }
  if (base + off < 0) return Err("invalid offset");
  pos_ = base + off;
  return pos_;
}

}  // namespace tvl::stratafs::fs
