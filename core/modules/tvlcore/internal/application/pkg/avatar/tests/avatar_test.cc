// The avatars on small pictures made here: the identicon, an upload in every accepted
// format, the name and content rules, the pixel bound, and what a failure leaves.
#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"

#include <sys/stat.h>
#include <webp/encode.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "imaging/imaging.h"

namespace tvl::core::avatar {
namespace {

// A w x h picture of two colours split down the middle.
imaging::Image Picture(int w, int h) {
  imaging::Image img = imaging::Image::NewNRGBA(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows start img.stride bytes apart and a pixel takes four bytes, so (x, y) lies at y *
      // stride + x * 4.
      uint8_t* p = img.pix.data() + size_t(y) * img.stride + size_t(x) * 4;
      // At w = 40 the columns 0 to 19 are the reddish half and 20 to 39 the bluish one; an odd
      // width gives its extra column to the right.
      const bool left = x < w / 2;
      p[0] = left ? 200 : 10, p[1] = 30, p[2] = left ? 10 : 220, p[3] = 255;
    }
  }
  return img;
}

std::string Encoded(const imaging::Image& img, imaging::Format f) {
  if (f == imaging::Format::WEBP) {
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(img.pix.data(), img.Width(), img.Height(), img.stride, &out);
    std::string bytes(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return bytes;
  }
  std::ostringstream out;
  // ASSERT_TRUE works only in functions that return void, so a failed encode is recorded here and
  // the test goes on.
  EXPECT_TRUE(imaging::Encode(out, img, f).has_value());
  return std::move(out).str();
}

// A PNG whose header announces w x h pixels and that holds none.
std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  // PNG stores its integers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The checksum covers type and data together, while the length in front counts the data alone.
    const std::string td = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
  };
  // After width and height come 8 bits per channel, colour type 6 (RGBA), the standard compression
  // and filter methods, and no interlacing.
  std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// Gives each test a new temporary directory as the root under which avatars are stored, so that no
// test sees the files of another.
class AvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-avatar-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_.emplace(dir_);
  }
  void TearDown() override {
    // The scoped root ends before the directory it was given is deleted.
    root_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The stored avatar decoded; nothing when none is stored.
  std::optional<imaging::Image> Stored(const std::string& user) {
    auto bytes = sutils::ReadFile(AvatarPath(user));
    // A file that cannot be read counts as not stored, whereas stored bytes that do not decode
    // also fail the test.
    if (!bytes) return std::nullopt;
    auto img = imaging::Decode(*bytes);
    EXPECT_TRUE(img.has_value());
    return img ? std::optional(std::move(*img)) : std::nullopt;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st{};
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // A failed stat gives 0, which matches none of the expected modes.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
  std::optional<sutils::ScopedRoot> root_;
};

TEST_F(AvatarTest, TheIdenticonIsOneNamesOwnPictureDrawnOnEveryRequest) {
  auto a = GetUserAvatar("alice01"), again = GetUserAvatar("alice01"), b = GetUserAvatar("bob001");
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, GetDefaultAvatar("alice01").value());
  auto img = imaging::Decode(*a);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width(), kAvatarSize);
  EXPECT_EQ(img->Height(), kAvatarSize);
  // Mirrored left to right, on the light grey ground at the border.
  auto rgba = imaging::Clone(*img);
  // Every fifth pixel in both directions is compared with its mirror image, column 0 with the last
  // one, alpha included.
  for (int y = 0; y < kAvatarSize; y += 5) {
    for (int x = 0; x < kAvatarSize; x += 5) {
      const uint8_t *p = rgba.At(x, y), *q = rgba.At(kAvatarSize - 1 - x, y);
      ASSERT_TRUE(std::equal(p, p + 4, q)) << x << "," << y;
    }
  }
  EXPECT_EQ(rgba.At(0, 0)[0], 240);
  EXPECT_EQ(rgba.At(0, 0)[1], 240);
  EXPECT_EQ(rgba.At(0, 0)[2], 240);
  // Never stored.
  EXPECT_FALSE(std::filesystem::exists(sutils::RootPath(std::string(kAvatarDir))));
}

TEST_F(AvatarTest, AnUploadInEachAcceptedFormatIsStoredAsA256PixelPNG) {
  const auto pic = Picture(40, 30);
  struct Case {
    std::string filename;
    imaging::Format content;
  } cases[] = {
      {"photo.jpg", imaging::Format::JPEG},  {"photo.JPG", imaging::Format::JPEG},  {"a/b.c/photo.jpeg", imaging::Format::JPEG},
      {"photo.png", imaging::Format::PNG},   {"photo.gif", imaging::Format::GIF},   {"photo.tif", imaging::Format::TIFF},
      {"photo.TIFF", imaging::Format::TIFF}, {"photo.bmp", imaging::Format::BMP},   {"photo.webp", imaging::Format::WEBP},
      // The content decides the decoding; the extension only has to be in the list.
      {"photo.png", imaging::Format::JPEG},  {"photo.gif", imaging::Format::WEBP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " holding " + std::string(imaging::FormatName(c.content)));
    // Starting without the folder, a case cannot pass on the file that the case before it stored.
    std::filesystem::remove_all(sutils::RootPath(std::string(kAvatarDir)));
    ASSERT_TRUE(PostUserAvatar("alice01", Encoded(pic, c.content), c.filename).has_value());
    auto bytes = sutils::ReadFile(AvatarPath("alice01"));
    ASSERT_TRUE(bytes.has_value());
    // The PNG signature is expected whatever format came in, so a JPEG must have been converted,
    // not copied.
    EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto stored = Stored("alice01");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Width(), 256);
    EXPECT_EQ(stored->Height(), 256);
    EXPECT_EQ(GetUserAvatar("alice01").value(), *bytes);
    // Under a umask of 022 a file created with 0664 would end up as 0644, so there this holds only
    // if the mode is set explicitly.
    EXPECT_EQ(ModeOf(AvatarPath("alice01")), 0664u);
    EXPECT_EQ(ModeOf(std::filesystem::path(AvatarPath("alice01")).parent_path()), 0755u);
  }
  EXPECT_EQ(AvatarPath("alice01"), sutils::RootPath("/tarvelle/system/avatar/user-alice01/default.png"));
}

TEST_F(AvatarTest, AWidePictureIsStretchedToTheSquare) {
  ASSERT_TRUE(PostUserAvatar("alice01", Encoded(Picture(1000, 500), imaging::Format::PNG), "wide.png").has_value());
  auto stored = Stored("alice01");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Width(), 256);
  ASSERT_EQ(stored->Height(), 256);
  // The two halves keep their width: the split stays in the middle, not cropped.
  auto rgba = imaging::Clone(*stored);
  // The split at column 500 of 1000 lands at 500 * 256 / 1000 = 128. Columns 100 and 156 lie 28 to
  // either side, away from the blended edge, and the loose thresholds allow for rounding.
  EXPECT_GT(rgba.At(100, 128)[0], 150);
  EXPECT_LT(rgba.At(156, 128)[0], 60);
  EXPECT_GT(rgba.At(156, 128)[2], 150);
}

TEST_F(AvatarTest, ARefusedUploadKeepsThePreviousAvatar) {
  ASSERT_TRUE(PostUserAvatar("alice01", Encoded(Picture(20, 20), imaging::Format::PNG), "first.png").has_value());
  const std::string before = sutils::ReadFile(AvatarPath("alice01")).value();
  // A complete, valid JPEG, so the cases with a bad file name can fail only because of that name.
  const std::string jpeg = Encoded(Picture(20, 20), imaging::Format::JPEG);
  struct Case {
    std::string what, filename, data, error;
  } cases[] = {
      {"no extension", "photo", jpeg, std::string(kErrFormatUnsupported)},
      {"an extension not in the list", "photo.heic", jpeg, std::string(kErrFormatUnsupported)},
      {"a dot only in a folder name", "a.png/photo", jpeg, std::string(kErrFormatUnsupported)},
      {"text named as a picture", "a.png", "this is not a picture", std::string(kErrImageFormat)},
      {"a truncated picture", "cut.jpg", jpeg.substr(0, jpeg.size() / 2), std::string(kErrImageFormat)},
      {"more pixels than the bound", "huge.png", PNGHeaderOnly(20000, 20000), std::string(kErrImageFormat)},
      {"nothing", "empty.png", "", std::string(kErrImageFormat)},
  };
  // The seven cases run on the same folder without a reset, so the first avatar has to outlast all
  // of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = PostUserAvatar("alice01", c.data, c.filename);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, c.error);
    EXPECT_EQ(sutils::ReadFile(AvatarPath("alice01")).value(), before);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(AvatarPath("alice01")).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AvatarTest, OnlyValidatedNamesBecomeFolders) {
  const std::string png = Encoded(Picture(8, 8), imaging::Format::PNG);
  for (const std::string name : {"../etc", "a/b", "..", "", "name with space"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AvatarPath(name), "");
    // Picture and extension are valid, so the name alone causes the error.
    auto st = PostUserAvatar(name, png, "x.png");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, kErrWrite);
    // Such a name still has its identicon.
    EXPECT_TRUE(GetUserAvatar(name).has_value());
  }
  // Not even the common parent folder may appear, since no upload succeeded.
  EXPECT_FALSE(std::filesystem::exists(sutils::RootPath(std::string(kAvatarDir))));
  EXPECT_FALSE(std::filesystem::exists(sutils::RootPath("/etc")));
}

TEST_F(AvatarTest, AStoredPathThatIsNoFileGivesTheIdenticon) {
  // A directory is made where the PNG would be, so the path exists but cannot be read as a file.
  std::filesystem::create_directories(AvatarPath("alice01"));
  EXPECT_EQ(GetUserAvatar("alice01").value(), GetDefaultAvatar("alice01").value());
}

}  // namespace
}  // namespace tvl::core::avatar
