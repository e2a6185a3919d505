// A file of a network backend (a cloud drive), read through download streams under
// the contract of File (fs.h): Seek only sets the position, the stream opens at the
// next Read and is kept while the reads follow on from it, nothing opens at or past
// the end, ReadAt leaves the position alone.
//
// A backend derives from RemoteFile and gives OpenStream (one ranged download);
// writing through the file is refused ("不支持该操作"). Used by one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::fs {

inline constexpr std::string_view kErrWriteUnsupported = "不支持该操作";
inline constexpr std::string_view kErrStreamEnded = "the download ended before the end of the file";

// One download of a file's bytes.
class RemoteStream {
 public:
  virtual ~RemoteStream() = default;
  // Up to buf.size() bytes; 0 when the download has no more.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class RemoteFile : public File {
 public:
  // `info` describes the file (its Size is the file's size).
  explicit RemoteFile(TarveFileDetailInfoV2 info) : info_(std::move(info)) {}

  // Opens a download of the file from `offset` (below the size): to the end, or
  // `length` bytes when given.
  virtual Result<std::unique_ptr<RemoteStream>> OpenStream(int64_t offset, std::optional<int64_t> length) = 0;

  Status Close() override;
  std::string Name() const override { return info_.Name; }
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  Result<std::vector<TarveFileBasicInfoV2>> Readdir(int) override { return std::vector<TarveFileBasicInfoV2>{}; }
  Result<std::vector<std::string>> Readdirnames(int) override { return std::vector<std::string>{}; }
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<TarveFileDetailInfoV2> Stat() override { return info_; }
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Err(std::string(kErrWriteUnsupported)); }
  Result<size_t> Write(std::string_view) override { return Err(std::string(kErrWriteUnsupported)); }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return Err(std::string(kErrWriteUnsupported)); }
  Result<size_t> WriteString(std::string_view) override { return Err(std::string(kErrWriteUnsupported)); }

  int64_t Size() const { return info_.Size; }
  int64_t Position() const { return pos_; }

 private:
  // Fills `buf` from `s` until it is full or the download ends; the count.
  static Result<size_t> Fill(RemoteStream& s, std::span<char> buf);

  TarveFileDetailInfoV2 info_;
  int64_t pos_ = 0;
  std::unique_ptr<RemoteStream> stream_;
  int64_t stream_pos_ = -1;  // where the kept stream is
};

}  // namespace tvl::stratafs::fs
