/*
 * Connects the C error hooks of libjpeg and libtiff to caller-owned storage: a fatal libjpeg error
 * is formatted and then jumps to the caller's setjmp, while libtiff errors land in a string.
 */
#include "imaging/codec_glue.h"

namespace tvl::imaging {

namespace {

extern "C" void jpegErrorExit(j_common_ptr c) {
  // The cast works because `pub` is the first member of JpegErr.
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jb, 1);
}

extern "C" int tiffError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* msg = static_cast<std::string*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (msg->empty()) *msg = buf;
  // Nonzero tells libtiff the error is handled, so its global handler is not called as well.
  return 1;
}

extern "C" int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

jpeg_error_mgr* jpegErrors(JpegErr* e) {
  jpeg_error_mgr* m = jpeg_std_error(&e->pub);
  m->error_exit = jpegErrorExit;
  e->msg[0] = 0;
  return m;
}

TIFFOpenOptions* tiffOptions(std::string* msg) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffError, msg);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarning, nullptr);
  return opts;
}

}  // namespace tvl::imaging
