// The ONNX backend of the inference interface, on OpenCV's dnn module.
// Internal to the runtime; the chunks are exposed for its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ai/runtime/infer.h"

namespace tvl::ai::infer {

// Throws std::invalid_argument for a declaration the backend cannot apply
// (layouts of different letters, a colour conversion without a colour format, ...).
void ValidatePreprocess(const InputPreprocess& pre);

// Turns a caller's tensor into the float blob the network takes: the declared steps
// in order, then the move from the tensor's layout to the model's. Without declared
// pre-processing the values are converted to float in their shape. Throws when the
// tensor does not match the declaration.
cv::Mat PrepareInput(const InputPreprocess& pre, const Tensor& tensor);

// The names of the graph's outputs, in the model's order, read from the ONNX bytes.
// Throws std::runtime_error when the bytes are not an ONNX model.
std::vector<std::string> OnnxOutputNames(const std::string& bytes);

// Reads the model's ONNX file and makes it ready to run. Throws on failure.
std::shared_ptr<const CompiledModelImpl> CompileOnnx(const Model& model);

}  // namespace tvl::ai::infer
