// Single-shot face detection on a 320 x 320 input: pad to a centred square, scale,
// run the detector, decode its three outputs against 4,200 anchors, keep scores of
// at least 0.9, cut to the 750 best, suppress overlaps and map the faces back to the
// source image. One object serves one image at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "ai/runtime/infer.h"

namespace tvl::ai {

struct FaceDetectInfo {
  float score = 0;                     // the model's face value, used as it comes
  cv::Rect2f box;                      // input pixels while decoding, image pixels after
  std::vector<cv::Point2f> landmarks;  // five points, in the model's order
};

struct AnchorBox {
  float cx, cy;      // centre, fraction of the input side
  float s_kx, s_ky;  // width and height, fraction of the input side
};

class FaceDetection {
 public:
  static constexpr int kInputSize = 320;
  static constexpr float kScoreThreshold = 0.9f;
  static constexpr std::size_t kMaxCandidates = 750;
  static constexpr float kNmsThreshold = 0.4f;
  static constexpr std::size_t kAnchorCount = 4200;

  static const std::vector<std::vector<int>> min_sizes;  // {16,32},{64,128},{256,512}
  static const std::vector<int> steps;                   // 8, 16, 32
  static const std::vector<float> variance;              // 0.1, 0.2

  FaceDetection() = default;

  // Appends the faces found in image (8-bit BGR, at least 1 x 1) to faces, highest
  // score first. Model-runtime and image-library errors leave as exceptions, and so
  // does a model whose outputs do not hold the anchor grid's values.
  void findFace(const cv::Mat& image, std::vector<FaceDetectInfo>& faces);

  // The padded, resized 320 x 320 copy; records the image's size.
  cv::Mat preProcess(const cv::Mat& image);

  // Decodes the model's outputs (4200 x 4, 4200 x 2, 4200 x 10 floats) and appends
  // the surviving faces, mapped back to the last image given to preProcess.
  void postProcess(const float* loc, const float* conf, const float* landms, std::vector<FaceDetectInfo>& faces);

  // Maps a decoded face from input pixels to pixels of the last image given to
  // preProcess: boxes clipped at the image's left/top and cut at its right/bottom,
  // landmarks not clamped.
  void mapToImage(FaceDetectInfo& face) const;

  static cv::Rect2f bboxPred(const AnchorBox& anchor, const cv::Vec4f& offsets);
  static std::vector<cv::Point2f> landmarkPred(const AnchorBox& anchor, const std::vector<cv::Point2f>& points);
  static std::vector<AnchorBox> generateAnchors(int width, int height);
  // keep receives the positions of the survivors of the sorted candidates, ascending.
  static void nms(const std::vector<FaceDetectInfo>& faces, std::vector<int>& keep);
  static float intersectionArea(const FaceDetectInfo& a, const FaceDetectInfo& b);
  static bool compareBBox(const FaceDetectInfo& a, const FaceDetectInfo& b) { return a.score > b.score; }

  // The detector's compiled model, as the factory of the model cache builds it.
  static infer::CompiledModel CompileModel();

 private:
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
};

}  // namespace tvl::ai
