// The detector's arithmetic: anchors, decoding, threshold, cap, suppression and the
// way back to the source image.
#include <gtest/gtest.h>

#include <cmath>

#include "ai/face/face_detection.h"

namespace tvl::ai {
namespace {

TEST(FaceAnchors, GridOf4200WithLevelsInOrder) {
  auto a = FaceDetection::generateAnchors(320, 320);
  ASSERT_EQ(a.size(), 4200u);
  struct Case {
    std::size_t index;
    AnchorBox want;
  } cases[] = {
      {0, {0.0125f, 0.0125f, 0.05f, 0.05f}},
      {1, {0.0125f, 0.0125f, 0.1f, 0.1f}},
      {2, {0.0375f, 0.0125f, 0.05f, 0.05f}},
      {3200, {0.025f, 0.025f, 0.2f, 0.2f}},  // level 1 starts: step 16, size 64
      {4000, {0.05f, 0.05f, 0.8f, 0.8f}},    // level 2 starts: step 32, size 256
      {4199, {0.95f, 0.95f, 1.6f, 1.6f}},    // not clipped to 1
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(a[c.index].cx, c.want.cx) << c.index;
    EXPECT_FLOAT_EQ(a[c.index].cy, c.want.cy) << c.index;
    EXPECT_FLOAT_EQ(a[c.index].s_kx, c.want.s_kx) << c.index;
    EXPECT_FLOAT_EQ(a[c.index].s_ky, c.want.s_ky) << c.index;
  }
}

TEST(FaceDecode, BoxAndLandmarksFromOffsets) {
  AnchorBox a{0.5f, 0.5f, 0.1f, 0.1f};
  cv::Rect2f zero = FaceDetection::bboxPred(a, cv::Vec4f(0, 0, 0, 0));
  EXPECT_FLOAT_EQ(zero.x, 144);
  EXPECT_FLOAT_EQ(zero.y, 144);
  EXPECT_FLOAT_EQ(zero.width, 32);
  EXPECT_FLOAT_EQ(zero.height, 32);
  // A centre offset of 1 moves by 0.1 of the side; a size offset of 5 scales by e.
  cv::Rect2f moved = FaceDetection::bboxPred(a, cv::Vec4f(1, -1, 5, 0));
  EXPECT_NEAR(moved.x + moved.width / 2, 163.2f, 1e-3);
  EXPECT_NEAR(moved.y + moved.height / 2, 156.8f, 1e-3);
  EXPECT_NEAR(moved.width, 32 * std::exp(1.0f), 1e-3);
  auto pts = FaceDetection::landmarkPred(a, {{0, 0}, {10, -10}});
  EXPECT_FLOAT_EQ(pts[0].x, 160);
  EXPECT_FLOAT_EQ(pts[1].x, 192);
  EXPECT_FLOAT_EQ(pts[1].y, 128);
}

TEST(FaceDecode, PaddingOfThePreparedSquare) {
  FaceDetection d;
  // 640 x 480: 80 black rows above and below, so rows 0..39 and 280..319 of the
  // prepared square are black and the middle keeps the colour.
  cv::Mat wide(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat p = d.preProcess(wide);
  ASSERT_EQ(p.size(), cv::Size(320, 320));
  EXPECT_EQ(p.at<cv::Vec3b>(39, 160), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(p.at<cv::Vec3b>(40, 160), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(p.at<cv::Vec3b>(279, 160), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(p.at<cv::Vec3b>(280, 160), cv::Vec3b(0, 0, 0));
  // 480 x 640: the border is on the left and right.
  cv::Mat tall(640, 480, CV_8UC3, cv::Scalar(200, 200, 200));
  p = d.preProcess(tall);
  EXPECT_EQ(p.at<cv::Vec3b>(160, 39), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(p.at<cv::Vec3b>(160, 40), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(p.at<cv::Vec3b>(160, 280), cv::Vec3b(0, 0, 0));
  // 101 x 100: no top border, the odd row at the bottom.
  cv::Mat odd(100, 101, CV_8UC3, cv::Scalar(200, 200, 200));
  p = d.preProcess(odd);
  EXPECT_EQ(p.at<cv::Vec3b>(0, 160), cv::Vec3b(200, 200, 200));
  EXPECT_LT(p.at<cv::Vec3b>(319, 160)[0], 200);
}

TEST(FaceDecode, MappingBackToTheImage) {
  struct Case {
    const char* name;
    int cols, rows;
    cv::Rect2f decoded;
    cv::Rect2f want;
  } cases[] = {
      {"wide image", 640, 480, {100, 60, 50, 40}, {200, 40, 100, 80}},
      {"left edge clips x, keeps width", 640, 480, {-5, 100, 30, 30}, {0, 120, 60, 60}},
      {"right edge cuts width", 640, 480, {300, 100, 30, 30}, {600, 120, 40, 60}},
      {"bottom edge cuts height", 640, 480, {100, 270, 30, 30}, {200, 460, 60, 20}},
      {"tall image", 480, 640, {100, 60, 50, 40}, {120, 120, 100, 80}},
  };
  for (const auto& c : cases) {
    FaceDetection d;
    d.preProcess(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar::all(0)));
    FaceDetectInfo f{0.95f, c.decoded, {{150, 80}, {-10, 330}}};
    d.mapToImage(f);
    EXPECT_EQ(f.box, c.want) << c.name;
    EXPECT_EQ(f.score, 0.95f) << c.name;
  }
  FaceDetection d;
  d.preProcess(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
  FaceDetectInfo f{0.95f, {100, 60, 50, 40}, {{150, 80}, {-10, 330}}};
  d.mapToImage(f);
  EXPECT_EQ(f.landmarks[0], cv::Point2f(300, 80));
  EXPECT_EQ(f.landmarks[1], cv::Point2f(-20, 580));  // not clamped
}

TEST(FaceSuppression, OverlapRatioAndIntersection) {
  auto face = [](float x, float y, float w, float h) { return FaceDetectInfo{1.0f, {x, y, w, h}, {}}; };
  struct Case {
    const char* name;
    FaceDetectInfo first, second;
    std::vector<int> keep;
  } cases[] = {
      {"ratio exactly 0.4 keeps both", face(0, 0, 10, 10), face(0, 0, 10, 4), {0, 1}},
      {"ratio 0.41 drops the second", face(0, 0, 10, 10), face(0, 0, 10, 4.1f), {0}},
      {"disjoint", face(0, 0, 10, 10), face(20, 20, 10, 10), {0, 1}},
      {"touching edges", face(0, 0, 10, 10), face(10, 0, 10, 10), {0, 1}},
      {"two empty boxes", face(5, 5, 0, 0), face(5, 5, 0, 0), {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<int> keep{99};
    FaceDetection::nms({c.first, c.second}, keep);
    EXPECT_EQ(keep, c.keep) << c.name;
  }
  EXPECT_FLOAT_EQ(FaceDetection::intersectionArea(face(0, 0, 10, 10), face(5, 2, 10, 4)), 20);
  EXPECT_FLOAT_EQ(FaceDetection::intersectionArea(face(5, 2, 10, 4), face(0, 0, 10, 10)), 20);
  EXPECT_FLOAT_EQ(FaceDetection::intersectionArea(face(0, 0, 10, 10), face(2, 2, 3, 3)), 9);  // inside
  EXPECT_FLOAT_EQ(FaceDetection::intersectionArea(face(0, 0, -1, 10), face(0, 0, 10, 10)), 0);
}

// Raw outputs with every score 0 and every offset 0; tests light up anchors.
struct Outputs {
  std::vector<float> loc = std::vector<float>(4200 * 4, 0.0f);
  std::vector<float> conf = std::vector<float>(4200 * 2, 0.0f);
  std::vector<float> landms = std::vector<float>(4200 * 10, 0.0f);
  void Score(std::size_t anchor, float s) { conf[2 * anchor + 1] = s; }
};

TEST(FacePostProcess, ThresholdOrderAndCap) {
  FaceDetection d;
  d.preProcess(cv::Mat(320, 320, CV_8UC3, cv::Scalar::all(0)));  // scale 1, no padding
  Outputs o;
  o.Score(3200, 0.9f);                         // exactly the threshold: kept
  o.Score(3210, std::nextafter(0.9f, 0.0f));   // just below: dropped
  o.Score(3220, 0.95f);
  o.conf[2 * 3220] = 5.0f;                     // the background value is not looked at
  std::vector<FaceDetectInfo> faces;
  d.postProcess(o.loc.data(), o.conf.data(), o.landms.data(), faces);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].score, 0.95f);
  EXPECT_EQ(faces[1].score, 0.9f);
  // Anchor 3200: centre (8, 8), 64 px, offsets 0: the box (-24, -24, 64, 64).
  EXPECT_EQ(faces[1].box, cv::Rect2f(0, 0, 64, 64));  // raising x and y keeps the size
  ASSERT_EQ(faces[1].landmarks.size(), 5u);
  EXPECT_EQ(faces[1].landmarks[0], cv::Point2f(8, 8));

  // 751 candidates on level 0's small anchors, which never overlap by more than a
  // third, so only the cap can drop one: the lowest score.
  Outputs many;
  for (std::size_t i = 0; i < 751; ++i) many.Score(2 * i, 0.91f + 0.0001f * static_cast<float>(751 - i));
  std::vector<FaceDetectInfo> capped;
  d.postProcess(many.loc.data(), many.conf.data(), many.landms.data(), capped);
  EXPECT_EQ(capped.size(), 750u);
  for (const auto& f : capped) EXPECT_GT(f.score, 0.91f + 0.0001f * 1.5f);
}

}  // namespace
}  // namespace tvl::ai
