/*
 * Answers the board picture routes from the board maker's file, or from a built-in picture when
 * ServePicture reports that there is no such file. A built-in picture goes from Base64 text
 * through DecodePNG to RGBA pixels and back through EncodePNG, and the result is kept in a
 * function-local static. Both ways take the content type from the bytes and add the nosniff
 * header. The replaceable picture sources sit behind a mutex, and a request works on its own copy
 * of them.
 */
#include "core/modules/tvlcore/cmd/assets/assets.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/natsasync/base64.h"
#include "common/sutils/fileio.h"
#include "common/sutils/owned_fd.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/cmd/assets/builtin_pictures.h"

namespace tvl::core::assets {
namespace {

// Far more than DetectContentType looks at, which is 14 bytes at most.
constexpr size_t kSniffLen = 512;

std::mutex env_mu;
Env env_set;

Env Current() {
  // Copied under the lock and called outside it, so that making a picture does not hold up SetEnv
  // or other requests.
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  if (!e.logo) e.logo = [] { return BuiltinLogo(); };
  if (!e.favicon) e.favicon = [] { return BuiltinFavicon(); };
  return e;
}
// Bounds the memory of one streamed reply, whatever the size of the file.
constexpr size_t kChunk = 64 * 1024;

// An open descriptor, closed when the last reference goes.
using Fd = sutils::OwnedFd;

// The reading side of libpng over a memory buffer.
struct MemReader {
  std::string_view data;
  // Never beyond data.size(), so the subtraction in ReadMem cannot wrap.
  size_t pos = 0;
};

void ReadMem(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  // png_error does not return: it ends in PNGError, which jumps back to the setjmp in DecodePNG.
  // The copy below is not reached with too few bytes left.
  if (r->data.size() - r->pos < n) png_error(png, "read past the end of the picture");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

// libpng's failures end the decode or encode through its jump; nothing is printed.
[[noreturn]] void PNGError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGWarning(png_structp, png_const_charp) {}

void WriteMem(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}
// The output is a string in memory, so there is nothing to flush.
void FlushMem(png_structp) {}

struct Image {
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> rgba;  // 4 bytes a pixel, rows top down
};

// Decodes a PNG file into 8-bit RGBA (palette, grey and 16-bit inputs converted).
Result<Image> DecodePNG(std::string_view bytes) {
  // The length comes first because png_sig_cmp reads 8 bytes. The reader below starts again at 0,
  // since libpng expects to read the signature itself.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return Err("png: not a PNG file");
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGError, PNGWarning);
  if (png == nullptr) return Err("png: cannot create the decoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Err("png: cannot create the decoder");
  }
  MemReader reader{bytes, 0};
  Image img;
  std::vector<png_bytep> rows;
  // libpng errors after this point land here with a nonzero value. The reader, image and row table
  // are declared above it on purpose: a jump must not skip the destructor of an object created
  // later.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Err("png: invalid picture data");
  }
  png_set_read_fn(png, &reader, ReadMem);
  png_read_info(png, info);
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int color = png_get_color_type(png, info);
  // These steps bring every colour type to 4 bytes a pixel. A 1-bit grey pixel, for example, is
  // widened to 8 bits, spread over R, G and B, and given the alpha 0xFF.
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_PALETTE) {
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Must follow the transformations above and precede the row reads, which then deliver rows in
  // the new layout.
  png_read_update_info(png, info);
  // The size_t cast makes the product wider than 32 bits where size_t is. A picture of 706 by 268
  // needs 756832 bytes.
  img.rgba.resize(size_t(img.width) * img.height * 4);
  rows.resize(img.height);
  // The rows point into rgba, which must not be resized from here on.
  for (png_uint_32 y = 0; y < img.height; ++y) rows[y] = img.rgba.data() + size_t(y) * img.width * 4;
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so damage after the pixel data is an error too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

// Encodes 8-bit RGBA as a PNG file with the default compression.
Result<std::string> EncodePNG(const Image& img) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGError, PNGWarning);
  if (png == nullptr) return Err("png: cannot create the encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Err("png: cannot create the encoder");
  }
  std::string out;
  std::vector<png_bytep> rows(img.height);
  for (png_uint_32 y = 0; y < img.height; ++y) {
    // libpng's write interface takes non-const rows, though the pixels are only read here.
    rows[y] = const_cast<png_bytep>(img.rgba.data() + size_t(y) * img.width * 4);
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Err("png: cannot encode the picture");
  }
  png_set_write_fn(png, &out, WriteMem, FlushMem);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void PictureHeaders(web::Context& ctx) { ctx.SetHeader("X-Content-Type-Options", "nosniff"); }

// The file is tried first, and `make` runs only when nothing has been answered yet. Its error text
// is dropped: the caller sees an empty 404.
void ServeAsset(web::Context& ctx, std::string_view oem_file, const std::function<Result<std::string>()>& make) {
  if (ServePicture(ctx, oem_file)) return;
  const Result<std::string> builtin = make();
  if (!builtin) return ctx.Empty(404);
  PictureHeaders(ctx);
  ctx.Data(200, DetectContentType(*builtin), *builtin);
}

}  // namespace

std::string DetectContentType(std::string_view head) {
  // A head shorter than the signature compares unequal, so a cut-off signature does not match.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size check must come first, as
  // substr(8) throws on a head shorter than 8 bytes.
  if (head.size() >= 14 && starts("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  // The lengths are given because these signatures begin with a zero byte: taken as plain C
  // strings they would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  return "application/octet-stream";
}

bool ServePicture(web::Context& ctx, std::string_view path) {
  const std::string host_path = sutils::RootPath(path);
  // Shared with the stream callback below, which keeps the descriptor open for as long as the
  // callback exists.
  auto fd = std::make_shared<Fd>(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->fd < 0) return false;
  struct stat st {};
  // A folder also opens read-only, so the type has to be checked. Every false return comes before
  // the first header is set, leaving the reply to the caller.
  if (::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string head(kSniffLen, '\0');
  const ssize_t n = ::pread(fd->fd, head.data(), head.size(), 0);
  // An empty file or a failed read leaves an empty head, which is typed
  // "application/octet-stream".
  head.resize(n > 0 ? size_t(n) : 0);
  PictureHeaders(ctx);
  ctx.SetHeader("Content-Length", std::to_string(st.st_size));
  // The size is fixed here to match Content-Length. Bytes appended later are not sent, and a file
  // that shrinks ends the stream with an error.
  const off_t size = st.st_size;
  ctx.Stream(200, DetectContentType(head), [fd, size](web::StreamWriter& w) -> Status {
    std::string buf(kChunk, '\0');
    off_t off = 0;
    while (off < size) {
      const size_t want = size_t(std::min<off_t>(size - off, off_t(buf.size())));
      // A file of 100008 bytes takes reads of 65536 and 34472 bytes. A short read is fine, because
      // the offset moves by what was actually got.
      const ssize_t got = ::pread(fd->fd, buf.data(), want, off);
      if (got <= 0) return Err("the picture file ended early");
      if (auto st = w.Write(std::string_view(buf.data(), size_t(got))); !st) return st;
      off += got;
    }
    return Ok();
  });
  return true;
}

Result<std::string> BuiltinPNG(std::string_view base64_text) {
  std::string text;
  text.reserve(base64_text.size());
  // Line breaks inside the text are removed here, as TrimSpace deals only with the ends.
  for (char c : base64_text) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  auto raw = natsasync::Base64Decode(sutils::TrimSpace(text));
  if (!raw) return Err("illegal base64 data");
  auto img = DecodePNG(*raw);
  if (!img) return std::unexpected(img.error());
  return EncodePNG(*img);
}

const Result<std::string>& BuiltinLogo() {
  // Made on the first call, with C++ guarding against two threads doing it at once. A failure is
  // kept as well and not tried again.
  static const Result<std::string> png = BuiltinPNG(builtin::kLogoBase64);
  return png;
}

const Result<std::string>& BuiltinFavicon() {
  static const Result<std::string> png = BuiltinPNG(builtin::kFaviconBase64);
  return png;
}

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

void MainboardLogo(web::Context& ctx) { ServeAsset(ctx, kOEMAssetsLogo, Current().logo); }
void MainboardFavicon(web::Context& ctx) { ServeAsset(ctx, kOEMAssetsFavicon, Current().favicon); }

}  // namespace tvl::core::assets
