// A streaming ZIP writer: entries go straight to a sink as they are added, with
// sizes and checksums in data descriptors, so nothing is held whole and no temporary
// file is made. Files are Deflate-compressed (zlib, method 8) or stored; Zip64
// records are written where sizes, offsets or the entry count need them.
//
// Used by one thread at a time. After an error the archive is unusable.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::zipstream {

// Receives the archive's bytes in order.
using Sink = std::function<Status(std::string_view)>;
// Fills the buffer; 0 at the end of the data.
using Reader = std::function<Result<size_t>(std::span<char>)>;

// Whether a file of this name is already compressed (stored rather than deflated).
bool IsCompressedFormat(std::string_view name);

class ZipWriter {
 public:
  // Writes through a buffer of `buffer_size` bytes.
  explicit ZipWriter(Sink sink, size_t buffer_size = 4096);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; a "/" is appended to the name when missing.
  Status AddDir(std::string name, int64_t mtime_ms, uint32_t mode = 040755);
  // A file entry whose data comes from `read` until it answers 0.
  Status AddFile(std::string name, int64_t mtime_ms, uint32_t mode, bool deflate, const Reader& read);
  // The central directory and the end records, then a flush.
  Status Close();

 private:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t time = 0, date = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
    uint32_t external = 0;
    bool zip64_local = false;
  };
  Status Put(std::string_view b);
  Status Flush();

  Sink sink_;
  std::string buf_;
  size_t cap_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tvl::zipstream
