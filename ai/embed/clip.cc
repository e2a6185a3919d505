/*
 * Turns an image or a text into an embedding with cached compiled models. Images are read,
 * resized, put into RGB order and passed as bytes to the image model; a text goes as one string
 * through the tokenizer, whose output feeds the text model. Both paths end in Reply, which copies
 * output 0, normalises the copy and appends it to the response. Exceptions from either path become
 * status 13, while a failed image read gets its status from ImageReadStatus.
 */
#include "ai/embed/clip.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ai/runtime/image_source.h"
#include "ai/runtime/openvino_runtime.h"
#include "ai/runtime/settings.h"

namespace tvl::ai {

infer::CompiledModel AMD64Clip::CompileImageModel() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  auto model = core->read_model(ModelPath(kImageClipModel), "");
  infer::PrePostProcessor ppp(model);
  // The steps apply in the order written: divide by 255, subtract the channel's mean, divide by
  // the channel's scale. A red byte of 255 becomes (1 - 0.48145466) / 0.26862954, about 1.930. The
  // constants stand in R, G, B order, so the caller must swap OpenCV's BGR before it fills the
  // tensor.
  ppp.input_tensor(infer::ElementType::u8, {}, "NWHC")
      .to_f32()
      .scale({255.0f})
      .mean({0.48145466f, 0.4578275f, 0.40821073f})
      .scale({0.26862954f, 0.26130258f, 0.27577711f})
      .model_layout("NCWH")
      .output_type(infer::ElementType::f32);
  return core->compile_model(ppp.build(), "AUTO", {});
}

infer::CompiledModel AMD64Clip::CompileTokenizer() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  return core->compile_model(ModelPath(kClipTokenizerModel), "CPU", {});
}

infer::CompiledModel AMD64Clip::CompileTextModel() {
  auto core = OpenVinoRuntimeSingleton::getInstance().getCore();
  return core->compile_model(ModelPath(kTextClipModel), "AUTO", {});
}

bool AMD64Clip::normalize(float* values, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float sq = values[i] * values[i];
    sum += sq;
  }
  // For 3 and 4 the sum is 25 and the norm 5, which gives 0.6 and 0.8.
  double norm = std::sqrt(sum);
  // Dividing by a zero norm would turn the values into NaN.
  if (n == 0 || norm == 0) {
    std::fputs("L2 norm is zero, cannot normalize\n", stderr);
    std::fflush(stderr);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(values[i] / norm);
  return true;
}

namespace {
// Appends the request's output 0, normalised, to the reply.
void Reply(const infer::InferRequest& req, ::ai::VectorResponse* response) {
  infer::Tensor out = req.get_output_tensor(0);
  const float* v = out.data<const float>();
  // A copy, because normalize writes in place and the tensor is read through a const pointer.
  std::vector<float> values(v, v + out.get_size());
  AMD64Clip::normalize(values.data(), values.size());
  response->mutable_feature()->Add(values.begin(), values.end());
}
}  // namespace

grpc::Status AMD64Clip::imageClip(const ::ai::ImageClipRequest* request, ::ai::VectorResponse* response) {
  try {
    // Squeezed to a fixed square: a JPEG may be decoded reduced down to that size.
    auto image = ReadImage(request->path(), ReadSize{kImageSize, kImageSize});
    if (!image) return ImageReadStatus(image.error());
    cv::Mat resized;
    cv::resize(image->image, resized, cv::Size(kImageSize, kImageSize), 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
    if (!resized.isContinuous()) resized = resized.clone();
    infer::Tensor tensor(infer::ElementType::u8, {1, kImageSize, kImageSize, 3}, resized.data);

    auto compiled = OpenVinoRuntimeSingleton::getInstance().getCompiledModel(IMG_CLIP_RN50, CompileImageModel);
    infer::InferRequest req = compiled->create_infer_request();
    req.set_input_tensor(tensor);
    req.infer();
    // Reply reads output 0 alone, so a model with several outputs is refused instead of answering
    // with whichever comes first.
    if (req.get_output_count() != 1) throw std::runtime_error("image model must have exactly one output");
    Reply(req, response);
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

grpc::Status AMD64Clip::textClip(const ::ai::TextClipRequest* request, ::ai::VectorResponse* response) {
  try {
    auto& runtime = OpenVinoRuntimeSingleton::getInstance();
    auto tokenizer = runtime.getCompiledModel(CLIP_TOKENIZER, CompileTokenizer);
    // The tensor below is built on the address of this string, so it must be a local that lives
    // until the tokenizer has run.
    std::string text = request->text();
    infer::InferRequest tok = tokenizer->create_infer_request();
    tok.set_input_tensor(infer::Tensor(infer::ElementType::string, {1}, &text));
    tok.infer();
    infer::Tensor ids = tok.get_output_tensor(0);

    auto text_model = runtime.getCompiledModel(TEXT_CLIP_RN50, CompileTextModel);
    infer::InferRequest req = text_model->create_infer_request();
    // The ids go on exactly as the tokenizer gives them; no padding or cutting happens here, so
    // the two models must agree on the length.
    req.set_input_tensor(ids);
    req.infer();
    Reply(req, response);
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

}  // namespace tvl::ai
