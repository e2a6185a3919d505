/*
 * Implements the runtime that takes a model from its name on disk to output tensors, independent
 * of which backend does the computing. Core resolves a name to an ONNX file or a tokenizer folder,
 * PrePostProcessor may record input conversions on a copy of that Model, and compiling picks the
 * backend by the model's kind. The compiled model then creates requests, which forward tensors to
 * a RequestImpl either on the caller's thread or through a process-wide queue of worker threads. A
 * started request must be waited for before its input is changed or its outputs are read, since
 * the worker uses the same RequestImpl.
 */
#include "ai/runtime/infer.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "ai/runtime/clip_tokenizer.h"
#include "ai/runtime/log.h"
#include "ai/runtime/onnx_backend.h"

namespace tvl::ai::infer {

const char* ElementTypeName(ElementType t) {
  switch (t) {
    case ElementType::u8: return "u8";
    case ElementType::i64: return "i64";
    case ElementType::f32: return "f32";
    case ElementType::string: return "string";
  }
  // Reached when t holds a value outside the enum; the switch has no default, so compilers can
  // warn when a new element type lacks a case.
  return "?";
}

// ---- Tensor ----

Tensor::Tensor(ElementType type, Shape shape, void* data)
    : type_(type), shape_(std::move(shape)), data_(data) {}

Tensor::Tensor(ElementType type, Shape shape, void* data, std::shared_ptr<void> owner)
    : type_(type), shape_(std::move(shape)), data_(data), owner_(std::move(owner)) {}

// Each case hands its vector to owner_ as a shared_ptr<void>, which still remembers how to destroy
// the real vector type. data_ points into that vector, which stays valid because nothing resizes
// it afterwards; copies of the tensor share it through owner_.
Tensor::Tensor(ElementType type, Shape shape) : type_(type), shape_(std::move(shape)) {
  std::size_t n = get_size();
  switch (type) {
    case ElementType::u8: {
      auto v = std::make_shared<std::vector<std::uint8_t>>(n);
      data_ = v->data();
      owner_ = v;
      break;
    }
    case ElementType::i64: {
      auto v = std::make_shared<std::vector<std::int64_t>>(n);
      data_ = v->data();
      owner_ = v;
      break;
    }
    case ElementType::f32: {
      auto v = std::make_shared<std::vector<float>>(n);
      data_ = v->data();
      owner_ = v;
      break;
    }
    case ElementType::string: {
      auto v = std::make_shared<std::vector<std::string>>(n);
      data_ = v->data();
      owner_ = v;
      break;
    }
  }
}

// An empty shape is ambiguous: without data it means a default-constructed tensor and gives 0,
// with data it is a scalar and gives 1. Otherwise the dimensions are multiplied, so {1, 77} gives
// 77 and any zero dimension gives 0.
std::size_t Tensor::get_size() const {
  if (data_ == nullptr && shape_.empty()) return 0;
  std::size_t n = 1;
  for (auto d : shape_) n *= d;
  return n;
}

namespace {
// Left without a definition, so that data<T>() for a type with no specialization below fails to
// build instead of failing at run time.
template <class T>
constexpr ElementType TypeOf();
template <>
constexpr ElementType TypeOf<std::uint8_t>() { return ElementType::u8; }
template <>
constexpr ElementType TypeOf<const std::uint8_t>() { return ElementType::u8; }
template <>
constexpr ElementType TypeOf<std::int64_t>() { return ElementType::i64; }
template <>
constexpr ElementType TypeOf<const std::int64_t>() { return ElementType::i64; }
template <>
constexpr ElementType TypeOf<float>() { return ElementType::f32; }
template <>
constexpr ElementType TypeOf<const float>() { return ElementType::f32; }
template <>
constexpr ElementType TypeOf<std::string>() { return ElementType::string; }
template <>
constexpr ElementType TypeOf<const std::string>() { return ElementType::string; }
}  // namespace

template <class T>
T* Tensor::data() const {
  // data_ is untyped, so this check is what makes the cast below valid. A default-constructed
  // tensor counts as f32: data<float>() returns null for it, while other types throw.
  if (TypeOf<T>() != type_) {
    throw std::runtime_error(fmt::format("tensor holds {} values, not {}", ElementTypeName(type_),
                                         ElementTypeName(TypeOf<T>())));
  }
  return static_cast<T*>(data_);
}

// The template's body is visible in this source alone, so each type that callers use must be
// instantiated here. A new element type also needs a TypeOf pair, a name and an allocation case.
template std::uint8_t* Tensor::data<std::uint8_t>() const;
template const std::uint8_t* Tensor::data<const std::uint8_t>() const;
template std::int64_t* Tensor::data<std::int64_t>() const;
template const std::int64_t* Tensor::data<const std::int64_t>() const;
template float* Tensor::data<float>() const;
template const float* Tensor::data<const float>() const;
template std::string* Tensor::data<std::string>() const;
template const std::string* Tensor::data<const std::string>() const;

// ---- PrePostProcessor ----

PrePostProcessor::PrePostProcessor(std::shared_ptr<Model> model) : model_(std::move(model)) {
  if (!model_) throw std::invalid_argument("PrePostProcessor: no model");
  // Works on a copy, so the declarations do not change the model the caller passed in, which may
  // be shared; the caller has to take the result of build().
  model_ = std::make_shared<Model>(*model_);
}

// A second call replaces the first declaration, whereas the step methods below append, so their
// call order is the order recorded.
PrePostProcessor& PrePostProcessor::input_tensor(ElementType type, Shape shape, std::string layout,
                                                 ColorFormat color) {
  auto& in = model_->input;
  in.declared = true;
  in.tensor_type = type;
  in.tensor_shape = std::move(shape);
  in.tensor_layout = std::move(layout);
  in.tensor_color = color;
  return *this;
}

PrePostProcessor& PrePostProcessor::to_f32() {
  model_->input.steps.push_back({InputPreprocess::Step::ToF32, ColorFormat::none, {}});
  return *this;
}

PrePostProcessor& PrePostProcessor::to_color(ColorFormat color) {
  model_->input.steps.push_back({InputPreprocess::Step::ToColor, color, {}});
  return *this;
}

PrePostProcessor& PrePostProcessor::mean(std::vector<float> values) {
  model_->input.steps.push_back({InputPreprocess::Step::Mean, ColorFormat::none, std::move(values)});
  return *this;
}

PrePostProcessor& PrePostProcessor::scale(std::vector<float> values) {
  model_->input.steps.push_back({InputPreprocess::Step::Scale, ColorFormat::none, std::move(values)});
  return *this;
}

PrePostProcessor& PrePostProcessor::model_layout(std::string layout) {
  model_->input.model_layout = std::move(layout);
  return *this;
}

PrePostProcessor& PrePostProcessor::output_type(ElementType type) {
  model_->output_type = type;
  return *this;
}

// Validation waits until here because the setters may come in any order and the declaration is
// complete only now. The result is the builder's own model, not another copy, so later setter
// calls would still change it.
std::shared_ptr<Model> PrePostProcessor::build() {
  ValidatePreprocess(model_->input);
  return model_;
}

// ---- InferRequest and its worker threads ----

namespace {

// A fixed set of threads that run started inferences; bounded so that an image
// with many faces does not start one thread per face.
class Workers {
 public:
  // Never destroyed: its threads wait on it until the process ends.
  static Workers& Get() {
    static Workers* w = new Workers;
    return *w;
  }
  // A job must not wait for another submitted job: once every thread is blocked that way, none is
  // left to run the queue.
  std::future<void> Submit(std::function<void()> fn) {
    // std::function needs a copyable callable and packaged_task is move-only, hence the shared_ptr
    // that the queued lambda captures.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    std::future<void> f = task->get_future();
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return f;
  }

 private:
  Workers() {
    // hardware_concurrency may return 0 when the count is unknown; the maximum turns 0 or 1 into 2
    // threads, while 8 stays 8.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] { Loop(); }).detach();
    }
  }
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        // The predicate covers spurious wake-ups and jobs queued before this thread began to wait.
        // The lock ends with this block, so a long job does not hold up Submit or the other
        // threads.
        cv_.wait(lk, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();  // a packaged_task keeps its exception for the waiter
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

InferRequest::InferRequest(std::unique_ptr<RequestImpl> impl) : impl_(std::move(impl)) {}
InferRequest::InferRequest(InferRequest&&) noexcept = default;
InferRequest& InferRequest::operator=(InferRequest&&) noexcept = default;

// impl_ is destroyed only after this body, so the wait keeps it alive for the worker. A future
// from a packaged_task does not block in its own destructor, so the wait has to be explicit.
InferRequest::~InferRequest() {
  // The worker may still use the request's memory: wait for it, dropping its error.
  if (pending_.valid()) pending_.wait();
}

void InferRequest::set_input_tensor(const Tensor& tensor) {
  if (!impl_) throw std::runtime_error("inference request is empty");
  impl_->SetInput(tensor);
}

void InferRequest::infer() {
  if (!impl_) throw std::runtime_error("inference request is empty");
  impl_->Infer();
}

void InferRequest::start_async() {
  if (!impl_) throw std::runtime_error("inference request is empty");
  // pending_ stays valid until wait() is called, even if the inference has already finished, so
  // each start needs its own wait() before the next.
  if (pending_.valid()) throw std::runtime_error("inference request is already running");
  // The job holds the address of the RequestImpl, not of this object, so move-constructing another
  // InferRequest from this one does not invalidate it.
  RequestImpl* impl = impl_.get();
  pending_ = Workers::Get().Submit([impl] { impl->Infer(); });
}

void InferRequest::wait() {
  if (!pending_.valid()) return;
  // Moving the future out leaves pending_ invalid even when get() rethrows the inference's error,
  // so the request can be started again. Without a started inference, wait() returns at once.
  std::future<void> f = std::move(pending_);
  f.get();
}

std::size_t InferRequest::get_output_count() const { return impl_ ? impl_->OutputCount() : 0; }

Tensor InferRequest::get_output_tensor(std::size_t index) const {
  if (!impl_) throw std::runtime_error("inference request is empty");
  if (index >= impl_->OutputCount()) {
    throw std::out_of_range(fmt::format("model has {} outputs, asked for output {}", impl_->OutputCount(), index));
  }
  return impl_->Output(index);
}

InferRequest CompiledModel::create_infer_request() const {
  if (!impl_) throw std::runtime_error("compiled model is empty");
  return InferRequest(impl_->CreateRequest());
}

// ---- Core ----

Core::Core() = default;

std::vector<std::string> Core::get_available_devices() const { return {"CPU"}; }

void Core::set_property(const PropertyMap& properties) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : properties) {
    properties_[k] = v;
    log(INFO, "property %s=%s recorded; the OpenCV dnn backend does not use it", k.c_str(), v.c_str());
  }
}

// Stored under "device:key", so key "K" of device "CPU" is read back with get_property("CPU:K")
// and does not collide with a core-wide "K".
void Core::set_property(const std::string& device, const PropertyMap& properties) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : properties) {
    properties_[device + ":" + k] = v;
    log(INFO, "property %s of device %s=%s recorded; the OpenCV dnn backend does not use it", k.c_str(),
        device.c_str(), v.c_str());
  }
}

// An unknown name gives an empty string, the same answer as a property that was set to an empty
// value.
std::string Core::get_property(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = properties_.find(name);
  return it == properties_.end() ? std::string() : it->second;
}

void Core::add_extension(const std::string& name) {
  if (name != kTokenizerExtension) throw std::runtime_error("unknown runtime extension: " + name);
  std::lock_guard lk(mu_);
  extensions_.insert(name);
}

bool Core::has_extension(const std::string& name) const {
  std::lock_guard lk(mu_);
  return extensions_.count(name) > 0;
}

// For "m/clip.xml" this tries "m/clip.onnx" first, or weights when given, and then the folder
// "m/clip/", so an ONNX file wins when both exist. The ".xml" file itself has to exist only in the
// tokenizer case. mu_ must not be held here, because has_extension locks it and std::mutex is not
// recursive.
std::shared_ptr<Model> Core::read_model(const std::string& path, const std::string& weights) const {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.extension() != ".xml") throw std::runtime_error("model name must end in .xml: " + path);
  fs::path onnx = weights.empty() ? fs::path(p).replace_extension(".onnx") : fs::path(weights);
  auto model = std::make_shared<Model>();
  model->path = path;
  // With an error_code the file checks report failure as false instead of throwing, so an
  // inaccessible path ends in the error message at the bottom.
  std::error_code ec;
  if (fs::is_regular_file(onnx, ec)) {
    model->kind = Model::Onnx;
    model->data_path = onnx.string();
    return model;
  }
  fs::path folder = fs::path(p).replace_extension("");
  if (has_extension(kTokenizerExtension) && fs::is_regular_file(p, ec) && fs::is_directory(folder, ec)) {
    model->kind = Model::ClipTokenizer;
    model->data_path = folder.string();
    return model;
  }
  throw std::runtime_error("cannot read model " + path + ": no " + onnx.string() +
                           (has_extension(kTokenizerExtension) ? " and no tokenizer folder" : ""));
}

CompiledModel Core::compile_model(const std::shared_ptr<Model>& model, const std::string& device,
                                  const PropertyMap& properties) const {
  if (!model) throw std::runtime_error("compile_model: no model");
  if (device != "AUTO" && device != "CPU") throw std::runtime_error("unsupported device: " + device);
  (void)properties;
  // The tokenizer backend receives just its folder, so pre-processing steps and the output type
  // declared on such a model have no effect.
  if (model->kind == Model::ClipTokenizer) {
    return CompiledModel(CompileClipTokenizer(model->data_path));
  }
  return CompiledModel(CompileOnnx(*model));
}

CompiledModel Core::compile_model(const std::string& path, const std::string& device,
                                  const PropertyMap& properties) const {
  // Reads the model without separate weights or pre-processing; a caller needing either calls
  // read_model and uses the other overload.
  return compile_model(read_model(path), device, properties);
}

}  // namespace tvl::ai::infer
