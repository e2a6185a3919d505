// The EXIF orientation of a JPEG stream and the turn it asks for.
#include <cstdint>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging {

namespace {

// Reads exactly n bytes; false at an early end.
bool readFull(ByteSource& r, uint8_t* buf, size_t n) {
  // Read may return fewer bytes than asked, so the loop goes on until n are in or the source ends.
  while (n > 0) {
    const size_t k = r.Read(buf, n);
    if (k == 0) return false;
    buf += k;
    n -= k;
  }
  return true;
}

bool skip(ByteSource& r, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = std::min(n, sizeof buf);
    if (!readFull(r, buf, k)) return false;
    n -= k;
  }
  return true;
}

// Starts big-endian, as JPEG markers are stored; readOrientation sets little once the byte order
// of the EXIF block is known.
struct Numbers {
  ByteSource& r;
  bool little = false;
  bool u16(uint16_t& v) {
    uint8_t b[2];
    if (!readFull(r, b, 2)) return false;
    v = little ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
    return true;
  }
  bool u32(uint32_t& v) {
    uint8_t b[4];
    if (!readFull(r, b, 4)) return false;
    v = little ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
               : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return true;
  }
};

}  // namespace

int readOrientation(ByteSource& r) {
  Numbers num{r};
  uint16_t soi;
  if (!num.u16(soi) || soi != 0xFFD8) return 0;
  for (;;) {
    uint16_t marker, size;
    if (!num.u16(marker) || !num.u16(size)) return 0;
    if (marker < 0xFF00) return 0;
    // The first APP1 segment ends the search, even when it turns out not to hold EXIF.
    if (marker == 0xFFE1) break;
    // The size counts its own two bytes; anything smaller would wrap in the subtraction below.
    if (size < 2) return 0;
    if (!skip(r, size - 2)) return 0;
  }
  uint8_t exif[4];
  if (!readFull(r, exif, 4) || exif[0] != 'E' || exif[1] != 'x' || exif[2] != 'i' || exif[3] != 'f') return 0;
  if (!skip(r, 2)) return 0;
  uint16_t order;
  if (!num.u16(order)) return 0;
  if (order == 0x4949) num.little = true;
  else if (order != 0x4D4D) return 0;
  if (!skip(r, 2)) return 0;
  uint32_t offset;
  if (!num.u32(offset) || offset < 8) return 0;
  // The offset counts from the byte-order mark, and 8 bytes have been read since then, so an
  // offset of 8 skips nothing.
  if (!skip(r, offset - 8)) return 0;
  uint16_t count;
  if (!num.u16(count)) return 0;
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag;
    if (!num.u16(tag)) return 0;
    if (tag == 0x0112) {
      found = true;
      break;
    }
    // An entry is 12 bytes, two of them the tag just read.
    if (!skip(r, 10)) return 0;
  }
  if (!found) return 0;
  // Passes the entry's type and count, 2 and 4 bytes, to reach the value.
  if (!skip(r, 6)) return 0;
  uint16_t v;
  if (!num.u16(v)) return 0;
  return v >= 1 && v <= 8 ? v : 0;
}

Image fixOrientation(const Image& img, int o) {
  switch (o) {
    case 2: return FlipH(img);
    case 3: return Rotate180(img);
    case 4: return FlipV(img);
    case 5: return Transpose(img);
    case 6: return Rotate270(img);
    case 7: return Transverse(img);
    case 8: return Rotate90(img);
    // Unlike the turns above, this keeps the source's layout and rectangle.
    default: return img;
  }
}

}  // namespace tvl::imaging
