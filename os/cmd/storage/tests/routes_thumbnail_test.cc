// The thumbnail and preview routes served for real on 127.0.0.1 over a sandbox space,
// with the real libvips.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/cmd/storage/routes_thumbnail.h"
#include "os/internal/osservice/testing/handlers.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace tvl::storageroutes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server, the image engine and the sample photo are built once and shared by all tests through
// statics. Only alice's space and the busy flag are renewed for each test.
class ThumbnailRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tvl-thr-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    cmd::InitCatalogues();
    ASSERT_TRUE(libvips::Start());
    fsh_ = osservice::testing::NewTvlFS(nullptr);
    images::Options o;
    // Stands in for the check whether a file is still being written. It ignores which file is
    // asked about, so busy_ = true makes every source look unfinished. With no captures, it reads
    // the static flag at call time.
    o.write_finished = [](uint32_t, uint64_t) { return !busy_.load(); };
    images_ = std::make_shared<images::Images>(o);
    auto app = std::make_shared<web::App>();
    // Lets the Accept-Language header of each request choose the language of error messages, which
    // the two-language test depends on.
    app->SetLanguageFunc(cmd::RequestLanguage);
    auto& g = app->Group("/os").Group("/fs");
    RegisterThumbnailRoutesWith(g, ThumbnailServices{.files = {.fs = [] { return std::static_pointer_cast<osservice::TvlFSService>(fsh_); }},
                                                     .images = [] { return images_; },
                                                     .previews = {}});
    server_ = std::make_unique<web::testing::RouteServer>(app, web::ServerOptions{}, "/os/fs");
    photo_ = fs::path(root_) / "photo.jpg";
    // Makes a real 300x200 JPEG with the external convert tool, which must be installed. The time
    // limit keeps a hanging tool from blocking the suite, and tests copy the result rather than
    // convert again.
    auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("convert", {"-size", "300x200", "gradient:red-blue", photo_.string()}), 60s));
    ASSERT_TRUE(st) << st.error().msg;
  }
  // Stops the server before the root is restored and the files go, so no request runs against a
  // half-removed tree. The error_code overload keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    server_.reset();
    scoped_root_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    // The directory levels match the headers Call sends, user alice and namespace main, so
    // fullPath=/a.jpg means a.jpg directly in space_.
    space_ = fs::path(root_) / "home/alice/main/syspool";
    fs::remove_all(space_);
    fs::create_directories(space_);
    // Reset here as well, because a test that ends early could leave the flag set for the next
    // one.
    busy_ = false;
  }

  using Reply = web::testing::RouteServer::Reply;
  // Returns the raw reply and checks nothing, since these routes answer with image bytes or JSON
  // and with different statuses.
  Reply Call(const std::string& method, const std::string& target, const std::string& lang = "en-US",
             const std::string& user = "alice", std::optional<std::string> body = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = target;
    req.headers.Set("x-username", user);
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Accept-Language", lang);
    if (body) req.body = *body;
    return server_->Send(std::move(req));
  }

  static inline std::string root_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline std::shared_ptr<osservice::TvlFSService> fsh_;
  static inline std::shared_ptr<images::Images> images_;
  static inline std::unique_ptr<web::testing::RouteServer> server_;
  static inline fs::path photo_;
  // Atomic because the test thread sets it while the server's threads read it.
  static inline std::atomic<bool> busy_{false};
  fs::path space_;
};

TEST_F(ThumbnailRoutes, ParameterErrorsInTwoLanguages) {
  // The file exists, so the first three targets can fail only through their thumbnailType. The
  // fourth has no such parameter and fails on the missing file.
  fs::copy_file(photo_, space_ / "a.jpg");
  const char* targets[] = {
      "/thumbnail/path?fullPath=/a.jpg&thumbnailType=pixel12345",
      "/thumbnail/path?fullPath=/a.jpg&thumbnailType=scalexabc",
      "/thumbnail?fullPath=/a.jpg&thumbnailType=pixel1x",
      "/avatar/path?fullPath=/missing.jpg",
  };
  for (const char* t : targets) {
    // Each target is asked once per language: the code must stay the same while the text changes.
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Call("GET", t, lang);
      EXPECT_EQ(r.json.value("code", ""), "A00400") << t << " " << r.body;
      EXPECT_EQ(r.json.value("msg", ""), text) << t;
    }
  }
  // The file and the type are both valid here, which leaves the user name as the reason for the
  // refusal.
  auto r = Call("GET", "/thumbnail/path?fullPath=/a.jpg&thumbnailType=pixel256", "en-US", "../root");
  EXPECT_EQ(r.json.value("code", ""), "A00400");
}

TEST_F(ThumbnailRoutes, PathBytesAndTheirCodes) {
  fs::copy_file(photo_, space_ / "a+b.jpg");
  // "+" sent encoded once stays a "+".
  auto r = Call("GET", "/thumbnail/path?fullPath=/a%2Bb.jpg&thumbnailType=pixel256");
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  std::string path = r.json.value("data", "");
  EXPECT_TRUE(path.ends_with("/pixel256.jpg")) << path;
  auto bytes = Call("GET", "/thumbnail?fullPath=/a%2Bb.jpg&thumbnailType=pixel256");
  EXPECT_EQ(bytes.status, 200);
  // A JPEG stream begins with these two bytes, so this tells image data from a JSON error, which
  // also comes with status 200.
  EXPECT_TRUE(bytes.body.starts_with("\xff\xd8"));
  // No thumbnail for this kind of file; a file still being written; a missing one.
  std::ofstream(space_ / "noext") << "x";
  r = Call("GET", "/thumbnail/path?fullPath=/noext&thumbnailType=pixel256");
  EXPECT_EQ(r.json.value("code", ""), "A00501");
  EXPECT_EQ(r.json.value("msg", ""), "not implemented");
  fs::copy_file(photo_, space_ / "copying.jpg");
  busy_ = true;
  r = Call("GET", "/thumbnail/path?fullPath=/copying.jpg&thumbnailType=pixel256");
  EXPECT_EQ(r.json.value("code", ""), "A00425");
  EXPECT_EQ(r.json.value("msg", ""), "too early");
  busy_ = false;
  // The same file succeeds once the flag is cleared, so the earlier "too early" answer was not
  // remembered.
  r = Call("GET", "/thumbnail/path?fullPath=/copying.jpg&thumbnailType=pixel256");
  EXPECT_EQ(r.json.value("code", ""), "A00200");
  r = Call("GET", "/thumbnail?fullPath=/gone.jpg&thumbnailType=pixel256");
  EXPECT_EQ(r.json.value("code", ""), "A00500");
}

TEST_F(ThumbnailRoutes, DataThumbnailsAndTheCacheOfTheirOwner) {
  std::ifstream in(photo_, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Posts the image itself and stores the result under the UUID, which the next request reads back
  // byte for byte.
  auto r = Call("POST", "/thumbnail/data?thumbnailType=pixel128&cacheUUID=" + uuid, "en-US", "alice", data);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("\xff\xd8"));
  auto hit = Call("GET", "/thumbnail/data/cache?cacheUUID=" + uuid);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, r.body);
  // The same UUID under another user is a miss, so a cached entry belongs to the user who made it.
  auto other = Call("GET", "/thumbnail/data/cache?cacheUUID=" + uuid, "en-US", "bob");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.json.value("code", ""), "A00500");
  auto empty = Call("GET", "/thumbnail/data/cache?cacheUUID=");
  EXPECT_EQ(empty.status, 404);
  // The request asks for en-US, yet this text is expected as it is, unlike the translated
  // parameter error below.
  EXPECT_EQ(empty.json.value("msg", ""), "缓存不存在");
  // A value built from path steps is refused as a parameter error but still with status 404, so
  // the message is what separates it from a plain miss.
  auto hostile = Call("GET", "/thumbnail/data/cache?cacheUUID=../../../../etc/passwd");
  EXPECT_EQ(hostile.status, 404);
  EXPECT_EQ(hostile.json.value("msg", ""), "Parameter error");
  auto bad = Call("POST", "/thumbnail/data?thumbnailType=pixel128", "en-US", "alice", std::string("not an image"));
  EXPECT_EQ(bad.json.value("code", ""), "A00500");
}

TEST_F(ThumbnailRoutes, PreviewPath) {
  fs::copy_file(photo_, space_ / "p.heic.jpg");
  fs::copy_file(photo_, space_ / "p.jpg");
  auto r = Call("GET", "/avatar/path?fullPath=/p.jpg");
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // The preview path ends in a bare "avatar", where a thumbnail path ends in its type and ".jpg".
  EXPECT_TRUE(r.json.value("data", "").ends_with("/avatar"));
  std::ofstream(space_ / "v.mp4") << "not really";
  r = Call("GET", "/avatar/path?fullPath=/v.mp4");
  // The text is the same as for the unsupported thumbnail above, but the code is A00500 here and
  // A00501 there, so the text alone does not identify the case.
  EXPECT_EQ(r.json.value("code", ""), "A00500");
  EXPECT_EQ(r.json.value("msg", ""), "not implemented");
}

}  // namespace
}  // namespace tvl::storageroutes
