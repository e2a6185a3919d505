// Error plumbing shared by the decoders and encoders of the C codec libraries.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <tiffio.h>

namespace tvl::imaging {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back
// to the setjmp of the plain function that made the failing call, with the message in
// `msg`. Those functions hold no C++ objects, so the jump crosses only libjpeg's frames.
struct JpegErr {
  jpeg_error_mgr pub;
  jmp_buf jb;
  char msg[JMSG_LENGTH_MAX];
};
// Sets up `e` as the error manager of a codec object (assign the result to its `err`).
jpeg_error_mgr* jpegErrors(JpegErr* e);

// libtiff options whose error handler keeps the first message in *msg and whose
// warnings are dropped. The caller frees them with TIFFOpenOptionsFree after opening.
TIFFOpenOptions* tiffOptions(std::string* msg);

}  // namespace tvl::imaging
