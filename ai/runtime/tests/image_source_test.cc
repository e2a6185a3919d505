// Image paths must stay below a pool root, symbolic links included, and images are
// bounded in bytes and pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "ai/runtime/image_source.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

namespace fs = std::filesystem;

TEST(ReadImage, PathsAndLimits) {
  testing::TempDir dir;
  fs::create_directories(dir / "pool/photos");
  fs::create_directories(dir / "outside");
  testing::WriteSolid(dir / "pool/photos/a.png", 40, 30, {0, 0, 255});
  testing::WriteSolid(dir / "outside/b.png", 4, 4, {0, 0, 255});
  std::ofstream(dir / "pool/photos/note.txt") << "not a picture";
  fs::create_symlink(dir / "outside/b.png", dir / "pool/photos/link.png");
  fs::create_symlink("a.png", dir / "pool/photos/inner.png");
  ASSERT_EQ(::mkfifo((dir / "pool/photos/pipe.png").c_str(), 0600), 0);

  AiSettings s;
  s.pool_roots = {dir / "pool"};
  s.max_image_pixels = 40 * 30;
  SetAiSettings(s);

  using K = ImageReadError::Kind;
  struct Case {
    std::string path;
    bool ok;
    K kind;
  } cases[] = {
      {dir / "pool/photos/a.png", true, K::Unreadable},
      {dir / "pool/photos/inner.png", true, K::Unreadable},      // a link that stays inside
      {dir / "pool/photos/../photos/a.png", true, K::Unreadable},
      {dir / "outside/b.png", false, K::OutsidePools},
      {dir / "pool/../outside/b.png", false, K::OutsidePools},
      {dir / "pool/photos/link.png", false, K::OutsidePools},    // a link out of the pool
      {"pool/photos/a.png", false, K::OutsidePools},              // relative
      {dir / "pool", false, K::OutsidePools},                     // the root itself
      {dir / "pool/photos/missing.png", false, K::Unreadable},
      {dir / "pool/photos/note.txt", false, K::Unreadable},
      {dir / "pool/photos", false, K::Unreadable},                // a folder
      {dir / "pool/photos/pipe.png", false, K::Unreadable},       // a FIFO, without blocking
      {dir / "pool/photos/a.png" + std::string(1, '\0') + "x", false, K::Unreadable},
  };
  for (const auto& c : cases) {
    auto img = ReadImage(c.path);
    EXPECT_EQ(img.has_value(), c.ok) << c.path;
    if (img) {
      EXPECT_EQ(img->cols, 40) << c.path;
      EXPECT_EQ(img->type(), CV_8UC3) << c.path;
    } else {
      EXPECT_EQ(img.error().kind, c.kind) << c.path;
    }
  }

  s.max_image_pixels = 40 * 30 - 1;
  SetAiSettings(s);
  auto big = ReadImage(dir / "pool/photos/a.png");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, K::Unreadable);
  EXPECT_EQ(ImageReadStatus(big.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(ImageReadStatus(big.error()).error_message(), "图片读取错误");

  s.max_image_pixels = 1 << 20;
  s.max_image_bytes = 10;
  SetAiSettings(s);
  EXPECT_FALSE(ReadImage(dir / "pool/photos/a.png"));

  auto outside = ReadImage(dir / "outside/b.png");
  EXPECT_EQ(ImageReadStatus(outside.error()).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// A JPEG is decoded reduced (1/2, 1/4, 1/8) as far as the pipeline's need allows,
// and reports the size of the whole picture; other formats are decoded whole.
TEST(ReadImage, ReducedJpegDecoding) {
  testing::TempDir dir;
  fs::create_directories(dir / "pool");
  cv::Mat img(1000, 2000, CV_8UC3, cv::Scalar(0, 0, 255));
  ASSERT_TRUE(cv::imwrite(dir / "pool/big.jpg", img));
  ASSERT_TRUE(cv::imwrite(dir / "pool/big.png", img));
  ASSERT_TRUE(cv::imwrite(dir / "pool/odd.jpg", cv::Mat(999, 1999, CV_8UC3, cv::Scalar::all(9))));
  AiSettings s;
  s.pool_roots = {dir / "pool"};
  s.max_image_pixels = 2000 * 1000;
  SetAiSettings(s);

  struct Case {
    const char* file;
    ReadSize need;
    cv::Size decoded, full;
  } cases[] = {
      {"big.jpg", {0, 0}, {250, 125}, {2000, 1000}},
      {"big.jpg", {260, 260}, {1000, 500}, {2000, 1000}},  // 1/4 would leave 250 rows
      {"big.jpg", {224, 224}, {500, 250}, {2000, 1000}},
      {"big.jpg", {0, 2240}, {2000, 1000}, {2000, 1000}},  // the face pipeline's need
      {"big.jpg", {0, 1000}, {1000, 500}, {2000, 1000}},
      {"odd.jpg", {0, 0}, {250, 125}, {1999, 999}},        // sides rounded up
      {"big.png", {0, 0}, {2000, 1000}, {2000, 1000}},
  };
  for (const auto& c : cases) {
    auto got = ReadImage(dir / (std::string("pool/") + c.file), c.need);
    ASSERT_TRUE(got) << c.file << ": " << got.error().detail;
    EXPECT_EQ(got->image.size(), c.decoded) << c.file << " " << c.need.min_short_side << "/" << c.need.min_long_side;
    EXPECT_EQ(got->full, c.full) << c.file;
    EXPECT_EQ(got->image.type(), CV_8UC3);
  }
  // The limit holds for the whole picture, however small it would be decoded.
  s.max_image_pixels = 2000 * 1000 - 1;
  SetAiSettings(s);
  EXPECT_FALSE(ReadImage(dir / "pool/big.jpg", ReadSize{0, 0}));
  EXPECT_FALSE(ReadImage(dir / "pool/big.png", ReadSize{0, 0}));
}

}  // namespace
}  // namespace tvl::ai
