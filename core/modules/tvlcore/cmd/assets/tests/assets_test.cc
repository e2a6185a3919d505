// The board pictures of the login page on a running server: the board maker's asset
// files byte for byte, our built-in logo and favicon otherwise (decoded here by libpng),
// and the content type taken from the bytes.
#include "core/modules/tvlcore/cmd/assets/assets.h"

#include <png.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/natsasync/base64.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"

namespace tvl::core::assets {
namespace {

// `ok` stays false unless libpng reads all the pixels and agrees with the header on the size. The
// other fields are filled from the raw header even when that fails.
struct PNGInfo {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int depth = 0, color = 0;
};

// Reads the whole picture with libpng; the header's own fields besides.
PNGInfo ReadPNG(const std::string& bytes) {
  PNGInfo out;
  // The 8-byte signature plus the whole 25-byte IHDR chunk: length, type, 13 bytes of data and
  // checksum.
  if (bytes.size() < 33) return out;
  auto be32 = [&](size_t at) {
    // The cast to uint8_t comes first so that bytes from 0x80 up are not sign-extended. The bytes
    // 00 00 02 C2 give 2 * 256 + 194 = 706.
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  // The IHDR data starts at byte 16: four bytes of width, four of height, then one each for bit
  // depth and colour type.
  out.width = be32(16);
  out.height = be32(20);
  out.depth = uint8_t(bytes[24]);
  out.color = uint8_t(bytes[25]);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  img.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format, so the format has to be set before the buffer is sized.
  std::string pixels(PNG_IMAGE_SIZE(img), '\0');
  out.ok = png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr) != 0 && img.width == out.width &&
           img.height == out.height;
  png_image_free(&img);
  return out;
}

// Runs the two routes over a sandbox root that starts without the board maker's files, so the
// built-in pictures answer until a test writes one.
class AssetRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    auto app = std::make_shared<web::App>();
    app->Handle("GET", "/tvl/assets/mainboard/logo", {MainboardLogo});
    app->Handle("GET", "/tvl/assets/mainboard/favicon", {MainboardFavicon});
    server_ = std::make_unique<web::testing::RouteServer>(app);
  }
  void TearDown() override {
    // Puts the program's own pictures back even when a test stopped at an assertion after
    // replacing them. The Env is global and would leak into the next test.
    SetEnv({});
    server_.reset();
    SandboxRootTest::TearDown();
  }
  struct Got {
    int status = 0;
    web::Headers headers;
    std::string body;
  };
  // No value means that the request itself failed. A body that cannot be read comes back as an
  // empty string, so tests compare the body and not just the status.
  std::optional<Got> Get(const std::string& path) {
    web::ClientRequest req;
    req.method = "GET";
    req.url = server_->URL(path);
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r.has_value());
    if (!r) return std::nullopt;
    auto body = (*r)->ReadAll();
    return Got{(*r)->Status(), (*r)->ResponseHeaders(), body ? *body : ""};
  }

  std::unique_ptr<web::testing::RouteServer> server_;
  web::Client client_;
};

// Depth 8 and RGBA are what EncodePNG writes whatever the source picture used, so this also shows
// that the pictures were encoded again.
TEST_F(AssetRoutesTest, BuiltInPicturesAreRGBAOfTheirSizes) {
  struct Case {
    std::string path;
    uint32_t width, height;
  } cases[] = {{"/tvl/assets/mainboard/logo", 706, 268}, {"/tvl/assets/mainboard/favicon", 1600, 1600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    auto info = ReadPNG(r->body);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.depth, 8);
    EXPECT_EQ(info.color, PNG_COLOR_TYPE_RGBA);
  }
}

TEST_F(AssetRoutesTest, TheBoardMakersAssetFileIsSentByteForByte) {
  // Not even a picture: the file is sent as it is, typed by its bytes.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // With the signature this makes 100008 bytes, more than one 64 KiB chunk, so the streaming loop
  // has to go round twice. The values run through all byte values, zero included.
  for (int i = 0; i < 100000; ++i) bytes.push_back(char(i * 7));
  struct Case {
    std::string file, path;
  } cases[] = {{std::string(kOEMAssetsLogo), "/tvl/assets/mainboard/logo"},
               {std::string(kOEMAssetsFavicon), "/tvl/assets/mainboard/favicon"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Write(c.file, bytes);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100 kB of binary data.
    EXPECT_TRUE(r->body == bytes) << r->body.size();
  }
  // A folder in the file's place is no file: the built-in logo.
  std::filesystem::remove(root_ + std::string(kOEMAssetsLogo));
  // The loop above left a file under this name, hence the removal first. A folder can be opened
  // for reading, so this case depends on ServePicture's check for a regular file.
  std::filesystem::create_directories(root_ + std::string(kOEMAssetsLogo));
  auto r = Get("/tvl/assets/mainboard/logo");
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadPNG(r->body).width, 706u);
}

TEST_F(AssetRoutesTest, NoPictureAtAllIsANotFoundWithoutBody) {
  Env env;
  // The two sources fail at different steps: the logo text is not Base64, while the favicon text
  // decodes but has no PNG signature.
  env.logo = [] { return BuiltinPNG("broken ***"); };
  env.favicon = [] { return BuiltinPNG(natsasync::Base64Encode("not a picture")); };
  SetEnv(std::move(env));
  for (const char* path : {"/tvl/assets/mainboard/logo", "/tvl/assets/mainboard/favicon"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
  }
  // The board maker's file still wins.
  Write(std::string(kOEMAssetsFavicon), "GIF89a-icon");
  // Works with the broken sources still set, because the file is tried before any of them is
  // called.
  auto r = Get("/tvl/assets/mainboard/favicon");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GIF89a-icon");
  EXPECT_EQ(r->headers.Get("Content-Type"), "image/gif");
  SetEnv({});
}

TEST(BuiltinPictureTest, TextThatIsNotAPictureFails) {
  // The built-in text decodes whatever its line breaks and surrounding blanks.
  const std::string logo = *BuiltinLogo();
  const std::string b64 = natsasync::Base64Encode(logo);
  std::string broken;
  // Lines of 10 characters cut through the 4-character groups of Base64, so the breaks must be
  // gone before decoding.
  for (size_t i = 0; i < b64.size(); i += 10) broken += b64.substr(i, 10) + "\r\n";
  auto again = BuiltinPNG("  " + broken + " ");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(ReadPNG(*again).width, 706u);

  EXPECT_FALSE(BuiltinPNG("not base64 ***").has_value());
  EXPECT_FALSE(BuiltinPNG(natsasync::Base64Encode("GIF89a, not a PNG")).has_value());
  // The signature is intact here, so the error arises later, when libpng asks for more bytes than
  // are left.
  EXPECT_FALSE(BuiltinPNG(natsasync::Base64Encode(logo.substr(0, logo.size() / 2))).has_value());  // cut short
}

TEST(DetectContentTypeTest, TheFirstBytesNameTheType) {
  // Heads with zero bytes are built with an explicit length, since a plain literal would stop at
  // the first zero. Three bytes of the PNG signature are not enough, and SVG text has no type of
  // its own.
  struct Case {
    std::string head, type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"\x89PN", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"<svg xmlns=...>", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace tvl::core::assets
