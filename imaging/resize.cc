// Resampling filters and the resize passes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging {

namespace {

constexpr double kPi = std::numbers::pi;

double sinc(double x) {
  if (x == 0) return 1;
  return std::sin(kPi * x) / (kPi * x);
}

// Values of the 8-bit channels after a weighted sum: truncated towards zero and limited.
uint8_t clamp8(double v) {
  // Written as a negation so that NaN also ends here, since converting it to an integer is
  // undefined.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return uint8_t(v);
}

// One destination pixel from the weighted source pixels of `row` (four bytes each).
inline void blend(const indexWeight* w, const indexWeight* end, const uint8_t* row, uint8_t* out) {
  double r = 0, g = 0, b = 0, a = 0;
  for (; w != end; ++w) {
    const uint8_t* s = row + size_t(w->index) * 4;
    // Colours are weighted by alpha as well, so transparent pixels lend no colour to their
    // neighbours. An opaque red of 200 and a fully transparent pixel at weight 0.5 each give r
    // 25500 and a 127.5: red stays 200 and alpha becomes 128.
    const double aw = double(s[3]) * w->weight;
    r += double(s[0]) * aw;
    g += double(s[1]) * aw;
    b += double(s[2]) * aw;
    a += aw;
  }
  // Covers transparent input and an empty weight range, and keeps the division below from a zero
  // divisor.
  if (a == 0) {
    std::memset(out, 0, 4);
    return;
  }
  const double inv = 1 / a;
  out[0] = clamp8(r * inv + 0.5);
  out[1] = clamp8(g * inv + 0.5);
  out[2] = clamp8(b * inv + 0.5);
  out[3] = clamp8(a + 0.5);
}

}  // namespace

// Two cubic pieces joined at 1, and zero from 2 on. With b = 0 the value is 1 at 0 and 0 at 1, so
// a sample taken at a source pixel's centre keeps its value; with b = 1 and c = 0 it is 2/3 at 0,
// which blurs.
double bcspline(double x, double b, double c) {
  x = std::abs(x);
  if (x < 1.0) return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2.0)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6;
  return 0;
}

// Has no kernel to call; Resize sees the support of 0 and takes resizeNearest before any weights
// are computed.
const ResizeFilter NearestNeighbor{0, nullptr};
// Both ends count. Going from 3 pixels to 2, the middle one lies at a scaled distance of exactly
// 0.5 from each destination and goes into both, with weight 0.5 after normalising.
const ResizeFilter Box{0.5, [](double x) { return std::abs(x) <= 0.5 ? 1.0 : 0.0; }};
const ResizeFilter Linear{1, [](double x) {
                            x = std::abs(x);
                            return x < 1 ? 1 - x : 0.0;
                          }};
const ResizeFilter Hermite{1, [](double x) { return std::abs(x) < 1 ? bcspline(x, 0, 0) : 0.0; }};
const ResizeFilter MitchellNetravali{2, [](double x) { return std::abs(x) < 2 ? bcspline(x, 1.0 / 3, 1.0 / 3) : 0.0; }};
const ResizeFilter CatmullRom{2, [](double x) { return std::abs(x) < 2 ? bcspline(x, 0, 0.5) : 0.0; }};
const ResizeFilter BSpline{2, [](double x) { return std::abs(x) < 2 ? bcspline(x, 1, 0) : 0.0; }};
const ResizeFilter Gaussian{2, [](double x) { return std::abs(x) < 2 ? std::exp(-2 * x * x) : 0.0; }};
// From here on each filter is sinc times a window over a radius of 3; the windows differ in how
// they fall towards the edge.
const ResizeFilter Bartlett{3, [](double x) {
                              x = std::abs(x);
                              return x < 3 ? sinc(x) * (3 - x) / 3 : 0.0;
                            }};
const ResizeFilter Lanczos{3, [](double x) {
                             x = std::abs(x);
                             return x < 3 ? sinc(x) * sinc(x / 3) : 0.0;
                           }};
const ResizeFilter Hann{3, [](double x) {
                          x = std::abs(x);
                          return x < 3 ? sinc(x) * (0.5 + 0.5 * std::cos(kPi * x / 3)) : 0.0;
                        }};
const ResizeFilter Hamming{3, [](double x) {
                             x = std::abs(x);
                             return x < 3 ? sinc(x) * (0.54 + 0.46 * std::cos(kPi * x / 3)) : 0.0;
                           }};
// Adding kPi flips the cosine's sign, so the window is 0.42 + 0.5 + 0.08 = 1 at the centre and
// 0.42 - 0.5 + 0.08 = 0 at 3.
const ResizeFilter Blackman{3, [](double x) {
                              x = std::abs(x);
                              return x < 3 ? sinc(x) * (0.42 - 0.5 * std::cos(kPi * x / 3 + kPi) +
                                                        0.08 * std::cos(2 * kPi * x / 3))
                                           : 0.0;
                            }};
const ResizeFilter Welch{3, [](double x) {
                           x = std::abs(x);
                           return x < 3 ? sinc(x) * (1 - x * x / 9) : 0.0;
                         }};
const ResizeFilter Cosine{3, [](double x) {
                            x = std::abs(x);
                            return x < 3 ? sinc(x) * std::cos(kPi * x / 6) : 0.0;
                          }};

passWeights precomputeWeights(int dst, int src, const ResizeFilter& filter) {
  const double du = double(src) / double(dst);
  // When shrinking, the kernel is stretched by the ratio so that source pixels between the
  // destination centres are not skipped; when enlarging it keeps its own width.
  const double scale = std::max(du, 1.0);
  const int ru = int(std::ceil(scale * filter.support));
  passWeights out;
  out.weights.reserve(size_t(dst) * size_t(ru + 2) * 2);
  out.offsets.reserve(size_t(dst) + 1);
  for (int v = 0; v < dst; ++v) {
    out.offsets.push_back(out.weights.size());
    const size_t first = out.weights.size();
    // The destination centre in source coordinates. For 4 pixels to 2 with Linear, du is 2 and v 0
    // gives fu 0.5; source pixels 0, 1 and 2 get 0.75, 0.75 and 0.25, each then divided by their
    // sum 1.75.
    const double fu = (double(v) + 0.5) * du - 0.5;
    // Positions outside the source are left out; the division by sum makes up for their missing
    // weight at the edges.
    const int begin = std::max(0, int(std::ceil(fu - ru)));
    const int end = std::min(src - 1, int(std::floor(fu + ru)));
    double sum = 0;
    for (int u = begin; u <= end; ++u) {
      const double w = filter.kernel((double(u) - fu) / scale);
      if (w != 0) {
        sum += w;
        out.weights.push_back({u, w});
      }
    }
    if (sum != 0)
      for (size_t i = first; i < out.weights.size(); ++i) out.weights[i].weight /= sum;
  }
  out.offsets.push_back(out.weights.size());
  return out;
}

namespace {

// One pass over the source rows (`rows`) or columns: each worker reads a whole line
// into a buffer of its own through the scanner and writes the line's weighted pixels
// into its row or column of `dst`.
void resizePass(const Image& img, Image& dst, const passWeights& pw, bool rows) {
  const int W = img.Width(), H = img.Height();
  const int lines = rows ? H : W, len = rows ? W : H;
  const int out_len = int(pw.offsets.size()) - 1;
  const size_t step = rows ? 4 : size_t(dst.stride);
  const scanner s(img);
  parallel(0, lines, [&](int i) {
    // Kept between the lines a worker handles, so it is not allocated for each one; scan
    // overwrites all of it.
    thread_local std::vector<uint8_t> line;
    line.resize(size_t(len) * 4);
    if (rows) s.scan(0, i, W, i + 1, line.data());
    else s.scan(i, 0, i + 1, H, line.data());
    uint8_t* out = dst.pix.data() + (rows ? size_t(i) * dst.stride : size_t(i) * 4);
    for (int k = 0; k < out_len; ++k, out += step)
      blend(pw.weights.data() + pw.offsets[k], pw.weights.data() + pw.offsets[k + 1], line.data(), out);
  });
}

}  // namespace

Image resizeHorizontal(const Image& img, int width, const ResizeFilter& filter) {
  Image dst = Image::NewNRGBA(width, img.Height());
  resizePass(img, dst, precomputeWeights(width, img.Width(), filter), true);
  return dst;
}

Image resizeVertical(const Image& img, int height, const ResizeFilter& filter) {
  Image dst = Image::NewNRGBA(img.Width(), height);
  resizePass(img, dst, precomputeWeights(height, img.Height(), filter), false);
  return dst;
}

Image resizeNearest(const Image& img, int width, int height) {
  Image dst = Image::NewNRGBA(width, height);
  const double dx = double(img.Width()) / width, dy = double(img.Height()) / height;
  // When both sides shrink, only the sampled pixels are converted. Otherwise the source is viewed
  // as straight RGBA once and its pixels are copied from there.
  if (dx > 1 && dy > 1) {
    const scanner s(img);
    parallel(0, height, [&](int y) {
      const int sy = int((double(y) + 0.5) * dy);
      uint8_t* out = dst.pix.data() + size_t(y) * dst.stride;
      for (int x = 0; x < width; ++x, out += 4) {
        // Takes the source pixel under the destination centre: 10 to 4 picks 1, 3, 6 and 8. The
        // centre stays below the source width, so no limit is needed.
        const int sx = int((double(x) + 0.5) * dx);
        s.scan(sx, sy, sx + 1, sy + 1, out);
      }
    });
    return dst;
  }
  const nrgbaView src = toNRGBA(img);
  parallel(0, height, [&](int y) {
    const int sy = int((double(y) + 0.5) * dy);
    const uint8_t* row = src.pix + size_t(sy) * src.stride;
    uint8_t* out = dst.pix.data() + size_t(y) * dst.stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const int sx = int((double(x) + 0.5) * dx);
      std::memcpy(out, row + size_t(sx) * 4, 4);
    }
  });
  return dst;
}

Image Resize(const Image& img, int width, int height, const ResizeFilter& filter) {
  const int W = img.Width(), H = img.Height();
  if (width < 0 || height < 0 || (width == 0 && height == 0) || W <= 0 || H <= 0) return Image();
  if (width == 0) width = std::max(1, int(std::floor(double(height) * double(W) / double(H) + 0.5)));
  // Rounds to the nearest size but never to 0: a 1000 x 2 source at width 100 would round to a
  // height of 0 and gets 1.
  if (height == 0) height = std::max(1, int(std::floor(double(width) * double(H) / double(W) + 0.5)));
  if (width == W && height == H) return Clone(img);
  if (filter.support <= 0 || !filter.kernel) return resizeNearest(img, width, height);
  if (width == W) return resizeVertical(img, height, filter);
  if (height == H) return resizeHorizontal(img, width, filter);
  // The first pass yields 8-bit pixels, so values are rounded between the two passes.
  return resizeVertical(resizeHorizontal(img, width, filter), height, filter);
}

}  // namespace tvl::imaging
