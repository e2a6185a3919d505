// In-memory images: decoding (with the EXIF orientation when asked), resizing with the
// usual resampling filters, flips, rotations and encoding.
//
//   auto img = imaging::Decode(upload_bytes);                 // any supported format
//   if (!img) return img.error();
//   imaging::Image small = imaging::Resize(*img, 256, 256, imaging::Lanczos);
//   std::ostringstream out;
//   if (auto st = imaging::Encode(out, small, imaging::Format::PNG); !st) return st.error();
//
// Nothing here reads or writes files: the module works on byte streams and images.
// `Decode` returns an image in the pixel layout its codec produced; every other
// operation accepts any layout and makes straight (not premultiplied) 8-bit RGBA
// images whose rectangle starts at (0, 0). All functions may be called from any
// thread at once; the module-wide settings are meant to be set once at start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::imaging {

// Pixel layouts. 16-bit samples are stored high byte first.
enum class Layout {
  kNRGBA,     // straight 8-bit R, G, B, A
  kNRGBA64,   // straight 16-bit R, G, B, A
  kRGBA,      // premultiplied 8-bit R, G, B, A
  kRGBA64,    // premultiplied 16-bit R, G, B, A
  kGray,      // 8-bit grey
  kGray16,    // 16-bit grey
  kPaletted,  // one byte a pixel, an index into `palette`
  kYCbCr,     // planes Y (`pix`), Cb and Cr with a chroma subsampling
  kCMYK,      // 8-bit C, M, Y, K
};

// Chroma subsampling of a YCbCr image (horizontal:vertical sharing of one chroma sample).
enum class Subsample { k444, k422, k420, k440, k411, k410 };

struct Rect {
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int Dx() const { return max_x - min_x; }
  int Dy() const { return max_y - min_y; }
  bool Empty() const { return min_x >= max_x || min_y >= max_y; }
  bool operator==(const Rect&) const = default;
};

// A raster image. `pix` holds rows of `stride` bytes starting at `rect`'s top-left
// pixel; for kYCbCr it is the luma plane and `cb`/`cr` hold the chroma planes of
// `c_stride` bytes a row. `palette` (straight RGBA entries) belongs to kPaletted.
struct Image {
  Layout layout = Layout::kNRGBA;
  Rect rect;
  int stride = 0;
  std::vector<uint8_t> pix;
  std::vector<std::array<uint8_t, 4>> palette;
  Subsample subsample = Subsample::k444;
  int c_stride = 0;
  std::vector<uint8_t> cb, cr;

  int Width() const { return rect.Dx(); }
  int Height() const { return rect.Dy(); }
  bool Empty() const { return rect.Empty(); }
  // The four bytes of pixel (x, y) of a kNRGBA image, coordinates from its rectangle's
  // top-left corner.
  const uint8_t* At(int x, int y) const { return pix.data() + size_t(y) * stride + size_t(x) * 4; }

  // A straight RGBA image of w x h at (0, 0), all pixels 0, 0, 0, 0.
  static Image NewNRGBA(int w, int h);
  // An image of the layout at (0, 0), zero-filled; a YCbCr image gets its chroma planes
  // for the subsampling, a paletted one an empty palette.
  static Image New(Layout layout, int w, int h, Subsample subsample = Subsample::k444);
};

enum class Format : int { JPEG = 0, PNG = 1, GIF = 2, TIFF = 3, BMP = 4, WEBP = 5 };

// "JPEG", "PNG", "GIF", "TIFF", "BMP", "WEBP"; "Unsupported" for any other value.
std::string_view FormatName(Format f);

// The error text of an extension or format this module does not handle.
inline constexpr std::string_view kErrUnsupportedFormat = "imaging: unsupported image format";

// The format of a file extension, with or without one leading ".", in any case:
// "jpg"/"jpeg", "png", "gif", "tif"/"tiff", "bmp", "webp". Anything else gives the
// error kErrUnsupportedFormat.
Result<Format> FormatFromExtension(std::string_view ext);

// --- Decoding --------------------------------------------------------------------------

struct decodeConfig {
  bool autoOrientation = false;
};
using DecodeOption = std::function<void(decodeConfig&)>;

// With true, `Decode` turns the image as the EXIF orientation of a JPEG says.
DecodeOption AutoOrientation(bool enabled);

// Decodes one image from `r`; the format is recognised from the content (JPEG, PNG, GIF,
// BMP, TIFF, WebP), never from a name. The image's dimensions are read from its header
// first: an image of more pixels than MaxPixels(), or an input longer than
// MaxInputBytes(), is refused with an error before its pixels are allocated. A broken
// or truncated stream gives an error. A GIF gives its first frame.
Result<Image> Decode(std::istream& r, const std::vector<DecodeOption>& opts = {});
// The same over bytes already in memory.
Result<Image> Decode(std::string_view bytes, const std::vector<DecodeOption>& opts = {});

// Bounds of `Decode` (module-wide; defaults 50,000,000 pixels and 256 MiB). Values
// of 0 or less restore the defaults.
void SetMaxPixels(int64_t pixels);
int64_t MaxPixels();
void SetMaxInputBytes(int64_t bytes);
int64_t MaxInputBytes();

// --- Encoding --------------------------------------------------------------------------

// A palette in straight RGBA entries.
using Palette = std::vector<std::array<uint8_t, 4>>;
// Chooses at most `max_colors` colours for an image (a GIF's palette).
using Quantizer = std::function<Palette(const Image& src, int max_colors)>;
// Fills the indices of `dst` (a kPaletted image of the source's size at (0, 0) whose
// palette is set) from `src`, e.g. with dithering.
using Drawer = std::function<void(Image& dst, const Image& src)>;

// Levels of the PNG encoder.
enum class PNGCompressionLevel { Default = 0, NoCompression = -1, BestSpeed = -2, BestCompression = -3 };

struct encodeConfig {
  int jpegQuality = 95;
  int gifNumColors = 256;
  Quantizer gifQuantizer;  // empty: the GIF encoder's own (median cut)
  Drawer gifDrawer;        // empty: the GIF encoder's own (nearest colour)
  PNGCompressionLevel pngCompressionLevel = PNGCompressionLevel::Default;
};
using EncodeOption = std::function<void(encodeConfig&)>;

// JPEG quality on the 1 to 100 scale (values outside are limited to it).
EncodeOption JPEGQuality(int quality);
// At most n colours in a GIF (limited to 1 to 256).
EncodeOption GIFNumColors(int n);
EncodeOption GIFQuantizer(Quantizer q);
EncodeOption GIFDrawer(Drawer d);
EncodeOption PNGCompression(PNGCompressionLevel level);

// Encodes `img` to `w` in format `f`: JPEG with the quality, PNG with the compression
// level, GIF with at most the number of colours, TIFF little-endian and Deflate-
// compressed without predictor, BMP. WEBP and unknown formats give the error
// kErrUnsupportedFormat; an empty image or a failed write gives an error.
Status Encode(std::ostream& w, const Image& img, Format f, const std::vector<EncodeOption>& opts = {});

// --- Resizing and transforms -----------------------------------------------------------

// A resampling filter: its support (radius in source pixels at scale 1) and kernel.
// A support of 0 or less means nearest-neighbour sampling.
struct ResizeFilter {
  double support = 0;
  std::function<double(double)> kernel;
};

extern const ResizeFilter NearestNeighbor;
extern const ResizeFilter Box;
extern const ResizeFilter Linear;
extern const ResizeFilter Hermite;
extern const ResizeFilter MitchellNetravali;
extern const ResizeFilter CatmullRom;
extern const ResizeFilter BSpline;
extern const ResizeFilter Gaussian;
extern const ResizeFilter Bartlett;
extern const ResizeFilter Lanczos;
extern const ResizeFilter Hann;
extern const ResizeFilter Hamming;
extern const ResizeFilter Blackman;
extern const ResizeFilter Welch;
extern const ResizeFilter Cosine;

// `img` resized to width x height. A size of 0 keeps the aspect ratio from the other
// one; both 0, a negative size or an empty source give an empty image; the source's
// own size gives a copy (`Clone`).
Image Resize(const Image& img, int width, int height, const ResizeFilter& filter);

// A straight RGBA copy of `img` at (0, 0).
Image Clone(const Image& img);
Image FlipH(const Image& img);      // mirrored left to right
Image FlipV(const Image& img);      // mirrored top to bottom
Image Transpose(const Image& img);  // mirrored along the top-left to bottom-right diagonal
Image Transverse(const Image& img); // mirrored along the top-right to bottom-left diagonal
Image Rotate90(const Image& img);   // a quarter turn counter-clockwise
Image Rotate180(const Image& img);
Image Rotate270(const Image& img);  // a quarter turn clockwise

// Workers of the parallel passes: at most this many (module-wide; 0, the default,
// means one per processor the process may use).
void SetMaxProcs(int n);
int MaxProcs();

}  // namespace tvl::imaging
