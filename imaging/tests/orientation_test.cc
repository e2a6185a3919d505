// The EXIF orientation: read from JPEG streams of every shape (and refused from
// broken ones), and applied by Decode only when asked.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"
#include "imaging/tests/helpers.h"

namespace tvl::imaging {
namespace {

using testing::EncodeTo;
using testing::MakeNRGBA;
using testing::PixelAt;
using testing::Px;
using testing::SamePixels;
using testing::StringSource;

// Cuts the value into two chars, low byte first when little: 0x0112 becomes 12 01, or 01 12 when
// big. The braces build the string from a list of chars, so zero bytes stay in it.
std::string U16(bool little, uint16_t v) {
  return little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
}
// Built from two U16 halves whose order follows the byte order too: 8 becomes 08 00 00 00 or 00 00
// 00 08.
std::string U32(bool little, uint32_t v) {
  return little ? U16(true, uint16_t(v)) + U16(true, uint16_t(v >> 16)) : U16(false, uint16_t(v >> 16)) + U16(false, uint16_t(v));
}

// The defaults describe a valid segment with orientation 6, so App1({}) is the good case and each
// test names only the fields it changes.
struct Exif {
  bool little = true;
  std::string order = {};  // byte-order mark; empty: the one of `little`
  // Counted from the start of the TIFF header. That header takes 2 + 2 + 4 = 8 bytes, so 8 means
  // the directory follows at once.
  uint32_t offset = 8;    // of the first directory
  // Pairs of tag and value; 0x0112 is the orientation tag.
  std::vector<std::pair<uint16_t, uint16_t>> entries = {{0x0112, 6}};
  std::string magic = "Exif";
  size_t cut = std::string::npos;  // the segment's payload cut to this length
};

// An APP1 segment with a TIFF header and one directory of SHORT entries.
std::string App1(const Exif& e) {
  std::string tiff = e.order.empty() ? (e.little ? "II" : "MM") : e.order;
  tiff += U16(e.little, 42) + U32(e.little, e.offset);
  // Zero bytes fill the gap, so an offset of 20 really has its directory 12 bytes further on. An
  // offset below 8 changes only the number written; the directory still follows the header.
  if (e.offset > 8) tiff.append(e.offset - 8, '\0');
  tiff += U16(e.little, uint16_t(e.entries.size()));
  // An entry takes 12 bytes: tag, type 3 (SHORT), a count of 1, and the value in the first two
  // bytes of a four-byte field, whose rest is zero.
  for (auto [tag, value] : e.entries) tiff += U16(e.little, tag) + U16(e.little, 3) + U32(e.little, 1) + U16(e.little, value) + U16(e.little, 0);
  // The explicit length 2 is needed: read as a C string, the literal would be empty and the two
  // zero bytes lost.
  std::string payload = e.magic + std::string("\0\0", 2) + tiff;
  // Cutting comes before the length is written, so the segment's size field agrees with the
  // shortened payload.
  if (e.cut != std::string::npos) payload.resize(e.cut);
  // The length counts its own two bytes but not the marker, and is big-endian in a JPEG even when
  // the TIFF part is little-endian.
  return std::string("\xff\xe1", 2) + U16(false, uint16_t(payload.size() + 2)) + payload;
}

// A small JPEG of 32 x 48 in six solid blocks of 16 x 16.
std::string Photo() {
  // The image is not square and no two blocks share a colour, so a wrong turn shows in the size or
  // in the pixels.
  const Px blocks[3][2] = {{{250, 0, 0, 255}, {0, 250, 0, 255}}, {{0, 0, 250, 255}, {250, 250, 0, 255}}, {{0, 250, 250, 255}, {250, 0, 250, 255}}};
  return EncodeTo(MakeNRGBA(32, 48, [&](int x, int y) { return blocks[y / 16][x / 16]; }), Format::JPEG);
}

// The JPEG with `segment` after its start-of-image marker (first) or after its first
// segment (after the JFIF header).
std::string WithSegment(const std::string& jpg, const std::string& segment, bool first) {
  size_t at = 2;
  // Bytes 2 and 3 are the first segment's marker, 4 and 5 its big-endian length, which includes
  // those two. With a length of 16 the insertion point is 2 + 2 + 16 = 20. The uint8_t casts keep
  // a char above 0x7f from turning negative.
  if (!first) at += 2 + (size_t(uint8_t(jpg[4])) << 8 | uint8_t(jpg[5]));
  return jpg.substr(0, at) + segment + jpg.substr(at);
}

int Orientation(const std::string& bytes, size_t chunk = 1 << 20) {
  StringSource src(bytes, chunk);
  return readOrientation(src);
}

TEST(Orientation, ReadFromTheStream) {
  const std::string jpg = Photo();
  struct Case {
    const char* name;
    std::string bytes;
    // The orientation from 1 to 8, or 0 when the stream gives no usable one. In the two
    // broken-marker cases at the end a valid segment follows, which must not be picked up.
    int want;
  } cases[] = {
      {"little-endian, first segment", WithSegment(jpg, App1({}), true), 6},
      {"big-endian, after the JFIF segment", WithSegment(jpg, App1({.little = false}), false), 6},
      {"second entry, directory further on",
       WithSegment(jpg, App1({.offset = 20, .entries = {{0x010f, 77}, {0x0112, 3}}}), false), 3},
      {"value 8", WithSegment(jpg, App1({.entries = {{0x0112, 8}}}), true), 8},
      {"not a JPEG", EncodeTo(MakeNRGBA(4, 4, [](int, int) { return Px{1, 2, 3, 255}; }), Format::PNG), 0},
      {"empty stream", "", 0},
      {"only the start of image", std::string("\xff\xd8", 2), 0},
      {"JPEG without APP1", jpg, 0},
      {"APP1 that is not EXIF", WithSegment(jpg, App1({.magic = "XMP "}), true), 0},
      {"unknown byte order", WithSegment(jpg, App1({.order = "IM"}), true), 0},
      {"directory offset below 8", WithSegment(jpg, App1({.offset = 4}), true), 0},
      {"no orientation entry", WithSegment(jpg, App1({.entries = {{0x010f, 1}, {0x0110, 2}}}), true), 0},
      {"value 0", WithSegment(jpg, App1({.entries = {{0x0112, 0}}}), true), 0},
      {"value 9", WithSegment(jpg, App1({.entries = {{0x0112, 9}}}), true), 0},
      {"cut inside the directory", WithSegment("\xff\xd8", App1({.cut = 20}), true).substr(0, 26), 0},
      {"segment size below 2", std::string("\xff\xd8\xff\xe0\x00\x01", 6) + App1({}), 0},
      {"marker below 0xff00", std::string("\xff\xd8\x12\x34\x00\x04zz", 8) + App1({}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Orientation(c.bytes), c.want) << c.name;
    // With a chunk of 1, two-byte and four-byte fields arrive in pieces, and the answer must not
    // change.
    EXPECT_EQ(Orientation(c.bytes, 1), c.want) << c.name << " (one byte a read)";
  }
}

TEST(Orientation, FixTurnsAsTheValueSays) {
  // Labels 1 to 6 are all different, so the seven turns give seven different byte sequences and
  // comparing pix is enough to tell them apart.
  const Image img = MakeNRGBA(2, 3, [](int x, int y) { return Px{uint8_t(1 + x + 2 * y), 0, 0, 255}; });
  struct Case {
    int o;
    Image (*fn)(const Image&);
  } cases[] = {{2, FlipH}, {3, Rotate180}, {4, FlipV}, {5, Transpose}, {6, Rotate270}, {7, Transverse}, {8, Rotate90}};
  for (const auto& c : cases) EXPECT_EQ(fixOrientation(img, c.o).pix, c.fn(img).pix) << c.o;
  // 0, 1 and values out of range leave both pixels and rectangle as they were.
  for (int o : {0, 1, 9, -1}) {
    const Image same = fixOrientation(img, o);
    EXPECT_EQ(same.pix, img.pix) << o;
    EXPECT_EQ(same.rect, img.rect) << o;
  }
}

TEST(Orientation, AppliedByDecodeOnlyWithTheOption) {
  const std::string jpg = Photo();
  auto plain = Decode(jpg);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->Width(), 32);
  // Indexed by orientation value; null at 0 and 1 means no turn.
  Image (*turn[9])(const Image&) = {nullptr, nullptr, FlipH, Rotate180, FlipV, Transpose, Rotate270, Transverse, Rotate90};
  for (bool little : {true, false})
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::to_string(o) + (little ? " II" : " MM"));
      // Odd values put the segment first and even ones after the JFIF header, so both positions
      // are covered.
      const std::string bytes = WithSegment(jpg, App1({.little = little, .entries = {{0x0112, uint16_t(o)}}}), o % 2);
      // The expected image is turned from the plain decode, not from the drawn blocks, so JPEG
      // losses are the same on both sides.
      const Image want = turn[o] ? turn[o](*plain) : *plain;
      std::istringstream in(bytes);
      auto turned = Decode(in, {AutoOrientation(true)});
      ASSERT_TRUE(turned) << turned.error().msg;
      EXPECT_TRUE(SamePixels(*turned, want));
      auto from_bytes = Decode(bytes, {AutoOrientation(true)});
      ASSERT_TRUE(from_bytes);
      EXPECT_TRUE(SamePixels(*from_bytes, want));
      std::istringstream in2(bytes);
      auto stored = Decode(in2);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(SamePixels(*stored, *plain));
      // The later option wins over the earlier one.
      auto off = Decode(bytes, {AutoOrientation(true), AutoOrientation(false)});
      ASSERT_TRUE(off);
      EXPECT_TRUE(SamePixels(*off, *plain));
    }
  // Orientation 6: a quarter turn clockwise, the red top-left block ends top-right.
  std::istringstream in(WithSegment(jpg, App1({}), true));
  auto six = Decode(in, {AutoOrientation(true)});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Width(), 48);
  EXPECT_EQ(six->Height(), 32);
  // The red block covers x and y from 0 to 15 in a 32 x 48 image. Turned clockwise it lies at x 32
  // to 47, y 0 to 15, and (40, 8) is near its middle. The limits below are loose because JPEG is
  // lossy.
  const Px corner = PixelAt(*six, 40, 8);
  EXPECT_GT(corner[0], 200);
  EXPECT_LT(corner[1], 50);
  EXPECT_LT(corner[2], 50);
}

TEST(Orientation, StreamsWithoutOneDecodeUnchangedAndErrorsStayErrors) {
  const Image img = MakeNRGBA(5, 3, [](int x, int y) { return Px{uint8_t(x * 40), uint8_t(y * 80), 1, 255}; });
  std::istringstream png(EncodeTo(img, Format::PNG));
  auto back = Decode(png, {AutoOrientation(true)});
  ASSERT_TRUE(back);
  EXPECT_TRUE(SamePixels(*back, img));
  const std::string jpg = WithSegment(Photo(), App1({}), true);
  // The orientation sits at the front and survives the cut, but the image data does not, so
  // finding an orientation must not hide the decoding error.
  std::istringstream cut(jpg.substr(0, jpg.size() / 2));
  EXPECT_FALSE(Decode(cut, {AutoOrientation(true)}));
  std::istringstream junk("no image");
  auto r = Decode(junk, {AutoOrientation(true)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "image: unknown format");
}

TEST(Orientation, ManyDecodesAtOnce) {
  const std::string bytes = WithSegment(Photo(), App1({}), true);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::istringstream in(bytes);
        auto img = Decode(in, {AutoOrientation(true)});
        // Only a turned image counts: an unturned one would be 32 x 48. The checks stay inside an
        // atomic counter, and 8 threads times 20 decodes must give 160.
        if (img && img->Width() == 48 && img->Height() == 32) good.fetch_add(1);
      }
    });
  // The threads use bytes and good by reference, so they must be joined before the count is read
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace tvl::imaging
