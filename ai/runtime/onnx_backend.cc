/*
 * Runs ONNX networks on OpenCV's dnn module. CompileOnnx reads the file into an OnnxCompiled,
 * which takes the output names from the raw bytes and builds a first network. A request only
 * stores its input until Infer, which goes through OnnxCompiled::Run: PrepareInput makes the float
 * blob, then a network is borrowed from a mutex-guarded pool, run and put back. Results can be
 * read only after an Infer that succeeded. PrepareInput does not call ValidatePreprocess but
 * relies on what it checks, so a declaration has to pass that first.
 */
#include "ai/runtime/onnx_backend.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

namespace tvl::ai::infer {

// ---- pre-processing ----

void ValidatePreprocess(const InputPreprocess& pre) {
  if (!pre.declared) return;
  const std::string& tl = pre.tensor_layout;
  const std::string& ml = pre.model_layout.empty() ? tl : pre.model_layout;
  if (tl.size() != 4 || ml.size() != 4) throw std::invalid_argument("only four-axis image layouts are supported");
  // Sorted, "NHWC" and "NCHW" both become "CHNW", so equal strings mean that one layout is a
  // reordering of the other. PrepareInput looks up each model axis in the tensor layout and
  // indexes the shape with the position of 'C', so both conditions must hold.
  std::string a = tl, b = ml;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b || tl.find('C') == std::string::npos) {
    throw std::invalid_argument(fmt::format("layouts {} and {} do not hold the same axes", tl, ml));
  }
  if (pre.tensor_type != ElementType::u8 && pre.tensor_type != ElementType::f32) {
    throw std::invalid_argument("image tensors are u8 or f32");
  }
  for (const auto& s : pre.steps) {
    if (s.kind == InputPreprocess::Step::ToColor) {
      bool ok = (pre.tensor_color == ColorFormat::BGR && s.color == ColorFormat::RGB) ||
                (pre.tensor_color == ColorFormat::RGB && s.color == ColorFormat::BGR) ||
                pre.tensor_color == s.color;
      if (!ok) throw std::invalid_argument("colour conversion needs the tensor's colour format");
    }
    // PrepareInput uses either element 0 or element c % 3, so any other count could read past the
    // end of the vector.
    if ((s.kind == InputPreprocess::Step::Mean || s.kind == InputPreprocess::Step::Scale) &&
        s.values.size() != 1 && s.values.size() != 3) {
      throw std::invalid_argument("mean and scale take one value or one per channel");
    }
  }
}

namespace {

// cv::Mat takes its sizes as int, so a larger axis is refused instead of being cut by the cast.
std::vector<int> ShapeInts(const Shape& s) {
  std::vector<int> out;
  for (auto d : s) {
    if (d > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("tensor axis too large");
    out.push_back(static_cast<int>(d));
  }
  return out;
}

// Copies the tensor into a new Mat, so the in-place steps of PrepareInput never alter the caller's
// data. The Mat gets at least two axes: an empty shape becomes {1, 1} and {5} becomes {1, 5}. A
// newly created Mat is continuous, which lets the values be written as one flat run. An i64 value
// beyond 2^24 may be rounded, as a float has 24 significant bits.
cv::Mat ToFloatMat(const Tensor& t) {
  std::vector<int> dims = ShapeInts(t.get_shape());
  if (dims.empty()) dims = {1};
  if (dims.size() == 1) dims.insert(dims.begin(), 1);
  cv::Mat out(static_cast<int>(dims.size()), dims.data(), CV_32F);
  float* dst = out.ptr<float>();
  std::size_t n = t.get_size();
  switch (t.get_element_type()) {
    case ElementType::u8: {
      const auto* src = t.data<const std::uint8_t>();
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
      break;
    }
    case ElementType::i64: {
      const auto* src = t.data<const std::int64_t>();
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
      break;
    }
    case ElementType::f32: {
      const auto* src = t.data<const float>();
      std::copy(src, src + n, dst);
      break;
    }
    case ElementType::string:
      throw std::invalid_argument("an ONNX model does not take string tensors");
  }
  return out;
}

}  // namespace

cv::Mat PrepareInput(const InputPreprocess& pre, const Tensor& tensor) {
  if (tensor.empty()) throw std::invalid_argument("input tensor is empty");
  if (!pre.declared) return ToFloatMat(tensor);

  if (tensor.get_element_type() != pre.tensor_type) {
    throw std::invalid_argument(fmt::format("input tensor is {}, the model declares {}",
                                            ElementTypeName(tensor.get_element_type()),
                                            ElementTypeName(pre.tensor_type)));
  }
  const Shape& shape = tensor.get_shape();
  if (shape.size() != 4) throw std::invalid_argument("image tensor must have four axes");
  // A declaration without a shape accepts any four-axis tensor.
  if (!pre.tensor_shape.empty() && pre.tensor_shape != shape) {
    throw std::invalid_argument("input tensor shape differs from the declared shape");
  }
  const std::string& tl = pre.tensor_layout;
  const std::string& ml = pre.model_layout.empty() ? tl : pre.model_layout;
  const std::size_t c_axis = tl.find('C');
  const std::size_t channels = shape[c_axis];

  // Values in tensor layout, as floats.
  cv::Mat values = ToFloatMat(tensor);
  float* v = values.ptr<float>();
  const std::size_t n = tensor.get_size();
  // For "NHWC" with shape {1, 320, 320, 3}, inner is 1 and there are 307200 runs; for "NCHW" with
  // {1, 3, 320, 320}, inner is 102400 and there are 3. With two images in "NCHW" there are 6 runs,
  // and r % channels starts again at 0 for the second image.
  std::size_t inner = 1;  // elements per step along the channel axis
  for (std::size_t a = c_axis + 1; a < 4; ++a) inner *= shape[a];
  // The values come in runs of `inner` elements of one channel, the channels
  // cycling from run to run.
  const std::size_t runs = inner == 0 ? 0 : n / inner;
  auto per_channel = [&](auto&& op) {
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t c = r % channels;
      float* p = v + r * inner;
      for (std::size_t k = 0; k < inner; ++k) op(p[k], c);
    }
  };

  // The format the values have at this point of the steps, so that converting twice to the same
  // format swaps once. Mean and scale values go by channel position, so their meaning depends on
  // whether they come before or after a conversion.
  ColorFormat color = pre.tensor_color;
  for (const auto& s : pre.steps) {
    switch (s.kind) {
      case InputPreprocess::Step::ToF32:
        break;  // the values are float from here on
      case InputPreprocess::Step::ToColor:
        if (s.color != color && channels == 3) {
          // Three runs in a row hold the three channels of the same pixels, so swapping the first
          // with the third turns BGR into RGB and back. In "NHWC" a pixel of 10, 20, 30 becomes
          // 30, 20, 10.
          for (std::size_t r = 0; r < runs; r += 3) {
            float* p = v + r * inner;
            for (std::size_t k = 0; k < inner; ++k) std::swap(p[k], p[k + 2 * inner]);
          }
        }
        color = s.color;
        break;
      case InputPreprocess::Step::Mean: {
        const std::vector<float>& m = s.values;
        per_channel([&](float& x, std::size_t c) { x -= m.size() == 1 ? m[0] : m[c % 3]; });
        break;
      }
      case InputPreprocess::Step::Scale: {
        const std::vector<float>& d = s.values;
        // Scale divides: with a value of 255, an input of 51 becomes 0.2.
        per_channel([&](float& x, std::size_t c) { x /= d.size() == 1 ? d[0] : d[c % 3]; });
        break;
      }
    }
  }
  if (tl == ml) return values;

  // Move the axes: model axis i is tensor axis perm[i].
  std::size_t perm[4];
  // From "NHWC" to "NCHW" perm is {0, 3, 1, 2}, so a shape of {1, 320, 320, 3} comes out as {1, 3,
  // 320, 320}.
  for (int i = 0; i < 4; ++i) perm[i] = tl.find(ml[i]);
  int out_dims[4];
  for (int i = 0; i < 4; ++i) out_dims[i] = static_cast<int>(shape[perm[i]]);
  cv::Mat out(4, out_dims, CV_32F);
  float* o = out.ptr<float>();
  std::size_t in_stride[4];
  in_stride[3] = 1;
  // Distance in elements between neighbours along each tensor axis; {1, 320, 320, 3} gives
  // {307200, 960, 3, 1}.
  for (int a = 2; a >= 0; --a) in_stride[a] = in_stride[a + 1] * shape[a + 1];
  std::size_t idx = 0;
  for (int i0 = 0; i0 < out_dims[0]; ++i0)
    for (int i1 = 0; i1 < out_dims[1]; ++i1)
      for (int i2 = 0; i2 < out_dims[2]; ++i2) {
        // The output is filled in order while the input is read with strides. In the "NCHW"
        // example the innermost axis is the width, so step is 3 and the loop picks one channel of
        // each pixel in a row.
        std::size_t base = i0 * in_stride[perm[0]] + i1 * in_stride[perm[1]] + i2 * in_stride[perm[2]];
        std::size_t step = in_stride[perm[3]];
        for (int i3 = 0; i3 < out_dims[3]; ++i3) o[idx++] = v[base + i3 * step];
      }
  return out;
}

// ---- ONNX graph outputs ----

namespace {

// A reader of the protobuf wire format, enough to walk ModelProto -> graph -> output.
struct Wire {
  // A cursor over bytes it does not own: the buffer must outlive the reader and the views that
  // Field returns.
  const std::uint8_t* p;
  const std::uint8_t* end;
  // Each byte carries seven bits, lowest group first, and its high bit says that another byte
  // follows: 0xAC 0x02 gives 44 + 2 * 128 = 300. Returns false when the input ends inside a number
  // or after ten bytes without a last one.
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Reads one field; a length-delimited one comes back as its bytes.
  bool Field(std::uint64_t& number, std::string_view& bytes) {
    // The key holds the field number above three bits of wire type: 0x3A is field 7 with type 2,
    // length-delimited.
    std::uint64_t key;
    if (!Varint(key)) return false;
    number = key >> 3;
    bytes = {};
    switch (key & 7) {
      case 0: { std::uint64_t ignored; return Varint(ignored); }
      // Fixed-size values are skipped. The space left is checked before the move, so p never
      // passes end.
      case 1: if (end - p < 8) return false; p += 8; return true;
      case 5: if (end - p < 4) return false; p += 4; return true;
      case 2: {
        std::uint64_t len;
        // The length is compared with the bytes left; adding it to p first could overflow for a
        // huge value.
        if (!Varint(len) || len > static_cast<std::uint64_t>(end - p)) return false;
        bytes = std::string_view(reinterpret_cast<const char*>(p), len);
        p += len;
        return true;
      }
      default: return false;
    }
  }
};

Wire WireOf(std::string_view s) {
  auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  return Wire{b, b + s.size()};
}

}  // namespace

// Walks three nested messages and skips every field it does not need. num and val are shared by
// all three levels, which works because each inner reader has taken its range from val before val
// is overwritten, and the views point into bytes itself.
std::vector<std::string> OnnxOutputNames(const std::string& bytes) {
  constexpr std::uint64_t kModelGraph = 7, kGraphOutput = 12, kValueInfoName = 1;
  std::vector<std::string> names;
  Wire model = WireOf(bytes);
  std::uint64_t num;
  std::string_view val;
  bool found_graph = false;
  while (model.p < model.end) {
    if (!model.Field(num, val)) throw std::runtime_error("not an ONNX model");
    if (num != kModelGraph) continue;
    found_graph = true;
    Wire graph = WireOf(val);
    while (graph.p < graph.end) {
      if (!graph.Field(num, val)) throw std::runtime_error("ONNX graph is damaged");
      if (num != kGraphOutput) continue;
      Wire info = WireOf(val);
      // An output without a name field still adds an empty string, so positions in the list match
      // the graph's outputs.
      std::string name;
      while (info.p < info.end) {
        if (!info.Field(num, val)) throw std::runtime_error("ONNX output is damaged");
        if (num == kValueInfoName) name = std::string(val);
      }
      names.push_back(name);
    }
  }
  // Empty input ends here too, as the loop above then never runs.
  if (!found_graph || names.empty()) throw std::runtime_error("ONNX model has no graph outputs");
  return names;
}

// ---- compiled ONNX model ----

namespace {

class OnnxCompiled;

class OnnxRequest final : public RequestImpl {
 public:
  explicit OnnxRequest(std::shared_ptr<const OnnxCompiled> model) : model_(std::move(model)) {}
  void SetInput(const Tensor& tensor) override { input_ = tensor; }
  void Infer() override;
  std::size_t OutputCount() const override;
  Tensor Output(std::size_t index) const override;

 private:
  std::shared_ptr<const OnnxCompiled> model_;  // a request keeps its model alive
  Tensor input_;
  std::vector<cv::Mat> outputs_;
};

// Holds the model's bytes and a pool of networks: a network runs one inference at
// a time, so concurrent requests each borrow one (made on demand, kept for reuse).
class OnnxCompiled final : public CompiledModelImpl, public std::enable_shared_from_this<OnnxCompiled> {
 public:
  OnnxCompiled(Model model, std::string bytes) : model_(std::move(model)), bytes_(std::move(bytes)) {
    names_ = OnnxOutputNames(bytes_);
    Release(MakeNet());  // fails here, at compilation, for a model the backend cannot run
  }
  // shared_from_this needs the object to be owned by a shared_ptr already, as CompileOnnx
  // arranges.
  std::unique_ptr<RequestImpl> CreateRequest() const override { return std::make_unique<OnnxRequest>(shared_from_this()); }

  std::size_t OutputCount() const { return names_.size(); }

  std::vector<cv::Mat> Run(const Tensor& input) const {
    // Done before a network is borrowed, so a tensor that does not fit throws without touching the
    // pool.
    cv::Mat blob = PrepareInput(model_.input, input);
    std::unique_ptr<cv::dnn::Net> net = Borrow();
    std::vector<cv::Mat> outs;
    try {
      net->setInput(blob);
      // The results come back in the order of names_, so an output's index means the same here, in
      // OutputCount and in OnnxRequest::Output.
      net->forward(outs, names_);
    } catch (...) {
      // Without this a failed inference would lose its network, and a later request would have to
      // parse the model again.
      Release(std::move(net));
      throw;
    }
    Release(std::move(net));
    return outs;
  }

 private:
  std::unique_ptr<cv::dnn::Net> MakeNet() const {
    std::vector<uchar> buf(bytes_.begin(), bytes_.end());
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(buf));
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  }
  std::unique_ptr<cv::dnn::Net> Borrow() const {
    {
      std::lock_guard lk(mu_);
      if (!pool_.empty()) {
        auto net = std::move(pool_.back());
        pool_.pop_back();
        return net;
      }
    }
    // Built outside the lock, so parsing a model does not hold up requests that borrow or return a
    // network. Nothing shrinks the pool: it keeps as many networks as were ever in use at once.
    return MakeNet();
  }
  void Release(std::unique_ptr<cv::dnn::Net> net) const {
    std::lock_guard lk(mu_);
    pool_.push_back(std::move(net));
  }

  Model model_;
  std::string bytes_;
  std::vector<std::string> names_;
  // Mutable because requests hold the model as const, and Run still has to change the pool.
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<cv::dnn::Net>> pool_;
};

void OnnxRequest::Infer() { outputs_ = model_->Run(input_); }

std::size_t OnnxRequest::OutputCount() const { return model_->OutputCount(); }

Tensor OnnxRequest::Output(std::size_t index) const {
  // outputs_ is empty until Infer succeeds, so this catches an early call as well as an index that
  // is too large.
  if (index >= outputs_.size()) throw std::runtime_error("inference has not run");
  auto mat = std::make_shared<cv::Mat>(outputs_[index]);
  if (mat->type() != CV_32F) throw std::runtime_error("model output is not 32-bit float");
  // The tensor is described by one pointer and a shape without strides, so the values must lie
  // without gaps.
  if (!mat->isContinuous()) *mat = mat->clone();
  Shape shape;
  for (int d = 0; d < mat->dims; ++d) shape.push_back(static_cast<std::size_t>(mat->size[d]));
  return Tensor(ElementType::f32, std::move(shape), mat->ptr<float>(), mat);
}

}  // namespace

std::shared_ptr<const CompiledModelImpl> CompileOnnx(const Model& model) {
  std::ifstream f(model.data_path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open model file " + model.data_path);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Output hands out f32 tensors only, so a model declared otherwise is refused at compilation and
  // not at its first result.
  if (model.output_type != ElementType::f32) throw std::runtime_error("the ONNX backend gives f32 outputs only");
  return std::make_shared<OnnxCompiled>(model, std::move(bytes));
}

}  // namespace tvl::ai::infer
