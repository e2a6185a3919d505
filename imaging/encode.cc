// Encode: the options and the encoders of JPEG, PNG, GIF, TIFF and BMP.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "imaging/codec_glue.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging {

namespace {

// Turns an Image into a JPEG, PNG, GIF, TIFF or BMP file on a stream. Encode applies the options
// to an encodeConfig, rejects unknown formats and empty images, then calls the encoder for the
// format. The encoders pick a file layout near the image's own, reuse its pixel bytes where they
// fit and otherwise convert them, often through straightRows. The file is built in memory and goes
// out through writeAll at the end, so a failed encoder leaves the stream untouched. Library
// errors, whether they arrive by longjmp, return code or handler, become an Error prefixed with
// the format name.
Error fail(std::string msg) { return Error(std::move(msg)); }

// The stream state is tested after the write, so a stream that had already failed before the call
// gives the same error.
Status writeAll(std::ostream& w, const void* data, size_t n) {
  w.write(static_cast<const char*>(data), std::streamsize(n));
  if (!w) return std::unexpected(fail("imaging: write error"));
  return {};
}

// Decides whether encoders may drop the alpha channel. Layouts without alpha answer at once; the
// others are scanned and stop at the first pixel that is not fully opaque. Row padding is not
// looked at.
bool opaque(const Image& img) {
  const int W = img.Width(), H = img.Height();
  switch (img.layout) {
    case Layout::kGray:
    case Layout::kGray16:
    case Layout::kYCbCr:
    case Layout::kCMYK: return true;
    case Layout::kNRGBA:
    case Layout::kRGBA:
      for (int y = 0; y < H; ++y) {
        const uint8_t* p = img.pix.data() + size_t(y) * img.stride;
        for (int x = 0; x < W; ++x)
          if (p[4 * x + 3] != 255) return false;
      }
      return true;
    case Layout::kNRGBA64:
    case Layout::kRGBA64:
      for (int y = 0; y < H; ++y) {
        // Samples are stored high byte first, so alpha is bytes 6 and 7 of the 8-byte pixel; both
        // must be 255 for the full value 0xffff.
        const uint8_t* p = img.pix.data() + size_t(y) * img.stride;
        for (int x = 0; x < W; ++x)
          if (p[8 * x + 6] != 255 || p[8 * x + 7] != 255) return false;
      }
      return true;
    case Layout::kPaletted: {
      // Only entries that pixels refer to count, so an unused transparent entry does not make the
      // image translucent. An index past the palette makes it not opaque, and encodeBMP relies on
      // this before it writes raw indices.
      std::vector<bool> used(256, false);
      for (int y = 0; y < H; ++y) {
        const uint8_t* p = img.pix.data() + size_t(y) * img.stride;
        for (int x = 0; x < W; ++x) used[p[x]] = true;
      }
      for (size_t i = 0; i < 256; ++i)
        if (used[i] && (i >= img.palette.size() || img.palette[i][3] != 255)) return false;
      return true;
    }
  }
  return false;
}

// The whole image as straight 8-bit RGBA rows of w * 4 bytes.
std::vector<uint8_t> straightRows(const Image& img) {
  const int W = img.Width(), H = img.Height();
  std::vector<uint8_t> out(size_t(W) * H * 4);
  const scanner s(img);
  // Rows can be converted in parallel without a lock because row y writes only its own W * 4 bytes
  // of out.
  parallel(0, H, [&](int y) { s.scan(0, y, W, y + 1, out.data() + size_t(y) * W * 4); });
  return out;
}

// --- JPEG ------------------------------------------------------------------------------

struct JpegEnc {
  jpeg_compress_struct cinfo;
  JpegErr err;
  // Set once jpeg_create_compress has returned, so that the cleanup in encodeJPEG does not destroy
  // a struct that was not set up.
  bool created = false;
  unsigned char* out = nullptr;
  unsigned long out_n = 0;
};

// Holds the part of the work that libjpeg may leave by longjmp. It takes plain pointers and keeps
// no object with a destructor in its frame, since a jump past one is undefined behaviour; the
// owning objects live in encodeJPEG.
bool jpegCompress(JpegEnc* e, const uint8_t* pix, size_t stride, int w, int h, bool gray, int quality) {
  e->cinfo.err = jpegErrors(&e->err);
  // An error in a later libjpeg call comes back here with a nonzero value, so setjmp has to run
  // before the first call that can fail.
  if (setjmp(e->err.jb)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->out_n);
  e->cinfo.image_width = JDIMENSION(w);
  e->cinfo.image_height = JDIMENSION(h);
  e->cinfo.input_components = gray ? 1 : 4;
  // JCS_EXT_RGBX is a libjpeg-turbo input format of four bytes per pixel whose fourth byte is
  // ignored, so RGBA rows go in without repacking.
  e->cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGBX;
  // The defaults depend on in_color_space, so that is set first. They also install a default
  // quality, so jpeg_set_quality must come after.
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, quality, TRUE);
  jpeg_start_compress(&e->cinfo, TRUE);
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    // next_scanline is advanced by jpeg_write_scanlines and serves as the loop counter. The
    // const_cast is only there because the API takes non-const rows.
    JSAMPROW row = const_cast<uint8_t*>(pix + size_t(e->cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  // The in-memory destination stores its final pointer and length in e->out and e->out_n here, so
  // they describe the whole file only after this call.
  jpeg_finish_compress(&e->cinfo);
  return true;
}

Status encodeJPEG(std::ostream& w, const Image& img, int quality) {
  const int W = img.Width(), H = img.Height();
  // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 250 becomes 100.
  quality = std::clamp(quality, 1, 100);
  const uint8_t* pix;
  size_t stride;
  // Declared outside the branches because pix may point into it until compression ends.
  std::vector<uint8_t> rows;
  bool gray = false;
  if (img.layout == Layout::kGray) {
    gray = true;
    pix = img.pix.data();
    stride = size_t(img.stride);
  } else if (img.layout == Layout::kNRGBA && opaque(img)) {
    // Opaque straight and premultiplied pixels are the same bytes.
    pix = img.pix.data();
    stride = size_t(img.stride);
  } else {
    // The colours the encoder sees are premultiplied: a translucent pixel is darkened as
    // over black.
    rows = straightRows(img);
    for (size_t i = 0; i < rows.size(); i += 4) {
      // Alpha and colour are widened to 16 bits by 0x101, multiplied, and cut back to the high
      // byte. Colour 200 at alpha 128 gives 51400 * 32896 / 65535 = 25800, and 25800 >> 8 = 100.
      // The largest product, 65535 * 65535, still fits in 32 bits.
      const uint32_t a = uint32_t(rows[i + 3]) * 0x101;
      if (a == 0xffff) continue;
      for (int c = 0; c < 3; ++c) rows[i + c] = uint8_t(((uint32_t(rows[i + c]) * 0x101 * a) / 0xffff) >> 8);
    }
    pix = rows.data();
    stride = size_t(W) * 4;
  }
  struct Guard {
    JpegEnc e{};
    ~Guard() {
      if (e.created) jpeg_destroy_compress(&e.cinfo);
      std::free(e.out);
    }
  } g;
  if (!jpegCompress(&g.e, pix, stride, W, H, gray, quality))
    return std::unexpected(fail(fmt::format("jpeg: {}", g.e.err.msg)));
  return writeAll(w, g.e.out, g.e.out_n);
}

// --- PNG -------------------------------------------------------------------------------

struct PngOut {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> buf;
  // A fixed array, so the error handler can store its text without allocating just before it
  // jumps.
  char msg[256] = {0};
};

// Appends libpng's output to PngOut::buf. An exception must not travel through C frames, so it is
// caught here. png_error is called only after the catch block has ended, because its longjmp must
// not leave a handler that is still active.
extern "C" void pngWrite(png_structp png, png_bytep data, size_t len) {
  auto* out = static_cast<PngOut*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    out->buf.insert(out->buf.end(), data, data + len);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}
// The buffer has nothing to flush, but a function must still be given: with a null one libpng
// falls back to its default, which treats the io pointer as a FILE.
extern "C" void pngFlush(png_structp) {}
// libpng requires that an error handler does not return, so this keeps the message and jumps to
// the setjmp in pngCompress.
extern "C" void pngEncError(png_structp png, png_const_charp msg) {
  auto* out = static_cast<PngOut*>(png_get_error_ptr(png));
  std::snprintf(out->msg, sizeof out->msg, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}
// Warnings are dropped; without a handler libpng would print them to stderr.
extern "C" void pngEncWarning(png_structp, png_const_charp) {}

// Plain values and borrowed pointers, so pngCompress has nothing to destroy when libpng jumps out.
// A null plte or trns means that chunk is not written; the arrays behind them must outlive the
// call.
struct PngSpec {
  int w, h, depth, color;
  int level;  // zlib level, or Z_DEFAULT_COMPRESSION
  const png_color* plte;
  int plte_n;
  const png_byte* trns;
  int trns_n;
};

// The counterpart of jpegCompress: returns false when libpng jumps back, with the text already in
// PngOut::msg. IHDR, PLTE and tRNS are set before png_write_info, which writes them ahead of the
// pixel data.
bool pngCompress(PngOut* o, const PngSpec* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(o->png))) return false;
  png_set_write_fn(o->png, o, pngWrite, pngFlush);
  png_set_IHDR(o->png, o->info, png_uint_32(s->w), png_uint_32(s->h), s->depth, s->color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s->level != Z_DEFAULT_COMPRESSION) png_set_compression_level(o->png, s->level);
  if (s->plte) png_set_PLTE(o->png, o->info, s->plte, s->plte_n);
  if (s->trns) png_set_tRNS(o->png, o->info, s->trns, s->trns_n, nullptr);
  png_write_info(o->png, o->info);
  png_write_image(o->png, rows);
  png_write_end(o->png, o->info);
  return true;
}

// Any other value maps to Z_DEFAULT_COMPRESSION, for which pngCompress leaves libpng's own level
// setting alone.
int zlibLevel(PNGCompressionLevel l) {
  switch (l) {
    case PNGCompressionLevel::NoCompression: return 0;
    case PNGCompressionLevel::BestSpeed: return 1;
    case PNGCompressionLevel::BestCompression: return 9;
    default: return Z_DEFAULT_COMPRESSION;
  }
}

Status encodePNG(std::ostream& w, const Image& img, PNGCompressionLevel level) {
  const int W = img.Width(), H = img.Height();
  PngSpec spec{W, H, 8, PNG_COLOR_TYPE_RGB_ALPHA, zlibLevel(level), nullptr, 0, nullptr, 0};
  std::vector<uint8_t> data;  // rows of `row_bytes` when the image's own can not be used
  size_t row_bytes = 0;
  const uint8_t* base = nullptr;
  size_t stride = 0;
  std::vector<png_color> plte;
  std::vector<png_byte> trns;
  const bool opq = opaque(img);
  if (img.layout == Layout::kGray || img.layout == Layout::kGray16) {
    spec.color = PNG_COLOR_TYPE_GRAY;
    spec.depth = img.layout == Layout::kGray16 ? 16 : 8;
    // PNG stores 16-bit samples high byte first, as the image does, so kGray16 rows need no
    // swapping.
    base = img.pix.data();
    stride = size_t(img.stride);
  } else if (img.layout == Layout::kPaletted && !img.palette.empty() && img.palette.size() <= 256 &&
             [&] {
               // Checks the whole of pix, row padding included. An index without a palette entry
               // sends the image to the RGB or RGBA branch below, since the PNG would refer to a
               // missing colour.
               for (uint8_t i : img.pix)
                 if (i >= img.palette.size()) return false;
               return true;
             }()) {
    spec.color = PNG_COLOR_TYPE_PALETTE;
    for (const auto& c : img.palette) plte.push_back({c[0], c[1], c[2]});
    // PNG takes palette entries beyond the end of tRNS as opaque, so the list stops after the last
    // entry that is not. Alphas 255, 0, 255, 255 give last = 2 and tRNS {255, 0}; a fully opaque
    // palette gives no chunk at all.
    size_t last = 0;
    for (size_t i = 0; i < img.palette.size(); ++i)
      if (img.palette[i][3] != 255) last = i + 1;
    for (size_t i = 0; i < last; ++i) trns.push_back(img.palette[i][3]);
    spec.plte = plte.data();
    spec.plte_n = int(plte.size());
    if (!trns.empty()) {
      spec.trns = trns.data();
      spec.trns_n = int(trns.size());
    }
    base = img.pix.data();
    stride = size_t(img.stride);
  } else if (img.layout == Layout::kNRGBA64 || img.layout == Layout::kRGBA64) {
    spec.depth = 16;
    spec.color = opq ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
    const int ch = opq ? 3 : 4;
    row_bytes = size_t(W) * ch * 2;
    data.resize(row_bytes * H);
    const bool premul = img.layout == Layout::kRGBA64;
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = img.pix.data() + size_t(y) * img.stride;
      uint8_t* d = data.data() + size_t(y) * row_bytes;
      for (int x = 0; x < W; ++x, s += 8, d += ch * 2) {
        const uint32_t a = uint32_t(s[6]) << 8 | s[7];
        for (int c = 0; c < 3; ++c) {
          uint32_t v = uint32_t(s[2 * c]) << 8 | s[2 * c + 1];
          // PNG wants straight alpha, so premultiplied colour is divided by alpha: 0x4000 at alpha
          // 0x8000 becomes 16384 * 65535 / 32768 = 32767. Alpha 0 is handled apart to avoid
          // dividing by zero. The result stays within 16 bits as long as colour does not exceed
          // alpha, which premultiplied data implies.
          if (premul && a != 0xffff) v = a == 0 ? 0 : v * 0xffff / a;
          d[2 * c] = uint8_t(v >> 8);
          d[2 * c + 1] = uint8_t(v);
        }
        if (ch == 4) {
          d[6] = s[6];
          d[7] = s[7];
        }
      }
    }
    base = data.data();
    stride = row_bytes;
  } else {
    data = straightRows(img);
    if (opq) {
      spec.color = PNG_COLOR_TYPE_RGB;
      const size_t n = size_t(W) * H;
      // Packs RGBA to RGB in place, front to back. The target 3 * i never passes the source 4 * i,
      // so no unread pixel is overwritten, but the two can overlap (pixel 1 moves from bytes 4-6
      // to 3-5), hence memmove.
      for (size_t i = 0; i < n; ++i) std::memmove(data.data() + 3 * i, data.data() + 4 * i, 3);
      row_bytes = size_t(W) * 3;
    } else {
      row_bytes = size_t(W) * 4;
    }
    base = data.data();
    stride = row_bytes;
  }
  std::vector<png_bytep> rows(H);
  for (int y = 0; y < H; ++y) rows[y] = const_cast<png_bytep>(base + size_t(y) * stride);
  PngOut out;
  out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, pngEncError, pngEncWarning);
  if (!out.png) return std::unexpected(fail("png: out of memory"));
  out.info = png_create_info_struct(out.png);
  // Frees the libpng structs on every return below, including the one where png_create_info_struct
  // gave null.
  struct Guard {
    PngOut& o;
    ~Guard() { png_destroy_write_struct(&o.png, o.info ? &o.info : nullptr); }
  } guard{out};
  if (!out.info || !pngCompress(&out, &spec, rows.data())) return std::unexpected(fail(fmt::format("png: {}", out.msg)));
  return writeAll(w, out.buf.data(), out.buf.size());
}

// --- GIF -------------------------------------------------------------------------------

extern "C" int gifWrite(GifFileType* gif, const GifByteType* data, int len) {
  auto* buf = static_cast<std::vector<uint8_t>*>(gif->UserData);
  try {
    buf->insert(buf->end(), data, data + len);
  } catch (...) {
    return 0;
  }
  return len;
}

// Packs R, G and B into the low 24 bits and leaves alpha out, so callers must handle transparency
// separately.
uint32_t key(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
// GIF pixels are either shown or not, so alpha is cut in the middle: 127 counts as transparent,
// 128 as opaque.
bool transparentPixel(const uint8_t* p) { return p[3] < 128; }

// The nearest palette entry of every pixel, by squared distance over R, G, B and A.
void drawNearest(Image& dst, const Image& src) {
  const int W = src.Width(), H = src.Height();
  std::vector<uint8_t> rgba = straightRows(src);
  // The search runs once per distinct colour. Bit 24 of the cache key, above the RGB bits, keeps a
  // transparent pixel apart from an opaque one of the same colour.
  std::unordered_map<uint32_t, uint8_t> cache;
  for (size_t i = 0; i < size_t(W) * H; ++i) {
    const uint8_t* p = rgba.data() + 4 * i;
    const uint32_t k = key(p) | (transparentPixel(p) ? 0x1000000u : 0u);
    auto it = cache.find(k);
    if (it == cache.end()) {
      int best = 0;
      int64_t best_d = INT64_MAX;
      for (size_t j = 0; j < dst.palette.size(); ++j) {
        const auto& c = dst.palette[j];
        const int64_t dr = int(p[0]) - c[0], dg = int(p[1]) - c[1], db = int(p[2]) - c[2];
        const int64_t da = (transparentPixel(p) ? 0 : 255) - int(c[3]);
        // The weight of 4 makes an alpha mismatch outweigh colour: opaque against alpha 0 costs
        // 255 * 255 * 4 = 260100, while the largest RGB distance is 3 * 255 * 255 = 195075. An
        // opaque pixel therefore does not land on a transparent entry while an opaque one exists.
        const int64_t d = dr * dr + dg * dg + db * db + da * da * 4;
        // The strict comparison gives ties to the lowest index. The index is stored in a byte, so
        // the palette may hold at most 256 entries.
        if (d < best_d) {
          best_d = d;
          best = int(j);
        }
      }
      it = cache.emplace(k, uint8_t(best)).first;
    }
    dst.pix[(i / W) * dst.stride + i % W] = it->second;
  }
}

// The GIF encoder's own choice of colours: the image's exact colours when they fit,
// else a median cut of its opaque pixels (one entry kept for transparency).
Image ownPalette(const Image& src, int max_colors, const Drawer& drawer) {
  const int W = src.Width(), H = src.Height();
  Image dst = Image::New(Layout::kPaletted, W, H);
  std::vector<uint8_t> rgba = straightRows(src);
  const size_t n = size_t(W) * H;
  bool any_transparent = false;
  std::unordered_map<uint32_t, int> exact;
  // Once this turns false the map stops growing, but the loop runs on because any_transparent has
  // to be known for the whole image.
  bool fits = true;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgba.data() + 4 * i;
    if (transparentPixel(p)) {
      any_transparent = true;
      continue;
    }
    if (fits && exact.emplace(key(p), 0).second && int(exact.size()) + 1 > max_colors) fits = false;
  }
  if (fits && int(exact.size()) + (any_transparent ? 1 : 0) > max_colors) fits = false;
  if (fits) {
    // The transparent entry goes first, so index 0 means transparent and the opaque colours start
    // at 1.
    if (any_transparent) dst.palette.push_back({0, 0, 0, 0});
    std::vector<uint32_t> keys;
    for (const auto& [k, _] : exact) keys.push_back(k);
    // The map has no defined order; sorting makes the palette the same for the same image. With
    // transparency, black and red get indices 1 and 2, as 0x000000 sorts before 0xff0000.
    std::sort(keys.begin(), keys.end());
    for (uint32_t k : keys) {
      exact[k] = int(dst.palette.size());
      dst.palette.push_back({uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k), 255});
    }
    if (drawer) {
      drawer(dst, src);
      return dst;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = rgba.data() + 4 * i;
      // Indexing pix by i needs the rows of dst to be packed, with a stride equal to W.
      dst.pix[i] = transparentPixel(p) ? 0 : uint8_t(exact[key(p)]);
    }
    return dst;
  }
  const int opaque_colors = std::max(1, max_colors - (any_transparent ? 1 : 0));
  std::vector<GifByteType> r(n), g(n), b(n), idx(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = rgba[4 * i];
    g[i] = rgba[4 * i + 1];
    b[i] = rgba[4 * i + 2];
  }
  std::vector<GifColorType> cmap(256);
  // In and out value: giflib gets the number of colours wanted and puts back the number it made. A
  // failure is turned into 0 and handled below.
  int size = opaque_colors;
  if (GifQuantizeBuffer(unsigned(W), unsigned(H), &size, r.data(), g.data(), b.data(), idx.data(), cmap.data()) ==
      GIF_ERROR) {
    size = 0;
  }
  const int shift = any_transparent ? 1 : 0;
  if (any_transparent) dst.palette.push_back({0, 0, 0, 0});
  for (int i = 0; i < size; ++i) dst.palette.push_back({cmap[i].Red, cmap[i].Green, cmap[i].Blue, 255});
  if (drawer || size == 0) {
    // When quantizing failed, a single opaque black entry keeps the palette usable for the opaque
    // pixels.
    if (size == 0) dst.palette.push_back({0, 0, 0, 255});
    if (drawer) drawer(dst, src);
    else drawNearest(dst, src);
    return dst;
  }
  // The quantizer's indices move up by one to make room for the transparent entry. With 256
  // colours and transparency it is asked for 255, so idx is 0 to 254 and the stored value 1 to
  // 255, which still fits in a byte.
  for (size_t i = 0; i < n; ++i) dst.pix[i] = transparentPixel(&rgba[4 * i]) ? 0 : uint8_t(idx[i] + shift);
  return dst;
}

Status encodeGIF(std::ostream& w, const Image& img, const encodeConfig& cfg) {
  const int W = img.Width(), H = img.Height();
  const int max_colors = std::clamp(cfg.gifNumColors, 1, 256);
  Image pal;
  const Image* p = &img;
  // A paletted image that fits keeps its own palette and indices, and then a drawer is not called.
  // A custom quantizer always forces new colours.
  bool own_indices = img.layout == Layout::kPaletted && !img.palette.empty() &&
                     int(img.palette.size()) <= max_colors && !cfg.gifQuantizer;
  if (own_indices)
    for (uint8_t i : img.pix)
      if (i >= img.palette.size()) own_indices = false;
  if (!own_indices) {
    if (cfg.gifQuantizer) {
      pal = Image::New(Layout::kPaletted, W, H);
      pal.palette = cfg.gifQuantizer(img, max_colors);
      // The palette comes from a caller's function, so its size is checked before indices are
      // drawn and the colour table is built from it.
      if (pal.palette.empty() || int(pal.palette.size()) > max_colors)
        return std::unexpected(fail("gif: the quantizer gave no usable palette"));
      if (cfg.gifDrawer) cfg.gifDrawer(pal, img);
      else drawNearest(pal, img);
    } else {
      pal = ownPalette(img, max_colors, cfg.gifDrawer);
    }
    p = &pal;
  }
  const Image& src = *p;
  // GIF can mark one index as transparent; the first entry with alpha 0 is taken, and -1 means
  // there is none.
  int transparent = -1;
  for (size_t i = 0; i < src.palette.size(); ++i)
    if (src.palette[i][3] == 0) {
      transparent = int(i);
      break;
    }
  // giflib accepts only colour maps whose size is a power of two. Five colours give bits = 3 and a
  // table of 8, the last three black; one colour still gets bits = 1.
  int bits = 1;
  while ((1 << bits) < int(src.palette.size())) ++bits;
  std::vector<GifColorType> colors(size_t(1) << bits, GifColorType{0, 0, 0});
  for (size_t i = 0; i < src.palette.size(); ++i) colors[i] = {src.palette[i][0], src.palette[i][1], src.palette[i][2]};

  std::vector<uint8_t> buf;
  int err = 0;
  GifFileType* gif = EGifOpen(&buf, gifWrite, &err);
  if (!gif) return std::unexpected(fail(fmt::format("gif: {}", GifErrorString(err))));
  ColorMapObject* cmap = GifMakeMapObject(1 << bits, colors.data());
  // Ends the giflib session and frees the colour map, so each return after the file is opened goes
  // through it exactly once. EGifCloseFile releases gif, which is why callers copy gif->Error into
  // err beforehand.
  auto close = [&](bool ok) -> Status {
    int e = 0;
    const int rc = EGifCloseFile(gif, &e);
    GifFreeMapObject(cmap);
    if (!ok) return std::unexpected(fail(fmt::format("gif: {}", GifErrorString(err ? err : e))));
    if (rc == GIF_ERROR) return std::unexpected(fail(fmt::format("gif: {}", GifErrorString(e))));
    return Status{};
  };
  if (!cmap) return close(false);
  // The transparent index sits in an extension that only GIF89a has, so the version is chosen
  // before the screen descriptor writes the header.
  EGifSetGifVersion(gif, transparent >= 0);
  if (EGifPutScreenDesc(gif, W, H, bits, 0, cmap) == GIF_ERROR) {
    err = gif->Error;
    return close(false);
  }
  if (transparent >= 0) {
    // Graphic control block: the low bit of the first byte switches the transparent index on, the
    // two middle bytes are a zero delay, and the last is the index. It must come before the image
    // it applies to.
    const GifByteType gce[4] = {1, 0, 0, GifByteType(transparent)};
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_ERROR) {
      err = gif->Error;
      return close(false);
    }
  }
  if (EGifPutImageDesc(gif, 0, 0, W, H, false, nullptr) == GIF_ERROR) {
    err = gif->Error;
    return close(false);
  }
  for (int y = 0; y < H; ++y)
    if (EGifPutLine(gif, const_cast<GifPixelType*>(src.pix.data() + size_t(y) * src.stride), W) == GIF_ERROR) {
      err = gif->Error;
      return close(false);
    }
  // Closing writes the GIF trailer into buf, so the buffer is complete only after this.
  if (auto st = close(true); !st) return st;
  return writeAll(w, buf.data(), buf.size());
}

// --- TIFF ------------------------------------------------------------------------------

struct TiffOut {
  std::vector<uint8_t> buf;
  uint64_t pos = 0;
  std::string msg;
};

extern "C" tmsize_t tiffOutRead(thandle_t h, void* data, tmsize_t len) {
  auto* o = static_cast<TiffOut*>(h);
  if (len <= 0 || o->pos >= o->buf.size()) return 0;
  const size_t k = std::min<uint64_t>(uint64_t(len), o->buf.size() - o->pos);
  std::memcpy(data, o->buf.data() + o->pos, k);
  o->pos += k;
  return tmsize_t(k);
}
extern "C" tmsize_t tiffOutWrite(thandle_t h, void* data, tmsize_t len) {
  auto* o = static_cast<TiffOut*>(h);
  if (len < 0) return -1;
  try {
    // Writing inside the buffer overwrites and writing past its end grows it; a gap left by a seek
    // beyond the end is filled with zeros.
    if (o->buf.size() < o->pos + uint64_t(len)) o->buf.resize(o->pos + uint64_t(len));
  } catch (...) {
    return -1;
  }
  std::memcpy(o->buf.data() + o->pos, data, size_t(len));
  o->pos += uint64_t(len);
  return len;
}
extern "C" toff_t tiffOutSeek(thandle_t h, toff_t off, int whence) {
  auto* o = static_cast<TiffOut*>(h);
  const uint64_t base = whence == SEEK_CUR ? o->pos : whence == SEEK_END ? o->buf.size() : 0;
  // The offset is unsigned, so a backward move from the current position or the end arrives as a
  // wrapped value and the addition wraps back to the right place. Seeking past the end does not
  // grow the buffer by itself.
  o->pos = base + off;
  return o->pos;
}
// Nothing to release: encodeTIFF owns the TiffOut and still reads buf after TIFFClose.
extern "C" int tiffOutClose(thandle_t) { return 0; }
extern "C" toff_t tiffOutSize(thandle_t h) { return static_cast<TiffOut*>(h)->buf.size(); }
Status encodeTIFF(std::ostream& w, const Image& img) {
  const int W = img.Width(), H = img.Height();
  // Declared before the guard so that it is destroyed after it; TIFFClose may still write into buf
  // and msg.
  TiffOut out;
  TIFFOpenOptions* opts = tiffOptions(&out.msg);
  // "l": little-endian whatever the host.
  TIFF* tif = TIFFClientOpenExt("memory", "wl", &out, tiffOutRead, tiffOutWrite, tiffOutSeek, tiffOutClose,
                                tiffOutSize, nullptr, nullptr, opts);
  TIFFOpenOptionsFree(opts);
  auto bad = [&](std::string_view why) {
    return std::unexpected(fail(fmt::format("tiff: {}", out.msg.empty() ? why : std::string_view(out.msg))));
  };
  if (!tif) return bad("cannot start the encoder");
  bool closed = false;
  struct Guard {
    TIFF* t;
    bool& closed;
    ~Guard() {
      if (!closed) TIFFClose(t);
    }
  } guard{tif, closed};

  // The starting values describe 8-bit RGB with straight alpha, which also serves layouts the
  // switch does not change, such as kYCbCr and kCMYK, and a paletted image without a usable
  // palette.
  uint16_t bps = 8, spp = 4, photometric = PHOTOMETRIC_RGB, extra = EXTRASAMPLE_UNASSALPHA;
  std::vector<uint8_t> rows;  // rows of `row_bytes` in the file's sample order
  size_t row_bytes = 0;
  switch (img.layout) {
    case Layout::kGray: bps = 8; spp = 1; photometric = PHOTOMETRIC_MINISBLACK; break;
    case Layout::kGray16: bps = 16; spp = 1; photometric = PHOTOMETRIC_MINISBLACK; break;
    case Layout::kPaletted:
      if (!img.palette.empty() && img.palette.size() <= 256) {
        spp = 1;
        photometric = PHOTOMETRIC_PALETTE;
      }
      break;
    // Premultiplied pixels are stored as they are and marked as associated alpha, so nothing is
    // lost by dividing the colours.
    case Layout::kRGBA: extra = EXTRASAMPLE_ASSOCALPHA; break;
    case Layout::kNRGBA64: bps = 16; break;
    case Layout::kRGBA64: bps = 16; extra = EXTRASAMPLE_ASSOCALPHA; break;
    default: break;
  }
  if (photometric == PHOTOMETRIC_PALETTE || img.layout == Layout::kGray || img.layout == Layout::kRGBA) {
    row_bytes = size_t(W) * spp;
    rows.resize(row_bytes * H);
    for (int y = 0; y < H; ++y) std::memcpy(rows.data() + row_bytes * y, img.pix.data() + size_t(y) * img.stride, row_bytes);
  } else if (bps == 16) {
    // Samples are handed over in host order.
    row_bytes = size_t(W) * spp * 2;
    rows.resize(row_bytes * H);
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = img.pix.data() + size_t(y) * img.stride;
      auto* d = reinterpret_cast<uint16_t*>(rows.data() + row_bytes * y);
      // Joins the image's high-byte-first samples into native integers: bytes 0x12 0x34 become
      // 0x1234. libtiff then swaps them if the host order differs from the file's.
      for (size_t i = 0; i < size_t(W) * spp; ++i) d[i] = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
    }
  } else {
    rows = straightRows(img);
    row_bytes = size_t(W) * 4;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(W));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(H));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The predictor tag belongs to the deflate codec, so it can be set only after the compression
  // has been chosen.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(H));
  // RGB defines three samples, so the fourth has to be declared along with the kind of alpha it
  // holds.
  if (spp == 4) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
  // libtiff reads 256 entries per channel at 8 bits whatever the palette size, so the arrays have
  // full length and the unused tail is black.
  std::vector<uint16_t> cr(256, 0), cg(256, 0), cb(256, 0);
  if (photometric == PHOTOMETRIC_PALETTE) {
    for (size_t i = 0; i < img.palette.size(); ++i) {
      // TIFF colour maps are 16-bit; the factor 0x101 maps 0 to 0 and 255 to exactly 65535.
      cr[i] = uint16_t(img.palette[i][0] * 0x101);
      cg[i] = uint16_t(img.palette[i][1] * 0x101);
      cb[i] = uint16_t(img.palette[i][2] * 0x101);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, cr.data(), cg.data(), cb.data());
  }
  for (int y = 0; y < H; ++y)
    if (TIFFWriteScanline(tif, rows.data() + row_bytes * y, uint32_t(y), 0) < 0) return bad("write failed");
  if (!TIFFWriteDirectory(tif)) return bad("write failed");
  // Set before the call so that the guard does not close the handle a second time.
  closed = true;
  TIFFClose(tif);
  // TIFFClose returns nothing, so a failure during its last writes can be seen only through the
  // recorded message.
  if (!out.msg.empty()) return bad("");
  return writeAll(w, out.buf.data(), out.buf.size());
}

// --- BMP -------------------------------------------------------------------------------

void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8 & 0xff));
}
// Writes the low half first, so the bytes come out little-endian on any host: 0x00000436 becomes
// 36 04 00 00.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

Status encodeBMP(std::ostream& w, const Image& img) {
  const int W = img.Width(), H = img.Height();
  Palette palette;
  int bpp;
  if (img.layout == Layout::kGray) {
    // BMP has no grey mode, so a ramp where entry i is the colour (i, i, i) lets the grey bytes
    // serve as indices.
    for (int i = 0; i < 256; ++i) palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i), 255});
    bpp = 8;
  } else if (img.layout == Layout::kPaletted && !img.palette.empty() && img.palette.size() <= 256 && opaque(img)) {
    // Reached only for opaque images, because the fourth byte of a BMP palette entry does not
    // carry alpha.
    palette = img.palette;
    bpp = 8;
  } else {
    bpp = opaque(img) ? 24 : 32;
  }
  // Alpha needs the 108-byte V4 header with its channel masks; the other depths use the plain
  // 40-byte one.
  const uint32_t info = bpp == 32 ? 108 : 40;
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits are 15 bytes, and (120 + 31)
  // / 32 * 4 = 16.
  const size_t row_bytes = ((size_t(W) * bpp + 31) / 32) * 4;
  // Start of the pixels, after the 14-byte file header, the info header and the palette. A grey
  // image gives 14 + 40 + 1024 = 1078.
  const uint32_t offset = 14 + info + uint32_t(palette.size()) * 4;
  const uint64_t file_size = offset + uint64_t(row_bytes) * H;
  // Computed in 64 bits and checked first, since the size fields in the header hold only 32.
  if (file_size > 0xffffffffu) return std::unexpected(fail("bmp: image too large"));
  std::string head;
  head += "BM";
  put32(head, uint32_t(file_size));
  put32(head, 0);
  put32(head, offset);
  put32(head, info);
  put32(head, uint32_t(W));
  put32(head, uint32_t(H));  // bottom-up rows
  put16(head, 1);
  put16(head, uint32_t(bpp));
  // 3 says that the channel masks below describe the pixel; 0 is plain uncompressed data.
  put32(head, bpp == 32 ? 3 : 0);
  put32(head, uint32_t(row_bytes * H));
  put32(head, 2835);  // 72 dpi
  put32(head, 2835);
  put32(head, uint32_t(palette.size()));
  put32(head, 0);
  if (bpp == 32) {
    // Masks for red, green, blue and alpha in a little-endian word, which matches the B, G, R, A
    // byte order written in the pixel loop.
    put32(head, 0x00ff0000);
    put32(head, 0x0000ff00);
    put32(head, 0x000000ff);
    put32(head, 0xff000000);
    put32(head, 0x73524742);  // "sRGB"
    // Brings the V4 header to its declared length: 40 + 16 for the masks + 4 for the colour space
    // + 48 = 108.
    head.append(48, '\0');    // end points and gamma, unused for sRGB
  }
  for (const auto& c : palette) {
    head.push_back(char(c[2]));
    head.push_back(char(c[1]));
    head.push_back(char(c[0]));
    head.push_back(0);
  }
  // Zero-filled, so the padding at the end of each row needs no separate write.
  std::vector<uint8_t> body(row_bytes * H, 0);
  if (bpp == 8) {
    // Source row 0 goes to the last row of the body, because the positive height in the header
    // means bottom-up order.
    for (int y = 0; y < H; ++y) std::memcpy(body.data() + row_bytes * (H - 1 - y), img.pix.data() + size_t(y) * img.stride, W);
  } else {
    const std::vector<uint8_t> rgba = straightRows(img);
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = rgba.data() + size_t(y) * W * 4;
      uint8_t* d = body.data() + row_bytes * (H - 1 - y);
      for (int x = 0; x < W; ++x, s += 4) {
        *d++ = s[2];
        *d++ = s[1];
        *d++ = s[0];
        if (bpp == 32) *d++ = s[3];
      }
    }
  }
  if (auto st = writeAll(w, head.data(), head.size()); !st) return st;
  return writeAll(w, body.data(), body.size());
}

}  // namespace

// Stores the value unchecked; encodeJPEG clamps it to 1 to 100.
EncodeOption JPEGQuality(int quality) {
  return [quality](encodeConfig& c) { c.jpegQuality = quality; };
}
// Stores the value unchecked; encodeGIF clamps it to 1 to 256, and a transparent entry counts
// towards that limit when colours are chosen.
EncodeOption GIFNumColors(int n) {
  return [n](encodeConfig& c) { c.gifNumColors = n; };
}
EncodeOption GIFQuantizer(Quantizer q) {
  // The function is copied into the config rather than moved, so the same option can be used for
  // several Encode calls.
  return [q = std::move(q)](encodeConfig& c) { c.gifQuantizer = q; };
}
EncodeOption GIFDrawer(Drawer d) {
  return [d = std::move(d)](encodeConfig& c) { c.gifDrawer = d; };
}
EncodeOption PNGCompression(PNGCompressionLevel level) {
  return [level](encodeConfig& c) { c.pngCompressionLevel = level; };
}

Status Encode(std::ostream& w, const Image& img, Format f, const std::vector<EncodeOption>& opts) {
  encodeConfig cfg;
  // Options run in order, so a later one overrides an earlier one of the same kind; empty
  // functions are skipped.
  for (const auto& o : opts)
    if (o) o(cfg);
  // Checked ahead of the image, so an unknown format is reported as such even when the image is
  // empty too.
  const bool known = f == Format::JPEG || f == Format::PNG || f == Format::GIF || f == Format::TIFF || f == Format::BMP;
  if (!known) return std::unexpected(fail(std::string(kErrUnsupportedFormat)));
  // The encoders count on at least one pixel; drawNearest, for one, divides by the width.
  if (img.Empty()) return std::unexpected(fail("imaging: cannot encode an empty image"));
  switch (f) {
    case Format::JPEG: return encodeJPEG(w, img, cfg.jpegQuality);
    case Format::PNG: return encodePNG(w, img, cfg.pngCompressionLevel);
    case Format::GIF: return encodeGIF(w, img, cfg);
    case Format::TIFF: return encodeTIFF(w, img);
    case Format::BMP: return encodeBMP(w, img);
    default: return std::unexpected(fail(std::string(kErrUnsupportedFormat)));
  }
}

}  // namespace tvl::imaging
