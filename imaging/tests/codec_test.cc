// Decoding and encoding through the codecs: round trips per format and pixel layout,
// the encoder settings that reach the files, the format found from the content, and
// bounded, failure-safe decoding of hostile input.
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging/tests/helpers.h"

namespace tvl::imaging {
namespace {

using testing::EncodeTo;
using testing::MakeNRGBA;
using testing::MeanError;
using testing::PixelAt;
using testing::Px;
using testing::SamePixels;

// Gives neighbours different values, so a swapped row or column shows. Values wrap at 256: in the
// 16 x 16 image x = 15, y = 0 gives 300, stored as 44.
Image Gray8(int w, int h) {
  Image img = Image::New(Layout::kGray, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.pix[size_t(y) * img.stride + x] = uint8_t(x * 20 + y * 7);
  return img;
}

// Stores samples high byte first, the order the module's 16-bit layouts use. Pixel (1, 0) is 4100,
// or 0x1004, stored as 0x10 then 0x04; the two bytes differ, so swapped bytes would show in a
// comparison.
Image Gray16(int w, int h) {
  Image img = Image::New(Layout::kGray16, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t v = uint16_t(x * 4099 + y * 257 + 1);
      img.pix[size_t(y) * img.stride + 2 * x] = uint8_t(v >> 8);
      img.pix[size_t(y) * img.stride + 2 * x + 1] = uint8_t(v);
    }
  return img;
}

// Lays out diagonal stripes of palette indexes. The transparent entry must be added before the
// loop, because the modulo takes the palette's final size: with five entries index 4 first appears
// at x = 4, y = 0, while with four it would be out of range.
Image Paletted(int w, int h, bool transparent) {
  Image img = Image::New(Layout::kPaletted, w, h);
  img.palette = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {250, 250, 10, 255}};
  if (transparent) img.palette.push_back({0, 0, 0, 0});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.pix[size_t(y) * img.stride + x] = uint8_t((x + 2 * y) % img.palette.size());
  return img;
}

// Translucent alpha is (x + y) * 25 + 5, so a 6 x 5 image runs from 5 to 230, with no fully clear
// or fully opaque pixel. Larger images wrap at 256: x + y = 11 gives 280, stored as 24. With
// translucent false alpha is 255 throughout.
Image Straight(int w, int h, bool translucent) {
  return MakeNRGBA(w, h, [&](int x, int y) {
    return Px{uint8_t(x * 30), uint8_t(y * 40), uint8_t(200 - x * 10), uint8_t(translucent ? (x + y) * 25 + 5 : 255)};
  });
}

Image Straight16(int w, int h) {
  Image img = Image::New(Layout::kNRGBA64, w, h);
  // 37 is odd, so any 256 bytes in a row differ from one another; the 120 bytes of a 5 x 3 image
  // hold no repeats, and a lost or swapped low byte is noticed.
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = uint8_t(i * 37 + 11);
  return img;
}

// Keeps each colour at or below its alpha, as premultiplied data requires. This holds for widths
// up to 8: x = 2 gives alpha 100, red 37 and green 50, but at x = 8 alpha wraps to 24 and red
// would exceed it.
Image Premultiplied(int w, int h) {
  Image img = Image::New(Layout::kRGBA, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.pix.data() + size_t(y) * img.stride + size_t(x) * 4;
      const uint8_t a = uint8_t(40 + x * 30);
      p[0] = uint8_t(a * (x + 1) / 8);
      p[1] = uint8_t(a / 2);
      p[2] = 0;
      p[3] = a;
    }
  return img;
}

// Every byte of two images of the same layout is the same.
void ExpectSameLayoutAndBytes(const Image& got, const Image& want) {
  EXPECT_EQ(got.layout, want.layout);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  EXPECT_EQ(got.pix, want.pix);
  // Equal index bytes mean equal pictures only when the palettes agree too, so the looked-up
  // colours are compared as well.
  if (want.layout == Layout::kPaletted) {
    EXPECT_TRUE(SamePixels(got, want));
  }
}

TEST(Extension, TableOfNames) {
  struct Case {
    std::string_view ext;
    bool ok;
    Format f;
  } cases[] = {
      {".JPG", true, Format::JPEG}, {"jpeg", true, Format::JPEG}, {"Tiff", true, Format::TIFF},
      {".tif", true, Format::TIFF}, {"png", true, Format::PNG},   {".GIF", true, Format::GIF},
      {"bmp", true, Format::BMP},   {".WebP", true, Format::WEBP}, {"", false, {}},
      {".heic", false, {}},         {"..png", false, {}},          {".", false, {}},
  };
  // The rows show that case is ignored and one leading dot is optional, while a second dot, a lone
  // dot and an empty name are refused. The format in a refused row is a filler and is not
  // compared.
  for (const auto& c : cases) {
    auto got = FormatFromExtension(c.ext);
    ASSERT_EQ(got.has_value(), c.ok) << c.ext;
    if (c.ok) { EXPECT_EQ(*got, c.f) << c.ext; }
    else EXPECT_EQ(got.error().msg, "imaging: unsupported image format") << c.ext;
  }
  EXPECT_EQ(FormatName(Format::JPEG), "JPEG");
  EXPECT_EQ(FormatName(Format::WEBP), "WEBP");
  // Pins the numeric value, so reordering the enumerators fails here.
  EXPECT_EQ(int(Format::BMP), 4);
}

TEST(Encode, RefusesWebPUnknownFormatsAndEmptyImages) {
  std::ostringstream out;
  auto st = Encode(out, Straight(4, 4, false), Format::WEBP);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "imaging: unsupported image format");
  // A value outside the enumerators must come back as an error and not fall through to some
  // encoder.
  st = Encode(out, Straight(4, 4, false), Format(42));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "imaging: unsupported image format");
  EXPECT_FALSE(Encode(out, Image(), Format::PNG));
  // The stream is shared by the three refusals above, so this proves that none of them wrote even
  // a partial header.
  EXPECT_TRUE(out.str().empty());
}

TEST(RoundTrip, LosslessFormatsKeepLayoutAndPixels) {
  struct Case {
    const char* name;
    Format f;
    Image img;
    Layout decoded;  // the layout the decoder gives back
  } cases[] = {
      {"png gray", Format::PNG, Gray8(7, 5), Layout::kGray},
      {"png gray 16", Format::PNG, Gray16(7, 5), Layout::kGray16},
      {"png paletted", Format::PNG, Paletted(9, 4, true), Layout::kPaletted},
      {"png straight rgba", Format::PNG, Straight(6, 5, true), Layout::kNRGBA},
      {"png opaque rgba", Format::PNG, Straight(6, 5, false), Layout::kNRGBA},
      {"png 16-bit rgba", Format::PNG, Straight16(5, 3), Layout::kNRGBA64},
      {"tiff gray", Format::TIFF, Gray8(7, 5), Layout::kGray},
      {"tiff gray 16", Format::TIFF, Gray16(7, 5), Layout::kGray16},
      {"tiff paletted", Format::TIFF, Paletted(9, 4, false), Layout::kPaletted},
      {"tiff straight rgba", Format::TIFF, Straight(6, 5, true), Layout::kNRGBA},
      {"tiff premultiplied rgba", Format::TIFF, Premultiplied(6, 2), Layout::kRGBA},
      {"tiff 16-bit rgba", Format::TIFF, Straight16(5, 3), Layout::kNRGBA64},
      {"gif paletted", Format::GIF, Paletted(9, 4, true), Layout::kPaletted},
      {"bmp paletted", Format::BMP, Paletted(9, 4, false), Layout::kPaletted},
      {"bmp opaque rgba (24-bit)", Format::BMP, Straight(5, 3, false), Layout::kNRGBA},
      {"bmp translucent rgba (32-bit)", Format::BMP, Straight(5, 3, true), Layout::kNRGBA},
  };
  // The odd widths matter for BMP, whose rows are padded to a multiple of four bytes: five 24-bit
  // pixels take 15 bytes and one of padding, so a reader that forgets the padding shifts the
  // following rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = EncodeTo(c.img, c.f);
    auto back = Decode(bytes);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->layout, c.decoded);
    EXPECT_TRUE(SamePixels(*back, c.img));
    // SamePixels reads 8 bits per channel and cannot see the low bytes of 16-bit samples; the byte
    // comparison covers them. Paletted images are left out because the colours have to match
    // there, not the index numbering.
    if (c.decoded == c.img.layout && c.decoded != Layout::kPaletted) ExpectSameLayoutAndBytes(*back, c.img);
  }
}

// The BMP is lossless, so its pixels are compared; the JPEG is not, so only its layout is checked.
TEST(RoundTrip, GrayBecomesAGrayPaletteInBMPAndGrayInJPEG) {
  const Image g = Gray8(16, 16);
  auto bmp = Decode(EncodeTo(g, Format::BMP));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->layout, Layout::kPaletted);
  EXPECT_TRUE(SamePixels(*bmp, g));
  auto jpg = Decode(EncodeTo(g, Format::JPEG));
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->layout, Layout::kGray);
}

TEST(RoundTrip, JPEGQualityDefaultsTo95AndReachesTheEncoder) {
  // A texture, whose size depends much on the quality, and a smooth gradient, which
  // comes back close to its source.
  const Image texture =
      MakeNRGBA(64, 48, [](int x, int y) { return Px{uint8_t(x * 4), uint8_t((x * 7 + y * 13) % 64 * 4), uint8_t(y * 5), 255}; });
  const Image smooth = MakeNRGBA(64, 48, [](int x, int y) { return Px{uint8_t(x * 4), uint8_t(y * 5), uint8_t(x + y), 255}; });
  const std::string def = EncodeTo(texture, Format::JPEG);
  // Equal bytes show that the default is exactly 95, and the different output at 90 shows that the
  // comparison can tell qualities apart.
  EXPECT_EQ(def, EncodeTo(texture, Format::JPEG, {JPEGQuality(95)}));
  EXPECT_NE(def, EncodeTo(texture, Format::JPEG, {JPEGQuality(90)}));
  const std::string low = EncodeTo(texture, Format::JPEG, {JPEGQuality(5)});
  EXPECT_LT(low.size(), def.size() / 2) << low.size() << " " << def.size();
  // Out-of-range qualities are clamped to 1 and 100 and not refused: 0 acts as 1, and 1000 as 100.
  EXPECT_EQ(EncodeTo(texture, Format::JPEG, {JPEGQuality(0)}), EncodeTo(texture, Format::JPEG, {JPEGQuality(1)}));
  EXPECT_EQ(EncodeTo(texture, Format::JPEG, {JPEGQuality(1000)}), EncodeTo(texture, Format::JPEG, {JPEGQuality(100)}));
  auto back = Decode(EncodeTo(smooth, Format::JPEG));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layout, Layout::kNRGBA);
  EXPECT_LT(MeanError(*back, smooth), 1.5) << MeanError(*back, smooth);
  auto rough = Decode(EncodeTo(smooth, Format::JPEG, {JPEGQuality(5)}));
  ASSERT_TRUE(rough);
  // Compares two errors on the same source, so the check needs no fixed threshold for quality 5.
  EXPECT_GT(MeanError(*rough, smooth), MeanError(*back, smooth));
}

TEST(RoundTrip, JPEGSeesTranslucentPixelsOverBlack) {
  // Over black, 200 at alpha 128 becomes 200 * 128 / 255, about 100. The image is one flat colour,
  // so the margin of 3 only has to absorb JPEG rounding. JPEG has no alpha, hence the 255 on
  // return.
  const Image img = MakeNRGBA(16, 16, [](int, int) { return Px{200, 200, 200, 128}; });
  auto back = Decode(EncodeTo(img, Format::JPEG));
  ASSERT_TRUE(back);
  const Px p = PixelAt(*back, 8, 8);
  EXPECT_NEAR(p[0], 100, 3);
  EXPECT_EQ(p[3], 255);
}

std::set<uint32_t> Colours(const Image& img) {
  std::set<uint32_t> s;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const Px p = PixelAt(img, x, y);
      // Packs a pixel into one key, alpha included, so a transparent pixel counts as a colour of
      // its own. The casts come before the shifts to keep a red of 128 or more out of the sign bit
      // of an int.
      s.insert(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    }
  return s;
}

TEST(RoundTrip, GIFColourCountAndTransparency) {
  // Few colours: kept exactly, transparent pixels stay transparent.
  const Image few = MakeNRGBA(10, 6, [](int x, int y) {
    if (x == 0) return Px{9, 9, 9, 0};
    return Px{uint8_t(x * 20), uint8_t(y * 30), 7, 255};
  });
  auto back = Decode(EncodeTo(few, Format::GIF));
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->layout, Layout::kPaletted);
  for (int y = 0; y < 6; ++y) {
    // The source pixel was 9, 9, 9, 0: its hidden colour is not kept, and a transparent index
    // reads as zeros.
    EXPECT_EQ(PixelAt(*back, 0, y), (Px{0, 0, 0, 0}));
    for (int x = 1; x < 10; ++x) EXPECT_EQ(PixelAt(*back, x, y), PixelAt(few, x, y));
  }
  // Many colours: at most 256 by default, at most the configured number otherwise.
  const Image many = MakeNRGBA(64, 64, [](int x, int y) { return Px{uint8_t(x * 4), uint8_t(y * 4), uint8_t(x + y), 255}; });
  // Guards the test itself: with 256 colours or fewer the checks below would pass without any
  // reduction. This image has 4096.
  ASSERT_GT(Colours(many).size(), 256u);
  auto def = Decode(EncodeTo(many, Format::GIF));
  ASSERT_TRUE(def);
  EXPECT_LE(Colours(*def).size(), 256u);
  // The lower bound catches a quantizer that meets the limit by throwing away most of the palette.
  EXPECT_GT(Colours(*def).size(), 64u);
  EXPECT_LT(MeanError(*def, many), 12.0);
  auto sixteen = Decode(EncodeTo(many, Format::GIF, {GIFNumColors(16)}));
  ASSERT_TRUE(sixteen);
  EXPECT_LE(Colours(*sixteen).size(), 16u);
  EXPECT_LE(sixteen->palette.size(), 16u);
  // A paletted image within the count keeps its own palette, also through a smaller count.
  auto pal = Decode(EncodeTo(Paletted(8, 8, false), Format::GIF, {GIFNumColors(2)}));
  ASSERT_TRUE(pal);
  // The source uses four colours, so a limit of 2 has to reduce them.
  EXPECT_LE(Colours(*pal).size(), 2u);
}

TEST(RoundTrip, GIFQuantizerAndDrawerOptionsAreUsed) {
  const Image img = Straight(8, 8, false);
  int quantized = 0, drawn = 0;
  // Returns a fixed black and white palette whatever the image holds. The expected 256 is the
  // colour limit passed on when GIFNumColors is not set.
  const Quantizer two = [&](const Image&, int max) {
    ++quantized;
    EXPECT_EQ(max, 256);
    return Palette{{0, 0, 0, 255}, {255, 255, 255, 255}};
  };
  // Fills the destination with palette indexes, not colours: even columns get 0 and odd ones 1.
  // The source is ignored, so black at x = 0 and white at x = 1 below can only come from this
  // drawer and the palette above.
  const Drawer stripes = [&](Image& dst, const Image& src) {
    ++drawn;
    EXPECT_EQ(dst.Width(), src.Width());
    for (int y = 0; y < dst.Height(); ++y)
      for (int x = 0; x < dst.Width(); ++x) dst.pix[size_t(y) * dst.stride + x] = uint8_t(x % 2);
  };
  auto back = Decode(EncodeTo(img, Format::GIF, {GIFQuantizer(two), GIFDrawer(stripes)}));
  ASSERT_TRUE(back);
  EXPECT_EQ(quantized, 1);
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(PixelAt(*back, 0, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(*back, 1, 0), (Px{255, 255, 255, 255}));
}

// The value of a tag of the first directory of a little-endian TIFF, -1 when absent.
int64_t TiffTag(const std::string& t, uint16_t tag) {
  // Each char goes through uint8_t first; where char is signed, a byte such as 0xff would
  // otherwise extend its sign over the upper bits.
  auto u16 = [&](size_t o) { return uint16_t(uint8_t(t[o]) | uint8_t(t[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory: a 16-bit entry count
  // followed by entries of 12 bytes.
  const size_t ifd = u32(4);
  const uint16_t n = u16(ifd);
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * size_t(i);
    // An entry is tag, type, count and value, the value at offset 8. Type 3 is a 16-bit value that
    // fills only the first two bytes of that field, so the other two must not be read. Wider data
    // is stored elsewhere in the file, and for it this returns the offset.
    if (u16(e) == tag) return u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
  }
  return -1;
}

TEST(RoundTrip, TIFFIsLittleEndianDeflateWithoutPredictor) {
  const std::string t = EncodeTo(Straight(20, 10, true), Format::TIFF);
  ASSERT_GE(t.size(), 8u);
  // The length is given because the signature ends in a zero byte, which a plain literal would
  // drop.
  EXPECT_EQ(t.substr(0, 4), std::string("II*\0", 4));
  EXPECT_EQ(TiffTag(t, 259), 8);  // compression: Deflate
  const int64_t predictor = TiffTag(t, 317);
  // Predictor 1 means none and is also the TIFF default, so an absent tag says the same.
  EXPECT_TRUE(predictor == -1 || predictor == 1) << predictor;
  EXPECT_EQ(TiffTag(t, 338), 2);  // extra sample: unassociated alpha
}

TEST(RoundTrip, PNGCompressionLevels) {
  // Integer division makes flat 8 x 8 squares, which compress very well, so the tenfold size gap
  // below does not hang on the exact compressor settings.
  const Image img = MakeNRGBA(64, 64, [](int x, int y) { return Px{uint8_t(x / 8 * 8), uint8_t(y / 8 * 8), 0, 255}; });
  const std::string none = EncodeTo(img, Format::PNG, {PNGCompression(PNGCompressionLevel::NoCompression)});
  const std::string best = EncodeTo(img, Format::PNG, {PNGCompression(PNGCompressionLevel::BestCompression)});
  const std::string def = EncodeTo(img, Format::PNG);
  EXPECT_GT(none.size(), size_t(64 * 64 * 3));
  EXPECT_LT(best.size(), none.size() / 10);
  EXPECT_LT(def.size(), none.size() / 10);
  for (const auto* s : {&none, &best, &def}) {
    auto back = Decode(*s);
    ASSERT_TRUE(back);
    EXPECT_TRUE(SamePixels(*back, img));
  }
}

TEST(Decode, WebPIsDecoded) {
  const Image img = Straight(9, 7, true);
  uint8_t* out = nullptr;
  // Uses the WebP library directly, because Encode refuses this format. Alpha is above 0
  // everywhere in the 9 x 7 image; this matters because the simple lossless encoder may change the
  // colour under fully transparent pixels.
  const size_t n = WebPEncodeLosslessRGBA(img.pix.data(), 9, 7, img.stride, &out);
  ASSERT_GT(n, 0u);
  const std::string bytes(reinterpret_cast<char*>(out), n);
  // The library allocated the buffer, so it must be released with WebPFree, after the copy into
  // bytes.
  WebPFree(out);
  auto back = Decode(bytes);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->layout, Layout::kNRGBA);
  EXPECT_TRUE(SamePixels(*back, img));
}

TEST(Decode, FormatComesFromTheContent) {
  const Image img = Straight(6, 4, false);
  for (Format f : {Format::JPEG, Format::PNG, Format::GIF, Format::TIFF, Format::BMP}) {
    std::istringstream in(EncodeTo(img, f));
    auto back = Decode(in);
    ASSERT_TRUE(back) << FormatName(f) << ": " << back.error().msg;
    EXPECT_EQ(back->Width(), 6);
    EXPECT_EQ(back->Height(), 4);
  }
  // The last entry is only the JPEG start marker: recognising the format must not be enough for
  // success.
  for (std::string junk : {std::string(), std::string("hello world, no image here"), std::string("\xff\xd8", 2)}) {
    auto r = Decode(junk);
    EXPECT_FALSE(r) << junk;
  }
  EXPECT_EQ(Decode("not an image at all").error().msg, "image: unknown format");
}

TEST(Decode, BrokenAndTruncatedStreamsGiveErrors) {
  const Image img = Straight(40, 30, true);
  for (Format f : {Format::JPEG, Format::PNG, Format::GIF, Format::TIFF, Format::BMP}) {
    const std::string whole = EncodeTo(img, f);
    // The cuts fall in the body and in the headers. Even 9 bytes keep the 8-byte PNG signature
    // whole, so the failure has to come from the decoder and not from format detection.
    for (size_t keep : {whole.size() / 2, size_t(20), size_t(9)}) {
      auto r = Decode(std::string_view(whole).substr(0, keep));
      EXPECT_FALSE(r) << FormatName(f) << " cut to " << keep;
    }
    // The header kept, the body turned to noise after it.
    std::string noisy = whole;
    // The noise is computed from the position, so a failure repeats exactly. The min keeps the
    // start within a file shorter than 60 bytes, which then stays unchanged.
    for (size_t i = std::min<size_t>(whole.size(), 60); i < noisy.size(); ++i) noisy[i] = char(i * 131 + 7);
    (void)Decode(noisy);  // an error or an image, never a crash
  }
}

std::string PngChunk(const char* type, const std::string& data) {
  std::string c;
  const uint32_t n = uint32_t(data.size());
  for (int s = 24; s >= 0; s -= 8) c.push_back(char(n >> s));
  c += type;
  c += data;
  // The checksum covers type and data but not the length, hence the skip of four bytes. The length
  // in turn counts the data alone: an empty IEND has length 0 and takes 12 bytes in total.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  for (int s = 24; s >= 0; s -= 8) c.push_back(char(crc >> s));
  return c;
}

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

TEST(Decode, EnormousHeadersAreRefusedBeforeDecoding) {
  // A PNG of 100,000 x 100,000 pixels in a few dozen bytes.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The lengths are explicit because the strings contain zero bytes. PngChunk adds correct
  // checksums, so the file cannot be turned down for a bad CRC instead of its size.
  png += PngChunk("IHDR", Be32(100000) + Be32(100000) + std::string("\x08\x06\x00\x00\x00", 5));
  png += PngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  png += PngChunk("IEND", "");
  // A JPEG whose frame header says 60,000 x 60,000.
  std::string jpg = EncodeTo(Straight(8, 8, false), Format::JPEG);
  const size_t sof = jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a 16-bit length and one precision byte, so the height starts
  // at offset 5 and the width at 7, both high byte first: 0xea60 is 60,000.
  jpg[sof + 5] = char(0xea), jpg[sof + 6] = char(0x60), jpg[sof + 7] = char(0xea), jpg[sof + 8] = char(0x60);
  // A GIF of 65,535 x 65,535 with a frame of the same size.
  std::string gif = EncodeTo(Paletted(8, 8, false), Format::GIF);
  for (size_t at : {size_t(6), size_t(8)}) gif[at] = gif[at + 1] = char(0xff);
  // A comma opens the image descriptor. The palette values used here are 0, 10, 250 and 255, none
  // of them the comma's 44. Width and height follow at offsets 5 and 7, after the left and top
  // positions.
  const size_t desc = gif.find(',');
  ASSERT_NE(desc, std::string::npos);
  for (size_t at : {desc + 5, desc + 7}) gif[at] = gif[at + 1] = char(0xff);
  // A BMP of 30,000 x 30,000.
  std::string bmp = EncodeTo(Straight(8, 8, false), Format::BMP);
  for (size_t at : {size_t(18), size_t(22)}) {
    // BMP sizes are 32-bit and low byte first: 0x30, 0x75, 0, 0 is 0x7530, or 30,000.
    bmp[at] = char(0x30), bmp[at + 1] = char(0x75), bmp[at + 2] = 0, bmp[at + 3] = 0;
  }
  for (const auto& [name, bytes] : {std::pair{"png", png}, {"jpeg", jpg}, {"gif", gif}, {"bmp", bmp}}) {
    auto r = Decode(bytes);
    ASSERT_FALSE(r) << name;
    // Checking the text matters: these files have far too little data for their claimed size, so a
    // decoder that got past the limit would most likely fail too, with another message.
    EXPECT_NE(r.error().msg.find("exceeds the limit"), std::string::npos) << name << ": " << r.error().msg;
  }
}

TEST(Decode, PixelAndByteLimitsAreSettings) {
  // Must stand before the first setter: it saves the limits now and restores them on leaving the
  // test, also when an ASSERT returns early.
  testing::ScopedLimits restore;
  const Image img = Straight(100, 100, false);
  uint8_t* webp = nullptr;
  const size_t wn = WebPEncodeLosslessRGBA(img.pix.data(), 100, 100, img.stride, &webp);
  ASSERT_GT(wn, 0u);
  std::vector<std::pair<std::string, std::string>> files = {{"webp", std::string(reinterpret_cast<char*>(webp), wn)}};
  WebPFree(webp);
  for (Format f : {Format::JPEG, Format::PNG, Format::GIF, Format::TIFF, Format::BMP})
    files.emplace_back(std::string(FormatName(f)), EncodeTo(img, f));
  // The image has 100 * 100 = 10,000 pixels, so 9999 refuses it by one pixel and 10,000 accepts
  // it: the limit itself is allowed.
  SetMaxPixels(9999);
  for (const auto& [name, bytes] : files) {
    auto r = Decode(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().msg.find("exceeds the limit of 9999 pixels"), std::string::npos) << r.error().msg;
  }
  SetMaxPixels(10000);
  for (const auto& [name, bytes] : files) EXPECT_TRUE(Decode(bytes)) << name;
  // Zero does not mean unlimited; it brings back the default.
  SetMaxPixels(0);
  EXPECT_EQ(MaxPixels(), 50'000'000);

  const std::string png = EncodeTo(img, Format::PNG);
  // One byte less than the file is refused, through the stream and the string overload alike; the
  // exact size is accepted below.
  SetMaxInputBytes(int64_t(png.size()) - 1);
  std::istringstream in(png);
  auto r = Decode(in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("input larger than"), std::string::npos);
  EXPECT_FALSE(Decode(png));
  SetMaxInputBytes(int64_t(png.size()));
  std::istringstream again(png);
  EXPECT_TRUE(Decode(again));
}

}  // namespace
}  // namespace tvl::imaging

namespace tvl::imaging {
namespace {

TEST(Decode, MangledFilesNeverCrash) {
  // Every format, bytes flipped at seeded random places and cut at random lengths:
  // each decode gives an error or an image within the bounds, never a crash.
  const Image img = Straight(33, 17, true);
  std::vector<std::string> files;
  for (Format f : {Format::JPEG, Format::PNG, Format::GIF, Format::TIFF, Format::BMP})
    files.push_back(EncodeTo(img, f));
  files.push_back(EncodeTo(Paletted(20, 9, true), Format::PNG));
  files.push_back(EncodeTo(Gray16(20, 9), Format::TIFF));
  uint8_t* webp = nullptr;
  const size_t wn = WebPEncodeLosslessRGBA(img.pix.data(), 33, 17, img.stride, &webp);
  files.emplace_back(reinterpret_cast<char*>(webp), wn);
  WebPFree(webp);
  uint32_t seed = 12345;
  // The arithmetic is modulo 2^32 and the seed is fixed, so each run mangles the files in the same
  // way and a crash can be reproduced.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const std::string& file : files)
    for (int round = 0; round < 150; ++round) {
      std::string bytes = file;
      const int flips = 1 + int(next() % 6);
      // Since C++17 the right side of an assignment is evaluated first, so the value takes the
      // earlier random number and the position the next. The value uses the top bits, as the low
      // bits of such a generator repeat quickly.
      for (int i = 0; i < flips; ++i) bytes[next() % bytes.size()] = char(next() >> 24);
      // Every third round also cuts the file, to any length from 0 to one byte short of whole.
      if (round % 3 == 0) bytes.resize(next() % bytes.size());
      auto r = Decode(bytes);
      if (r) {
        // Widened before multiplying, so a huge result cannot overflow int and slip under the
        // limit.
        EXPECT_LE(int64_t(r->Width()) * r->Height(), MaxPixels());
      }
    }
}

TEST(Decode, AvatarPathFromEveryFormat) {
  // Decode without options, 256 x 256 with Lanczos, PNG: what the avatar upload does.
  const Image img = Straight(300, 200, false);
  uint8_t* webp = nullptr;
  const size_t wn = WebPEncodeLosslessRGBA(img.pix.data(), 300, 200, img.stride, &webp);
  std::vector<std::pair<std::string, std::string>> files = {{".webp", std::string(reinterpret_cast<char*>(webp), wn)}};
  WebPFree(webp);
  for (const char* ext : {".jpg", ".png", ".gif", ".tiff", ".bmp"}) {
    auto f = FormatFromExtension(ext);
    ASSERT_TRUE(f);
    files.emplace_back(ext, EncodeTo(img, *f));
  }
  for (const auto& [ext, bytes] : files) {
    auto decoded = Decode(bytes);
    ASSERT_TRUE(decoded) << ext << ": " << decoded.error().msg;
    // Both sides are given, so the 300 x 200 picture is stretched to a square and not cropped.
    const Image avatar = Resize(*decoded, 256, 256, Lanczos);
    std::ostringstream out;
    ASSERT_TRUE(Encode(out, avatar, Format::PNG)) << ext;
    auto back = Decode(out.str());
    ASSERT_TRUE(back) << ext;
    EXPECT_EQ(back->Width(), 256) << ext;
    EXPECT_EQ(back->Height(), 256) << ext;
    // Compared with the resized avatar and not with the source, so JPEG and GIF losses do not
    // count; only the final PNG step has to be exact.
    EXPECT_TRUE(SamePixels(*back, avatar)) << ext;
  }
}

}  // namespace
}  // namespace tvl::imaging
