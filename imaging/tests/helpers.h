// Small image builders and readers shared by the image module's tests.
#pragma once

#include <array>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging::testing {

using Px = std::array<uint8_t, 4>;

// A straight RGBA image whose pixel (x, y) is fn(x, y).
inline Image MakeNRGBA(int w, int h, const std::function<Px(int, int)>& fn) {
  Image img = Image::NewNRGBA(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Px p = fn(x, y);
      std::copy(p.begin(), p.end(), img.pix.begin() + size_t(y) * img.stride + size_t(x) * 4);
    }
  return img;
}

// Pixel (x, y) of any image, read as straight RGBA.
inline Px PixelAt(const Image& img, int x, int y) {
  Px p{};
  scanner(img).scan(x, y, x + 1, y + 1, p.data());
  return p;
}

// Every pixel of two images (any layouts) is the same straight RGBA.
inline ::testing::AssertionResult SamePixels(const Image& a, const Image& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height())
    return ::testing::AssertionFailure() << "sizes " << a.Width() << "x" << a.Height() << " and " << b.Width() << "x"
                                         << b.Height();
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const Px pa = PixelAt(a, x, y), pb = PixelAt(b, x, y);
      if (pa != pb)
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << "): " << int(pa[0]) << "," << int(pa[1]) << "," << int(pa[2]) << ","
               << int(pa[3]) << " against " << int(pb[0]) << "," << int(pb[1]) << "," << int(pb[2]) << "," << int(pb[3]);
    }
  return ::testing::AssertionSuccess();
}

// Mean absolute difference of the colour channels of two images of one size.
inline double MeanError(const Image& a, const Image& b) {
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const Px p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c]));
    }
  return sum / (3.0 * a.Width() * a.Height());
}

inline std::string EncodeTo(const Image& img, Format f, const std::vector<EncodeOption>& opts = {}) {
  std::ostringstream out;
  auto st = Encode(out, img, f, opts);
  EXPECT_TRUE(st) << FormatName(f) << ": " << (st ? "" : st.error().msg);
  return out.str();
}

// A byte source over a text, for the inner steps that read streams.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s, size_t chunk = 1 << 20) : s_(std::move(s)), chunk_(chunk) {}
  size_t Read(uint8_t* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Restores the module-wide limits when a test ends.
struct ScopedLimits {
  int64_t pixels = MaxPixels(), bytes = MaxInputBytes();
  int procs = MaxProcs();
  ~ScopedLimits() {
    SetMaxPixels(pixels);
    SetMaxInputBytes(bytes);
    SetMaxProcs(procs);
  }
};

}  // namespace tvl::imaging::testing
