/*
 * Serialises ZIP records into small strings and passes them through one buffered output path to
 * the sink. AddDir and AddFile note the current value of written_ as the entry's offset, emit its
 * header and any data, and queue an Entry in entries_. Close turns that queue into the central
 * directory, adds the end records and flushes, so it has to come last, after the entries have been
 * added one at a time. Put advances written_ for buffered bytes too, which keeps the offsets right
 * whatever has reached the sink so far.
 */
#include "common/zipstream/zip_writer.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>

namespace tvl::zipstream {
namespace {

// Written little-endian, so 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with "PK".
constexpr uint32_t kLocalSig = 0x04034b50, kDescSig = 0x08074b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50,
                   kEnd64Sig = 0x06064b50, kLoc64Sig = 0x07064b50;
// These maxima double as the markers for "see the Zip64 record", so a value equal to one must move
// to Zip64 as well; hence the >= tests in Close.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffff;
constexpr uint16_t kFlagDescriptor = 0x8, kFlagUTF8 = 0x800;

void Le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Le64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Packs local time, so the result depends on the process time zone. Seconds are halved to fit five
// bits: 20:00:30 gives 20<<11 | 15 = 40975, and 2026-01-31 gives 46<<9 | 1<<5 | 31 = 23615.
void DosTime(int64_t mtime_ms, uint16_t& time, uint16_t& date) {
  time_t t = static_cast<time_t>(mtime_ms / 1000);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

bool IsCompressedFormat(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size must match the list exactly: a spare slot would be an empty string and would match a
  // name ending in a dot.
  static constexpr std::array<std::string_view, 38> kExts = {
      "zip", "gz",  "tgz", "bz2", "xz",   "7z",   "rar",  "zst",  "lz4", "jpg", "jpeg", "png", "gif",
      "webp", "heic", "heif", "avif", "mp3", "aac", "m4a", "ogg", "opus", "flac", "mp4", "m4v", "mkv",
      "mov", "avi", "webm", "wmv", "flv", "3gp", "apk", "jar", "docx", "xlsx", "pptx", "epub"};
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

ZipWriter::ZipWriter(Sink sink, size_t buffer_size) : sink_(std::move(sink)), cap_(std::max<size_t>(buffer_size, 64)) {
  buf_.reserve(cap_);
}

// A piece that does not fit pushes out the buffer first, which keeps the bytes in order. With a
// capacity of 4096 and 4000 bytes waiting, 200 more cause a flush and are then buffered, while a
// 65536-byte piece goes to the sink uncopied.
Status ZipWriter::Put(std::string_view b) {
  written_ += b.size();
  if (buf_.size() + b.size() > cap_) {
    if (auto s = Flush(); !s) return s;
    if (b.size() >= cap_) return sink_(b);
  }
  buf_.append(b);
  return Ok();
}

Status ZipWriter::Flush() {
  if (buf_.empty()) return Ok();
  auto s = sink_(buf_);
  // Cleared even when the sink failed, so those bytes are not offered again.
  buf_.clear();
  return s;
}

Status ZipWriter::AddDir(std::string name, int64_t mtime_ms, uint32_t mode) {
  if (!name.ends_with("/")) name += "/";
  Entry e;
  e.name = std::move(name);
  e.flags = kFlagUTF8;
  e.offset = written_;
  // The Unix mode sits in the upper 16 bits and 0x10 is the DOS directory attribute: 040755 gives
  // 0x41ed0010.
  e.external = (mode & 0xffff) << 16 | 0x10;
  DosTime(mtime_ms, e.time, e.date);
  std::string h;
  Le32(h, kLocalSig);
  Le16(h, 20);
  Le16(h, e.flags);
  Le16(h, 0);
  Le16(h, e.time);
  Le16(h, e.date);
  Le32(h, 0);
  Le32(h, 0);
  Le32(h, 0);
  Le16(h, static_cast<uint16_t>(e.name.size()));
  Le16(h, 0);
  h += e.name;
  entries_.push_back(std::move(e));
  return Put(h);
}

// The header goes out before any data is read, so checksum and sizes follow in the descriptor. The
// entry is queued only once all its data has been passed on; an earlier failure leaves a partial
// entry in the output.
Status ZipWriter::AddFile(std::string name, int64_t mtime_ms, uint32_t mode, bool deflate, const Reader& read) {
  Entry e;
  e.name = std::move(name);
  e.method = deflate ? 8 : 0;
  e.flags = kFlagDescriptor | kFlagUTF8;
  e.offset = written_;
  e.external = ((mode & 0xffff) | 0100000) << 16;
  e.zip64_local = true;  // the descriptor then carries 8-byte sizes, whatever the file's size
  DosTime(mtime_ms, e.time, e.date);
  std::string h;
  Le32(h, kLocalSig);
  Le16(h, 45);
  Le16(h, e.flags);
  Le16(h, e.method);
  Le16(h, e.time);
  Le16(h, e.date);
  Le32(h, 0);
  // The 32-bit sizes hold the marker and point to the 20-byte Zip64 extra field below, whose two
  // sizes stay 0 until the descriptor gives the real ones.
  Le32(h, kMax32);
  Le32(h, kMax32);
  Le16(h, static_cast<uint16_t>(e.name.size()));
  Le16(h, 20);
  h += e.name;
  Le16(h, 0x0001);
  Le16(h, 16);
  Le64(h, 0);
  Le64(h, 0);
  if (auto s = Put(h); !s) return s;

  std::vector<char> in(64 * 1024);
  std::vector<char> out(64 * 1024);
  z_stream z{};
  // Negative window bits select raw Deflate without the zlib header and trailer, as ZIP expects.
  if (deflate && deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err("zip: deflate init failed");
  }
  // Releases the zlib state on each return from here on; for stored files it was never
  // initialised, so it is left alone.
  struct ZEnd {
    z_stream* z;
    bool on;
    ~ZEnd() {
      if (on) deflateEnd(z);
    }
  } zend{&z, deflate};
  uLong crc = crc32(0, nullptr, 0);
  // A full output buffer may mean more is pending, so the loop runs until some space is left over.
  // By then the input is consumed and the caller may refill it. Z_BUF_ERROR is let through, since
  // it only means that a further call had nothing to do.
  auto pump = [&](int flush) -> Status {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int r = ::deflate(&z, flush);
      if (r == Z_STREAM_ERROR) return Err("zip: deflate failed");
      size_t have = out.size() - z.avail_out;
      e.csize += have;
      if (have) {
        if (auto s = Put(std::string_view(out.data(), have)); !s) return s;
      }
    } while (z.avail_out == 0);
    return Ok();
  };
  for (;;) {
    auto n = read(in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(*n));
    e.usize += *n;
    if (deflate) {
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(*n);
      if (auto s = pump(Z_NO_FLUSH); !s) return s;
    } else {
      e.csize += *n;
      if (auto s = Put(std::string_view(in.data(), *n)); !s) return s;
    }
  }
  // Runs for an empty file too, because a Deflate stream needs its final block even without data.
  if (deflate) {
    z.next_in = nullptr;
    z.avail_in = 0;
    if (auto s = pump(Z_FINISH); !s) return s;
  }
  e.crc = static_cast<uint32_t>(crc);
  std::string d;
  Le32(d, kDescSig);
  Le32(d, e.crc);
  Le64(d, e.csize);
  Le64(d, e.usize);
  entries_.push_back(std::move(e));
  return Put(d);
}

Status ZipWriter::Close() {
  uint64_t cd_start = written_;
  for (const auto& e : entries_) {
    // One large value moves all three to the extra field, so its length is always 3 * 8 = 24. The
    // uncompressed size comes first there, unlike in the fixed header.
    bool big = e.csize >= kMax32 || e.usize >= kMax32 || e.offset >= kMax32;
    std::string extra;
    if (big) {
      Le16(extra, 0x0001);
      Le16(extra, 24);
      Le64(extra, e.usize);
      Le64(extra, e.csize);
      Le64(extra, e.offset);
    }
    std::string h;
    Le32(h, kCentralSig);
    Le16(h, (3 << 8) | 45);  // made by Unix, spec 4.5
    Le16(h, big || e.zip64_local ? 45 : 20);
    Le16(h, e.flags);
    Le16(h, e.method);
    Le16(h, e.time);
    Le16(h, e.date);
    Le32(h, e.crc);
    Le32(h, big ? kMax32 : static_cast<uint32_t>(e.csize));
    Le32(h, big ? kMax32 : static_cast<uint32_t>(e.usize));
    Le16(h, static_cast<uint16_t>(e.name.size()));
    Le16(h, static_cast<uint16_t>(extra.size()));
    Le16(h, 0);
    Le16(h, 0);
    Le16(h, 0);
    Le32(h, e.external);
    Le32(h, big ? kMax32 : static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extra;
    if (auto s = Put(h); !s) return s;
  }
  uint64_t cd_size = written_ - cd_start;
  uint64_t count = entries_.size();
  bool need64 = count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32;
  std::string t;
  if (need64) {
    uint64_t end64_at = written_;
    Le32(t, kEnd64Sig);
    // Counts the record without its signature and this field: 2+2+4+4 and four 8-byte values make
    // 44.
    Le64(t, 44);
    Le16(t, (3 << 8) | 45);
    Le16(t, 45);
    Le32(t, 0);
    Le32(t, 0);
    Le64(t, count);
    Le64(t, count);
    Le64(t, cd_size);
    Le64(t, cd_start);
    Le32(t, kLoc64Sig);
    Le32(t, 0);
    Le64(t, end64_at);
    Le32(t, 1);
  }
  // Written in the Zip64 case too, with markers in place of the numbers, because readers find the
  // archive's end through this record.
  Le32(t, kEndSig);
  Le16(t, 0);
  Le16(t, 0);
  Le16(t, need64 ? kMax16 : static_cast<uint16_t>(count));
  Le16(t, need64 ? kMax16 : static_cast<uint16_t>(count));
  Le32(t, need64 ? kMax32 : static_cast<uint32_t>(cd_size));
  Le32(t, need64 ? kMax32 : static_cast<uint32_t>(cd_start));
  Le16(t, 0);
  if (auto s = Put(t); !s) return s;
  return Flush();
}

}  // namespace tvl::zipstream
