// A thin layer over libvips for the thumbnails and previews of the OS service: start
// and shutdown of the library (once per process), images as owned handles, the
// square cut and proportional scale, and the encoders with the settings the
// thumbnails and previews use.
//
//   libvips::Start();                                   // once; logs through the service log
//   auto img = libvips::ThumbnailFd(fd, 256, 256);      // square cut from a descriptor
//   auto jpg = libvips::EncodeJpeg(*img);               // libvips's defaults
//
// Every function may be called from any thread after Start. Errors carry the library's
// own text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

typedef struct _VipsImage VipsImage;

namespace tvl::libvips {

// Starts the library once (later calls do nothing) with its log handler on the
// service log and without its operation cache; false when the library cannot start.
bool Start();
// Shuts the library down at exit (after the last use).
void Shutdown();
// Sets the environment variable that Start would otherwise set (VIPSHOME, the
// library's install prefix). Setting a new variable may move the process's environment
// array while another thread copies it for a program it starts: a program that has
// threads running by the time it calls Start calls this first, on its main thread,
// before they start.
void PrepareEnvironment();

struct ImageDeleter {
  void operator()(VipsImage* p) const;
};
using Image = std::unique_ptr<VipsImage, ImageDeleter>;

int Width(const Image& img);
int Height(const Image& img);

// The square cut (crop centre, size both: exactly w by h, enlarged when smaller) of an
// image read from the descriptor (not closed) / from bytes in memory.
Result<Image> ThumbnailFd(int fd, int w, int h);
Result<Image> ThumbnailBuffer(std::string_view data, int w, int h);
// The whole image read from a descriptor (not closed) / from bytes.
Result<Image> LoadFd(int fd);
Result<Image> LoadBuffer(std::string_view data);
// Scales by width / the image's width, at most 1, the same on both axes.
Result<Image> ScaleToWidth(const Image& img, int width);

// JPEG with libvips's defaults; with quality, optimised Huffman coding and a
// quantisation table when `preview` is set (quality 60, table 3).
Result<std::string> EncodeJpeg(const Image& img, bool preview = false);
// WebP at the quality and reduction effort given; values outside the library's range
// (quality 1..100, effort 0..6) are brought into it.
Result<std::string> EncodeWebp(const Image& img, int quality, int effort);

// The clamp used by EncodeWebp.
int ClampWebpEffort(int effort);
int ClampQuality(int q);

}  // namespace tvl::libvips
