// Thumbnails and previews of files in a sandbox space, made by the real libvips,
// ffprobe, ffmpeg and dcraw; the fixtures are drawn with ImageMagick and ffmpeg, and a
// small RAW file with an embedded preview is written by the test itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/application/images/images.h"
#include "os/internal/osservice/testing/handlers.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace tvl::images {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void RunTool(std::vector<std::string> args) {
  std::string prog = args.front();
  args.erase(args.begin());
  auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(prog, args), 60s));
  ASSERT_TRUE(st) << prog << ": " << st.error().msg;
}
// Width, height and loader of an image file.
struct Info {
  int w = 0, h = 0;
  std::string format;
};
Info InfoOf(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  auto img = libvips::LoadFd(fd);
  ::close(fd);
  if (!img) return {};
  std::string data = ReadAll(p);
  std::string fmt = data.starts_with("\xff\xd8") ? "jpeg" : data.substr(8, 4) == "WEBP" ? "webp" : "other";
  return {libvips::Width(*img), libvips::Height(*img), fmt};
}

// A little-endian TIFF with a 16-bit raw strip (IFD0, made "Canon") and a JPEG preview
// (IFD1), the layout in which cameras embed their previews.
std::string RawWithPreview(const std::string& jpg) {
  auto u16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  const uint32_t W = 16, H = 8;
  std::string raw(W * H * 2, '\0');
  std::string make("Canon\0", 6), model("EOS 5D\0", 7);
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t n0 = 12, n1 = 9, ifd0 = 8, ifd1 = ifd0 + 2 + n0 * 12 + 4, data = ifd1 + 2 + n1 * 12 + 4;
  std::string blob;
  auto add = [&](const std::string& b) {
    uint32_t off = data + static_cast<uint32_t>(blob.size());
    blob += b;
    if (blob.size() % 2) blob += '\0';
    return off;
  };
  uint32_t mo = add(make), md = add(model), ro = add(raw), jo = add(jpg);
  std::vector<E> e0{{254, 4, 1, 0},       {256, 4, 1, W},     {257, 4, 1, H},       {258, 3, 1, 16},
                    {259, 3, 1, 1},       {262, 3, 1, 32803}, {271, 2, 6, mo},      {272, 2, 7, md},
                    {273, 4, 1, ro},      {277, 3, 1, 1},     {278, 4, 1, H},       {279, 4, 1, W * H * 2}};
  std::vector<E> e1{{254, 4, 1, 1}, {256, 4, 1, 64},  {257, 4, 1, 48}, {258, 3, 1, 8},
                    {259, 3, 1, 6}, {262, 3, 1, 6},   {273, 4, 1, jo}, {277, 3, 1, 3},
                    {279, 4, 1, static_cast<uint32_t>(jpg.size())}};
  std::string out = "II*";
  out += '\0';
  u32(out, ifd0);
  for (auto* list : {&e0, &e1}) {
    u16(out, static_cast<uint16_t>(list->size()));
    for (const auto& e : *list) {
      u16(out, e.tag);
      u16(out, e.type);
      u32(out, e.count);
      if (e.type == 3 && e.count == 1) {
        u16(out, static_cast<uint16_t>(e.value));
        u16(out, 0);
      } else {
        u32(out, e.value);
      }
    }
    u32(out, list == &e0 ? ifd1 : 0);
  }
  return out + blob;
}

class ImagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tvl-img-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    ASSERT_TRUE(libvips::Start());
    fixtures_ = fs::path(root_) / "fixtures";
    fs::create_directories(fixtures_);
    RunTool({"convert", "-size", "600x1200", "gradient:red-blue", (fixtures_ / "portrait.jpg").string()});
    RunTool({"convert", "-size", "40x30", "xc:green", (fixtures_ / "icon.png").string()});
    RunTool({"ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-pix_fmt",
         "yuv420p", (fixtures_ / "clip.mp4").string()});
    RunTool({"ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "testsrc=duration=0.5:size=160x120:rate=10", "-pix_fmt",
         "yuv420p", (fixtures_ / "short.mp4").string()});
    RunTool({"convert", "-size", "64x48", "gradient:yellow-black", (fixtures_ / "preview.jpg").string()});
    // A photo over 2 MiB: noise does not compress.
    RunTool({"convert", "-size", "1400x1000", "xc:", "+noise", "Random", "-quality", "100",
         (fixtures_ / "big.jpg").string()});
    // Songs with a 300 by 200 cover embedded in their tags, and one without.
    const std::string cover = (fixtures_ / "cover.jpg").string();
    RunTool({"convert", "-size", "300x200", "gradient:red-blue", cover});
    for (auto [file, codec] : {std::pair{"song.mp3", "libmp3lame"}, std::pair{"song.flac", "flac"},
                               std::pair{"song.m4a", "aac"}})
      RunTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-i", cover, "-map", "0", "-map", "1",
               "-c:a", codec, "-c:v", "copy", "-disposition:v", "attached_pic", (fixtures_ / file).string()});
    RunTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", (fixtures_ / "plain.mp3").string()});
    // A one-page PDF of 400 by 300 points, written by ImageMagick under a policy of
    // the test's own (the system's forbids the PDF coder).
    fs::path home = fs::path(root_) / "pdf-home";
    fs::create_directories(home / ".config/ImageMagick");
    std::ofstream(home / ".config/ImageMagick/policy.xml")
        << "<policymap><policy domain=\"coder\" rights=\"read|write\" pattern=\"PDF\" /></policymap>\n";
    auto c = sutils::WithTimeout(
        sutils::Cmd("convert", {"-size", "400x300", "xc:orange", (fixtures_ / "page.pdf").string()}), 60s);
    std::vector<std::string> env = sutils::ChildEnvironment();
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    c.env = env;
    auto st = sutils::RunCmd(c);
    ASSERT_TRUE(st) << st.error().msg;
  }
  static void TearDownTestSuite() {
    scoped_root_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    space_ = fs::path(root_) / "home/alice/main/syspool";
    fs::remove_all(space_);
    fs::create_directories(space_);
    fs::remove_all(fs::path(root_) / "tarvelle");
    session_ = osservice::testing::NewSpaceSession(ugn_, "");
  }
  std::shared_ptr<Images> Make(Options o = {}) { return std::make_shared<Images>(std::move(o)); }
  // The host path of a space path ("/a.jpg" lies inside the space).
  fs::path Host(const std::string& name) { return space_ / fs::path(name).relative_path(); }
  void Put(const std::string& name, const std::string& fixture) {
    fs::create_directories(Host(name).parent_path());
    fs::copy_file(fixtures_ / fixture, Host(name), fs::copy_options::overwrite_existing);
  }
  std::string CacheDir(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(Host(name).c_str(), &st), 0);
    return session_->GetCachePathByInode(st.st_ino);
  }

  static inline std::string root_;
  static inline fs::path fixtures_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline const osentity::UserGroupNamespace ugn_{"alice", "alice", "main"};
  fs::path space_;
  std::shared_ptr<vfs::Session> session_;
};

TEST_F(ImagesTest, KindsMakeTheirFiles) {
  struct Case {
    std::string kind, fixture, file;
    int w, h;
    std::string format;
  };
  std::vector<Case> cases{
      {"pixel128", "portrait.jpg", "pixel128.webp", 128, 128, "webp"},
      {"pixel256", "portrait.jpg", "pixel256.jpg", 256, 256, "jpeg"},
      {"pixel1024", "portrait.jpg", "pixel1024.jpg", 1024, 1024, "jpeg"},
      {"pixel64", "portrait.jpg", "pixel64.jpg", 64, 64, "jpeg"},
      {"pixel", "portrait.jpg", "pixel.jpg", 256, 256, "jpeg"},
      {"scalex300", "portrait.jpg", "scalex300.jpg", 300, 600, "jpeg"},
      {"scalex2000", "portrait.jpg", "scalex2000.jpg", 600, 1200, "jpeg"},
      {"other", "portrait.jpg", "pixel-custom.jpg", 256, 256, "jpeg"},
      {"", "portrait.jpg", "pixel-custom.jpg", 256, 256, "jpeg"},
      {"pixel128", "icon.png", "pixel128.webp", 128, 128, "webp"},  // enlarged
  };
  auto img = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " of " + c.fixture);
    std::string name = "/" + c.fixture;
    Put(name, c.fixture);
    auto p = img->GetThumbnailPath(*session_, name, c.kind);
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(*p, CacheDir(name) + "/" + c.file);
    auto info = InfoOf(*p);
    EXPECT_EQ(info.w, c.w);
    EXPECT_EQ(info.h, c.h);
    EXPECT_EQ(info.format, c.format);
  }
  // "all" makes the two small ones and answers the custom file's path.
  Put("/all.jpg", "portrait.jpg");
  auto p = img->GetThumbnailPath(*session_, "/all.jpg", "all");
  ASSERT_TRUE(p) << p.error().msg;
  std::string dir = CacheDir("/all.jpg");
  EXPECT_EQ(*p, dir + "/pixel-custom.jpg");
  EXPECT_EQ(InfoOf(dir + "/pixel128.webp").w, 128);
  EXPECT_EQ(InfoOf(dir + "/pixel256.jpg").w, 256);
  EXPECT_FALSE(fs::exists(dir + "/pixel-custom.jpg"));
  // "raw" of a photo writes nothing.
  p = img->GetThumbnailPath(*session_, "/all.jpg", "raw");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir + "/raw.jpg");
  EXPECT_FALSE(fs::exists(*p));
  // All tokens are back.
  EXPECT_EQ(img->Workers().Free(std::string(kPoolL0)), 100);
}

TEST_F(ImagesTest, CachedUntilTheSourceChanges) {
  Put("/a.jpg", "portrait.jpg");
  auto img = Make();
  auto p = img->GetThumbnailPath(*session_, "/a.jpg", "pixel256");
  ASSERT_TRUE(p);
  struct stat first {};
  ASSERT_EQ(::stat(p->c_str(), &first), 0);
  std::this_thread::sleep_for(20ms);
  auto again = img->GetThumbnailPath(*session_, "/a.jpg", "pixel256");
  ASSERT_TRUE(again);
  struct stat second {};
  ASSERT_EQ(::stat(again->c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not touched
  // Rewritten in place (same inode) with other content: a fresh thumbnail.
  {
    std::ofstream out(space_ / "a.jpg", std::ios::binary | std::ios::trunc);
    out << ReadAll(fixtures_ / "icon.png");
  }
  auto fresh = img->GetThumbnailPath(*session_, "/a.jpg", "scalex1000");
  ASSERT_TRUE(fresh) << fresh.error().msg;
  EXPECT_EQ(InfoOf(*fresh).w, 40);
  // The old size was dropped with the content it came from.
  EXPECT_FALSE(fs::exists(*p));
}

TEST_F(ImagesTest, SimultaneousKindsOfOneNewFileAllStay) {
  // A client that shows a new photo asks for several sizes at once: none of the
  // requests may take the others' fresh files for stale and remove them.
  const std::vector<std::string> kinds{"pixel128", "pixel256", "pixel64", "scalex300", "pixel96", "raw"};
  auto img = Make();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Every other round a photo over 2 MiB, whose thumbnails come from its preview.
    const std::string name = "/burst" + std::to_string(round) + ".jpg";
    Put(name, round % 2 ? "big.jpg" : "portrait.jpg");
    std::vector<Result<std::string>> got(kinds.size(), Err(""));
    {
      std::vector<std::jthread> ts;
      for (size_t i = 0; i < kinds.size(); ++i)
        ts.emplace_back([&, i] {
          // Spread over the first request's work, so that later ones meet its files
          // at every stage.
          std::this_thread::sleep_for(std::chrono::microseconds(round * 500 * i));
          got[i] = img->GetThumbnailPath(*session_, name, kinds[i]);
        });
    }
    for (size_t i = 0; i < kinds.size(); ++i) {
      ASSERT_TRUE(got[i]) << kinds[i] << ": " << got[i].error().msg;
      if (kinds[i] == "raw") continue;  // nothing is written for a photo
      EXPECT_GT(InfoOf(*got[i]).w, 0) << kinds[i] << " gone: " << *got[i];
    }
  }
}

TEST_F(ImagesTest, ManyRequestsAtOnceOnOneModule) {
  // The service shares one module among all its request threads: photos of every
  // size class, each kind's encoder, request data and refused data, all at once.
  const std::vector<std::string> kinds{"pixel256", "pixel128", "scalex300", "pixel64"};
  const std::string photo = ReadAll(fixtures_ / "portrait.jpg");
  auto img = Make();
  // liborc's compiled programs are freed unsafely beside another thread's pipeline
  // (a crash in orc_code_free, or a corrupted heap): the library runs without them.
  ASSERT_FALSE(vips_vector_isenabled());
  constexpr int kThreads = 8, kEach = 6;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      Put("/many/" + std::to_string(t) + "-" + std::to_string(i) + ".jpg", (t + i) % 5 ? "portrait.jpg" : "big.jpg");
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string name = "/many/" + std::to_string(t) + "-" + std::to_string(i) + ".jpg";
          const std::string& kind = kinds[(t + i) % kinds.size()];
          auto p = img->GetThumbnailPath(*session_, name, kind);
          if (!p) failures[t] += name + " " + kind + ": " + p.error().msg + "\n";
          else if (InfoOf(*p).w <= 0) failures[t] += name + " " + kind + ": not an image\n";
          auto d = img->ParseDataToThumbnailData(ugn_, "", photo, "pixel96");
          if (!d || !d->starts_with("\xff\xd8")) failures[t] += "data thumbnail\n";
          // Refusals of the library, from several threads at once, keep their text.
          auto bad = img->ParseDataToThumbnailData(ugn_, "", "not an image " + std::to_string(i), "pixel96");
          if (bad || bad.error().msg.empty()) failures[t] += "garbage accepted or answered without a reason\n";
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(ImagesTest, NoSourceStaysOpenAfterItsRequest) {
  // A pool file still open in the service keeps its blocks after a removal and its
  // dataset busy at an export.
  auto img = Make();
  for (int i = 0; i < 12; ++i) {
    const std::string name = "/open" + std::to_string(i) + ".jpg";
    Put(name, "portrait.jpg");
    ASSERT_TRUE(img->GetThumbnailPath(*session_, name, i % 2 ? "pixel128" : "pixel256"));
  }
  Put("/open-big.jpg", "big.jpg");
  ASSERT_TRUE(img->GetThumbnailPath(*session_, "/open-big.jpg", "pixel256"));
  ASSERT_TRUE(img->ParseDataToThumbnailData(ugn_, "", ReadAll(fixtures_ / "portrait.jpg"), "pixel256"));
  std::vector<std::string> open;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(space_.string())) open.push_back(target);
  }
  EXPECT_TRUE(open.empty()) << open.size() << " still open, first " << (open.empty() ? "" : open.front());
}

TEST_F(ImagesTest, AudioCoversAndPdfPagesAreMadeOncePerFile) {
  struct Case {
    std::string fixture;
    int raw_w, raw_h;
  };
  const Case cases[] = {{"song.mp3", 300, 200}, {"song.flac", 300, 200}, {"song.m4a", 300, 200},
                        {"page.pdf", 400, 300}};
  auto img = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string name = "/media/" + c.fixture;
    Put(name, c.fixture);
    auto p = img->GetThumbnailPath(*session_, name, "pixel256");
    ASSERT_TRUE(p) << p.error().msg;
    const std::string dir = CacheDir(name);
    auto raw = InfoOf(dir + "/raw.jpg");
    EXPECT_EQ(raw.w, c.raw_w);
    EXPECT_EQ(raw.h, c.raw_h);
    EXPECT_EQ(raw.format, "jpeg");
    EXPECT_EQ(InfoOf(*p).w, 256);
    // Asked again: neither the source image nor the thumbnail is made again.
    struct stat t1 {}, r1 {}, t2 {}, r2 {};
    ASSERT_EQ(::stat(p->c_str(), &t1), 0);
    ASSERT_EQ(::stat((dir + "/raw.jpg").c_str(), &r1), 0);
    std::this_thread::sleep_for(20ms);
    auto again = img->GetThumbnailPath(*session_, name, "pixel256");
    ASSERT_TRUE(again);
    ASSERT_EQ(::stat(again->c_str(), &t2), 0);
    ASSERT_EQ(::stat((dir + "/raw.jpg").c_str(), &r2), 0);
    EXPECT_EQ(t1.st_ino, t2.st_ino);
    EXPECT_EQ(t1.st_mtim.tv_nsec, t2.st_mtim.tv_nsec);
    EXPECT_EQ(r1.st_ino, r2.st_ino);
    // Kind "raw" answers the source image.
    auto r = img->GetThumbnailPath(*session_, name, "raw");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir + "/raw.jpg");
  }
  // The converter ran under our policy, written once under the root.
  EXPECT_TRUE(fs::exists(fs::path(root_) / "tarvelle/mnt/system/cache/.magick/.config/ImageMagick/policy.xml"));

  struct Bad {
    std::string name, content_of, error;
  };
  const Bad bad[] = {
      {"/plain.mp3", "plain.mp3", "音频文件没有封面"},
      {"/fake.mp3", "", "读取音频文件信息失败"},
      // Whatever its bytes are, a ".pdf" is read as PDF only.
      {"/fake.pdf", "portrait.jpg", "转换图像失败"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    if (b.content_of.empty()) std::ofstream(Host(b.name)) << "not audio at all";
    else Put(b.name, b.content_of);
    auto p = img->GetThumbnailPath(*session_, b.name, "pixel256");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().msg, b.error);
  }
  EXPECT_EQ(img->Workers().Free(std::string(kPoolL0)), 100);
}

TEST_F(ImagesTest, VideoFrameAndItsKinds) {
  Put("/v/clip.mp4", "clip.mp4");
  auto img = Make();
  auto p = img->GetThumbnailPath(*session_, "/v/clip.mp4", "pixel256");
  ASSERT_TRUE(p) << p.error().msg;
  std::string dir = CacheDir("/v/clip.mp4");
  EXPECT_EQ(InfoOf(dir + "/raw.jpg").w, 160);
  EXPECT_EQ(InfoOf(*p).w, 256);
  auto raw = img->GetThumbnailPath(*session_, "/v/clip.mp4", "raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, dir + "/raw.jpg");
  // Under a second there is no whole second to take a frame at.
  Put("/v/short.mp4", "short.mp4");
  auto s = img->GetThumbnailPath(*session_, "/v/short.mp4", "pixel256");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "文件信息获取失败");
}

TEST_F(ImagesTest, AConverterPastItsLimitIsKilledAndItsTokenComesBack) {
  // An ffprobe that never answers.
  fs::path slow = fs::path(root_) / "slow-probe";
  {
    std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(slow, fs::perms::owner_all);
  Options o;
  o.ffprobe = slow.string();
  o.converter_limit = 300ms;
  auto img = Make(o);
  Put("/clip.mp4", "clip.mp4");
  auto began = std::chrono::steady_clock::now();
  auto p = img->GetThumbnailPath(*session_, "/clip.mp4", "pixel256");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "文件信息获取失败");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(img->Workers().Free(std::string(kPoolL0)), 100);
}

TEST_F(ImagesTest, TokenWaitIsBounded) {
  Options o;
  o.l0 = 1;
  o.token_wait = 100ms;
  auto img = Make(o);
  Put("/a.jpg", "portrait.jpg");
  ASSERT_TRUE(img->Workers().TakeOne(std::string(kPoolL0), 0ms));
  auto p = img->GetThumbnailPath(*session_, "/a.jpg", "pixel256");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "too early");
  img->Workers().ReturnOne(std::string(kPoolL0));
  EXPECT_TRUE(img->GetThumbnailPath(*session_, "/a.jpg", "pixel256"));
  EXPECT_EQ(img->Workers().RegisterWorker(std::string(kPoolL0), 3).error().msg, "任务池已存在");
}

TEST_F(ImagesTest, RefusedAndUnmadeRequests) {
  auto img = Make();
  Put("/a.jpg", "portrait.jpg");
  for (std::string kind : {"pixel99999", "pixel12a", "scalex-1", "scalex 10", "pixel1/../x"}) {
    auto p = img->GetThumbnailPath(*session_, "/a.jpg", kind);
    ASSERT_FALSE(p) << kind;
    EXPECT_EQ(p.error().code, "A00400") << kind;
  }
  std::ofstream(space_ / "notes.txt") << "hi";
  std::ofstream(space_ / "noext") << "hi";
  EXPECT_EQ(img->GetThumbnailPath(*session_, "/notes.txt", "pixel256").error().msg, "未实现");
  EXPECT_EQ(img->GetThumbnailPath(*session_, "/noext", "pixel256").error().msg, "not implemented");
  // A link that leads out of the space is never followed; the outside file is not read.
  fs::path outside = fs::path(root_) / "outside.jpg";
  fs::copy_file(fixtures_ / "portrait.jpg", outside, fs::copy_options::overwrite_existing);
  fs::create_symlink(outside, space_ / "out.jpg");
  fs::create_symlink("../../../../../outside.jpg", space_ / "rel.jpg");
  for (const char* link : {"/out.jpg", "/rel.jpg"}) {
    auto p = img->GetThumbnailPath(*session_, link, "pixel256");
    EXPECT_FALSE(p) << link;
  }
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_FALSE(fs::exists(session_->GetCachePathByInode(st.st_ino)));
  // A FIFO is never opened for reading by a converter.
  ASSERT_EQ(::mkfifo((space_ / "pipe.mp4").c_str(), 0644), 0);
  EXPECT_FALSE(img->GetThumbnailPath(*session_, "/pipe.mp4", "pixel256"));
}

TEST_F(ImagesTest, DataThumbnailsAndTheirCache) {
  auto img = Make();
  std::string data = ReadAll(fixtures_ / "portrait.jpg");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto jpg = img->ParseDataToThumbnailData(ugn_, uuid, data, "pixel128");
  ASSERT_TRUE(jpg) << jpg.error().msg;
  EXPECT_TRUE(jpg->starts_with("\xff\xd8"));  // JPEG, not WebP, for every kind
  auto hit = img->TryGetThumbnailDataCache(ugn_, uuid);
  ASSERT_TRUE(hit);
  // Another owner does not see it.
  EXPECT_FALSE(img->TryGetThumbnailDataCache({"bob", "bob", "main"}, uuid));
  EXPECT_EQ(img->TryGetThumbnailDataCache(ugn_, "").error().msg, "缓存不存在");
  // The core's keys are hex MD5 digests.
  const std::string digest = "9e107d9d372bb6826bd81d3542a419d6";
  ASSERT_TRUE(img->ParseDataToThumbnailData(ugn_, digest, data, "pixel128"));
  EXPECT_TRUE(img->TryGetThumbnailDataCache(ugn_, digest));
  for (std::string bad : {"../../etc/passwd", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                          "9e107d9d372bb6826bd81d3542a419d", "9e107d9d372bb6826bd81d3542a419dg", "../9e107d9d372bb6826bd81d3542a4"}) {
    EXPECT_EQ(img->TryGetThumbnailDataCache(ugn_, bad).error().code, "A00400") << bad;
    EXPECT_FALSE(img->ParseDataToThumbnailData(ugn_, bad, data, "pixel128")) << bad;
  }
  // An empty cache file is removed on lookup.
  std::string file = sutils::RootPath(ugn_.GetSysCachePrefix("syspool")) + "/ext-thumbnail/" + uuid;
  { std::ofstream(file, std::ios::trunc); }
  EXPECT_EQ(img->TryGetThumbnailDataCache(ugn_, uuid).error().msg, "缓存不存在");
  EXPECT_FALSE(fs::exists(file));
  // The nightly clean removes entries older than 72 hours only.
  ASSERT_TRUE(img->ParseDataToThumbnailData(ugn_, uuid, data, "pixel128"));
  img->CleanExpiredCache({ugn_}, std::chrono::system_clock::now() + 71h);
  EXPECT_TRUE(fs::exists(file));
  img->CleanExpiredCache({ugn_}, std::chrono::system_clock::now() + 73h);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(img->ParseDataToThumbnailData(ugn_, "", "not an image", "pixel128"));
}

TEST(PreviewRules, WhichFilesCanBeRead) {
  struct Case {
    std::string path;
    int64_t size;
    bool want;
  } cases[] = {
      {"/a.JPG", 100, true},        {"/a.png", 250ll << 20, false}, {"/a.heic", 10, true},
      {"/a.cr2", 10, false},        {"/c/avatar", 1ll << 40, true}, {"/a", 10, false},
      {"/a.tiff", 200ll << 20, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IfCanHandle(c.path, c.size), c.want) << c.path;
  EXPECT_TRUE(IsRawPhotoExt(".tif"));
  EXPECT_FALSE(IsRawPhotoExt(".tiff"));
  EXPECT_TRUE(IsSpecialPhotoExt(".tiff"));
}

TEST_F(ImagesTest, RawPreviewThroughDcraw) {
  std::string preview = ReadAll(fixtures_ / "preview.jpg");
  {
    std::ofstream(space_ / "shot.CR2", std::ios::binary) << RawWithPreview(preview);
  }
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "shot.CR2").c_str(), &st), 0);
  AvatarControl ac;
  auto p = ac.GenerateAvatarFile(*session_, st.st_ino, "/shot.CR2");
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(*p, session_->GetCachePathByInode(st.st_ino) + "/avatar");
  // The embedded preview as dcraw gives it, byte for byte.
  auto out = sutils::RumCmdWithRawRes(sutils::Cmd("dcraw", {"-c", "-w", "-e", (space_ / "shot.CR2").string()}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ReadAll(*p), out.out);
  EXPECT_EQ(InfoOf(*p).w, 64);
  // It carries the source's modification time.
  struct stat ast {};
  ASSERT_EQ(::stat(p->c_str(), &ast), 0);
  EXPECT_EQ(ast.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(ast.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  // Asked again: no new generation.
  ASSERT_TRUE(ac.GenerateAvatarFile(*session_, st.st_ino, "/shot.CR2"));
  EXPECT_EQ(ac.Generations(), 1u);
  EXPECT_EQ(ac.GenerateAvatarFile(*session_, 0, "/shot.CR2").error().msg, "文件不存在");
  // Not a RAW file dcraw can read.
  std::ofstream(space_ / "bad.nef") << "nothing";
  ASSERT_EQ(::stat((space_ / "bad.nef").c_str(), &st), 0);
  EXPECT_EQ(ac.GenerateAvatarFile(*session_, st.st_ino, "/bad.nef").error().msg, "原始图片转换失败");
}

TEST_F(ImagesTest, OnePreviewGenerationForSimultaneousRequests) {
  Put("/big.jpg", "big.jpg");
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "big.jpg").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 2 * 1024 * 1024);
  AvatarControl ac;
  std::vector<Result<std::string>> got(4, Err(""));
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = ac.GenerateAvatarFile(*session_, st.st_ino, "/big.jpg"); });
  }
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().msg;
    EXPECT_EQ(*g, got[0].value());
  }
  EXPECT_EQ(ac.Generations(), 1u);
  EXPECT_EQ(InfoOf(*got[0]).w, 1400);
}

TEST_F(ImagesTest, LargePhotosAreCutFromTheirPreviewWhichFollowsTheSource) {
  Put("/big.jpg", "big.jpg");
  auto img = Make();
  auto p = img->GetThumbnailPath(*session_, "/big.jpg", "pixel256");
  ASSERT_TRUE(p) << p.error().msg;
  std::string dir = CacheDir("/big.jpg");
  EXPECT_EQ(InfoOf(dir + "/avatar").w, 1400);
  EXPECT_EQ(InfoOf(*p).w, 256);
  EXPECT_EQ(img->Workers().Free(std::string(kPoolL1)), 15);
  // Rewritten with a smaller photo over 2 MiB: a fresh preview.
  RunTool({"convert", "-size", "1300x1000", "xc:", "+noise", "Random", "-quality", "100", (space_ / "big2.jpg").string()});
  {
    std::ofstream out(space_ / "big.jpg", std::ios::binary | std::ios::trunc);
    out << ReadAll(space_ / "big2.jpg");
  }
  ASSERT_TRUE(img->GetThumbnailPath(*session_, "/big.jpg", "pixel256"));
  EXPECT_EQ(InfoOf(dir + "/avatar").w, 1300);
}

}  // namespace
}  // namespace tvl::images
