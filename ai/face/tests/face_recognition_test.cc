// Recognition with the small test models: the detector fires on the blue channel
// (three faces, scores 0.99, 0.97, 0.95) and on the green one (a face whose five
// landmarks coincide, so it cannot be aligned); the embedder gives the three
// channel means of the aligned face, each (p - 127.5) / 128.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "ai/face/face_detection.h"
#include "ai/face/face_recognition.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "pool");
    testing::MakeModels(dir_ / "model");
    testing::UseFolders(dir_ / "model", dir_ / "pool");
  }
  ::grpc::Status Run(const std::string& path, ::ai::FaceRecognitionResponse& resp) {
    ::ai::FaceRecognitionRequest req;
    req.set_path(path);
    AMD64RecognizeFaces pipeline;
    return pipeline.process(&req, &resp);
  }
  testing::TempDir dir_;
};

struct Box {
  int left, top, right, bottom;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.left << "," << b.top << "," << b.right << "," << b.bottom << ")";
}

TEST_F(Recognition, FacesInScoreOrderWithBoxesAndFeatures) {
  // 640 x 480, blue 255 (a quarter of the prepared square is border, so the pooled
  // blue is 191.25 and every score is above 0.9): the three anchors' 64-pixel boxes
  // at input centres (72, 72), (232, 72) and (152, 232) scale by 2 and move up by
  // the 80-row border.
  testing::WriteSolid(dir_ / "pool/three.png", 640, 480, {255, 0, 0});
  ::ai::FaceRecognitionResponse resp;
  auto st = Run(dir_ / "pool/three.png", resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.faces_size(), 3);
  Box want[] = {{80, 0, 208, 128}, {400, 0, 528, 128}, {240, 320, 368, 448}};
  for (int i = 0; i < 3; ++i) {
    const auto& f = resp.faces(i);
    EXPECT_EQ((Box{f.left(), f.top(), f.right(), f.bottom()}), want[i]) << "face " << i;
    ASSERT_EQ(f.feature_size(), 512) << "face " << i;
    EXPECT_NEAR(f.feature(0), (0 - 127.5) / 128, 0.01);  // red
    EXPECT_NEAR(f.feature(1), (0 - 127.5) / 128, 0.01);  // green
    EXPECT_NEAR(f.feature(2), (255 - 127.5) / 128, 0.01);  // blue
    EXPECT_EQ(f.feature(3), 0.0f);
  }
}

// A large JPEG is decoded at half size (its long side stays above 2240 pixels),
// yet the boxes come in pixels of the whole picture, as for the same picture in a
// PNG, which is decoded whole: 4800 x 3600 scales by 15 with a 600-row border.
TEST_F(Recognition, ReducedJpegGivesBoxesOfTheWholePicture) {
  cv::Mat img(3600, 4800, CV_8UC3, cv::Scalar(255, 0, 0));
  Box want[] = {{600, 0, 1560, 960}, {3000, 0, 3960, 960}, {1800, 2400, 2760, 3360}};
  for (const char* name : {"big.jpg", "big.png"}) {
    const std::string path = dir_ / (std::string("pool/") + name);
    ASSERT_TRUE(cv::imwrite(path, img));
    ::ai::FaceRecognitionResponse resp;
    auto st = Run(path, resp);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error_message();
    ASSERT_EQ(resp.faces_size(), 3) << name;
    for (int i = 0; i < 3; ++i) {
      const auto& f = resp.faces(i);
      EXPECT_EQ((Box{f.left(), f.top(), f.right(), f.bottom()}), want[i]) << name << ", face " << i;
    }
  }
}

TEST(FullImageBoxes, ScaledAndCutAtThePicture) {
  struct Case {
    cv::Rect2f box;
    cv::Size decoded, full;
    cv::Rect2f want;
  } cases[] = {
      {{10, 20, 30, 40}, {100, 100}, {100, 100}, {10, 20, 30, 40}},   // decoded whole
      {{10, 5, 30, 20}, {50, 40}, {100, 80}, {20, 10, 60, 40}},       // half size
      {{40, 30, 12, 12}, {50, 38}, {397, 300}, {317, 236, 80, 64}},   // 1/8, cut at both far sides
      {{45, 0, 6, 5}, {50, 50}, {397, 397}, {357, 0, 40, 39}},         // cut at the right
  };
  for (const auto& c : cases) {
    cv::Rect2f got = AMD64RecognizeFaces::ToFullImage(c.box, c.decoded, c.full);
    EXPECT_EQ(got, c.want) << c.box << " " << c.decoded << " -> " << c.full;
  }
}

TEST_F(Recognition, FaceThatCannotBeAlignedIsSkippedNotTheImage) {
  struct Case {
    const char* name;
    cv::Scalar bgr;
    int faces;
  } cases[] = {
      {"aligned faces and one degenerate", {128, 128, 0}, 3},
      {"only the degenerate face", {0, 128, 0}, 0},
      {"no face at all", {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    testing::WriteSolid(dir_ / "pool/x.png", 320, 320, c.bgr);
    ::ai::FaceRecognitionResponse resp;
    auto st = Run(dir_ / "pool/x.png", resp);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_EQ(resp.faces_size(), c.faces) << c.name;
  }
}

TEST_F(Recognition, UnreadableImagesAnswerStatus3) {
  std::ofstream(dir_ / "pool/note.txt") << "hello";
  for (std::string path : {dir_ / "pool/missing.png", dir_ / "pool/note.txt"}) {
    ::ai::FaceRecognitionResponse resp;
    auto st = Run(path, resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT) << path;
    EXPECT_EQ(st.error_message(), "图片读取错误") << path;
    EXPECT_EQ(resp.faces_size(), 0);
  }
}

TEST_F(Recognition, DetectorModelWithWrongOutputSizesFailsBeforeReading) {
  // A detector with the right input and three outputs, but for 100 anchors only.
  std::filesystem::copy_file(dir_ / "model/short_retina_face.onnx", dir_ / "model/retina_face_320.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  FaceDetection d;
  std::vector<FaceDetectInfo> faces;
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar(128, 0, 0));
  try {
    d.findFace(img, faces);
    ADD_FAILURE() << "no error for short outputs";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "face detector output 0 holds 400 values, expected 16800");
  }
  EXPECT_TRUE(faces.empty());
}

TEST(AlignFace, MapsTheLandmarksOntoTheTemplate) {
  // Left of column 120 red, right of it blue; landmarks are the template doubled and
  // moved by (10, 20), so aligned pixel (u, v) samples the image at (10 + 2u, 20 + 2v).
  cv::Mat img(300, 300, CV_8UC3, cv::Scalar(255, 0, 0));
  img(cv::Rect(0, 0, 120, 300)).setTo(cv::Scalar(0, 0, 255));
  std::vector<cv::Point2f> lm;
  for (auto p : AMD64RecognizeFaces::standard_landmarks) lm.emplace_back(10 + 2 * p.x, 20 + 2 * p.y);
  cv::Mat a = AMD64RecognizeFaces::alignFace(img, lm);
  ASSERT_EQ(a.size(), cv::Size(112, 112));
  EXPECT_EQ(a.at<cv::Vec3b>(50, 10), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(a.at<cv::Vec3b>(50, 100), cv::Vec3b(255, 0, 0));

  // A face cut by the border: the part outside the image comes out black.
  std::vector<cv::Point2f> corner;
  for (auto p : AMD64RecognizeFaces::standard_landmarks) corner.emplace_back(p.x - 80, p.y - 80);
  cv::Mat c = AMD64RecognizeFaces::alignFace(img, corner);
  EXPECT_EQ(c.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(c.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 255));

  std::vector<cv::Point2f> same(5, cv::Point2f(50, 50));
  EXPECT_TRUE(AMD64RecognizeFaces::alignFace(img, same).empty());
}

}  // namespace
}  // namespace tvl::ai
