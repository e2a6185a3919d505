/*
 * Checks the built-in desktop font, the drawing of text lines onto a picture, and the handler's
 * choice of the picture to draw on. The drawing tests write small single-colour sources under the
 * sandbox root, run the code, then decode the resulting JPEG and probe it for text and for
 * unchanged background. Failures are checked from both sides: AnnotateImage must return an error
 * and keep the earlier output, while ParseAnnotates must fall back to the source path. The handler
 * is built from stub dependencies and never initialised, so just its picture code runs.
 */
#include "os/internal/osservice/system/annotate.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/sutils/testing/sandbox_root.h"
#include "os/internal/osservice/system/desktop.h"
#include "os/internal/osservice/system/system_handler.h"
#include "os/internal/osservice/system/tests/pictures.h"

namespace tvl::osservice {
namespace {
namespace fs = std::filesystem;
using namespace pictures;

// A glyph is thirteen bytes, one per row, with the columns in the low seven bits: 0x42 in 'A' sets
// bits 6 and 1, its two legs.
TEST(DesktopFont, PrintableAsciiFromTheFixedFont) {
  // 'A' of the 7x13 font, row by row.
  const uint8_t a[kGlyphHeight] = {0x00, 0x00, 0x18, 0x24, 0x42, 0x42, 0x42, 0x7e, 0x42, 0x42, 0x42, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(GlyphRows('A'), a, kGlyphHeight), 0);
  // Rows 11 and 12 are the last two of the thirteen, so ink there means the glyph reaches below
  // the baseline.
  auto below_baseline = [](char c) { return GlyphRows(c)[11] | GlyphRows(c)[12]; };
  EXPECT_NE(below_baseline('g'), 0);  // descenders hang below the baseline
  EXPECT_NE(below_baseline('_'), 0);
  EXPECT_EQ(below_baseline('I'), 0);
  for (char c = 0x21; c < 0x7f; ++c) {
    // ORing the rows together lets one byte answer both questions: zero means a blank glyph, and
    // bit 0x80 means some row uses an eighth column.
    uint8_t ink = 0;
    for (int r = 0; r < kGlyphHeight; ++r) ink |= GlyphRows(c)[r];
    EXPECT_NE(ink, 0) << c;
    EXPECT_EQ(ink & 0x80, 0) << c;  // seven columns only
  }
  // Characters outside the printable range must give blank rows, not a read outside the font
  // table; '\xe4' is negative where char is signed. The failure message prints the number because
  // these characters are unreadable.
  for (char c : {' ', '\n', '\x7f', '\xe4'}) {
    for (int r = 0; r < kGlyphHeight; ++r) EXPECT_EQ(GlyphRows(c)[r], 0) << int(c);
  }
}

class AnnotateTest : public sutils::testing::SandboxRootTest {
 protected:
  // ASSERT macros need a void function, so a decoding failure is recorded with EXPECT and an empty
  // picture is returned. Callers therefore assert the width before they probe pixels.
  Picture Decoded(const std::string& path) {
    auto p = DecodePicture(path);
    EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().msg);
    return p ? *p : Picture{};
  }
};

TEST_F(AnnotateTest, LinesDrawnWhiteAtTheTopRightOfPngAndJpegSources) {
  WritePng(root_ + "/src/a.png", Solid(240, 90, 20, 40, 60));
  WriteJpeg(root_ + "/src/a.jpg", Solid(200, 70, 30, 30, 30));
  // luma is the expected background brightness: the PNG's colour (20, 40, 60) gives 0.299*20 +
  // 0.587*40 + 0.114*60, about 36, and the grey JPEG's equal channels give 30.
  struct Case {
    std::string source;
    std::vector<std::pair<std::string, std::string>> lines;
    int width, height, luma;
  } cases[] = {
      {"/src/a.png", {{"IP", "10.0.0.2,192.168.1.20"}, {"Ver", "3.4.0001"}}, 240, 90, 36},
      {"/src/a.jpg", {{"Ver", "1.0"}}, 200, 70, 30},
      {"/src/a.jpg", {}, 200, 70, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " with " + std::to_string(c.lines.size()) + " lines");
    // All cases write to the same path, so the later ones also show that an existing output is
    // replaced.
    const std::string out = root_ + "/out/backdrop.jpg";
    ASSERT_TRUE(AnnotateImage(root_ + c.source, c.lines, out));
    struct stat st{};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const Picture p = Decoded(out);
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    for (size_t i = 0; i < c.lines.size(); ++i) ExpectLine(p, int(i), c.lines[i].first + ": " + c.lines[i].second);
    if (c.lines.empty()) ExpectNoText(p, c.luma);
    // Away from the text the source shows unchanged.
    EXPECT_NEAR(Luma(p, 5, c.height - 5), c.luma, 4);
  }
}

TEST_F(AnnotateTest, ErrorsLeaveTheOutputAlone) {
  WritePng(root_ + "/src/ok.png", Solid(40, 30, 0, 0, 0));
  Write("/src/garbage.png", "this is no picture");
  Write("/src/blocker", "a file where a folder should be");
  {
    // A PNG cut short after its header.
    std::ifstream in(root_ + "/src/ok.png", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The PNG signature takes 8 bytes and the IHDR chunk 25, so 40 bytes keep the whole header and
    // 7 bytes more: the size is readable but the pixels are missing.
    Write("/src/cut.png", data.substr(0, 40));
    auto jpg = EncodeJpeg(Solid(40, 30, 0, 0, 0), 75);
    ASSERT_TRUE(jpg);
    Write("/src/cut.jpg", jpg->substr(0, jpg->size() / 3));
  }
  // Every case below fails, so this text must survive each of them, including the one whose output
  // lies elsewhere.
  Write("/out/backdrop.jpg", "the earlier picture");
  // The start of the message tells which step failed: opening the source, decoding it or creating
  // the output folder. The last case has a good source, and its folder cannot be made because a
  // regular file occupies the name.
  struct Case {
    std::string source, output, error_start;
  } cases[] = {
      {"/src/missing.png", "/out/backdrop.jpg", "无法打开图片: "},
      {"/src/garbage.png", "/out/backdrop.jpg", "无法解码图片: "},
      {"/src/cut.png", "/out/backdrop.jpg", "无法解码图片: "},
      {"/src/cut.jpg", "/out/backdrop.jpg", "无法解码图片: "},
      {"/src/ok.png", "/src/blocker/backdrop.jpg", "无法创建输出目录: "},
  };
  for (const auto& c : cases) {
    auto st = AnnotateImage(root_ + c.source, {{"Ver", "1.0"}}, root_ + c.output);
    ASSERT_FALSE(st) << c.source;
    EXPECT_TRUE(st.error().msg.starts_with(c.error_start)) << c.source << ": " << st.error().msg;
    EXPECT_EQ(Read("/out/backdrop.jpg"), "the earlier picture") << c.source;
  }
  // A folder that takes no new file.
  auto st = AnnotateImage(root_ + "/src/ok.png", {}, "/proc/backdrop.jpg");
  // /proc exists, so the folder step passes and the error comes from creating the file, which
  // procfs refuses even to root.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("无法创建新图片文件: ")) << st.error().msg;
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(root_ + "/out")) EXPECT_EQ(e.path().filename(), "backdrop.jpg");
}

// The handler's choice of picture and its annotations, on the sandbox root.
class ParseAnnotatesTest : public AnnotateTest {
 protected:
  std::unique_ptr<SystemHandler> Handler(std::vector<std::string> addresses, std::string version) {
    SystemDeps d;
    d.addresses = [addresses] { return addresses; };
    d.version = [version] { return version; };
    // Any mode other than 1 and 12, the two that leave the desktop to the network handler.
    d.system_mode = [] { return int64_t{3}; };
    d.start_desktop = false;
    d.load_power_plan = false;
    return std::make_unique<SystemHandler>(d);
  }
  std::string Out() { return root_ + std::string(kAnnotatedBackground); }
};

TEST_F(ParseAnnotatesTest, PictureChoiceAndLines) {
  // The real system picture comes from the build folder, so the test needs this variable set and
  // the picture built beforehand.
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string system_picture = std::string(build) + "/share/tarvelle1920x1080.png";
  ASSERT_TRUE(fs::exists(system_picture));

  struct Case {
    std::string name;
    bool oem;
    std::vector<std::string> custom;
    std::vector<std::string> addresses;
    std::string version;
    // The expected result: "" for the annotated picture, else the source path returned.
    std::string returned;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"the system's own picture", false, {}, {"192.168.77.10"}, "2.1", "", 1920, {"IP: 192.168.77.10", "Ver: 2.1"}},
      {"the OEM picture preferred", true, {}, {"192.168.77.10", "10.1.2.3"}, "2.1", "", 320,
       {"IP: 192.168.77.10,10.1.2.3", "Ver: 2.1"}},
      {"a custom JPEG before the OEM picture", true, {"/custom/qr.jpg"}, {}, "2.1.0007", "", 300, {"Ver: 2.1.0007"}},
      {"an empty custom path counts as none", true, {""}, {"10.1.2.3"}, "", "", 320, {"IP: 10.1.2.3"}},
      {"no addresses and no version: no text", false, {"/custom/qr.jpg"}, {}, "", "", 300, {}},
      {"an unreadable source comes back as it is", true, {"/custom/broken.png"}, {"10.1.2.3"}, "2.1",
       "/custom/broken.png", 0, {}},
      {"a missing system picture comes back as it is", false, {}, {"10.1.2.3"}, "2.1", kSystemBackground.data(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sandbox, since a leftover OEM or annotated picture would change the
    // next result. Paths are built from root_ only after this.
    TearDown();
    SetUp();
    // The case is recognised by its name, so renaming it would put the system picture in place and
    // break its expectation.
    if (c.name.find("missing system") == std::string::npos) {
      fs::create_directories(root_ + "/root/.config");
      fs::copy_file(system_picture, root_ + std::string(kSystemBackground));
    }
    if (c.oem) WritePng(root_ + std::string(kOemBackground), Solid(320, 120, 90, 10, 10));
    WriteJpeg(root_ + "/custom/qr.jpg", Solid(300, 100, 10, 70, 10));
    // The signature is valid and the rest is not, so the file opens but cannot be decoded. The OEM
    // picture exists in that case too, yet the custom path must come back: a failed drawing does
    // not move on to the next candidate.
    Write("/custom/broken.png", "\x89PNG\r\n\x1a\n not really");
    std::vector<std::string> custom;
    // An empty path stays empty; with root_ in front it would name the sandbox folder and no
    // longer test the skipping of empty entries.
    for (const auto& p : c.custom) custom.push_back(p.empty() ? p : root_ + p);

    auto h = Handler(c.addresses, c.version);
    const std::string got = h->ParseAnnotates(custom);
    if (!c.returned.empty()) {
      EXPECT_EQ(got, root_ + c.returned);
      EXPECT_FALSE(fs::exists(Out()));
      continue;
    }
    ASSERT_EQ(got, Out());
    struct stat st{};
    ASSERT_EQ(::stat(fs::path(Out()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the folder made for it
    const Picture p = Decoded(got);
    ASSERT_EQ(p.width, c.width);
    // Rows are filled without gaps: with no addresses, "Ver: 2.1.0007" stands on row 0, where the
    // IP line would otherwise be.
    for (size_t i = 0; i < c.lines.size(); ++i) ExpectLine(p, int(i), c.lines[i]);
    // The brightness is sampled at the top left, away from where text would be drawn.
    if (c.lines.empty()) ExpectNoText(p, Luma(p, 5, 5));
  }
}

TEST_F(ParseAnnotatesTest, ALinkAtTheFixedPathIsReplacedNotFollowed) {
  WritePng(root_ + std::string(kOemBackground), Solid(64, 48, 90, 10, 10));
  Write("/victim/file", "must stay");
  fs::create_directories(fs::path(Out()).parent_path());
  fs::create_symlink(root_ + "/victim/file", Out());
  auto h = Handler({"10.1.2.3"}, "2.1");
  ASSERT_EQ(h->ParseAnnotates({}), Out());
  EXPECT_EQ(Read("/victim/file"), "must stay");
  EXPECT_FALSE(fs::is_symlink(Out()));
  struct stat st{};
  // lstat looks at the path itself, where stat would report the target of a link that had
  // survived.
  ASSERT_EQ(::lstat(Out().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Decoded(Out()).width, 64);
}

}  // namespace
}  // namespace tvl::osservice
