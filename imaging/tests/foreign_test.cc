// Files written by another encoder (ImageMagick's convert-im6.q16, called by that name)
// in the shapes ours never writes: interlaced GIF and PNG, progressive and CMYK JPEG,
// tiled and LZW TIFF, 1- and 4-bit BMP, GIF frames away from the origin, animations.
#include <chrono>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "imaging/imaging.h"
#include "imaging/tests/helpers.h"

namespace tvl::imaging {
namespace {

using namespace std::chrono_literals;
using testing::MeanError;
using testing::PixelAt;
using testing::Px;
using testing::SamePixels;

// The bytes convert-im6.q16 writes to its standard output for `args`.
std::string Convert(std::vector<std::string> args) {
  auto out = sutils::RumCmdWithRawRes(sutils::WithTimeout(sutils::Cmd("convert-im6.q16", std::move(args)), 60s));
  EXPECT_TRUE(out.ok()) << out.err;
  return out.out;
}

Image DecodeOK(const std::string& bytes, const char* what) {
  auto img = Decode(bytes);
  EXPECT_TRUE(img) << what << ": " << (img ? "" : img.error().msg);
  return img ? *img : Image();
}

// A gradient in 8-bit samples, or in 16-bit ones with `deep`.
std::vector<std::string> With(std::vector<std::string> extra, const std::string& out, bool deep = false) {
  std::vector<std::string> a = {"-size", "40x30", "gradient:red-blue", "-depth", deep ? "16" : "8"};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(out);
  return a;
}

TEST(Foreign, LosslessShapesMatchTheirPlainForm) {
  struct Case {
    const char* name;
    std::vector<std::string> plain, shaped;
    std::optional<Layout> layout;  // none: the encoder's choice
  } cases[] = {
      {"interlaced GIF", With({"-colors", "64"}, "gif:-"), With({"-colors", "64", "-interlace", "GIF"}, "gif:-"), Layout::kPaletted},
      {"interlaced PNG", With({}, "png:-"), With({"-interlace", "PNG"}, "png:-"), std::nullopt},
      {"interlaced 16-bit PNG", With({}, "png:-", true), With({"-interlace", "PNG"}, "png:-", true), Layout::kNRGBA64},
      {"tiled TIFF", With({}, "png:-"), With({"-define", "tiff:tile-geometry=16x16"}, "tiff:-"), Layout::kNRGBA},
      {"tiled 16-bit TIFF", With({}, "png:-", true), With({"-define", "tiff:tile-geometry=16x16"}, "tiff:-", true), Layout::kNRGBA64},
      {"planar TIFF", With({}, "png:-"), With({"-interlace", "Plane"}, "tiff:-"), Layout::kRGBA},
      {"LZW TIFF", With({}, "png:-"), With({"-compress", "LZW"}, "tiff:-"), Layout::kNRGBA},
      {"1-bit BMP", With({"-monochrome"}, "png:-"), With({"-monochrome"}, "bmp3:-"), Layout::kPaletted},
      {"4-bit BMP", With({"-colors", "16", "-type", "TrueColor"}, "bmp3:-"), With({"-colors", "16", "-type", "Palette"}, "bmp3:-"),
       Layout::kPaletted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image plain = DecodeOK(Convert(c.plain), "plain");
    const Image shaped = DecodeOK(Convert(c.shaped), "shaped");
    if (c.layout) {
      EXPECT_EQ(shaped.layout, *c.layout);
    }
    EXPECT_TRUE(SamePixels(plain, shaped));
  }
}

TEST(Foreign, SixteenBitFilesGiveTheirHighBytes) {
  const Image png16 = DecodeOK(Convert(With({}, "png:-", true)), "png");
  EXPECT_EQ(png16.layout, Layout::kNRGBA64);
  const Image tiff16 = DecodeOK(Convert(With({}, "tiff:-", true)), "tiff");
  EXPECT_EQ(tiff16.layout, Layout::kNRGBA64);
  const Image gray16 = DecodeOK(Convert(With({"-colorspace", "Gray"}, "png:-", true)), "grey");
  EXPECT_EQ(gray16.layout, Layout::kGray16);
  const Image png8 = DecodeOK(Convert(With({}, "png:-")), "png 8");
  EXPECT_LE(MeanError(png16, png8), 0.5);
  EXPECT_LE(MeanError(tiff16, png8), 0.5);
}

TEST(Foreign, ProgressiveAndCMYKJPEG) {
  const Image plain = DecodeOK(Convert(With({"-quality", "95"}, "png:-")), "reference");
  const Image progressive = DecodeOK(Convert(With({"-quality", "95", "-interlace", "JPEG"}, "jpg:-")), "progressive");
  EXPECT_EQ(progressive.layout, Layout::kNRGBA);
  EXPECT_LT(MeanError(progressive, plain), 3);
  const Image cmyk = DecodeOK(Convert(With({"-colorspace", "CMYK", "-quality", "95"}, "jpg:-")), "cmyk");
  EXPECT_EQ(cmyk.layout, Layout::kCMYK);
  EXPECT_LT(MeanError(cmyk, plain), 6);
  const Image turned = Resize(cmyk, 20, 15, Lanczos);
  EXPECT_LT(MeanError(turned, Resize(plain, 20, 15, Lanczos)), 6);
}

TEST(Foreign, GIFFramesAndAnimations) {
  // A 10 x 10 frame at (5, 5) of a 20 x 20 screen: the image keeps the frame's rectangle.
  const Image framed = DecodeOK(Convert({"-size", "10x10", "xc:red", "-page", "20x20+5+5", "gif:-"}), "frame");
  EXPECT_EQ(framed.rect, (Rect{5, 5, 15, 15}));
  EXPECT_EQ(PixelAt(framed, 0, 0), (Px{255, 0, 0, 255}));
  const Image copy = Clone(framed);
  EXPECT_EQ(copy.rect, (Rect{0, 0, 10, 10}));
  EXPECT_TRUE(SamePixels(copy, framed));
  // An animation gives its first frame.
  const Image first = DecodeOK(Convert({"-size", "6x4", "xc:red", "xc:blue", "gif:-"}), "animation");
  EXPECT_EQ(first.Width(), 6);
  EXPECT_EQ(PixelAt(first, 3, 2), (Px{255, 0, 0, 255}));
  // A transparent GIF: the transparent index reads as 0, 0, 0, 0.
  const Image clear = DecodeOK(Convert({"-size", "4x4", "xc:none", "gif:-"}), "transparent");
  EXPECT_EQ(PixelAt(clear, 1, 1), (Px{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tvl::imaging
