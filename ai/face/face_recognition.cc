/*
 * Finds the faces of an image and replies with a box and an embedding for each. The decoded
 * picture goes through FaceDetection, each face is warped to a standard pose by its landmarks, and
 * one asynchronous request per face runs on the shared compiled model. All requests are started
 * before the first is awaited, and results are collected in detection order. A face that cannot be
 * aligned is logged and left out, so the reply may hold fewer faces than were detected.
 */
#include "ai/face/face_recognition.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ai/face/face_detection.h"
#include "ai/runtime/image_source.h"
#include "ai/runtime/log.h"
#include "ai/runtime/openvino_runtime.h"
#include "ai/runtime/settings.h"

namespace tvl::ai {

// Target places of the five landmarks in the aligned crop. They are paired with the detector's
// points by index, so both must keep the same order.
const std::vector<cv::Point2f> AMD64RecognizeFaces::standard_landmarks = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};

infer::CompiledModel AMD64RecognizeFaces::CompileModel() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  auto model = core->read_model(ModelPath(kWebfaceModel), "");
  infer::PrePostProcessor ppp(model);
  // Bytes become (value - 127.5) / 128, so 0 maps to about -0.996 and 255 to about 0.996.
  ppp.input_tensor(infer::ElementType::u8, {}, "NHWC", infer::ColorFormat::BGR)
      .to_f32()
      .to_color(infer::ColorFormat::RGB)
      .mean({127.5f})
      .scale({128.0f})
      .model_layout("NCHW")
      .output_type(infer::ElementType::f32);
  return core->compile_model(ppp.build(), "AUTO", {});
}

cv::Mat AMD64RecognizeFaces::alignFace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks) {
  if (landmarks.size() != standard_landmarks.size()) return cv::Mat();
  // The fit allows rotation, one common scale and a shift, but no shear, so the face keeps its
  // proportions. RANSAC may leave out a point more than 3 pixels off; an empty matrix means no fit
  // was found.
  cv::Mat m = cv::estimateAffinePartial2D(landmarks, standard_landmarks, cv::noArray(), cv::RANSAC, 3.0, 2000, 0.99, 10);
  if (m.empty()) return cv::Mat();
  cv::Mat aligned;
  cv::warpAffine(image, aligned, m, cv::Size(kFaceSize, kFaceSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0, 0, 0));
  return aligned;
}

// Scales the edges rather than the width and height: from 1000 x 500 to 4000 x 2000, a box at (10,
// 20) of 30 x 40 becomes (40, 80) to (160, 240).
cv::Rect2f AMD64RecognizeFaces::ToFullImage(const cv::Rect2f& box, cv::Size decoded, cv::Size full) {
  if (decoded == full) return box;
  const double fx = static_cast<double>(full.width) / decoded.width;
  const double fy = static_cast<double>(full.height) / decoded.height;
  const int left = std::min(static_cast<int>(box.x * fx), full.width);
  const int top = std::min(static_cast<int>(box.y * fy), full.height);
  const int right = std::min(static_cast<int>((box.x + box.width) * fx), full.width);
  const int bottom = std::min(static_cast<int>((box.y + box.height) * fy), full.height);
  return cv::Rect2f(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                    static_cast<float>(bottom - top));
}

grpc::Status AMD64RecognizeFaces::process(const ::ai::FaceRecognitionRequest* request,
                                          ::ai::FaceRecognitionResponse* response) {
  auto decoded = ReadImage(request->path(), ReadSize{0, kMinDecodedLongSide});
  if (!decoded) return ImageReadStatus(decoded.error());
  const cv::Mat* image = &decoded->image;

  std::vector<FaceDetectInfo> faces;
  {
    FaceDetection detector;
    detector.findFace(*image, faces);
  }
  // Returning here also spares loading the embedding model for pictures without faces.
  if (faces.empty()) return grpc::Status::OK;

  auto compiled = OpenVinoRuntimeSingleton::getInstance().getCompiledModel(WEBFACE_R50, CompileModel);

  struct Pending {
    const FaceDetectInfo* face;
    cv::Mat aligned;  // the request's input wraps these pixels
    infer::InferRequest request;
  };
  std::vector<Pending> pending;
  // Room for every face up front, so the vector never moves requests that are already running.
  pending.reserve(faces.size());
  for (const auto& face : faces) {
    cv::Mat aligned = alignFace(*image, face.landmarks);
    if (aligned.empty()) {
      log(WARN, "face at (%d, %d) skipped: its landmarks cannot be aligned", static_cast<int>(face.box.x),
          static_cast<int>(face.box.y));
      continue;
    }
    if (!aligned.isContinuous()) aligned = aligned.clone();
    // The stored Mat shares ownership of the pixels. Without it they would be freed at the end of
    // this turn of the loop, while the request still reads them.
    pending.push_back({&face, aligned, compiled->create_infer_request()});
    Pending& p = pending.back();
    p.request.set_input_tensor(infer::Tensor(infer::ElementType::u8, {1, kFaceSize, kFaceSize, 3}, p.aligned.data));
    p.request.start_async();
  }
  for (auto& p : pending) p.request.wait();

  for (auto& p : pending) {
    infer::Tensor out = p.request.get_output_tensor(0);
    if (out.get_size() == 0) throw std::runtime_error("face embedder gave an empty output");
    const float* v = out.data<const float>();
    auto* f = response->add_faces();
    // Detection and alignment work on the decoded picture, which may be smaller than the source,
    // so the box is converted just for the reply.
    const cv::Rect2f box = ToFullImage(p.face->box, image->size(), decoded->full);
    f->set_left(static_cast<std::int32_t>(box.x));
    f->set_top(static_cast<std::int32_t>(box.y));
    f->set_right(static_cast<std::int32_t>(box.x + box.width));
    f->set_bottom(static_cast<std::int32_t>(box.y + box.height));
    // The embedding is sent as the model gives it, without scaling to unit length.
    f->mutable_feature()->Add(v, v + out.get_size());
  }
  return grpc::Status::OK;
}

}  // namespace tvl::ai
