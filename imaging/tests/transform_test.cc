// Flips, turns and copies, the scanner over every pixel layout, and the parallel helper.
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"
#include "imaging/tests/helpers.h"

namespace tvl::imaging {
namespace {

using testing::MakeNRGBA;
using testing::PixelAt;
using testing::Px;

// The labels of an image whose pixels are {label, label, label, 255}, row by row.
std::vector<std::vector<int>> Labels(const Image& img) {
  std::vector<std::vector<int>> rows(img.Height());
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) rows[y].push_back(PixelAt(img, x, y)[0]);
  return rows;
}

TEST(Transforms, TableOnATwoByThreeImage) {
  // 1 2
  // 3 4
  // 5 6
  const Image src = MakeNRGBA(2, 3, [](int x, int y) {
    const uint8_t v = uint8_t(1 + x + 2 * y);
    return Px{v, v, v, 255};
  });
  // The same pixels as a grey image and as a paletted image away from the origin.
  Image gray = Image::New(Layout::kGray, 2, 3);
  Image pal = Image::New(Layout::kPaletted, 2, 3);
  // Still 2 wide and 3 high, but with a negative top edge, so code that mixes up image coordinates
  // and buffer positions fails.
  pal.rect = {10, -4, 12, -1};
  for (int i = 0; i < 6; ++i) {
    gray.pix[i] = uint8_t(i + 1);
    // Indexes and palette both run backwards and cancel out: pixel 0 has index 5, and palette
    // entry 5 holds 6 - 5 = 1. Reading the index as the colour would give the wrong label.
    pal.pix[i] = uint8_t(5 - i);
    pal.palette.push_back({uint8_t(6 - i), uint8_t(6 - i), uint8_t(6 - i), 255});
  }
  using Rows = std::vector<std::vector<int>>;
  struct Case {
    const char* name;
    Image (*fn)(const Image&);
    Rows want;
  } cases[] = {
      {"Clone", Clone, {{1, 2}, {3, 4}, {5, 6}}},
      {"FlipH", FlipH, {{2, 1}, {4, 3}, {6, 5}}},
      {"FlipV", FlipV, {{5, 6}, {3, 4}, {1, 2}}},
      {"Rotate180", Rotate180, {{6, 5}, {4, 3}, {2, 1}}},
      {"Transpose", Transpose, {{1, 3, 5}, {2, 4, 6}}},
      {"Transverse", Transverse, {{6, 4, 2}, {5, 3, 1}}},
      {"Rotate90 (counter-clockwise)", Rotate90, {{2, 4, 6}, {1, 3, 5}}},
      {"Rotate270 (clockwise)", Rotate270, {{5, 3, 1}, {6, 4, 2}}},
  };
  // The same table must hold for all three sources, whatever their layout or origin.
  for (const auto& c : cases)
    for (const Image* in : std::initializer_list<const Image*>{&src, &gray, &pal}) {
      const Image out = c.fn(*in);
      EXPECT_EQ(out.layout, Layout::kNRGBA) << c.name;
      EXPECT_EQ(out.rect.min_x, 0) << c.name;
      EXPECT_EQ(out.rect.min_y, 0) << c.name;
      // Rows are packed without padding, also when a quarter turn changes the width: 3 pixels give
      // a stride of 12.
      EXPECT_EQ(out.stride, out.Width() * 4) << c.name;
      EXPECT_EQ(Labels(out), c.want) << c.name;
    }
  for (const auto& c : cases) EXPECT_TRUE(c.fn(Image()).Empty()) << c.name;
}

// The length is in bytes, but whole groups of four change places and the bytes within a group keep
// their order. One pixel has nothing to swap, two are one swap, and with three the middle one
// stays.
TEST(Transforms, ReverseRowsOfFourBytePixels) {
  std::vector<uint8_t> one = {1, 2, 3, 4};
  reverse(one.data(), one.size());
  EXPECT_EQ(one, (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> two = {1, 2, 3, 4, 5, 6, 7, 8};
  reverse(two.data(), two.size());
  EXPECT_EQ(two, (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  std::vector<uint8_t> three = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  reverse(three.data(), three.size());
  EXPECT_EQ(three, (std::vector<uint8_t>{3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}));
}

// A one-pixel image of the layout with the given sample bytes.
Image OnePixel(Layout l, std::vector<uint8_t> bytes) {
  Image img = Image::New(l, 1, 1);
  // The bytes must be exactly one pixel of the layout: 1 for grey or paletted, 8 for the 16-bit
  // colour layouts.
  img.pix = bytes;
  return img;
}

// Premultiplied colours are divided by alpha and cut, not rounded: 100 * 255 / 200 = 127.5 gives
// 127 and 50 * 255 / 200 = 63.75 gives 63. Alpha 0 gives all zeros, so no division by it shows. In
// 16 bits the high alpha byte decides: 0x00ff counts as transparent. A palette index past the end
// gives a transparent pixel.
TEST(Scanner, EveryLayout) {
  Image pal = OnePixel(Layout::kPaletted, {1});
  pal.palette = {{1, 2, 3, 4}, {10, 20, 30, 40}};
  Image pal_out = OnePixel(Layout::kPaletted, {7});
  pal_out.palette = pal.palette;
  struct Case {
    const char* name;
    Image img;
    Px want;
  } cases[] = {
      {"straight 8-bit", OnePixel(Layout::kNRGBA, {9, 8, 7, 6}), {9, 8, 7, 6}},
      {"straight 16-bit takes high bytes", OnePixel(Layout::kNRGBA64, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}), {0x12, 0x56, 0x9a, 0xde}},
      {"premultiplied 8-bit", OnePixel(Layout::kRGBA, {100, 50, 0, 200}), {127, 63, 0, 200}},
      {"premultiplied 8-bit opaque", OnePixel(Layout::kRGBA, {100, 50, 3, 255}), {100, 50, 3, 255}},
      {"premultiplied 8-bit transparent", OnePixel(Layout::kRGBA, {100, 50, 3, 0}), {0, 0, 0, 0}},
      {"premultiplied 16-bit", OnePixel(Layout::kRGBA64, {0x40, 0, 0x20, 0, 0, 0, 0x80, 0}), {0x7f, 0x3f, 0, 0x80}},
      {"premultiplied 16-bit high alpha byte 255", OnePixel(Layout::kRGBA64, {0x40, 0x11, 0x20, 0x22, 0x01, 0, 0xff, 0}), {0x40, 0x20, 0x01, 0xff}},
      {"premultiplied 16-bit high alpha byte 0", OnePixel(Layout::kRGBA64, {0x40, 0, 0x20, 0, 0, 0, 0, 0xff}), {0, 0, 0, 0}},
      {"grey", OnePixel(Layout::kGray, {77}), {77, 77, 77, 255}},
      {"grey 16-bit", OnePixel(Layout::kGray16, {0xab, 0xcd}), {0xab, 0xab, 0xab, 255}},
      {"paletted", pal, {10, 20, 30, 40}},
      {"paletted index beyond the palette", pal_out, {0, 0, 0, 0}},
      {"cmyk white", OnePixel(Layout::kCMYK, {0, 0, 0, 0}), {255, 255, 255, 255}},
      {"cmyk cyan", OnePixel(Layout::kCMYK, {255, 0, 0, 0}), {0, 255, 255, 255}},
      {"cmyk black ink", OnePixel(Layout::kCMYK, {0, 0, 0, 255}), {0, 0, 0, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(PixelAt(c.img, 0, 0), c.want) << c.name;
}

// One pixel with one sample in each plane, so subsampling plays no part. The subsampling test uses
// it as its reference for colours.
Image YCbCr1(uint8_t y, uint8_t cb, uint8_t cr) {
  Image img = Image::New(Layout::kYCbCr, 1, 1);
  img.pix = {y};
  img.cb = {cb};
  img.cr = {cr};
  return img;
}

// Chroma counts from 128, so 128, 128 gives pure grey. For red, 76 + 1.402 * 127 = 254.05 gives
// 254. With all three at 0, red and blue fall below zero and are limited, while green rises to
// about 135.
TEST(Scanner, YCbCrColours) {
  struct Case {
    uint8_t y, cb, cr;
    Px want;
  } cases[] = {
      {128, 128, 128, {128, 128, 128, 255}},
      {0, 128, 128, {0, 0, 0, 255}},
      {255, 128, 128, {255, 255, 255, 255}},
      {76, 85, 255, {254, 0, 0, 255}},     // red
      {255, 128, 255, {255, 165, 255, 255}},  // red past the top: limited to 255
      {0, 0, 0, {0, 135, 0, 255}},           // below zero: limited to 0
  };
  for (const auto& c : cases) EXPECT_EQ(PixelAt(YCbCr1(c.y, c.cb, c.cr), 0, 0), c.want) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
}

TEST(Scanner, YCbCrSubsampling) {
  // A 4 x 2 image, luma 0, and every chroma sample its own Cr value: the red channel
  // tells which chroma sample a pixel used.
  struct Case {
    Subsample s;
    Rect rect;
    std::vector<std::vector<int>> sample;  // chroma sample index of each pixel
  } cases[] = {
      {Subsample::k444, {0, 0, 4, 2}, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
      {Subsample::k422, {0, 0, 4, 2}, {{0, 0, 1, 1}, {2, 2, 3, 3}}},
      {Subsample::k420, {0, 0, 4, 2}, {{0, 0, 1, 1}, {0, 0, 1, 1}}},
      {Subsample::k440, {0, 0, 4, 2}, {{0, 1, 2, 3}, {0, 1, 2, 3}}},
      {Subsample::k411, {0, 0, 4, 2}, {{0, 0, 0, 0}, {1, 1, 1, 1}}},
      {Subsample::k410, {0, 0, 4, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      // An odd origin: the first column and row have chroma samples of their own.
      {Subsample::k420, {1, 1, 5, 3}, {{0, 1, 1, 2}, {3, 4, 4, 5}}},
  };
  for (const auto& c : cases) {
    Image img = Image::New(Layout::kYCbCr, 4, 2, c.s);
    // New lays the planes out for an origin of 0, 0; the rectangle is moved afterwards, and the
    // chroma planes are fitted to it below.
    img.rect = c.rect;
    int samples = 0;
    // The highest index in the table plus one is the number of chroma samples the case needs: 6
    // for the odd origin.
    for (const auto& row : c.sample)
      for (int i : row) samples = std::max(samples, i + 1);
    // With x running from 1 to 4, halving gives chroma columns 0, 1, 1, 2: three columns where an
    // origin of 0 has two.
    img.c_stride = c.rect.min_x == 1 ? 3 : img.c_stride;
    img.cb.assign(size_t(samples), 128);
    img.cr.resize(size_t(samples));
    // Steps of 8 above 128 give each sample a clearly different red, so a pixel that reads the
    // wrong sample cannot match by chance.
    for (int i = 0; i < samples; ++i) img.cr[i] = uint8_t(136 + 8 * i);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        const int k = c.sample[y][x];
        // Compared with a one-pixel image of the same sample, so this checks only which sample is
        // chosen, not the colour arithmetic.
        EXPECT_EQ(PixelAt(img, x, y), PixelAt(YCbCr1(0, 128, uint8_t(136 + 8 * k)), 0, 0))
            << "subsampling " << int(c.s) << " pixel " << x << "," << y;
      }
  }
}

TEST(Scanner, RectanglesRelativeToTheImage) {
  const Image img = MakeNRGBA(5, 4, [](int x, int y) { return Px{uint8_t(x), uint8_t(y), 0, 255}; });
  std::vector<uint8_t> out(4 * 3 * 2);
  // The arguments are left, top, right and bottom, the last two exclusive: 3 x 2 pixels, written
  // one row after the other without gaps, 24 bytes.
  scanner(img).scan(1, 2, 4, 4, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 0, 255, 2, 2, 0, 255, 3, 2, 0, 255, 1, 3, 0, 255, 2, 3, 0, 255, 3, 3, 0, 255}));
  // A column of a grey image.
  Image g = Image::New(Layout::kGray, 3, 3);
  for (int i = 0; i < 9; ++i) g.pix[i] = uint8_t(i);
  std::vector<uint8_t> col(12);
  scanner(g).scan(2, 0, 3, 3, col.data());
  EXPECT_EQ(col, (std::vector<uint8_t>{2, 2, 2, 255, 5, 5, 5, 255, 8, 8, 8, 255}));
}

TEST(Parallel, EveryIndexOnceWithinTheWorkerBound) {
  testing::ScopedLimits restore;
  for (int procs : {0, 1, 2, 3, 64}) {
    SetMaxProcs(procs);
    // An empty range, a reversed one, a single index and a long one; the first three with nothing
    // to do must not call the function at all.
    for (auto [start, stop] : {std::pair{0, 0}, {5, 5}, {7, 3}, {0, 1}, {3, 1000}}) {
      std::vector<std::atomic<int>> seen(1000);
      std::mutex mu;
      std::unordered_set<std::thread::id> workers;
      parallel(start, stop, [&](int i) {
        seen[i].fetch_add(1);
        // The set is shared by the workers and is not thread-safe by itself; the counters are
        // atomic and need no lock.
        std::lock_guard lk(mu);
        workers.insert(std::this_thread::get_id());
      });
      // All 1000 slots are checked, so a call outside the range shows as well as a missing or
      // repeated one.
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i].load(), (i >= start && i < stop) ? 1 : 0) << i;
      // With 0 there is no fixed number to compare with, so only the bound by the number of
      // indexes below applies.
      if (procs > 0) {
        EXPECT_LE(int(workers.size()), procs);
      }
      EXPECT_LE(int(workers.size()), std::max(0, stop - start));
    }
  }
}

TEST(Parallel, ACrashReachesTheCallerAfterTheWorkersStopped) {
  testing::ScopedLimits restore;
  SetMaxProcs(4);
  std::atomic<int> running{0}, ran{0};
  EXPECT_THROW(parallel(0, 100,
                        [&](int i) {
                          // The count goes up on entry and down before the throw, so the throwing
                          // call does not leave it at 1. A nonzero value after parallel returns
                          // would mean a call was still under way.
                          running.fetch_add(1);
                          ran.fetch_add(1);
                          running.fetch_sub(1);
                          if (i == 10) throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
  // Only an upper bound: how many other indexes run before the exception stops the work depends on
  // timing.
  EXPECT_LE(ran.load(), 100);
}

}  // namespace
}  // namespace tvl::imaging
