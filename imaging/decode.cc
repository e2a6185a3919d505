// Decode: reading the stream (bounded), recognising the format from its first bytes,
// the codecs' decoders behind setjmp-safe glue, and the EXIF orientation task.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "imaging/codec_glue.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace tvl::imaging {

namespace {

// Limits are process-wide and atomic, so they can be changed while other threads decode. The input
// default is 256 shifted left by 20, or 268,435,456 bytes.
constexpr int64_t kDefaultMaxPixels = 50'000'000;
constexpr int64_t kDefaultMaxInputBytes = int64_t(256) << 20;
std::atomic<int64_t> g_max_pixels{kDefaultMaxPixels};
std::atomic<int64_t> g_max_input{kDefaultMaxInputBytes};

Error fail(std::string msg) { return Error(std::move(msg)); }

// --- JPEG ------------------------------------------------------------------------------

// Warnings are tolerated, except the end of the data before the end of the image.
extern "C" void jpegEmitMessage(j_common_ptr c, int level) {
  // Negative levels are warnings. On running out of data libjpeg would otherwise insert a fake end
  // marker and return a partly filled image as a success, so this one warning is turned into a
  // fatal error with its own text.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "unexpected end of data");
    longjmp(e->jb, 1);
  }
}

// `err` must live as long as `cinfo`, which points into it. `created` records that
// jpeg_create_decompress completed, so that the owner destroys the codec object only then.
struct JpegDec {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  bool created = false;
};

// Leaves the decoder with its header parsed and ready for jpegPixels. The source manager reads
// from `data` in place, so the bytes must outlive `d`. On false, the reason is in d->err.msg.
bool jpegOpen(JpegDec* d, const uint8_t* data, size_t n) {
  d->cinfo.err = jpegErrors(&d->err);
  // Must follow jpegErrors, because jpeg_std_error fills in the whole table of hooks and would
  // overwrite this one.
  d->err.pub.emit_message = jpegEmitMessage;
  // Has to be armed before the first libjpeg call, since even creating the object can fail through
  // error_exit.
  if (setjmp(d->err.jb)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(n));
  // TRUE demands an actual image: a stream that holds only tables is reported as an error instead
  // of returning normally.
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// Needs a successful jpegOpen and a buffer of at least output_height rows of `stride` bytes, each
// wide enough for a row in `out`.
bool jpegPixels(JpegDec* d, J_COLOR_SPACE out, uint8_t* pix, size_t stride) {
  // The jump target is armed again because the frame that jpegOpen's setjmp belonged to is gone,
  // and jumping into it would be undefined.
  if (setjmp(d->err.jb)) return false;
  d->cinfo.out_color_space = out;
  jpeg_start_decompress(&d->cinfo);
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    // output_scanline is advanced by jpeg_read_scanlines, so it serves both as the loop counter
    // and as the index of the row to fill.
    JSAMPROW row = pix + size_t(d->cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&d->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

Result<Image> decodeJPEG(const uint8_t* data, size_t n) {
  // Lives here and not in the functions that call setjmp, so a longjmp never skips its destructor.
  // It releases the codec object on each return path below.
  struct Guard {
    JpegDec d{};
    ~Guard() {
      if (d.created) jpeg_destroy_decompress(&d.cinfo);
    }
  } g;
  if (!jpegOpen(&g.d, data, n)) return std::unexpected(fail(fmt::format("jpeg: {}", g.d.err.msg)));
  const auto w = g.d.cinfo.image_width, h = g.d.cinfo.image_height;
  // Checked after the header but before the pixel buffer is allocated, so a tiny file that
  // declares huge dimensions costs no memory.
  if (auto st = checkPixelCount(w, h); !st) return std::unexpected(st.error());
  // Colour images default to RGBA, where libjpeg-turbo's extended colour space writes the fourth
  // byte as 255. Grey and CMYK keep their own layouts, and YCCK is converted to CMYK by libjpeg.
  Layout layout = Layout::kNRGBA;
  J_COLOR_SPACE out = JCS_EXT_RGBA;
  if (g.d.cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    layout = Layout::kGray;
    out = JCS_GRAYSCALE;
  } else if (g.d.cinfo.jpeg_color_space == JCS_CMYK || g.d.cinfo.jpeg_color_space == JCS_YCCK) {
    layout = Layout::kCMYK;
    out = JCS_CMYK;
  }
  Image img = Image::New(layout, int(w), int(h));
  if (!jpegPixels(&g.d, out, img.pix.data(), size_t(img.stride)))
    return std::unexpected(fail(fmt::format("jpeg: {}", g.d.err.msg)));
  // Adobe's CMYK JPEGs store the inks inverted.
  if (layout == Layout::kCMYK && g.d.cinfo.saw_Adobe_marker)
    for (auto& b : img.pix) b = uint8_t(255 - b);
  return img;
}

// --- PNG -------------------------------------------------------------------------------
// libpng's error hook jumps to png_jmpbuf; the same rule as for libjpeg holds.

struct PngIn {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const uint8_t* data = nullptr;
  size_t n = 0, pos = 0;
  char msg[256] = {0};
};

// Keeps pos <= n, so the subtraction cannot wrap. libpng expects exactly `len` bytes or no return
// at all, which is why a short read raises an error; png_error jumps away before the copy.
extern "C" void pngRead(png_structp png, png_bytep out, size_t len) {
  auto* in = static_cast<PngIn*>(png_get_io_ptr(png));
  if (in->n - in->pos < len) png_error(png, "unexpected end of data");
  std::memcpy(out, in->data + in->pos, len);
  in->pos += len;
}

// Must not return to libpng. The text is copied into PngIn first, because `msg` may not survive
// the jump.
extern "C" void pngError(png_structp png, png_const_charp msg) {
  auto* in = static_cast<PngIn*>(png_get_error_ptr(png));
  std::snprintf(in->msg, sizeof in->msg, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

extern "C" void pngWarning(png_structp, png_const_charp) {}

// Each of the three png helpers arms its own setjmp, since a target set in a helper that has
// returned is no longer valid. They must run in the order pngHeader, pngSetUp, pngRows.
bool pngHeader(PngIn* in) {
  if (setjmp(png_jmpbuf(in->png))) return false;
  png_set_read_fn(in->png, in, pngRead);
  // Raises libpng's own width and height limits to the largest the format permits, leaving
  // checkPixelCount to decide what is too big.
  png_set_user_limits(in->png, 0x7fffffff, 0x7fffffff);
  png_read_info(in->png, in->info);
  return true;
}

// Chooses the transformations that make libpng's rows match the layout picked in decodePNG; the
// two sets of conditions must be changed together. For example, 8-bit RGB without tRNS gets a 0xff
// filler byte and becomes four bytes per pixel, as kNRGBA needs.
bool pngSetUp(PngIn* in, int color, int depth, bool trns) {
  if (setjmp(png_jmpbuf(in->png))) return false;
  png_structp p = in->png;
  if (color == PNG_COLOR_TYPE_PALETTE) {
    // Unpacks 1-, 2- and 4-bit indexes to one byte each without scaling them, so they remain
    // indexes.
    png_set_packing(p);
  } else if (color == PNG_COLOR_TYPE_GRAY) {
    // Unlike packing, this scales the values: a 1-bit sample of 1 becomes 255.
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(p);
    // Grey with a transparent value has no layout of its own here, so it gains an alpha channel
    // and is widened to RGBA.
    if (trns) {
      png_set_tRNS_to_alpha(p);
      png_set_gray_to_rgb(p);
    }
  } else if (color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(p);
  } else if (color == PNG_COLOR_TYPE_RGB) {
    if (trns) png_set_tRNS_to_alpha(p);
    else png_set_filler(p, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  }
  // Interlace handling has to be requested before png_read_update_info, which fixes the
  // transformations and recomputes the row size that decodePNG then checks.
  png_set_interlace_handling(p);
  png_read_update_info(p, in->info);
  return true;
}

bool pngRows(PngIn* in, png_bytepp rows) {
  if (setjmp(png_jmpbuf(in->png))) return false;
  png_read_image(in->png, rows);
  return true;
}

Result<Image> decodePNG(const uint8_t* data, size_t n) {
  PngIn in;
  in.data = data;
  in.n = n;
  in.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, pngError, pngWarning);
  if (!in.png) return std::unexpected(fail("png: out of memory"));
  in.info = png_create_info_struct(in.png);
  // Holds a reference so that libpng can null the pointers it frees. `info` is checked because its
  // creation may have failed after `png` was created.
  struct Guard {
    PngIn& in;
    ~Guard() { png_destroy_read_struct(&in.png, in.info ? &in.info : nullptr, nullptr); }
  } guard{in};
  if (!in.info || !pngHeader(&in)) return std::unexpected(fail(fmt::format("png: {}", in.msg)));
  const png_uint_32 w = png_get_image_width(in.png, in.info), h = png_get_image_height(in.png, in.info);
  if (auto st = checkPixelCount(w, h); !st) return std::unexpected(st.error());
  const int color = png_get_color_type(in.png, in.info);
  const int depth = png_get_bit_depth(in.png, in.info);
  const bool trns = png_get_valid(in.png, in.info, PNG_INFO_tRNS) != 0;
  Layout layout;
  // Palette images stay indexed even with tRNS, whose alphas go into the palette. Other images
  // with transparency become NRGBA, and 16-bit depth is kept: a 16-bit grey file gives kGray16, or
  // kNRGBA64 if it has tRNS.
  if (color == PNG_COLOR_TYPE_PALETTE) layout = Layout::kPaletted;
  else if (color == PNG_COLOR_TYPE_GRAY && !trns) layout = depth == 16 ? Layout::kGray16 : Layout::kGray;
  else layout = depth == 16 ? Layout::kNRGBA64 : Layout::kNRGBA;
  Image img = Image::New(layout, int(w), int(h));
  if (layout == Layout::kPaletted) {
    png_colorp plte = nullptr;
    int count = 0;
    png_bytep alpha = nullptr;
    int alphas = 0;
    png_get_PLTE(in.png, in.info, &plte, &count);
    if (trns) png_get_tRNS(in.png, in.info, &alpha, &alphas, nullptr);
    // tRNS may list fewer entries than the palette, and the remainder are opaque. With 4 colours
    // and 2 alphas, entries 2 and 3 get 255.
    for (int i = 0; i < count; ++i)
      img.palette.push_back({plte[i].red, plte[i].green, plte[i].blue, uint8_t(i < alphas ? alpha[i] : 255)});
  }
  if (!pngSetUp(&in, color, depth, trns)) return std::unexpected(fail(fmt::format("png: {}", in.msg)));
  // libpng writes whole rows straight into the image, so a row size other than the stride would
  // overrun the buffer or leave gaps.
  if (png_get_rowbytes(in.png, in.info) != size_t(img.stride))
    return std::unexpected(fail("png: unexpected row size"));
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.pix.data() + size_t(y) * img.stride;
  if (!pngRows(&in, rows.data())) return std::unexpected(fail(fmt::format("png: {}", in.msg)));
  // A palette may be shorter than the bit depth allows, for example 3 colours at 2 bits, so index
  // 3 must be refused before anyone looks it up.
  if (layout == Layout::kPaletted)
    for (uint8_t idx : img.pix)
      if (idx >= img.palette.size()) return std::unexpected(fail("png: palette index out of range"));
  return img;
}

// --- GIF -------------------------------------------------------------------------------

struct MemIn {
  const uint8_t* data;
  size_t n, pos;
};

extern "C" int gifRead(GifFileType* gif, GifByteType* out, int len) {
  auto* in = static_cast<MemIn*>(gif->UserData);
  // A negative length counts as zero, and pos never passes n. Near the end the count is short,
  // which giflib takes as a read failure.
  const size_t k = std::min(size_t(std::max(len, 0)), in->n - in->pos);
  std::memcpy(out, in->data + in->pos, k);
  in->pos += k;
  return int(k);
}

Error gifError(int code) {
  const char* m = GifErrorString(code);
  return fail(fmt::format("gif: {}", m ? m : "decode error"));
}

// Decodes the first image in the stream and returns it; later frames are not read. Records are
// walked in order, because the transparency of a frame comes from an extension placed before it.
Result<Image> decodeGIF(const uint8_t* data, size_t n) {
  MemIn in{data, n, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&in, gifRead, &err);
  if (!gif) return std::unexpected(gifError(err));
  struct Guard {
    GifFileType* g;
    ~Guard() { DGifCloseFile(g, nullptr); }
  } guard{gif};
  // A canvas side of 0 is raised to 1 just for this check. Such a file then fails the frame bounds
  // test below, as no frame fits in it.
  if (auto st = checkPixelCount(std::max(gif->SWidth, 1), std::max(gif->SHeight, 1)); !st)
    return std::unexpected(st.error());
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent index is present,
      // and ext[4] is that index. A later control block replaces the earlier value, and -1 matches
      // no palette entry.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of the extension. giflib sets `ext` to null at the end.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(fail("gif: no image in the stream"));
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    const GifImageDesc& d = gif->Image;
    // After this test the frame is non-empty and lies wholly inside the canvas.
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth ||
        d.Top + d.Height > gif->SHeight)
      return std::unexpected(fail("gif: frame bounds larger than image bounds"));
    if (auto st = checkPixelCount(d.Width, d.Height); !st) return std::unexpected(st.error());
    // A frame's own colour table takes precedence over the one shared by the stream.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) return std::unexpected(fail("gif: no color table"));
    Image img = Image::New(Layout::kPaletted, d.Width, d.Height);
    // The image holds just the frame, while its rectangle keeps the frame's position on the
    // canvas. A 10x5 frame at (3, 2) gets the bounds (3, 2)-(13, 7).
    img.rect = {d.Left, d.Top, d.Left + d.Width, d.Top + d.Height};
    for (int i = 0; i < cmap->ColorCount; ++i) {
      const GifColorType& c = cmap->Colors[i];
      if (i == transparent) img.palette.push_back({0, 0, 0, 0});
      else img.palette.push_back({c.Red, c.Green, c.Blue, 255});
    }
    auto line = [&](int y) { return img.pix.data() + size_t(y) * img.stride; };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 these are rows 0 and 8, then 4,
      // then 2 and 6, then 1, 3, 5, 7 and 9, so each row is filled once.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = kStart[p]; y < d.Height; y += kStep[p])
          if (DGifGetLine(gif, line(y), d.Width) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    } else {
      for (int y = 0; y < d.Height; ++y)
        if (DGifGetLine(gif, line(y), d.Width) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    }
    for (uint8_t idx : img.pix)
      if (idx >= img.palette.size()) return std::unexpected(fail("gif: invalid pixel value"));
    return img;
  }
}

// --- BMP -------------------------------------------------------------------------------

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads uncompressed files of 1, 4, 8, 24 or 32 bits, plus 32-bit bit fields in one fixed order.
// Indexed depths yield a paletted image, the others NRGBA.
Result<Image> decodeBMP(const uint8_t* data, size_t n) {
  auto bad = [](std::string_view why) { return std::unexpected(fail(fmt::format("bmp: {}", why))); };
  // 26 bytes cover the 14-byte file header and the smallest info header of 12, so the reads up to
  // the 12-byte case need no further check.
  if (n < 26) return bad("unexpected end of data");
  const uint32_t offset = le32(data + 10);
  const uint32_t info = le32(data + 14);
  int64_t w, h;
  int bpp;
  uint32_t compression = 0, colors = 0;
  size_t palette_entry = 4;
  if (info == 12) {
    w = le16(data + 18);
    // Both header forms store the height as signed; a negative value means the rows run from top
    // to bottom.
    h = int16_t(le16(data + 20));
    bpp = le16(data + 24);
    palette_entry = 3;
  } else if (info >= 40) {
    // With info at least 40 this guarantees 54 bytes, enough for the fields read below, the last
    // of which ends at byte 50. The size_t cast keeps the sum from wrapping in 32 bits.
    if (n < 14 + size_t(info)) return bad("unexpected end of data");
    w = int32_t(le32(data + 18));
    h = int32_t(le32(data + 22));
    bpp = le16(data + 28);
    compression = le32(data + 30);
    colors = le32(data + 46);
  } else {
    return bad("unsupported header");
  }
  const bool top_down = h < 0;
  // h is 64-bit, so negating even the smallest 32-bit value cannot overflow.
  if (top_down) h = -h;
  if (w <= 0 || h <= 0) return bad("invalid dimensions");
  if (auto st = checkPixelCount(w, h); !st) return std::unexpected(st.error());
  const bool paletted = bpp == 1 || bpp == 4 || bpp == 8;
  if (!paletted && bpp != 24 && bpp != 32) return bad("unsupported bit depth");
  if (compression == 3 && bpp == 32) {
    // Bit fields: only the usual byte-aligned BGR(A) order.
    const size_t at = 54;  // after a 40-byte header, or inside a larger one
    if (n < at + 12) return bad("unexpected end of data");
    if (le32(data + at) != 0xff0000 || le32(data + at + 4) != 0xff00 || le32(data + at + 8) != 0xff)
      return bad("unsupported bit fields");
  } else if (compression != 0) {
    return bad("unsupported compression");
  }
  Image img = Image::New(paletted ? Layout::kPaletted : Layout::kNRGBA, int(w), int(h));
  if (paletted) {
    // A colour count of zero means a full palette, so 4 bits per pixel give 16 entries. The cap of
    // 256 also bounds the product in the next size check.
    const size_t count = colors ? colors : (size_t(1) << bpp);
    if (count > 256) return bad("invalid palette");
    // The palette follows the info header. Its entries are blue, green, red, with a fourth byte
    // except after a 12-byte header.
    const size_t at = 14 + info;
    if (n < at + count * palette_entry) return bad("unexpected end of data");
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = data + at + i * palette_entry;
      img.palette.push_back({p[2], p[1], p[0], 255});
    }
  }
  // Rows are padded to a multiple of 4 bytes. For w = 3 at 24 bits, (72 + 31) / 32 = 3, giving 12
  // bytes for 9 bytes of pixels.
  const size_t row_bytes = ((size_t(w) * bpp + 31) / 32) * 4;
  // Testing offset first keeps n - offset from wrapping, and dividing avoids an overflow in h *
  // row_bytes. With n = 1000, offset = 54 and 12-byte rows, up to 78 rows fit.
  if (offset > n || (n - offset) / row_bytes < size_t(h)) return bad("unexpected end of data");
  // Alpha in 32-bit pixels only from the headers that define it.
  const bool alpha = bpp == 32 && info > 40;
  for (int64_t r = 0; r < h; ++r) {
    const uint8_t* s = data + offset + size_t(r) * row_bytes;
    // Bottom-up files store the last row first: with h = 4, file row 0 becomes image row 3.
    const int64_t y = top_down ? r : h - 1 - r;
    uint8_t* d = img.pix.data() + size_t(y) * img.stride;
    for (int64_t x = 0; x < w; ++x) {
      switch (bpp) {
        // The leftmost pixel is in the highest bit: x = 10 reads byte 1 and shifts it right by 5.
        case 1: d[x] = (s[x / 8] >> (7 - x % 8)) & 1; break;
        // Even pixels sit in the high four bits of the byte, odd ones in the low four.
        case 4: d[x] = (s[x / 2] >> (x % 2 ? 0 : 4)) & 0xf; break;
        case 8: d[x] = s[x]; break;
        case 24:
          d[4 * x] = s[3 * x + 2];
          d[4 * x + 1] = s[3 * x + 1];
          d[4 * x + 2] = s[3 * x];
          d[4 * x + 3] = 255;
          break;
        case 32:
          d[4 * x] = s[4 * x + 2];
          d[4 * x + 1] = s[4 * x + 1];
          d[4 * x + 2] = s[4 * x];
          d[4 * x + 3] = alpha ? s[4 * x + 3] : 255;
          break;
      }
    }
  }
  // The header may declare fewer colours than the depth can address. With 10 entries at 4 bits, an
  // index of 12 ends here as an error.
  if (paletted)
    for (uint8_t idx : img.pix)
      if (idx >= img.palette.size()) return bad("palette index out of range");
  return img;
}

// --- TIFF ------------------------------------------------------------------------------

struct TiffIn {
  const uint8_t* data;
  size_t n;
  uint64_t pos;
  std::string msg;
};

extern "C" tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t len) {
  auto* in = static_cast<TiffIn*>(h);
  // A seek may leave pos beyond the end, so this test has to come before the subtraction, which
  // would otherwise wrap.
  if (len <= 0 || in->pos >= in->n) return 0;
  const size_t k = std::min<uint64_t>(uint64_t(len), in->n - in->pos);
  std::memcpy(buf, in->data + in->pos, k);
  in->pos += k;
  return tmsize_t(k);
}
extern "C" tmsize_t tiffNoWrite(thandle_t, void*, tmsize_t) { return -1; }
extern "C" toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<TiffIn*>(h);
  uint64_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? in->n : 0;
  // Offsets are unsigned, so a negative relative move arrives as a huge value and still lands
  // correctly through modular addition.
  in->pos = base + off;
  return in->pos;
}
// Nothing to release: the bytes belong to the caller of decodeTIFF.
extern "C" int tiffClose(thandle_t) { return 0; }
extern "C" toff_t tiffSize(thandle_t h) { return static_cast<TiffIn*>(h)->n; }
// Opens the bytes through the callbacks above, then either copies samples directly into a matching
// layout or lets libtiff render the image as RGBA.
Result<Image> decodeTIFF(const uint8_t* data, size_t n) {
  TiffIn in{data, n, 0, {}};
  TIFFOpenOptions* opts = tiffOptions(&in.msg);
  // The "m" in the mode turns off memory mapping, which is why the two mapping callbacks can be
  // null.
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &in, tiffRead, tiffNoWrite, tiffSeek, tiffClose, tiffSize,
                                nullptr, nullptr, opts);
  TIFFOpenOptionsFree(opts);
  // libtiff's own message is preferred, and `why` is used when it reported none.
  auto bad = [&](std::string_view why) {
    return std::unexpected(fail(fmt::format("tiff: {}", in.msg.empty() ? why : std::string_view(in.msg))));
  };
  if (!tif) return bad("not a TIFF stream");
  // Declared after `in`, so TIFFClose runs while the state used by the callbacks still exists.
  struct Guard {
    TIFF* t;
    ~Guard() { TIFFClose(t); }
  } guard{tif};
  // The zeros matter: if a size tag is absent the variable keeps its 0 and checkPixelCount rejects
  // the image.
  uint32_t w = 0, h = 0;
  // A missing photometric tag leaves 0, PHOTOMETRIC_MINISWHITE, which no direct case accepts, so
  // such a file goes to the RGBA reader.
  uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (auto st = checkPixelCount(w, h); !st) return std::unexpected(st.error());
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // Decides how four-sample RGB is labelled: associated alpha means premultiplied colours (kRGBA,
  // kRGBA64), anything else is treated as straight alpha.
  const uint16_t extra0 = extra_count > 0 ? extra[0] : EXTRASAMPLE_UNSPECIFIED;

  // Interleaved 8- and 16-bit grey, RGB(A) and palette images, in strips or tiles, in
  // their own layout; every other kind through libtiff's RGBA reader.
  Layout layout = Layout::kNRGBA;
  bool direct = planar == PLANARCONFIG_CONTIG && (bps == 8 || bps == 16);
  if (direct) {
    if (photometric == PHOTOMETRIC_MINISBLACK && spp == 1) layout = bps == 16 ? Layout::kGray16 : Layout::kGray;
    else if (photometric == PHOTOMETRIC_PALETTE && spp == 1 && bps == 8) layout = Layout::kPaletted;
    else if (photometric == PHOTOMETRIC_RGB && spp == 3) layout = bps == 16 ? Layout::kNRGBA64 : Layout::kNRGBA;
    else if (photometric == PHOTOMETRIC_RGB && spp == 4 && extra0 == EXTRASAMPLE_ASSOCALPHA)
      layout = bps == 16 ? Layout::kRGBA64 : Layout::kRGBA;
    else if (photometric == PHOTOMETRIC_RGB && spp == 4) layout = bps == 16 ? Layout::kNRGBA64 : Layout::kNRGBA;
    else direct = false;
  }
  if (!direct) {
    Image img = Image::New(Layout::kRGBA, int(w), int(h));
    // Pixels come out premultiplied, R, G, B, A in memory order.
    static_assert(std::endian::native == std::endian::little);
    // Each output word has red in its low byte, hence the little-endian requirement. The
    // orientation argument asks for the top row first, as libtiff's default is bottom-left, and
    // the final 0 lets it continue past decoding errors.
    if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(img.pix.data()), ORIENTATION_TOPLEFT, 0))
      return bad("unsupported image");
    return img;
  }
  Image img = Image::New(layout, int(w), int(h));
  if (layout == Layout::kPaletted) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return bad("no color map");
    // Colour map values are 16-bit, so the high byte is kept: 0xff00 becomes 255. With all 256
    // entries present, no 8-bit index can be out of range.
    for (int i = 0; i < 256; ++i) img.palette.push_back({uint8_t(r[i] >> 8), uint8_t(g[i] >> 8), uint8_t(b[i] >> 8), 255});
  }
  // One run of `count` pixels of the file's samples into the image at (x0, y).
  const size_t sample_bytes = bps / 8;
  auto store = [&](const uint8_t* line, uint32_t x0, uint32_t count, uint32_t y) {
    uint8_t* d = img.pix.data() + size_t(y) * img.stride;
    // With 1 or 4 samples the file's bytes already match the image layout, so the run is copied
    // whole.
    if (bps == 8 && (spp == 1 || spp == 4)) {
      std::memcpy(d + size_t(x0) * spp, line, size_t(count) * spp);
    } else if (bps == 8) {  // RGB
      for (uint32_t x = 0; x < count; ++x) {
        std::memcpy(d + 4 * size_t(x0 + x), line + 3 * size_t(x), 3);
        d[4 * size_t(x0 + x) + 3] = 255;
      }
    } else {
      // 16-bit samples arrive in host order; stored high byte first.
      const int out_spp = spp == 1 ? 1 : 4;
      for (uint32_t x = 0; x < count; ++x)
        for (int c = 0; c < out_spp; ++c) {
          // The preset supplies opaque alpha when the file has just three samples. For x = 1, c =
          // 2 of an RGB run at x0 = 0, the sample is read at byte 10 and written at byte 12.
          uint16_t v = 0xffff;
          if (c < spp) std::memcpy(&v, line + (size_t(x) * spp + c) * 2, 2);
          const size_t at = (size_t(x0 + x) * out_spp + c) * 2;
          d[at] = uint8_t(v >> 8);
          d[at + 1] = uint8_t(v);
        }
    }
  };
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tile_size = TIFFTileSize(tif);
    const size_t tile_row = size_t(tw) * spp * sample_bytes;
    // Ensures that th rows of tile_row bytes fit in the buffer that libtiff fills, so `store`
    // cannot read past it. The zero tests also keep the loops below advancing.
    if (tw == 0 || th == 0 || tile_size <= 0 || size_t(tile_size) < tile_row * th) return bad("invalid tile size");
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    for (uint32_t ty = 0; ty < h; ty += th)
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) return bad("unexpected end of data");
        // Edge tiles are stored at full size, so the excess is cut off. With w = 300 and 128-pixel
        // tiles, the tile at tx = 256 contributes 44 columns.
        for (uint32_t r = 0; r < th && ty + r < h; ++r) store(tile.data() + r * tile_row, tx, std::min(tw, w - tx), ty + r);
      }
    return img;
  }
  const tmsize_t line_size = TIFFScanlineSize(tif);
  // `store` reads w * spp samples from the line, so a shorter scanline would make it run past the
  // buffer.
  if (line_size <= 0 || size_t(line_size) < size_t(w) * spp * sample_bytes) return bad("invalid scanline size");
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return bad("unexpected end of data");
    store(line.data(), 0, w, y);
  }
  return img;
}

// --- WebP ------------------------------------------------------------------------------

Result<Image> decodeWEBP(const uint8_t* data, size_t n) {
  int w = 0, h = 0;
  // Parses the header alone, which lets the size limit apply before the pixels are allocated.
  if (!WebPGetInfo(data, n, &w, &h)) return std::unexpected(fail("webp: invalid format"));
  if (auto st = checkPixelCount(w, h); !st) return std::unexpected(st.error());
  Image img = Image::NewNRGBA(w, h);
  if (!WebPDecodeRGBAInto(data, n, img.pix.data(), img.pix.size(), img.stride))
    return std::unexpected(fail("webp: invalid image data"));
  return img;
}

// --- format and stream -----------------------------------------------------------------

Result<Image> decodeBytes(const uint8_t* d, size_t n) {
  auto starts = [&](std::string_view magic) { return n >= magic.size() && std::memcmp(d, magic.data(), magic.size()) == 0; };
  if (starts("\xff\xd8\xff")) return decodeJPEG(d, n);
  if (starts("\x89PNG\r\n\x1a\n")) return decodePNG(d, n);
  if (starts("GIF87a") || starts("GIF89a")) return decodeGIF(d, n);
  if (starts("BM")) return decodeBMP(d, n);
  // The lengths are explicit because these signatures contain a zero byte, at which a plain C
  // string would end: "MM\0*" would shrink to "MM".
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return decodeTIFF(d, n);
  // Bytes 4 to 7 hold the RIFF size and are skipped. Comparing up to "VP8" accepts the lossy,
  // lossless and extended variants, which differ in the next byte.
  if (n >= 16 && starts("RIFF") && std::memcmp(d + 8, "WEBPVP8", 7) == 0) return decodeWEBP(d, n);
  return std::unexpected(fail("image: unknown format"));
}

// A pipe whose writer never waits: chunks queue up until the reader takes them.
class Pipe : public ByteSource {
 public:
  void Write(const uint8_t* p, size_t n) {
    // An empty chunk must not be queued: Read would return 0 for it, which its caller takes as the
    // end of the stream.
    if (n == 0) return;
    std::lock_guard lk(mu_);
    if (closed_) return;
    chunks_.emplace_back(p, p + n);
    cv_.notify_one();
  }
  // Chunks already queued can still be read; Read reports the end once they are gone. Later writes
  // are dropped.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Blocks until there is data or the pipe is closed. It returns at most the rest of the front
  // chunk, so a count below `n` does not mean the end.
  size_t Read(uint8_t* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return 0;
    auto& c = chunks_.front();
    const size_t k = std::min(n, c.size() - head_);
    std::memcpy(buf, c.data() + head_, k);
    head_ += k;
    if (head_ == c.size()) {
      chunks_.pop_front();
      head_ = 0;
    }
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  // Bytes already taken from the front chunk; it returns to 0 when that chunk is removed.
  size_t head_ = 0;
  bool closed_ = false;
};

// Reads the whole stream, at most MaxInputBytes(); every chunk also goes to `tee`.
Result<std::string> readAll(std::istream& r, Pipe* tee) {
  // Loaded once, so a concurrent SetMaxInputBytes cannot change the limit partway through a
  // stream.
  const int64_t limit = g_max_input.load();
  std::string buf;
  char chunk[64 * 1024];
  while (r) {
    r.read(chunk, sizeof chunk);
    // The final read usually comes up short and sets the fail bit, yet its bytes count. A 100 KiB
    // stream gives 64 KiB, then 36 KiB, and the loop ends.
    const std::streamsize k = r.gcount();
    if (k <= 0) break;
    if (int64_t(buf.size()) + k > limit)
      return std::unexpected(fail(fmt::format("imaging: input larger than {} bytes", limit)));
    buf.append(chunk, size_t(k));
    if (tee) tee->Write(reinterpret_cast<const uint8_t*>(chunk), size_t(k));
  }
  // End of file also sets the fail bit, so only the bad bit is treated as a read error.
  if (r.bad()) return std::unexpected(fail("imaging: read error"));
  return buf;
}

// Presents bytes in memory as a ByteSource. It borrows them, so they must outlive it, and Read
// returns 0 when nothing is left.
class SpanSource : public ByteSource {
 public:
  explicit SpanSource(std::string_view s) : s_(s) {}
  size_t Read(uint8_t* buf, size_t n) override {
    const size_t k = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

// Options apply in order, so a later one overrides an earlier one; empty ones are skipped.
decodeConfig configOf(const std::vector<DecodeOption>& opts) {
  decodeConfig cfg;
  for (const auto& o : opts)
    if (o) o(cfg);
  return cfg;
}

}  // namespace

DecodeOption AutoOrientation(bool enabled) {
  return [enabled](decodeConfig& c) { c.autoOrientation = enabled; };
}

// Zero or a negative value restores the default, and the same holds for SetMaxInputBytes.
void SetMaxPixels(int64_t pixels) { g_max_pixels.store(pixels > 0 ? pixels : kDefaultMaxPixels); }
int64_t MaxPixels() { return g_max_pixels.load(); }
void SetMaxInputBytes(int64_t bytes) { g_max_input.store(bytes > 0 ? bytes : kDefaultMaxInputBytes); }
int64_t MaxInputBytes() { return g_max_input.load(); }

Status checkPixelCount(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::unexpected(fail(fmt::format("imaging: invalid image size {}x{}", w, h)));
  const int64_t limit = g_max_pixels.load();
  // Each side is compared first to bound the product: at the default limit w * h is at most
  // 2.5e15, well within 64 bits.
  if (w > limit || h > limit || w * h > limit)
    return std::unexpected(fail(fmt::format("imaging: image of {}x{} pixels exceeds the limit of {} pixels", w, h, limit)));
  return {};
}

Result<Image> Decode(std::istream& r, const std::vector<DecodeOption>& opts) {
  const decodeConfig cfg = configOf(opts);
  if (!cfg.autoOrientation) {
    auto bytes = readAll(r, nullptr);
    if (!bytes) return std::unexpected(bytes.error());
    return decodeBytes(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  }
  // The orientation is read by a task of its own from a copy of everything read; once it
  // has its answer it drains the rest of the copy.
  Pipe pipe;
  std::atomic<int> orientation{0};
  // The catch-all is needed because an exception leaving a thread function ends the process.
  // Draining the pipe frees the queued chunks as they arrive instead of leaving them until the
  // end.
  std::thread reader([&] {
    try {
      orientation.store(readOrientation(pipe));
      uint8_t sink[4096];
      while (pipe.Read(sink, sizeof sink) > 0) {
      }
    } catch (...) {
      // A failure here only loses the orientation.
    }
  });
  auto bytes = readAll(r, &pipe);
  Result<Image> img = bytes ? decodeBytes(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())
                            : Result<Image>(std::unexpected(bytes.error()));
  // Close must come before join, even after an error, because the reader may be waiting for more
  // data and would never finish. After join the orientation is final.
  pipe.Close();
  reader.join();
  if (!img) return img;
  return fixOrientation(*img, orientation.load());
}

// The input is already in memory, so the orientation is read in a second pass after decoding, with
// no thread or copy of the bytes.
Result<Image> Decode(std::string_view bytes, const std::vector<DecodeOption>& opts) {
  if (int64_t(bytes.size()) > g_max_input.load())
    return std::unexpected(fail(fmt::format("imaging: input larger than {} bytes", g_max_input.load())));
  const decodeConfig cfg = configOf(opts);
  auto img = decodeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!img || !cfg.autoOrientation) return img;
  SpanSource src(bytes);
  return fixOrientation(*img, readOrientation(src));
}

}  // namespace tvl::imaging
