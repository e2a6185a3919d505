// Turning a caller's tensor into the network's input: the declared steps in order,
// then the axes moved from the tensor's layout to the model's.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ai/runtime/onnx_backend.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai::infer {
namespace {

// A 1x2x3x3 NHWC picture (2 rows, 3 columns, BGR) whose pixel (row r, column c)
// holds blue 10r+c, green 100+10r+c, red 200+10r+c.
std::vector<std::uint8_t> Picture() {
  // The loops push 2 x 3 x 3 = 18 bytes with the channel changing fastest, as NHWC needs. Row 1,
  // column 2 becomes 12, 112, 212.
  std::vector<std::uint8_t> px;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      for (int base : {0, 100, 200}) px.push_back(static_cast<std::uint8_t>(base + 10 * r + c));
  return px;
}

// The indices follow the layout of the prepared matrix, not of the source picture: red of row 1,
// column 2 is (0, 0, 1, 2) in NCHW after the swap to RGB, but (0, 1, 2, 2) in NHWC with BGR kept.
// The matrix must hold floats.
float At(const cv::Mat& m, int a, int b, int c, int d) {
  int idx[4] = {a, b, c, d};
  return m.at<float>(idx);
}

TEST(Preprocess, ColourMeanScaleAndLayout) {
  auto px = Picture();
  Tensor t(ElementType::u8, {1, 2, 3, 3}, px.data());

  InputPreprocess face;  // NHWC BGR -> float -> RGB, model NCHW
  face.declared = true;
  face.tensor_type = ElementType::u8;
  face.tensor_shape = {1, 2, 3, 3};
  face.tensor_layout = "NHWC";
  face.tensor_color = ColorFormat::BGR;
  face.steps = {{InputPreprocess::Step::ToF32, {}, {}}, {InputPreprocess::Step::ToColor, ColorFormat::RGB, {}}};
  face.model_layout = "NCHW";
  cv::Mat a = PrepareInput(face, t);
  ASSERT_EQ(a.size[1], 3);
  // Channels and columns are both 3, so this size of 2 is the one that shows where the rows went.
  ASSERT_EQ(a.size[2], 2);
  ASSERT_EQ(a.size[3], 3);
  // Red is 200 + 10 * 1 + 2 = 212. Without the colour step, channel 0 would give the blue value
  // 12.
  EXPECT_EQ(At(a, 0, 0, 1, 2), 212.0f);  // red first, row 1, column 2
  EXPECT_EQ(At(a, 0, 2, 0, 1), 1.0f);    // blue last

  InputPreprocess norm = face;  // mean 127.5, scale 128
  // A single value applies to all channels. Steps run in the order they are pushed, so the mean is
  // subtracted before the division; the other order would give 100 / 128 - 127.5 for the pixel
  // checked below.
  norm.steps.push_back({InputPreprocess::Step::Mean, {}, {127.5f}});
  norm.steps.push_back({InputPreprocess::Step::Scale, {}, {128.0f}});
  cv::Mat b = PrepareInput(norm, t);
  EXPECT_FLOAT_EQ(At(b, 0, 1, 0, 0), (100.0f - 127.5f) / 128.0f);

  // tensor_shape is left empty here, which accepts a tensor of any size along its axes.
  InputPreprocess per_channel;  // no colour change: means follow the tensor's order
  per_channel.declared = true;
  per_channel.tensor_type = ElementType::u8;
  per_channel.tensor_layout = "NHWC";
  per_channel.steps = {{InputPreprocess::Step::ToF32, {}, {}},
                       {InputPreprocess::Step::Mean, {}, {1.0f, 2.0f, 3.0f}},
                       {InputPreprocess::Step::Scale, {}, {1.0f, 2.0f, 4.0f}}};
  per_channel.model_layout = "NHWC";
  cv::Mat c = PrepareInput(per_channel, t);
  EXPECT_EQ(At(c, 0, 1, 2, 0), 11.0f);          // (12 - 1) / 1
  // Channel 2 is still red, so it takes the third mean and scale: (212 - 3) / 4 = 52.25.
  EXPECT_EQ(At(c, 0, 1, 2, 2), (212.0f - 3) / 4);

  // "NWHC" -> "NCWH" keeps the image axes in their order: rows stay third.
  InputPreprocess clip = per_channel;
  // The bytes stay the same and only the axis names change, so the axis of length 2 is now called
  // W. Both layouts put W before H, hence only the channel axis moves.
  clip.tensor_layout = "NWHC";
  clip.model_layout = "NCWH";
  // Dropping mean and scale leaves the raw values, which makes the moved position easy to read.
  clip.steps = {{InputPreprocess::Step::ToF32, {}, {}}};
  cv::Mat d = PrepareInput(clip, t);
  ASSERT_EQ(d.size[2], 2);
  // Channel 2 at row 1, column 0 is 200 + 10 = 210; had the two image axes been swapped, this
  // index would read 201.
  EXPECT_EQ(At(d, 0, 2, 1, 0), 210.0f);
}

TEST(Preprocess, TensorThatDoesNotMatchTheDeclarationIsRefused) {
  auto px = Picture();
  InputPreprocess pre;
  pre.declared = true;
  pre.tensor_type = ElementType::u8;
  // Type and layout agree with the tensor, so the first refusal can only come from the 2 x 3
  // picture not being 320 x 320.
  pre.tensor_shape = {1, 320, 320, 3};
  pre.tensor_layout = "NHWC";
  pre.model_layout = "NCHW";
  EXPECT_THROW(PrepareInput(pre, Tensor(ElementType::u8, {1, 2, 3, 3}, px.data())), std::invalid_argument);
  std::vector<float> f(18);
  // With no declared shape, the float element type is what remains to refuse in the next call. The
  // 18 floats fill 1 x 2 x 3 x 3.
  pre.tensor_shape.clear();
  EXPECT_THROW(PrepareInput(pre, Tensor(ElementType::f32, {1, 2, 3, 3}, f.data())), std::invalid_argument);
  EXPECT_THROW(PrepareInput(pre, Tensor()), std::invalid_argument);

  InputPreprocess bad = pre;
  // X has no counterpart in NHWC, so no axis order can be worked out. ValidatePreprocess finds
  // this from the declaration alone, without a tensor.
  bad.model_layout = "NCHX";
  EXPECT_THROW(ValidatePreprocess(bad), std::invalid_argument);
}

TEST(OnnxModel, OutputsComeInTheModelsOrderAndBadFilesFail) {
  testing::TempDir dir;
  testing::MakeModels(dir.path());
  std::ifstream f(dir / "retina_face_320.onnx", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The names are not in alphabetical order, so sorted output would fail here.
  EXPECT_EQ(OnnxOutputNames(bytes), (std::vector<std::string>{"loc", "conf", "landms"}));
  EXPECT_THROW(OnnxOutputNames("\xFF\xFF\xFF"), std::runtime_error);

  Core core;
  auto compiled = core.compile_model(dir / "retina_face_320.xml", "AUTO");
  auto req = compiled.create_infer_request();
  std::vector<float> black(3 * 320 * 320, 0.0f);
  req.set_input_tensor(Tensor(ElementType::f32, {1, 3, 320, 320}, black.data()));
  req.infer();
  ASSERT_EQ(req.get_output_count(), 3u);
  // The last sizes 4, 2 and 10 differ, so outputs returned in another order than loc, conf, landms
  // would be noticed.
  EXPECT_EQ(req.get_output_tensor(0).get_shape(), (Shape{1, 4200, 4}));
  EXPECT_EQ(req.get_output_tensor(1).get_shape(), (Shape{1, 4200, 2}));
  EXPECT_EQ(req.get_output_tensor(2).get_shape(), (Shape{1, 4200, 10}));
  EXPECT_THROW(req.get_output_tensor(3), std::out_of_range);

  std::ofstream(dir / "broken.onnx") << "not a model";
  EXPECT_THROW(core.compile_model(dir / "broken.xml", "AUTO"), std::exception);
  EXPECT_THROW(core.compile_model(dir / "absent.xml", "AUTO"), std::runtime_error);
  // The same path compiled with AUTO above, so the device name is what gets refused here.
  EXPECT_THROW(core.compile_model(dir / "retina_face_320.xml", "GPU"), std::runtime_error);
}

}  // namespace
}  // namespace tvl::ai::infer
