/*
 * Encodes a text as a QR code, paints it into the middle of an RGBA canvas held in memory and
 * writes that canvas as a PNG into a string. libpng hands its output to a callback that appends to
 * the string, so no file is involved. Failures of the encoder or the PNG writer come back as error
 * results.
 */
#include "os/internal/osservice/network/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tvl::osservice::network {

namespace {

constexpr int kQuietZone = 4;

void WriteToString(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// Without a flush function libpng falls back to one that treats the output pointer as a FILE,
// which here is a string.
void NoFlush(png_structp) {}

}  // namespace

Result<std::string> QrcodePNG(const std::string& text, int symbol, int width, int height) {
  // Also keeps left and top from going negative, so the pixel writes stay inside the canvas.
  if (symbol <= 0 || symbol > width || symbol > height) return Err("qrcode: symbol does not fit the canvas");
  // RGBA canvas, transparent; the symbol replaces the pixels it covers. An empty text
  // (no address any more) has no symbol: the canvas stays empty, and the screen shows
  // no stale code.
  std::vector<unsigned char> canvas(static_cast<size_t>(width) * height * 4, 0);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(nullptr, QRcode_free);
  if (!text.empty()) {
    qr.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!qr) return Err(std::string("qrcode: ") + std::strerror(errno));
  }
  const int modules = qr ? qr->width + 2 * kQuietZone : 0;
  const int left = (width - symbol) / 2, top = (height - symbol) / 2;
  for (int y = 0; qr && y < symbol; ++y) {
    // Maps a pixel row back to a module row. With 21 modules plus the border, modules is 29; at
    // symbol 290 each module is 10 pixels, so y 0 to 39 gives -4 to -1 (border) and y 40 gives 0.
    int my = y * modules / symbol - kQuietZone;
    for (int x = 0; x < symbol; ++x) {
      int mx = x * modules / symbol - kQuietZone;
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      unsigned char v = dark ? 0 : 255;
      unsigned char* px = &canvas[(static_cast<size_t>(top + y) * width + (left + x)) * 4];
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Err("qrcode: png writer unavailable");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Err("qrcode: png writer unavailable");
  }
  // libpng reports errors by jumping back here, so this has to be set before the first write call.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Err("qrcode: png encoding failed");
  }
  png_set_write_fn(png, &out, WriteToString, NoFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, &canvas[static_cast<size_t>(y) * width * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace tvl::osservice::network
