/*
 * Answers a classification request: reads the image, shapes it into a byte tensor, runs the cached
 * compiled model and scans its output. The constructor asks for the label list first, because the
 * class name is looked up there. Conversion to float and division by 255 are built into the
 * compiled model, so process hands over plain bytes.
 */
#include "ai/classify/image_classification.h"

#include <opencv2/imgproc.hpp>

#include "ai/runtime/image_source.h"
#include "ai/runtime/openvino_runtime.h"
#include "ai/runtime/settings.h"

namespace tvl::ai {

AMD64ClassifyImage::AMD64ClassifyImage() { initializeLabels(ModelPath(kClassificationLabels)); }

infer::CompiledModel AMD64ClassifyImage::CompileModel() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  auto model = core->read_model(ModelPath(kClassificationModel), "");
  infer::PrePostProcessor ppp(model);
  ppp.input_tensor(infer::ElementType::u8, {}, "NHWC")
      .to_f32()
      .scale({255.0f})
      .model_layout("NHWC")
      .output_type(infer::ElementType::f32);
  return core->compile_model(ppp.build(), "AUTO", {});
}

grpc::Status AMD64ClassifyImage::process(const ::ai::ClassificationRequest* request,
                                         ::ai::ClassificationResponse* response) {
  try {
    // Squeezed to a fixed square: a JPEG may be decoded reduced down to that size.
    auto image = ReadImage(request->path(), ReadSize{kInputSize, kInputSize});
    if (!image) return ImageReadStatus(image.error());
    cv::Mat resized;
    cv::resize(image->image, resized, cv::Size(kInputSize, kInputSize), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
    // The tensor is given one bare pointer and no row stride, so the rows must follow each other
    // without gaps.
    if (!resized.isContinuous()) resized = resized.clone();
    infer::Tensor tensor(infer::ElementType::u8, {1, kInputSize, kInputSize, 3}, resized.data);

    auto compiled = OpenVinoRuntimeSingleton::getInstance().getCompiledModel(IMAGE_CLASSIFICATION, CompileModel);
    infer::InferRequest req = compiled->create_infer_request();
    req.set_input_tensor(tensor);
    req.infer();

    infer::Tensor out = req.get_output_tensor(0);
    const float* v = out.data<const float>();
    const std::size_t n = out.get_size();
    for (std::size_t i = 0; i < n; ++i) {
      // The first value above the threshold wins, not the largest: 0.1, 0.65, 0.9 answers class 1
      // with 0.65.
      if (v[i] > kThreshold) {
        if (i == 0) break;
        response->set_classid(static_cast<std::int32_t>(i));
        // An index past the end of the list gives an empty name, and the answer is still OK.
        response->set_classname(getLabel(i));
        response->set_prop(v[i]);
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, kNoConfidentClass);
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

}  // namespace tvl::ai
