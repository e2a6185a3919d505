// A small inference interface: models are read and compiled by a Core, a compiled
// model hands out inference requests, and requests take and give tensors.
//
// The backend here is OpenCV's dnn module reading ONNX files: a model named
// "folder/x.xml" is read from "folder/x.onnx" beside it. The CLIP tokenizer is a
// second backend, registered as an extension of the Core (see clip_tokenizer.h).
// Errors are thrown as exceptions derived from std::exception; the pipelines' RPC
// boundary turns them into status 13.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tvl::ai::infer {

enum class ElementType { u8, i64, f32, string };
enum class ColorFormat { none, BGR, RGB };
using Shape = std::vector<std::size_t>;

const char* ElementTypeName(ElementType t);

// A typed, shaped block of values. It either wraps memory owned by the caller
// (which must outlive every use of the tensor) or shares ownership of its own.
// Copies are cheap and refer to the same values.
class Tensor {
 public:
  Tensor() = default;
  // Wraps data without copying.
  Tensor(ElementType type, Shape shape, void* data);
  // Holds data kept alive by owner.
  Tensor(ElementType type, Shape shape, void* data, std::shared_ptr<void> owner);
  // Allocates zeroed storage (strings: empty texts).
  Tensor(ElementType type, Shape shape);

  ElementType get_element_type() const { return type_; }
  const Shape& get_shape() const { return shape_; }
  // Number of elements (product of the shape).
  std::size_t get_size() const;
  bool empty() const { return data_ == nullptr; }
  void* data() const { return data_; }
  // Typed access; throws when T does not match the element type.
  template <class T>
  T* data() const;

 private:
  ElementType type_ = ElementType::f32;
  Shape shape_;
  void* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

// How the tensor a caller hands in is turned into the model's input.
struct InputPreprocess {
  bool declared = false;
  ElementType tensor_type = ElementType::f32;
  Shape tensor_shape;          // empty: not declared, follows the input
  std::string tensor_layout;   // e.g. "NHWC"; empty: same as the model
  ColorFormat tensor_color = ColorFormat::none;
  // Steps in order of declaration.
  struct Step {
    enum Kind { ToF32, ToColor, Mean, Scale } kind;
    ColorFormat color = ColorFormat::none;
    std::vector<float> values;
  };
  std::vector<Step> steps;
  std::string model_layout;    // e.g. "NCHW"
};

// A model read from its files, before compilation.
struct Model {
  enum Kind { Onnx, ClipTokenizer } kind = Onnx;
  std::string path;        // the ".xml" name it was read by
  std::string data_path;   // the ONNX file, or the tokenizer's data folder
  InputPreprocess input;
  ElementType output_type = ElementType::f32;
};

// Declares pre-processing on a model, in the manner of a builder:
//   PrePostProcessor ppp(model);
//   ppp.input_tensor(u8, {1,320,320,3}, "NHWC", BGR).to_f32().to_color(RGB);
//   ppp.model_layout("NCHW"); model = ppp.build();
class PrePostProcessor {
 public:
  explicit PrePostProcessor(std::shared_ptr<Model> model);
  PrePostProcessor& input_tensor(ElementType type, Shape shape, std::string layout,
                                 ColorFormat color = ColorFormat::none);
  PrePostProcessor& to_f32();
  PrePostProcessor& to_color(ColorFormat color);
  PrePostProcessor& mean(std::vector<float> values);
  PrePostProcessor& scale(std::vector<float> values);
  PrePostProcessor& model_layout(std::string layout);
  PrePostProcessor& output_type(ElementType type);
  std::shared_ptr<Model> build();

 private:
  std::shared_ptr<Model> model_;
};

// One backend request; made by a compiled model, used by one thread at a time.
class RequestImpl {
 public:
  virtual ~RequestImpl() = default;
  virtual void SetInput(const Tensor& tensor) = 0;
  virtual void Infer() = 0;
  virtual std::size_t OutputCount() const = 0;
  virtual Tensor Output(std::size_t index) const = 0;
};

class CompiledModelImpl {
 public:
  virtual ~CompiledModelImpl() = default;
  // Thread-safe: any number of requests may be created and run at once.
  virtual std::unique_ptr<RequestImpl> CreateRequest() const = 0;
};

// An inference request. Not shared between threads; start_async runs the inference
// on the runtime's worker threads and wait waits for it (rethrowing its error).
class InferRequest {
 public:
  InferRequest() = default;
  explicit InferRequest(std::unique_ptr<RequestImpl> impl);
  InferRequest(InferRequest&&) noexcept;
  InferRequest& operator=(InferRequest&&) noexcept;
  ~InferRequest();

  void set_input_tensor(const Tensor& tensor);
  void infer();
  void start_async();
  void wait();
  std::size_t get_output_count() const;
  // Throws when index is not below get_output_count().
  Tensor get_output_tensor(std::size_t index = 0) const;

 private:
  std::unique_ptr<RequestImpl> impl_;
  std::future<void> pending_;
};

class CompiledModel {
 public:
  CompiledModel() = default;
  explicit CompiledModel(std::shared_ptr<const CompiledModelImpl> impl) : impl_(std::move(impl)) {}
  InferRequest create_infer_request() const;
  bool empty() const { return impl_ == nullptr; }

 private:
  std::shared_ptr<const CompiledModelImpl> impl_;
};

using PropertyMap = std::map<std::string, std::string>;

// Reads and compiles models. Thread-safe after configuration.
class Core {
 public:
  Core();
  // The devices this backend runs on.
  std::vector<std::string> get_available_devices() const;
  // Core-wide and per-device properties. This backend has no use for the ones the
  // server sets (cache folder, mapping, device priorities): they are recorded and
  // logged, and given back by get_property.
  void set_property(const PropertyMap& properties);
  void set_property(const std::string& device, const PropertyMap& properties);
  std::string get_property(const std::string& name) const;
  // Registers a backend extension by name; throws for an unknown name.
  void add_extension(const std::string& name);
  bool has_extension(const std::string& name) const;
  // Reads "x.xml": from "x.onnx" beside it, or, with the tokenizer extension, from
  // the folder "x/" beside it. Throws when no readable file is there.
  std::shared_ptr<Model> read_model(const std::string& path, const std::string& weights = "") const;
  // Compiles for "AUTO" or "CPU"; throws for other devices or unreadable models.
  CompiledModel compile_model(const std::shared_ptr<Model>& model, const std::string& device,
                              const PropertyMap& properties = {}) const;
  CompiledModel compile_model(const std::string& path, const std::string& device,
                              const PropertyMap& properties = {}) const;

 private:
  mutable std::mutex mu_;
  PropertyMap properties_;
  std::set<std::string> extensions_;
};

// Name under which the built-in CLIP tokenizer backend is registered.
inline constexpr const char* kTokenizerExtension = "clip_bpe_tokenizer";

}  // namespace tvl::ai::infer
