// Pictures for the desktop tests: plain sources written as PNG or JPEG, and checks
// that text lines sit where the desktop draws them.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "os/internal/osservice/system/annotate.h"

namespace tvl::osservice::pictures {
namespace fs = std::filesystem;

// A plain picture of one colour.
inline Picture Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Picture p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, 255});
  return p;
}

inline void WritePng(const std::string& path, const Picture& p) {
  fs::create_directories(fs::path(path).parent_path());
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = p.width;
  img.height = p.height;
  img.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, p.rgba.data(), 0, nullptr)) << img.message;
}

inline void WriteJpeg(const std::string& path, const Picture& p) {
  fs::create_directories(fs::path(path).parent_path());
  auto data = EncodeJpeg(p, 95);
  ASSERT_TRUE(data) << data.error().msg;
  std::ofstream(path, std::ios::binary) << *data;
}

inline int Luma(const Picture& p, int x, int y) {
  const uint8_t* px = p.rgba.data() + (size_t(y) * p.width + x) * 4;
  return (px[0] * 299 + px[1] * 587 + px[2] * 114) / 1000;
}

// The mean brightness of the pixels the font inks for `text` placed at (x, baseline).
inline double InkMean(const Picture& p, int x, int baseline, std::string_view text) {
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* rows = GlyphRows(text[i]);
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphAdvance; ++c) {
        if (!(rows[r] >> (6 - c) & 1)) continue;
        sum += Luma(p, x + int(i) * 7 + c, baseline - 11 + r);
        ++n;
      }
    }
  }
  return n ? sum / n : 0;
}

// Expects `text` drawn white on line `line` (0 first), right-aligned 10 pixels from the
// right edge: its inked pixels are bright there, and clearly dimmer at every placement
// one pixel off.
inline void ExpectLine(const Picture& p, int line, const std::string& text) {
  const int x = p.width - 7 * int(text.size()) - 10;
  const int baseline = 23 + 16 * line;
  const double here = InkMean(p, x, baseline, text);
  EXPECT_GT(here, 170) << text;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      if (dx == 0 && dy == 0) continue;
      EXPECT_LT(InkMean(p, x + dx, baseline + dy, text), here - 30) << text << " off by " << dx << "," << dy;
    }
  }
}

// Expects the picture free of text: its top right corner, where lines go, as plain as
// `luma` says.
inline void ExpectNoText(const Picture& p, int luma) {
  for (int y = 0; y < 60; ++y) {
    for (int x = p.width - 160; x < p.width; ++x) ASSERT_NEAR(Luma(p, x, y), luma, 6) << x << "," << y;
  }
}

}  // namespace tvl::osservice::pictures
