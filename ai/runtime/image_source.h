// Reading the image a call names: the path must lie below one of the configured
// pool roots, is opened without leaving that root (symbolic links included), and
// its size in bytes and pixels is bounded before and while it is decoded.
#pragma once

#include <expected>
#include <string>

#include <grpcpp/support/status.h>
#include <opencv2/core.hpp>

namespace tvl::ai {

inline constexpr const char* kImageReadError = "图片读取错误";
inline constexpr const char* kImageOutsidePools = "图片路径不在存储池内";

struct ImageReadError {
  enum Kind { Unreadable, OutsidePools } kind;
  std::string detail;  // for the log line
};

// The image as an 8-bit, three-channel BGR matrix, or why not.
std::expected<cv::Mat, ImageReadError> ReadImage(const std::string& path);

// The size a pipeline needs of an image. A JPEG is decoded at 1/2, 1/4 or 1/8 of
// its size (the decoder's own scale-down, cheaper in time and memory) as long as
// the decoded image keeps at least these sides; other formats are decoded whole.
struct ReadSize {
  int min_short_side = 0;
  int min_long_side = 0;
};

// An image as decoded for a pipeline: image may be smaller than the picture the
// file holds, whose size (after the file's orientation is applied) is full.
struct DecodedImage {
  cv::Mat image;
  cv::Size full;
};

// Reads the image at path once, reduced as far as need allows. The pixel limit
// applies to the full size, and is checked before decoding where the header of the
// format (JPEG, PNG) gives the size.
std::expected<DecodedImage, ImageReadError> ReadImage(const std::string& path, const ReadSize& need);

// The factor (1, 2, 4 or 8) by which a JPEG of width x height is decoded for need.
int JpegReduction(int width, int height, const ReadSize& need);

// The status a call answers for a failed read: 3 "图片读取错误" for an image that
// cannot be read, 7 "图片路径不在存储池内" for a path outside the pools.
grpc::Status ImageReadStatus(const ImageReadError& error);

// Name of OpenCV's own pixel limit, read when its image library is loaded; main
// sets it from the settings before that (see ai/server/main.cc).
inline constexpr const char* kOpenCvPixelLimitEnv = "OPENCV_IO_MAX_IMAGE_PIXELS";

}  // namespace tvl::ai
