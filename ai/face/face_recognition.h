// Face recognition: read the image, find its faces, align each onto the five-point
// template at 112 x 112, and give each face's box and the embedder's feature vector.
#pragma once

#include <vector>

#include <grpcpp/support/status.h>
#include <opencv2/core.hpp>

#include "ai/proto/ai_service.pb.h"
#include "ai/runtime/infer.h"

namespace tvl::ai {

class IRecognizeFaces {
 public:
  virtual ~IRecognizeFaces() = default;
  virtual grpc::Status process(const ::ai::FaceRecognitionRequest* request, ::ai::FaceRecognitionResponse* response) = 0;
};

class AMD64RecognizeFaces : public IRecognizeFaces {
 public:
  static constexpr int kFaceSize = 112;
  // A large JPEG is decoded reduced while its long side keeps at least this many
  // pixels: 7 per detector input pixel, so the smallest face the detector finds
  // (16 input pixels) still spans the 112 pixels of the aligned face.
  static constexpr int kMinDecodedLongSide = 320 * kFaceSize / 16;
  static const std::vector<cv::Point2f> standard_landmarks;

  AMD64RecognizeFaces() = default;
  ~AMD64RecognizeFaces() override = default;

  // Status 3 "图片读取错误" for an unreadable image, 7 for a path outside the pools,
  // OK with no faces when none is found, else OK with one entry per face in the
  // detector's order. A face whose alignment finds no transform is left out and
  // logged. Model and image-library errors leave as exceptions.
  grpc::Status process(const ::ai::FaceRecognitionRequest* request, ::ai::FaceRecognitionResponse* response) override;

  // The 112 x 112 aligned face, or an empty image when no transform maps the
  // landmarks onto the template.
  static cv::Mat alignFace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks);

  static infer::CompiledModel CompileModel();

  // A box in pixels of the decoded image, in pixels of the full picture (the same
  // box when the image was decoded whole); cut at the picture's right and bottom.
  static cv::Rect2f ToFullImage(const cv::Rect2f& box, cv::Size decoded, cv::Size full);
};

}  // namespace tvl::ai
