/*
 * Draws "key: value" lines into the top right corner of a PNG or JPEG picture and saves the result
 * as a JPEG file. AnnotateImage drives the path: DecodePicture picks a decoder by the leading
 * bytes, DrawAnnotations changes the pixels through DrawText, EncodeJpeg compresses them, and the
 * bytes go to a temporary file that is renamed over the target. Both decoders fill a Picture with
 * four bytes per pixel and no padding between rows, a layout that drawing and encoding rely on.
 */
#include "os/internal/osservice/system/annotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// libjpeg's header needs FILE and size_t declared first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tvl::osservice {
namespace fs = std::filesystem;

namespace {

// The printable ASCII characters 0x20..0x7e of the misc-fixed 7x13 font, generated at
// build time from the installed font file.
constexpr uint8_t kFont[][kGlyphHeight] = {
#include "os/internal/osservice/system/font7x13.inc"
};
constexpr char kFirstGlyph = 0x20;
constexpr char kLastGlyph = 0x7e;
// GlyphRows indexes the table by distance from the first character, so it needs exactly 0x7e -
// 0x20 + 1 = 95 entries.
static_assert(std::size(kFont) == kLastGlyph - kFirstGlyph + 1);

// Pictures beyond this many pixels are refused rather than decoded (a 1 GiB canvas
// helps no desktop).
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// Baselines count pixels from the top edge. With a glyph height of 13 they fall at 23, 39, 55 and
// so on.
constexpr int kFirstBaseline = kGlyphHeight + 10;
constexpr int kLineStep = kGlyphHeight + 3;
constexpr int kRightMargin = 10;
constexpr int kJpegQuality = 75;

// libjpeg reports a fatal error through error_exit, which must not return: it jumps
// back to the call that set `jump`. Only plain locals live between the two.
struct JpegError {
  // Has to stay the first member: JpegFail turns the pointer libjpeg holds to it back into the
  // whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}

// Warnings of a damaged but readable file are not printed on the service's stderr.
void JpegQuiet(j_common_ptr) {}

bool DecodeJpegInto(const std::string& data, Picture& out, std::string& err) {
  jpeg_decompress_struct cinfo;
  JpegError jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegFail;
  jerr.mgr.output_message = JpegQuiet;
  jerr.msg[0] = '\0';
  // Returns 0 when set and 1 when JpegFail jumps back. It has to come before the first libjpeg
  // call that may report an error.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    err = jerr.msg;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Goes between reading the header, which fills in defaults, and the start of decompression,
  // which fixes the output format.
  cinfo.out_color_space = JCS_EXT_RGBA;
  // Judged from the header, before the pixel buffer is allocated, and in 64 bits so the product
  // cannot wrap. 8192 x 8192 is exactly 1 << 26 and still passes, for a buffer of 256 MiB.
  if (uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    jpeg_destroy_decompress(&cinfo);
    err = "picture too large";
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgba.assign(size_t{cinfo.output_width} * cinfo.output_height * 4, 0);
  // libjpeg advances output_scanline with each row read, which both ends the loop and places the
  // next row.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgba.data() + size_t{cinfo.output_scanline} * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool DecodePngInto(const std::string& data, Picture& out, std::string& err) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    err = img.message;
    return false;
  }
  if (uint64_t{img.width} * img.height > kMaxPixels) {
    png_image_free(&img);
    err = "picture too large";
    return false;
  }
  // Set between the two read calls, this makes libpng convert palette, grey and 16-bit pictures to
  // 8-bit RGBA as well.
  img.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.assign(PNG_IMAGE_SIZE(img), 0);
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    err = img.message;
    png_image_free(&img);
    return false;
  }
  // The canvas holds colours weighted by their alpha, so a transparent area shows
  // black once the alpha channel is dropped.
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    // Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
    // Opaque pixels would not change and are skipped.
    const unsigned a = out.rgba[i + 3];
    if (a == 255) continue;
    for (size_t k = 0; k < 3; ++k) out.rgba[i + k] = static_cast<uint8_t>((out.rgba[i + k] * a + 127) / 255);
  }
  return true;
}

bool EncodeJpegInto(const Picture& pic, int quality, std::string& out, std::string& err) {
  jpeg_compress_struct cinfo;
  JpegError jerr;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegFail;
  jerr.mgr.output_message = JpegQuiet;
  jerr.msg[0] = '\0';
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    err = jerr.msg;
    return false;
  }
  jpeg_create_compress(&cinfo);
  // A null buffer of size 0 makes libjpeg allocate and grow the memory itself; it then belongs to
  // this function, which frees it after copying.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(pic.width);
  cinfo.image_height = static_cast<JDIMENSION>(pic.height);
  cinfo.input_components = 4;
  // The fourth byte is ignored here, which is where the alpha channel gets dropped.
  cinfo.in_color_space = JCS_EXT_RGBX;
  // The defaults depend on the input colour space, so that is set first; the quality follows
  // because this call would reset it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pic.rgba.data()) + size_t{cinfo.next_scanline} * pic.width * 4;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // buf and size are final only after jpeg_finish_compress has flushed the last bytes.
  out.assign(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return true;
}

}  // namespace

const uint8_t* GlyphRows(char c) {
  // Anything outside the table becomes a blank cell, including each byte of a multi-byte UTF-8
  // character, whether char is signed or not.
  if (c < kFirstGlyph || c > kLastGlyph) c = ' ';
  return kFont[c - kFirstGlyph];
}

Result<Picture> DecodePicture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("无法打开图片: open " + path + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err("无法打开图片: read " + path + ": " + std::strerror(errno));
  Picture pic;
  std::string err;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() >= 8 && png_sig_cmp(b, 0, 8) == 0) {
    if (!DecodePngInto(data, pic, err)) return Err("无法解码图片: png: " + err);
  } else if (data.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) {
    if (!DecodeJpegInto(data, pic, err)) return Err("无法解码图片: jpeg: " + err);
  } else {
    return Err("无法解码图片: unknown format");
  }
  return pic;
}

Result<std::string> EncodeJpeg(const Picture& pic, int quality) {
  // The encoder reads width * 4 bytes for each row without a check of its own, so the buffer size
  // must match exactly.
  if (pic.width <= 0 || pic.height <= 0 || pic.rgba.size() != size_t(pic.width) * pic.height * 4) {
    return Err("empty or malformed picture");
  }
  std::string out, err;
  if (!EncodeJpegInto(pic, quality, out, err)) return Err("jpeg: " + err);
  return out;
}

void DrawText(Picture& pic, int x, int baseline, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* rows = GlyphRows(text[i]);
    const int left = x + static_cast<int>(i) * kGlyphAdvance;
    for (int r = 0; r < kGlyphHeight; ++r) {
      // Row kGlyphAscent lies on the baseline, earlier rows above it. Clipping is done pixel by
      // pixel, so text may start or end outside the picture.
      const int y = baseline - kGlyphAscent + r;
      if (y < 0 || y >= pic.height) continue;
      for (int col = 0; col < kGlyphAdvance; ++col) {
        // The leftmost column is the highest used bit: with an advance of 7, column 0 tests bit 6
        // and column 6 tests bit 0.
        if (!(rows[r] >> (kGlyphAdvance - 1 - col) & 1)) continue;
        const int px = left + col;
        if (px < 0 || px >= pic.width) continue;
        uint8_t* p = pic.rgba.data() + (size_t(y) * pic.width + px) * 4;
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
}

void DrawAnnotations(Picture& pic, const std::vector<std::pair<std::string, std::string>>& annotations) {
  int baseline = kFirstBaseline;
  for (const auto& [key, value] : annotations) {
    const std::string line = key + ": " + value;
    // Lines are right-aligned by byte count: 6 bytes at 7 pixels take 42, so on a width of 800 the
    // text starts at 748. A line wider than the picture gets a negative start and loses its left
    // end.
    const int width = static_cast<int>(line.size()) * kGlyphAdvance;
    DrawText(pic, pic.width - width - kRightMargin, baseline, line);
    baseline += kLineStep;
  }
}

Status AnnotateImage(const std::string& source, const std::vector<std::pair<std::string, std::string>>& annotations,
                     const std::string& output) {
  auto pic = DecodePicture(source);
  if (!pic) return Err(pic.error());
  DrawAnnotations(*pic, annotations);
  auto jpeg = EncodeJpeg(*pic, kJpegQuality);
  if (!jpeg) return Err("保存图片失败: " + jpeg.error().msg);

  const fs::path out(output);
  const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // create_directories can return false without an error when it made nothing; that case is
    // turned into an error here.
    if (!fs::create_directories(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Err("无法创建输出目录: " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0755);
  }
  // A fresh file of our own beside the target, renamed over it: whatever sits at the
  // fixed path (a planted link too) is replaced, never written through.
  std::string tmp = (dir / ("." + out.filename().string() + ".XXXXXX")).string();
  // mkstemp fills in the X characters and creates the file with mode 0600. It sits in the target's
  // folder because rename cannot cross file systems.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err("无法创建新图片文件: " + std::string(std::strerror(errno)));
  // Reads errno before unlink can change it. Callers that close the descriptor first must
  // therefore restore errno before calling this.
  auto fail = [&](const std::string& what) -> Status {
    const std::string e = what + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err("保存图片失败: " + e);
  };
  size_t off = 0;
  while (off < jpeg->size()) {
    const ssize_t n = ::write(fd, jpeg->data() + off, jpeg->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Widens the 0600 of mkstemp and flushes the data before the rename, so the final name does not
  // point to contents that have not reached the disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return fail("write");
  }
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp.c_str(), output.c_str()) != 0) return fail("rename");
  return Ok();
}

}  // namespace tvl::osservice
