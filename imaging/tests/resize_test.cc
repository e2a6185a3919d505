// Resampling: the kernels, the weights, the sizes Resize chooses, hand-computed passes,
// constant images, and alpha that neither darkens colours nor leaks hidden ones.
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"
#include "imaging/tests/helpers.h"

namespace tvl::imaging {
namespace {

using testing::MakeNRGBA;
using testing::PixelAt;
using testing::Px;
using testing::SamePixels;

struct Named {
  const char* name;
  const ResizeFilter* f;
};
// NearestNeighbor is left out: it picks one source pixel instead of weighting several, so the
// tests of weights and blending have nothing to check in it.
const Named kFilters[] = {
    {"Box", &Box},         {"Linear", &Linear},     {"Hermite", &Hermite},   {"MitchellNetravali", &MitchellNetravali},
    {"CatmullRom", &CatmullRom}, {"BSpline", &BSpline}, {"Gaussian", &Gaussian}, {"Bartlett", &Bartlett},
    {"Lanczos", &Lanczos}, {"Hann", &Hann},         {"Hamming", &Hamming},   {"Blackman", &Blackman},
    {"Welch", &Welch},     {"Cosine", &Cosine},
};

// At distance 1.5, half of a support of 3, the windowed filters give sinc(1.5) times the window's
// middle value: 1 - 1.5 / 3 = 0.5 for Bartlett, 1 - 0.25 = 0.75 for Welch, 0.42 - 0.08 = 0.34 for
// Blackman. Box includes its edge: 0.5 still weighs 1, 0.51 weighs 0.
TEST(Filters, SupportsAndKernelValues) {
  // sinc(1.5) = -2 / (3 pi)
  const double s15 = -0.2122065907891938;
  struct Case {
    const ResizeFilter* f;
    double support;
    std::vector<std::pair<double, double>> at;  // distance, weight
  } cases[] = {
      {&Box, 0.5, {{0, 1}, {0.5, 1}, {-0.5, 1}, {0.51, 0}}},
      {&Linear, 1, {{0, 1}, {0.25, 0.75}, {-0.5, 0.5}, {1, 0}}},
      {&Hermite, 1, {{0, 1}, {0.5, 0.5}, {1, 0}}},
      {&MitchellNetravali, 2, {{0, 8.0 / 9}, {1, 1.0 / 18}, {2, 0}}},
      {&CatmullRom, 2, {{0, 1}, {0.5, 0.5625}, {1, 0}, {1.5, -0.0625}}},
      {&BSpline, 2, {{0, 2.0 / 3}, {1, 1.0 / 6}, {2, 0}}},
      {&Gaussian, 2, {{0, 1}, {1, std::exp(-2.0)}, {2, 0}}},
      {&Bartlett, 3, {{0, 1}, {1.5, s15 * 0.5}, {3, 0}}},
      {&Lanczos, 3, {{0, 1}, {0.5, 0.6079271018540267}, {1.5, s15 * 0.6366197723675814}, {1, 0}, {3, 0}, {3.5, 0}}},
      {&Hann, 3, {{0, 1}, {1.5, s15 * 0.5}, {3, 0}}},
      {&Hamming, 3, {{0, 1}, {1.5, s15 * 0.54}, {3, 0}}},
      {&Blackman, 3, {{0, 1}, {1.5, s15 * 0.34}, {3, 0}}},
      {&Welch, 3, {{0, 1}, {1.5, s15 * 0.75}, {3, 0}}},
      {&Cosine, 3, {{0, 1}, {1.5, s15 * std::sqrt(0.5)}, {-1.5, s15 * std::sqrt(0.5)}, {3, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.f->support, c.support);
    for (const auto& [x, want] : c.at) EXPECT_NEAR(c.f->kernel(x), want, 1e-12) << "support " << c.support << " at " << x;
  }
  // A support of 0 or less sets this filter apart from those with a kernel window.
  EXPECT_LE(NearestNeighbor.support, 0);
}

// The first argument is the distance, and its sign does not matter: -0.5 gives the same 0.5625 as
// CatmullRom at 0.5. The calls reach the inner piece (below 1), the outer piece (1 to 2) and the
// region from 2 on, where the result is exactly 0.
TEST(Filters, BCSplineBranches) {
  EXPECT_NEAR(bcspline(0, 0, 0.5), 1, 1e-15);
  EXPECT_NEAR(bcspline(-0.5, 0, 0.5), 0.5625, 1e-15);
  EXPECT_NEAR(bcspline(1.5, 0, 0.5), -0.0625, 1e-15);
  EXPECT_EQ(bcspline(2, 1, 0), 0);
  EXPECT_EQ(bcspline(-7, 1.0 / 3, 1.0 / 3), 0);
}

TEST(Weights, NormalisedInRangeAndInOneBlock) {
  for (const auto& nf : kFilters)
    for (auto [dst, src] : {std::pair{256, 4000}, {7, 3}, {100, 100}, {1, 1000}, {3000, 4}}) {
      SCOPED_TRACE(std::string(nf.name) + " " + std::to_string(src) + " -> " + std::to_string(dst));
      const passWeights pw = precomputeWeights(dst, src, *nf.f);
      // Destination pixel v owns the weights from offsets[v] up to, but not including, offsets[v +
      // 1], which is why there is one offset more than pixels.
      ASSERT_EQ(pw.offsets.size(), size_t(dst) + 1);
      // Held at 1 when enlarging, so the window never gets narrower than the filter's own support.
      const double scale = std::max(double(src) / dst, 1.0);
      // Upper bound on the number of weights. For 4000 to 256 with a support of 3: scale 15.625,
      // times 3 is 46.875, rounded up 47, plus 2 and doubled 98 a pixel, 25088 in all.
      const size_t reserved = size_t(dst) * size_t(std::ceil(scale * nf.f->support) + 2) * 2;
      EXPECT_LE(pw.weights.size(), reserved);
      // A capacity of at least the bound, with a size within it, means the weights fit in the one
      // block reserved for them.
      EXPECT_GE(pw.weights.capacity(), reserved);
      for (int v = 0; v < dst; ++v) {
        double sum = 0;
        // Starting at -1 makes the first index at least 0; after that, indexes must rise strictly,
        // so no source pixel appears twice.
        int last = -1;
        for (size_t i = pw.offsets[v]; i < pw.offsets[v + 1]; ++i) {
          EXPECT_NE(pw.weights[i].weight, 0);
          EXPECT_GT(pw.weights[i].index, last);
          EXPECT_LT(pw.weights[i].index, src);
          last = pw.weights[i].index;
          sum += pw.weights[i].weight;
        }
        // A destination pixel may have no weights at all, and then there is no sum to normalise.
        if (pw.offsets[v + 1] > pw.offsets[v]) {
          EXPECT_NEAR(sum, 1, 1e-9);
        }
      }
    }
}

// A single 0 is filled in from the aspect ratio: 3 x 1000 to width 1 gives 1000 / 3, so 333. The
// result is kept at 1 or more: 1 x 1000 to height 1 would give a width of 0.001. Two zeros or a
// negative side give an empty image.
TEST(Resize, SizesChosen) {
  struct Case {
    int W, H, w, h;
    int want_w, want_h;
  } cases[] = {
      {400, 200, 100, 0, 100, 50}, {3, 1000, 1, 0, 1, 333}, {1000, 3, 0, 1, 333, 1}, {400, 200, 0, 0, 0, 0},
      {400, 200, -1, 10, 0, 0},    {400, 200, 10, -1, 0, 0}, {10, 10, 1, 0, 1, 1},   {1, 1000, 0, 1, 1, 1},
      {5, 7, 256, 256, 256, 256},
  };
  // One filter that picks pixels and one that weights them, as the chosen size must not depend on
  // the filter.
  const ResizeFilter* filters[] = {&NearestNeighbor, &Lanczos};
  for (const auto& c : cases)
    for (const ResizeFilter* f : filters) {
      const Image src = MakeNRGBA(c.W, c.H, [](int x, int y) { return Px{uint8_t(x), uint8_t(y), 9, 255}; });
      const Image out = Resize(src, c.w, c.h, *f);
      EXPECT_EQ(out.Width(), c.want_w) << c.W << "x" << c.H << " to " << c.w << "x" << c.h;
      EXPECT_EQ(out.Height(), c.want_h) << c.W << "x" << c.H << " to " << c.w << "x" << c.h;
      EXPECT_EQ(out.layout, Layout::kNRGBA);
      EXPECT_EQ(out.rect.min_x, 0);
      EXPECT_EQ(out.rect.min_y, 0);
      if (c.want_w == 0) {
        EXPECT_TRUE(out.pix.empty());
      }
    }
  EXPECT_TRUE(Resize(Image(), 10, 10, Lanczos).Empty());
}

// Lanczos and Box are asked for, yet no byte may change, even under partial alpha. The layout
// still becomes NRGBA, so a grey source is converted.
TEST(Resize, SourceSizeGivesAnIdenticalCopy) {
  Image gray = Image::New(Layout::kGray, 5, 3);
  for (size_t i = 0; i < gray.pix.size(); ++i) gray.pix[i] = uint8_t(i * 17);
  const Image rgba = MakeNRGBA(5, 3, [](int x, int y) { return Px{uint8_t(x * 50), uint8_t(y * 80), 3, uint8_t(100 + x)}; });
  for (const Image* src : std::initializer_list<const Image*>{&gray, &rgba}) {
    const Image out = Resize(*src, 5, 3, Lanczos);
    EXPECT_EQ(out.layout, Layout::kNRGBA);
    EXPECT_TRUE(SamePixels(out, *src));
    // Height 0 works out as 3 from the aspect ratio, so this too is the source size.
    EXPECT_TRUE(SamePixels(Resize(*src, 5, 0, Box), *src));
  }
  EXPECT_EQ(Resize(rgba, 5, 3, Linear).pix, rgba.pix);
}

// The row of a w x 1 grey image with the given values.
Image GrayRow(std::vector<uint8_t> v) {
  Image img = Image::New(Layout::kGray, int(v.size()), 1);
  // A grey row holds one byte a pixel, so the values can serve as the pixel buffer as they are.
  img.pix = v;
  return img;
}

// Row by row, one channel only: the sources are grey, so the other colour channels carry the same
// value.
std::vector<int> Reds(const Image& img) {
  std::vector<int> out;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) out.push_back(PixelAt(img, x, y)[0]);
  return out;
}

TEST(Resize, HandComputedPasses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    int to;
    const ResizeFilter* f;
    std::vector<int> want;
  } cases[] = {
      // 4 -> 2, scale 2: weights 0.75, 0.75, 0.25 (sum 1.75) around 0.5 and 2.5.
      {"linear down", {0, 0, 255, 255}, 2, &Linear, {36, 219}},
      // 2 -> 4: quarter steps between the two samples.
      {"linear up", {0, 255}, 4, &Linear, {0, 64, 191, 255}},
      {"box down", {10, 20, 30, 40}, 2, &Box, {15, 35}},
      {"nearest down", {10, 20, 30, 40}, 2, &NearestNeighbor, {20, 40}},
      {"nearest up", {10, 20}, 4, &NearestNeighbor, {10, 10, 20, 20}},
      {"nearest three to two", {10, 20, 30}, 2, &NearestNeighbor, {10, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image row = GrayRow(c.src);
    EXPECT_EQ(Reds(Resize(row, c.to, 1, *c.f)), c.want);
    // The same through the vertical pass: a column.
    const Image col = Transpose(row);
    const Image out = Resize(col, 1, c.to, *c.f);
    // Checked first, since a wrong height would make the list comparison below hard to read.
    ASSERT_EQ(out.Height(), c.to);
    EXPECT_EQ(Reds(out), c.want);
    // And both passes at once: a 2-row image of the pattern scaled in both directions.
    const Image two = Resize(Resize(row, int(c.src.size()), 2, NearestNeighbor), c.to, 4, *c.f);
    // The two source rows are equal, so blending them vertically changes nothing and each of the 4
    // rows must repeat the expected one.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < c.to; ++x) EXPECT_EQ(PixelAt(two, x, y)[0], c.want[x]) << x << "," << y;
  }
}

TEST(Resize, NearestReadsThroughTheScannerWhenShrinkingBothWays) {
  // 4x4 paletted at an offset origin to 2x2: both ratios above 1.
  Image pal = Image::New(Layout::kPaletted, 4, 4);
  // Only the origin moves; the size stays 4 x 4 and pix is still indexed from 0.
  pal.rect = {3, 5, 7, 9};
  pal.palette = {{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255}};
  // Pixel (x, y) gets the grey (x + y) % 4 + 1. Output column 1 reads source column 1.5 * 2 = 3,
  // so output (1, 0) is source (3, 1): 4 % 4 + 1 = 1.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) pal.pix[size_t(y) * 4 + x] = uint8_t((x + y) % 4);
  const Image out = Resize(pal, 2, 2, NearestNeighbor);
  EXPECT_EQ(PixelAt(out, 0, 0), (Px{3, 3, 3, 255}));  // source (1, 1)
  EXPECT_EQ(PixelAt(out, 1, 0), (Px{1, 1, 1, 255}));  // source (3, 1)
  EXPECT_EQ(PixelAt(out, 1, 1), (Px{3, 3, 3, 255}));  // source (3, 3)
}

TEST(Resize, ConstantImagesStayConstant) {
  // Alpha 128 and alpha 1 are the hard cases: the colour must come back exactly after being
  // weighted by a small alpha.
  const Px colours[] = {{200, 100, 50, 255}, {200, 100, 50, 128}, {0, 0, 0, 255}, {255, 255, 255, 255}, {7, 250, 3, 1}};
  // 13 x 20 and 6 x 7 keep one side of the 13 x 7 source, so only one direction is scaled; 40 x 2
  // enlarges one side and shrinks the other.
  const std::pair<int, int> sizes[] = {{5, 3}, {30, 20}, {13, 20}, {6, 7}, {1, 1}, {40, 2}};
  for (const auto& col : colours) {
    const Image src = MakeNRGBA(13, 7, [&](int, int) { return col; });
    for (const auto& nf : kFilters)
      for (auto [w, h] : sizes) {
        const Image out = Resize(src, w, h, *nf.f);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(PixelAt(out, x, y), col) << nf.name << " to " << w << "x" << h << " at " << x << "," << y;
      }
  }
}

TEST(Resize, TransparencyNeitherDarkensNorLeaks) {
  // Left half: transparent, with a hidden green; right half: opaque red.
  const Image halves = MakeNRGBA(40, 20, [](int x, int) { return x < 20 ? Px{0, 255, 0, 0} : Px{255, 0, 0, 255}; });
  // A checkerboard of a half-transparent colour and full transparency.
  const Image checks =
      MakeNRGBA(24, 24, [](int x, int y) { return (x + y) % 2 ? Px{200, 100, 50, 128} : Px{0, 0, 255, 0}; });
  for (const auto& nf : kFilters) {
    SCOPED_TRACE(nf.name);
    for (auto [w, h] : {std::pair{10, 5}, {80, 40}, {17, 9}}) {
      const Image out = Resize(halves, w, h, *nf.f);
      // Source columns per output column: 4 for a width of 10, 0.5 for 80.
      const double scale = 40.0 / w;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Px p = PixelAt(out, x, y);
          // Every source pixel in reach is transparent: the result is 0, 0, 0, 0.
          const double centre = (x + 0.5) * scale - 0.5;
          // Columns 0 to 19 are transparent. At width 10 with Box, column 4 is centred on 4.5 * 4
          // - 0.5 = 17.5 and reaches 2 further, to 19.5, so it must be empty. The 1e-9 keeps
          // rounding from letting in a window that touches column 20.
          if (centre + std::ceil(std::max(scale, 1.0) * nf.f->support) < 20 - 1e-9) {
            EXPECT_EQ(p, (Px{0, 0, 0, 0}));
          }
          // Wherever some alpha is left, the colour must be pure red: the hidden green has no say
          // however small the alpha is.
          if (p[3] > 0) {
            EXPECT_EQ(p, (Px{255, 0, 0, p[3]})) << x << "," << y;
          }
        }
    }
    for (auto [w, h] : {std::pair{12, 12}, {5, 7}, {48, 30}}) {
      const Image out = Resize(checks, w, h, *nf.f);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Px p = PixelAt(out, x, y);
          // Alpha varies with the filter and size, so it is set to 0 on both sides and only the
          // colour is compared.
          if (p[3] > 0) {
            EXPECT_EQ((Px{p[0], p[1], p[2], 0}), (Px{200, 100, 50, 0})) << x << "," << y;
          }
        }
    }
  }
}

TEST(Resize, AnyLayoutAndProcessorCountGiveTheSameImage) {
  testing::ScopedLimits restore;
  const Image src = MakeNRGBA(64, 40, [](int x, int y) { return Px{uint8_t(x * 4), uint8_t(y * 6), uint8_t(x * y), 255}; });
  Image rgba64 = Image::New(Layout::kNRGBA64, 64, 40);
  // Each channel takes two bytes, high byte first. Only the high byte is filled in, as that is the
  // one the scanner keeps, so both sources scan to the same 8-bit pixels.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x)
      for (int c = 0; c < 4; ++c) rgba64.pix[size_t(y) * rgba64.stride + x * 8 + c * 2] = src.At(x, y)[c];
  // The result with a single worker is the reference for the other settings.
  SetMaxProcs(1);
  const Image one = Resize(src, 23, 17, Lanczos);
  EXPECT_EQ(MaxProcs(), 1);
  for (int procs : {2, 3, 0}) {
    SetMaxProcs(procs);
    // Compared byte for byte, without tolerance: how the rows are shared out among workers must
    // not influence any rounding.
    EXPECT_EQ(Resize(src, 23, 17, Lanczos).pix, one.pix) << procs;
    EXPECT_EQ(Resize(rgba64, 23, 17, Lanczos).pix, one.pix) << procs;
  }
}

}  // namespace
}  // namespace tvl::imaging
