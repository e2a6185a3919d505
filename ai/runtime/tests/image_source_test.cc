// Image paths must stay below a pool root, symbolic links included, and images are
// bounded in bytes and pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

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

}  // namespace
}  // namespace tvl::ai
