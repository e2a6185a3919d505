// Inner steps of the image module, shared by its sources and reached by its tests.
// Callers outside the module use imaging.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace tvl::imaging {

// A source of bytes: Read fills up to n bytes and returns how many, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(uint8_t* buf, size_t n) = 0;
};

// The EXIF orientation (1 to 8) of a JPEG stream, 0 when the stream is not a JPEG, has
// no EXIF segment before its image data, or any read fails or mismatches.
int readOrientation(ByteSource& r);
// `img` turned as the EXIF orientation `o` says; 0, 1 and unknown values give a copy.
Image fixOrientation(const Image& img, int o);

// The cubic of the B/C family.
double bcspline(double x, double b, double c);

struct indexWeight {
  int index;
  double weight;
};

// The weights of one pass from `src` to `dst` pixels: for destination index v, the
// entries [offsets[v], offsets[v + 1]) of `weights`, all in one block.
struct passWeights {
  std::vector<indexWeight> weights;
  std::vector<size_t> offsets;
};
passWeights precomputeWeights(int dst, int src, const ResizeFilter& filter);

Image resizeHorizontal(const Image& img, int width, const ResizeFilter& filter);
Image resizeVertical(const Image& img, int height, const ResizeFilter& filter);
Image resizeNearest(const Image& img, int width, int height);

// Reads any image as straight 8-bit RGBA. Made once per image (a palette is converted
// here); `scan` may then be called from several threads at once.
class scanner {
 public:
  explicit scanner(const Image& img);
  // Writes the pixels of [x1, x2) x [y1, y2) (relative to the image's rectangle) to
  // dst, four bytes a pixel, row by row.
  void scan(int x1, int y1, int x2, int y2, uint8_t* dst) const;
  int w() const { return w_; }
  int h() const { return h_; }

 private:
  const Image& img_;
  int w_, h_;
  std::vector<std::array<uint8_t, 4>> palette_;
};
inline scanner newScanner(const Image& img) { return scanner(img); }

// Calls fn(i) for every i in [start, stop) on up to MaxProcs() workers and returns when
// all are done. A crash inside fn is carried to the caller once the workers stopped.
void parallel(int start, int stop, const std::function<void(int)>& fn);

// Reverses the order of the four-byte pixels of a row in place.
void reverse(uint8_t* pix, size_t len);

// A straight RGBA view of `img` (its own pixels when it is kNRGBA, else a copy owned
// by the view).
struct nrgbaView {
  const uint8_t* pix = nullptr;
  int stride = 0;
  int w = 0, h = 0;
  Image owned;
};
nrgbaView toNRGBA(const Image& img);

// The header check of every decoder: an error when w x h passes MaxPixels() or a side
// is not positive.
Status checkPixelCount(int64_t w, int64_t h);

}  // namespace tvl::imaging
