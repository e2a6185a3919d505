// Classification with the small test model, whose eight values are the red, green
// and blue rows of make_models.py's CLASSIFY_ROWS weighted by the picture's pooled
// channels (p / 255), with the labels "none", "person", "cat".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai/classify/image_classification.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

// Each case writes a picture of one colour and sends it through the whole pipeline, so the pooled
// channels are that colour's. The cases pin down order against size: red has 0.65 at class 1 and
// 0.9 further on, and class 1 must answer.
TEST(Classify, FirstValueAboveThresholdDecides) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "pool");
  testing::MakeModels(dir / "model");
  // The folders are set before the first pipeline object exists, because its constructor already
  // asks for the label file.
  testing::UseFolders(dir / "model", dir / "pool");

  struct Case {
    const char* name;
    int cols, rows;
    // OpenCV's channel order, so {0, 0, 255} is red.
    cv::Scalar bgr;
    grpc::StatusCode code;
    std::string msg;
    int class_id;
    const char* class_name;
    float prop;
  } cases[] = {
      {"red: 0.65 comes before 0.9", 64, 64, {0, 0, 255}, grpc::StatusCode::OK, "", 1, "person", 0.65f},
      {"green: class 0 comes first", 64, 64, {0, 255, 0}, grpc::StatusCode::INTERNAL, "没有高于置信度的分类", 0, "", 0},
      {"blue: 0.6 does not pass, class 5 has no label", 64, 64, {255, 0, 0}, grpc::StatusCode::OK, "", 5, "", 0.61f},
      {"black: nothing above the threshold", 64, 64, {0, 0, 0}, grpc::StatusCode::INTERNAL, "没有高于置信度的分类", 0, "", 0},
      {"1000 x 200 is squeezed without borders", 1000, 200, {0, 0, 255}, grpc::StatusCode::OK, "", 1, "person", 0.65f},
  };
  for (const auto& c : cases) {
    testing::WriteSolid(dir / "pool/p.png", c.cols, c.rows, c.bgr);
    ::ai::ClassificationRequest req;
    req.set_path(dir / "pool/p.png");
    ::ai::ClassificationResponse resp;
    AMD64ClassifyImage pipeline;
    auto st = pipeline.process(&req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.msg) << c.name;
    // The reply's fields are compared on success alone; process returns its errors before it sets
    // a field.
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.classid(), c.class_id) << c.name;
      // Blue ends at class 5, past the three labels: the name is empty while id and value are
      // still filled in.
      EXPECT_EQ(resp.classname(), c.class_name) << c.name;
      EXPECT_FLOAT_EQ(resp.prop(), c.prop) << c.name;
    }
  }

  ::ai::ClassificationRequest missing;
  // The path lies inside the pool but no such file was written, so the read error is expected.
  missing.set_path(dir / "pool/none.png");
  ::ai::ClassificationResponse resp;
  auto st = AMD64ClassifyImage().process(&missing, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "图片读取错误");
}

TEST(Classify, MissingModelAnswersStatus13WithTheError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "pool");
  testing::MakeModels(dir / "model");
  // The labels and the picture stay in place, so the failure has to come from the model, which
  // process asks for after the image is read and resized.
  std::filesystem::remove(dir / "model/image_classification.onnx");
  testing::UseFolders(dir / "model", dir / "pool");
  testing::WriteSolid(dir / "pool/p.png", 8, 8, {0, 0, 255});
  ::ai::ClassificationRequest req;
  req.set_path(dir / "pool/p.png");
  ::ai::ClassificationResponse resp;
  auto st = AMD64ClassifyImage().process(&req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The name of the model is all that is looked for, as the rest of the text comes from the
  // exception.
  EXPECT_NE(st.error_message().find("image_classification"), std::string::npos) << st.error_message();
}

}  // namespace
}  // namespace tvl::ai
