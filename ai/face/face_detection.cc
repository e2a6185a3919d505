/*
 * Finds faces by running a picture through a fixed-size detector and decoding its raw outputs.
 * findFace drives the work: preProcess builds the square input and stores the source size, the
 * cached model runs, and postProcess turns anchor offsets into boxes and landmarks, then sorts,
 * prunes and maps them. mapToImage undoes the padding from the stored size, so preProcess must run
 * before postProcess on the same object. Decoding and overlap tests work in input pixels; source
 * pixels appear in the last step.
 */
#include "ai/face/face_detection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "ai/runtime/openvino_runtime.h"
#include "ai/runtime/settings.h"

namespace tvl::ai {

// Entry i belongs to steps[i]: cells of 8 pixels carry anchors of 16 and 32. At 320 x 320 that
// makes 40 x 40 x 2 + 20 x 20 x 2 + 10 x 10 x 2 = 3200 + 800 + 200 = 4200 anchors, so a change
// here must keep kAnchorCount and the model in step.
const std::vector<std::vector<int>> FaceDetection::min_sizes = {{16, 32}, {64, 128}, {256, 512}};
const std::vector<int> FaceDetection::steps = {8, 16, 32};
const std::vector<float> FaceDetection::variance = {0.1f, 0.2f};

infer::CompiledModel FaceDetection::CompileModel() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  auto model = core->read_model(ModelPath(kRetinaFaceModel), "");
  infer::PrePostProcessor ppp(model);
  // The swap to RGB is part of the compiled model, so preProcess leaves the picture in BGR.
  ppp.input_tensor(infer::ElementType::u8, {1, kInputSize, kInputSize, 3}, "NHWC", infer::ColorFormat::BGR)
      .to_f32()
      .to_color(infer::ColorFormat::RGB)
      .model_layout("NCHW");
  return core->compile_model(ppp.build(), "AUTO", {});
}

cv::Mat FaceDetection::preProcess(const cv::Mat& image) {
  image_width = image.cols;
  image_height = image.rows;
  // The image is scaled so that its long side fills the input, then centred on a
  // black square: the same picture as padding the image to a square of its long
  // side and scaling that, but what is allocated follows the input size, not the
  // long side squared (a 60000 x 1 image would otherwise make a 10 GiB square).
  const int M = std::max(image_width, image_height);
  // A 1000 x 500 image gives M = 1000 and f = 0.32: it becomes 320 x 160 and is placed at left 0,
  // top 80.
  const double f = static_cast<double>(kInputSize) / M;
  const int w = std::clamp(static_cast<int>(std::lround(image_width * f)), 1, kInputSize);
  // The lower bound matters for very thin images: the height of 60000 x 1 would round to 0, which
  // resize refuses.
  const int h = std::clamp(static_cast<int>(std::lround(image_height * f)), 1, kInputSize);
  cv::Mat square(kInputSize, kInputSize, CV_8UC3, cv::Scalar(0, 0, 0));
  // The borders in input pixels, rounded from the source image's borders so that
  // mapToImage's border of (M - side) / 2 source pixels falls on them.
  const int left = std::clamp(static_cast<int>(std::lround((M - image_width) / 2 * f)), 0, kInputSize - w);
  // The upper bound keeps the rectangle inside the square when both the size and the border were
  // rounded up.
  const int top = std::clamp(static_cast<int>(std::lround((M - image_height) / 2 * f)), 0, kInputSize - h);
  cv::Mat placed = square(cv::Rect(left, top, w, h));  // resize writes into the square itself
  // OpenCV keeps the given buffer just when size and type already match. An image that is not
  // 8-bit with three channels would make it allocate a new one and leave the square black.
  cv::resize(image, placed, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return square;
}

void FaceDetection::findFace(const cv::Mat& image, std::vector<FaceDetectInfo>& faces) {
  cv::Mat input = preProcess(image);
  if (!input.isContinuous()) input = input.clone();
  infer::Tensor tensor(infer::ElementType::u8, {1, kInputSize, kInputSize, 3}, input.data);
  auto compiled = OpenVinoRuntimeSingleton::getInstance().getCompiledModel(RETINA_FACE_320, CompileModel);
  infer::InferRequest request = compiled->create_infer_request();
  request.set_input_tensor(tensor);
  request.infer();

  // The outputs must hold the whole anchor grid before they are read.
  const std::size_t want[3] = {kAnchorCount * 4, kAnchorCount * 2, kAnchorCount * 10};
  infer::Tensor out[3];
  for (int i = 0; i < 3; ++i) {
    out[i] = request.get_output_tensor(i);
    // postProcess reads through bare pointers with no bounds check, up to landmark value 10 * 4199
    // + 9 = 41999, so a smaller output would be read past its end.
    if (out[i].get_size() != want[i]) {
      throw std::runtime_error(fmt::format("face detector output {} holds {} values, expected {}", i,
                                           out[i].get_size(), want[i]));
    }
  }
  postProcess(out[0].data<const float>(), out[1].data<const float>(), out[2].data<const float>(), faces);
}

std::vector<AnchorBox> FaceDetection::generateAnchors(int width, int height) {
  std::vector<AnchorBox> anchors;
  // The nesting fixes the order: step, row, column, size. Position k must describe the same anchor
  // as position k in the model's outputs, so the loops cannot be reordered.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int s = steps[i];
    const int rows = height / s, cols = width / s;
    for (int j = 0; j < rows; ++j) {
      for (int k = 0; k < cols; ++k) {
        for (int m : min_sizes[i]) {
          // Centres lie in the middle of a cell. The first anchor at 320 x 320 has its centre at
          // 0.5 * 8 / 320 = 0.0125 and a side of 16 / 320 = 0.05.
          anchors.push_back({static_cast<float>((k + 0.5) * s / width), static_cast<float>((j + 0.5) * s / height),
                             static_cast<float>(static_cast<double>(m) / width),
                             static_cast<float>(static_cast<double>(m) / height)});
        }
      }
    }
  }
  return anchors;
}

// Centre offsets count in anchor sizes, and exp keeps the decoded width and height positive. Zero
// offsets return the anchor itself: the first one has its centre at 4 and a side of 16, so the box
// starts at -4. Nothing is clipped here.
cv::Rect2f FaceDetection::bboxPred(const AnchorBox& a, const cv::Vec4f& d) {
  const float p = variance[0], q = variance[1];
  const float side = static_cast<float>(kInputSize);
  float cx = (d[0] * p * a.s_kx + a.cx) * side;
  float cy = (d[1] * p * a.s_ky + a.cy) * side;
  float w = a.s_kx * std::exp(d[2] * q) * side;
  float h = a.s_ky * std::exp(d[3] * q) * side;
  return cv::Rect2f(cx - w * 0.5f, cy - h * 0.5f, w, h);
}

// Points use the same formula as the box centre; they have no size, so the second variance plays
// no part.
std::vector<cv::Point2f> FaceDetection::landmarkPred(const AnchorBox& a, const std::vector<cv::Point2f>& points) {
  const float p = variance[0];
  const float side = static_cast<float>(kInputSize);
  std::vector<cv::Point2f> out;
  out.reserve(points.size());
  for (const auto& pt : points) {
    out.emplace_back((pt.x * p * a.s_kx + a.cx) * side, (pt.y * p * a.s_ky + a.cy) * side);
  }
  return out;
}

float FaceDetection::intersectionArea(const FaceDetectInfo& a, const FaceDetectInfo& b) {
  if (a.box.width <= 0 || a.box.height <= 0 || b.box.width <= 0 || b.box.height <= 0) return 0;
  const cv::Rect2f& L = a.box.x <= b.box.x ? a.box : b.box;
  const cv::Rect2f& R = a.box.x <= b.box.x ? b.box : a.box;
  const cv::Rect2f& T = a.box.y <= b.box.y ? a.box : b.box;
  const cv::Rect2f& B = a.box.y <= b.box.y ? b.box : a.box;
  // On each axis the box that starts first is cut at the start of the other, and the rest is
  // capped by the other's length: 0 to 10 against 6 to 20 gives min(10 - 6, 14) = 4. A negative
  // result means a gap.
  float w = std::min(L.width - (R.x - L.x), R.width);
  float h = std::min(T.height - (B.y - T.y), B.height);
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

// Greedy suppression: a face is dropped when it overlaps one already kept. This favours the better
// face only because the caller sorts by falling score first.
void FaceDetection::nms(const std::vector<FaceDetectInfo>& faces, std::vector<int>& keep) {
  keep.clear();
  std::vector<float> area(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) area[i] = faces[i].box.width * faces[i].box.height;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    bool drop = false;
    for (int k : keep) {
      float inter = intersectionArea(faces[k], faces[i]);
      // Intersection over union. Two 10 x 10 boxes shifted by 5 give 50 / 150 = 0.33 and both
      // stay; shifted by 4 they give 60 / 140 = 0.43 and the later one goes.
      float ratio = inter / (area[k] + area[i] - inter);
      if (ratio > kNmsThreshold) {
        drop = true;
        break;
      }
    }
    if (!drop) keep.push_back(static_cast<int>(i));
  }
}

void FaceDetection::mapToImage(FaceDetectInfo& f) const {
  const int M = std::max(image_width, image_height);
  // Undoes preProcess. For 1000 x 500 the scale is 3.125 and pad_y is 250, so y = 100 in the input
  // becomes 312 - 250 = 62.
  const float scale = static_cast<float>(static_cast<double>(M) / kInputSize);
  const int pad_x = (M - image_width) / 2;
  const int pad_y = (M - image_height) / 2;
  int x = static_cast<int>(f.box.x * scale) - pad_x;
  int y = static_cast<int>(f.box.y * scale) - pad_y;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  int w = static_cast<int>(f.box.width * scale);
  if (x + w >= image_width) w = image_width - x;
  int h = static_cast<int>(f.box.height * scale);
  if (y + h >= image_height) h = image_height - y;
  f.box = cv::Rect2f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h));
  for (auto& pt : f.landmarks) {
    pt.x = pt.x * scale - static_cast<float>(pad_x);
    pt.y = pt.y * scale - static_cast<float>(pad_y);
  }
}

void FaceDetection::postProcess(const float* loc, const float* conf, const float* landms,
                                std::vector<FaceDetectInfo>& faces) {
  const std::vector<AnchorBox> anchors = generateAnchors(kInputSize, kInputSize);
  std::vector<FaceDetectInfo> candidates;
  for (std::size_t k = 0; k < anchors.size(); ++k) {
    // Each anchor has two values in conf, and the second is the face value; loc advances by 4 and
    // landms by 10 per anchor.
    float score = conf[2 * k + 1];
    if (score < kScoreThreshold) continue;
    FaceDetectInfo info;
    info.score = score;
    info.box = bboxPred(anchors[k], cv::Vec4f(loc[4 * k], loc[4 * k + 1], loc[4 * k + 2], loc[4 * k + 3]));
    std::vector<cv::Point2f> pts;
    for (int n = 0; n < 5; ++n) pts.emplace_back(landms[10 * k + 2 * n], landms[10 * k + 2 * n + 1]);
    info.landmarks = landmarkPred(anchors[k], pts);
    candidates.push_back(std::move(info));
  }
  // Both following steps depend on this order: the cut must drop the weakest, and nms lets earlier
  // entries win.
  std::sort(candidates.begin(), candidates.end(), compareBBox);
  // nms compares each candidate with the faces kept so far, so the cap also bounds its quadratic
  // cost.
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);

  std::vector<int> keep;
  nms(candidates, keep);

  for (int idx : keep) {
    FaceDetectInfo f = candidates[idx];
    // Mapping waits until after suppression, so overlaps are measured on boxes not yet truncated
    // to whole pixels or cut at the image edge.
    mapToImage(f);
    faces.push_back(std::move(f));
  }
}

}  // namespace tvl::ai
