// Image layouts, the scanner, the parallel helper, formats and the transforms.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging {

namespace {

// The default covers grey, paletted and the luma plane of YCbCr, all one byte a pixel; New takes
// its row stride from here.
int bytesPerPixel(Layout l) {
  switch (l) {
    case Layout::kNRGBA:
    case Layout::kRGBA:
    case Layout::kCMYK: return 4;
    case Layout::kNRGBA64:
    case Layout::kRGBA64: return 8;
    case Layout::kGray16: return 2;
    default: return 1;
  }
}

std::atomic<int> g_max_procs{0};

// Counts the processors in the affinity mask, so a process pinned to 2 of 16 gets 2. The fallback
// is raised to 1 because the library may report 0.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Offset of the chroma sample of pixel (x, y) (relative to the rectangle).
size_t chromaOffset(const Image& img, int x, int y) {
  // Chroma samples are shared on the absolute grid, not from the rectangle's corner, so the
  // division works on absolute coordinates. With min_x 3 and two-to-one sharing, x 0 gives 3/2 -
  // 3/2 = 0, while x 1 and x 2 both give 2 - 1 = 1.
  const int ax = x + img.rect.min_x, ay = y + img.rect.min_y;
  const int mx = img.rect.min_x, my = img.rect.min_y;
  int cx = x, cy = y;
  switch (img.subsample) {
    case Subsample::k444: break;
    case Subsample::k422: cx = ax / 2 - mx / 2; break;
    case Subsample::k420: cx = ax / 2 - mx / 2; cy = ay / 2 - my / 2; break;
    case Subsample::k440: cy = ay / 2 - my / 2; break;
    case Subsample::k411: cx = ax / 4 - mx / 4; break;
    case Subsample::k410: cx = ax / 4 - mx / 4; cy = ay / 2 - my / 2; break;
  }
  return size_t(cy) * img.c_stride + size_t(cx);
}

// Takes a 16.16 fixed-point channel. Any bit in the top byte means the value is below 0 or at
// least 256, so one test finds both cases and the sign picks the limit.
uint8_t ycc(int32_t v) {
  if (uint32_t(v) & 0xff000000u) return v < 0 ? 0 : 255;
  return uint8_t(v >> 16);
}

}  // namespace

Image Image::NewNRGBA(int w, int h) { return New(Layout::kNRGBA, w, h); }

Image Image::New(Layout layout, int w, int h, Subsample subsample) {
  Image img;
  img.layout = layout;
  w = std::max(0, w);
  h = std::max(0, h);
  img.rect = {0, 0, w, h};
  img.stride = w * bytesPerPixel(layout);
  img.pix.assign(size_t(img.stride) * h, 0);
  if (layout == Layout::kYCbCr) {
    img.subsample = subsample;
    int cw = w, ch = h;
    // Chroma sizes round up so that a partial block at the right or bottom edge still has a
    // sample: a width of 5 needs 3 samples at two to one and 2 at four to one.
    switch (subsample) {
      case Subsample::k444: break;
      case Subsample::k422: cw = (w + 1) / 2; break;
      case Subsample::k420: cw = (w + 1) / 2; ch = (h + 1) / 2; break;
      case Subsample::k440: ch = (h + 1) / 2; break;
      case Subsample::k411: cw = (w + 3) / 4; break;
      case Subsample::k410: cw = (w + 3) / 4; ch = (h + 1) / 2; break;
    }
    img.c_stride = cw;
    // 128 is the chroma zero point that scan subtracts, so a new image is black and not tinted.
    img.cb.assign(size_t(cw) * ch, 128);
    img.cr.assign(size_t(cw) * ch, 128);
  }
  return img;
}

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::JPEG: return "JPEG";
    case Format::PNG: return "PNG";
    case Format::GIF: return "GIF";
    case Format::TIFF: return "TIFF";
    case Format::BMP: return "BMP";
    case Format::WEBP: return "WEBP";
  }
  return "Unsupported";
}

Result<Format> FormatFromExtension(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  std::string e(ext);
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (e == "jpg" || e == "jpeg") return Format::JPEG;
  if (e == "png") return Format::PNG;
  if (e == "gif") return Format::GIF;
  if (e == "tif" || e == "tiff") return Format::TIFF;
  if (e == "bmp") return Format::BMP;
  if (e == "webp") return Format::WEBP;
  return std::unexpected(Error(std::string(kErrUnsupportedFormat)));
}

void SetMaxProcs(int n) { g_max_procs.store(std::max(0, n)); }
int MaxProcs() { return g_max_procs.load(); }

void parallel(int start, int stop, const std::function<void(int)>& fn) {
  if (stop <= start) return;
  const int items = stop - start;
  int workers = processors();
  const int cap = g_max_procs.load();
  if (cap > 0 && cap < workers) workers = cap;
  // Never more workers than items: with 8 processors, a cap of 3 and 2 items, two workers run, one
  // of them the calling thread.
  workers = std::min(workers, items);
  if (workers <= 1) {
    for (int i = start; i < stop; ++i) fn(i);
    return;
  }
  // The queue of indices: each worker takes the next one until none is left.
  std::atomic<int> next{start};
  std::exception_ptr crash;
  std::mutex crash_mu;
  auto work = [&] {
    try {
      for (int i = next.fetch_add(1); i < stop; i = next.fetch_add(1)) fn(i);
    } catch (...) {
      // Pushing the counter to the end makes the other workers stop after their current item.
      // Items not yet taken are not run, and only the first recorded exception is kept.
      next.store(stop);
      std::lock_guard lk(crash_mu);
      if (!crash) crash = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so all must have ended before the rethrow
  // unwinds them.
  for (auto& t : threads) t.join();
  if (crash) std::rethrow_exception(crash);
}

void reverse(uint8_t* pix, size_t len) {
  // Besides skipping a single pixel, this keeps len - 4 from wrapping below zero. For three
  // pixels, offsets 0 and 8 are swapped and the loop stops with both at 4, leaving the middle one
  // in place.
  if (len <= 4) return;
  for (size_t i = 0, j = len - 4; i < j; i += 4, j -= 4) {
    uint8_t tmp[4];
    std::memcpy(tmp, pix + i, 4);
    std::memcpy(pix + i, pix + j, 4);
    std::memcpy(pix + j, tmp, 4);
  }
}

// --- scanner ---------------------------------------------------------------------------

scanner::scanner(const Image& img) : img_(img), w_(img.Width()), h_(img.Height()) {
  // img_ stays a reference, so the image must outlive the scanner; only the palette is copied.
  if (img.layout == Layout::kPaletted) palette_ = img.palette;
}

// Output rows are packed without padding, whatever the source stride. Coordinates are not checked:
// the caller keeps them inside the image and provides four bytes at dst for each pixel.
void scanner::scan(int x1, int y1, int x2, int y2, uint8_t* dst) const {
  const Image& im = img_;
  const size_t n = size_t(x2 - x1) * 4;
  switch (im.layout) {
    case Layout::kNRGBA:
      for (int y = y1; y < y2; ++y, dst += n) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 4;
        if (x2 - x1 == 1) std::memcpy(dst, s, 4);
        else std::memcpy(dst, s, n);
      }
      return;
    case Layout::kNRGBA64:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 8;
        for (int x = x1; x < x2; ++x, s += 8, dst += 4) {
          dst[0] = s[0];
          dst[1] = s[2];
          dst[2] = s[4];
          dst[3] = s[6];
        }
      }
      return;
    case Layout::kRGBA:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 4;
        for (int x = x1; x < x2; ++x, s += 4, dst += 4) {
          const uint32_t a = s[3];
          if (a == 0) {
            std::memset(dst, 0, 4);
          } else if (a == 255) {
            std::memcpy(dst, s, 4);
          } else {
            // Undoes the premultiplication, rounding down: 64 at alpha 128 gives 64 * 255 / 128 =
            // 127. The result fits a byte as long as no channel exceeds its alpha.
            dst[0] = uint8_t(uint32_t(s[0]) * 255 / a);
            dst[1] = uint8_t(uint32_t(s[1]) * 255 / a);
            dst[2] = uint8_t(uint32_t(s[2]) * 255 / a);
            dst[3] = uint8_t(a);
          }
        }
      }
      return;
    case Layout::kRGBA64:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 8;
        for (int x = x1; x < x2; ++x, s += 8, dst += 4) {
          // Only the high byte of alpha decides the case, so an alpha under 0x0100 counts as
          // transparent and one from 0xff00 up as opaque.
          const uint8_t a8 = s[6];
          if (a8 == 0) {
            dst[0] = dst[1] = dst[2] = 0;
          } else if (a8 == 0xff) {
            dst[0] = s[0];
            dst[1] = s[2];
            dst[2] = s[4];
          } else {
            const uint32_t a = uint32_t(s[6]) << 8 | s[7];
            for (int c = 0; c < 3; ++c) {
              const uint32_t v = uint32_t(s[2 * c]) << 8 | s[2 * c + 1];
              // The product is at most 0xffff * 0xffff, which still fits 32 bits. For example,
              // 0x4000 at alpha 0x8000 gives 0x7fff, stored as 0x7f.
              dst[c] = uint8_t((v * 0xffff / a) >> 8);
            }
          }
          dst[3] = a8;
        }
      }
      return;
    case Layout::kGray:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1);
        for (int x = x1; x < x2; ++x, ++s, dst += 4) {
          dst[0] = dst[1] = dst[2] = *s;
          dst[3] = 255;
        }
      }
      return;
    case Layout::kGray16:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 2;
        for (int x = x1; x < x2; ++x, s += 2, dst += 4) {
          dst[0] = dst[1] = dst[2] = s[0];
          dst[3] = 255;
        }
      }
      return;
    case Layout::kPaletted:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1);
        for (int x = x1; x < x2; ++x, ++s, dst += 4) {
          // An index past the end of the palette gives a transparent pixel and not a read out of
          // bounds.
          if (*s < palette_.size()) std::memcpy(dst, palette_[*s].data(), 4);
          else std::memset(dst, 0, 4);
        }
      }
      return;
    case Layout::kYCbCr:
      for (int y = y1; y < y2; ++y) {
        const uint8_t* yp = im.pix.data() + size_t(y) * im.stride;
        for (int x = x1; x < x2; ++x, dst += 4) {
          const size_t ci = chromaOffset(im, x, y);
          // Multiplying by 0x10101 puts the luma in 16.16 fixed point, with 255 becoming 0xffffff,
          // the largest value ycc keeps. The factors below have the same scale: luma 100 with Cr
          // 228 gives red (6579300 + 9188100) >> 16 = 240.
          const int32_t y1v = int32_t(yp[x]) * 0x10101;
          const int32_t cb = int32_t(im.cb[ci]) - 128;
          const int32_t cr = int32_t(im.cr[ci]) - 128;
          dst[0] = ycc(y1v + 91881 * cr);
          dst[1] = ycc(y1v - 22554 * cb - 46802 * cr);
          dst[2] = ycc(y1v + 116130 * cb);
          dst[3] = 255;
        }
      }
      return;
    case Layout::kCMYK:
      // The colour model's own 16-bit conversion; CMYK is always opaque.
      for (int y = y1; y < y2; ++y) {
        const uint8_t* s = im.pix.data() + size_t(y) * im.stride + size_t(x1) * 4;
        for (int x = x1; x < x2; ++x, s += 4, dst += 4) {
          // A byte times 0x101 spans the full 16-bit range, 255 giving 0xffff. With a C of 0 and a
          // K of 128, w is 32639 and red becomes 32639 >> 8 = 127.
          const uint32_t w = 0xffff - uint32_t(s[3]) * 0x101;
          for (int c = 0; c < 3; ++c) dst[c] = uint8_t(((0xffff - uint32_t(s[c]) * 0x101) * w / 0xffff) >> 8);
          dst[3] = 255;
        }
      }
      return;
  }
}

nrgbaView toNRGBA(const Image& img) {
  nrgbaView v;
  if (img.layout == Layout::kNRGBA) {
    // Borrows the pixels of img, which must outlive the view.
    v.pix = img.pix.data();
    v.stride = img.stride;
  } else {
    v.owned = Clone(img);
    // pix points into the view's own image. Moving the view keeps that buffer, but a copy of it
    // would still point into the view it came from.
    v.pix = v.owned.pix.data();
    v.stride = v.owned.stride;
  }
  v.w = img.Width();
  v.h = img.Height();
  return v;
}

// --- copies and transforms -------------------------------------------------------------

namespace {

enum class Walk { kRow, kRowReversed, kColumnDown, kColumnUp };

// A new straight RGBA image of w x h whose row y is filled from the source by `src_line`
// (the source row or column index for y) walked as `walk` says.
Image transform(const Image& img, bool swap, Walk walk, const std::function<int(int)>& src_line) {
  const int W = img.Width(), H = img.Height();
  if (W <= 0 || H <= 0) return Image();
  const int w = swap ? H : W, h = swap ? W : H;
  Image dst = Image::NewNRGBA(w, h);
  const scanner s(img);
  // Each destination row is written by one worker only, so no lock is needed; src_line is called
  // from several threads and must not change state.
  parallel(0, h, [&](int y) {
    uint8_t* row = dst.pix.data() + size_t(y) * dst.stride;
    const int l = src_line(y);
    if (walk == Walk::kRow || walk == Walk::kRowReversed) s.scan(0, l, W, l + 1, row);
    else s.scan(l, 0, l + 1, H, row);
    if (walk == Walk::kRowReversed || walk == Walk::kColumnUp) reverse(row, size_t(w) * 4);
  });
  return dst;
}

}  // namespace

Image Clone(const Image& img) {
  return transform(img, false, Walk::kRow, [](int y) { return y; });
}
Image FlipH(const Image& img) {
  return transform(img, false, Walk::kRowReversed, [](int y) { return y; });
}
Image FlipV(const Image& img) {
  const int H = img.Height();
  return transform(img, false, Walk::kRow, [H](int y) { return H - 1 - y; });
}
Image Rotate180(const Image& img) {
  const int H = img.Height();
  return transform(img, false, Walk::kRowReversed, [H](int y) { return H - 1 - y; });
}
Image Transpose(const Image& img) {
  return transform(img, true, Walk::kColumnDown, [](int y) { return y; });
}
Image Rotate270(const Image& img) {
  return transform(img, true, Walk::kColumnUp, [](int y) { return y; });
}
// The last column read downwards becomes the top row: rows a b c and d e f turn into c f, b e, a
// d.
Image Rotate90(const Image& img) {
  const int W = img.Width();
  return transform(img, true, Walk::kColumnDown, [W](int y) { return W - 1 - y; });
}
Image Transverse(const Image& img) {
  const int W = img.Width();
  return transform(img, true, Walk::kColumnUp, [W](int y) { return W - 1 - y; });
}

}  // namespace tvl::imaging
