// The eleven codec routes on a real server on 127.0.0.1, with the real media handler
// over a sandbox root; tasks are recorded instead of run.
#include "os/cmd/codec/routes_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/codec/testing/sample_media.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::codecroutes {
namespace {

namespace fs = std::filesystem;
namespace codec = osservice::codec;

// The raw body is kept beside the parsed one for failure messages. The two accessors give an empty
// string for an absent key, but they need `json` to be an object.
struct Reply {
  std::string body;
  nlohmann::json json;
  std::string code() const { return json.value("code", ""); }
  std::string msg() const { return json.value("msg", ""); }
};

// Each test gets a fresh sandbox, handler and server, while the sample clip is made once for the
// suite and copied in. Requests travel over HTTP to the real handler; the state they leave is read
// back from the recorded tasks, the restart counter and the cache folders.
class CodecRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  // A failed assertion here returns before the pointer is set, which leaves it null.
  static void SetUpTestSuite() {
    auto made = codec::testing::SharedSampleMedia();
    ASSERT_TRUE(made) << made.error().Text();
    media_dir_ = new std::string(*made);
  }
  static void TearDownTestSuite() { delete media_dir_; }

  void SetUp() override {
    SandboxRootTest::SetUp();
    // Both users own a clip at the same place in the same pool. One identifier therefore fits two
    // files, and the identity headers alone decide which is meant.
    for (const char* space : {"/home/ann/main/syspool/films", "/home/bob/main/syspool/films"}) {
      fs::create_directories(root_ + space);
      fs::copy_file(*media_dir_ + "/" + codec::testing::kClipMp4, root_ + space + "/a.mp4");
    }
    tvlfs_ = std::make_shared<vfs::TvlFSHandler>(nullptr);
    auto d = codec::DefaultDeps(tvlfs_, nullptr);
    d.deinit_on_destroy = false;
    // The task is copied and reported as accepted but never run, so no request produces a result
    // file; tests that need one write it themselves. The lock is there because the server handles
    // requests apart from the test's thread.
    d.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      std::lock_guard lk(mu_);
      tasks_.push_back(*t);
      return Ok();
    };
    handler_ = std::make_shared<codec::CodecHandler>(std::move(d));
    ASSERT_TRUE(handler_->Init());
    // `hdmi` and `rtsp` stay unset on purpose: the tests below check what those routes answer
    // before their objects are made.
    Services s;
    s.codec = [this] { return std::static_pointer_cast<osservice::CodecService>(handler_); };
    s.tvlfs = [this] { return std::static_pointer_cast<osservice::TvlFSService>(tvlfs_); };
    s.restart_weston = [this] { ++weston_restarts_; };
    auto app = std::make_shared<web::App>();
    RegisterCodecRoutesWith(app->Group("/os/codec"), s);
    server_ = std::make_unique<web::Server>(app);
    // Port 0 lets the system choose a free port, so the address can be put together only after
    // Listen has returned it.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(*port) + "/os/codec";
  }
  void TearDown() override {
    // The server stops first, so that no request is still working in the sandbox while it is torn
    // down.
    server_->Shutdown(std::chrono::seconds(2));
    SandboxRootTest::TearDown();
  }

  // Sends one request and checks what holds for every answer of these routes: the HTTP status is
  // 200, even for a failure, and the outcome is in the envelope's code. An empty user leaves out
  // all identity headers. A body, even an invalid one, is announced as JSON.
  Reply Call(const std::string& method, const std::string& path, const std::string& user = "ann",
             const std::optional<std::string>& body = std::nullopt, const std::string& lang = "en-US") {
    web::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    if (!user.empty()) {
      req.headers.Set("x-username", user);
      req.headers.Set("x-namespace", "main");
      req.headers.Set("x-device-id", "dev1");
    }
    req.headers.Set("Accept-Language", lang);
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    Reply out;
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << path;
    // ASSERT cannot be used in a function that returns a value, so a failed transfer is recorded
    // above and left by hand.
    if (!r) return out;
    EXPECT_EQ((*r)->Status(), 200) << path;
    out.body = (*r)->ReadAll().value_or("");
    // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
    // throwing.
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    return out;
  }
  // Asks the same file handler that the routes use, so a result planted in this folder is where
  // the codec service looks for it.
  std::string Cache(const std::string& user) {
    auto s = tvlfs_->GetSession(osentity::UserGroupNamespace{user, "", "main"}, "syspool");
    return (*s)->GetCachePath("/films/a.mp4");
  }

  static std::string* media_dir_;
  std::shared_ptr<vfs::TvlFSHandler> tvlfs_;
  std::shared_ptr<codec::CodecHandler> handler_;
  std::unique_ptr<web::Server> server_;
  web::Client http_;
  std::string base_;
  std::mutex mu_;
  std::vector<taskcenter::TaskDO> tasks_;
  std::atomic<int> weston_restarts_{0};
};
std::string* CodecRoutesTest::media_dir_ = nullptr;

constexpr char kUfi[] = "/ufi/pool/syspool/films/a.mp4";

TEST_F(CodecRoutesTest, ProbeAndStreamList) {
  auto info = Call("GET", std::string("/ffmpeg/info?ufi=") + kUfi);
  ASSERT_EQ(info.code(), "A00200") << info.body;
  EXPECT_EQ(info.msg(), "ok");
  EXPECT_EQ(info.json["data"]["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(info.json["data"]["streams"][0]["width"], 1280);

  auto list = Call("GET", std::string("/stream/list?ufi=") + kUfi);
  ASSERT_EQ(list.code(), "A00200") << list.body;
  const auto& v = list.json["data"]["videoStreams"][0];
  // The first scale entry of the 1280 pixel wide clip keeps that width.
  EXPECT_EQ(v["scaleList"][0]["width"], 1280);
  EXPECT_EQ(v["scaleList"][0]["cached"], false);
  // A clip without subtitles gives an empty array and not null, so a client can loop over it
  // unchecked.
  EXPECT_EQ(list.json["data"]["subtitleStreams"], nlohmann::json::array());

  // The codes separate two kinds of failure. An identifier that is absent or does not have the
  // /ufi/ form is the caller's error, A00400; a well-formed one whose file is missing fails later,
  // in the probe, with A00500.
  struct Case {
    std::string path, lang, code, msg;
  } cases[] = {
      {"/stream/list", "en-US", "A00400", "Parameter error"},
      {"/stream/list?ufi=abc", "zh-CN", "A00400", "参数错误"},
      {"/ffmpeg/info", "en-US", "A00400", "Parameter error"},
      {"/ffmpeg/info?ufi=/xyz/pool/syspool/a.mp4", "en-US", "A00400", "Parameter error"},
      {"/stream/list?ufi=/ufi/pool/syspool/films/none.mp4", "en-US", "A00500", "error.codec.query_media_info_fail"},
      {"/ffmpeg/info?ufi=/ufi/pool/syspool/films/none.mp4", "en-US", "A00500", "error.codec.query_media_info_fail"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.path, "ann", std::nullopt, c.lang);
    EXPECT_EQ(r.code(), c.code) << c.path << " " << r.body;
    // Without catalogues in this test the keys answer as themselves.
    if (c.code == "A00400") {
      EXPECT_TRUE(r.msg() == c.msg || r.msg() == "error.common.param_err") << r.body;
    } else {
      EXPECT_EQ(r.msg(), c.msg) << c.path;
    }
    EXPECT_TRUE(r.json["data"].is_null()) << c.path;
  }
  // A pool name that is not one never becomes a path.
  auto bad = Call("GET", "/stream/list?ufi=/ufi/pool/..%2F..%2Fetc/passwd");
  // Once decoded, the query asks for /ufi/pool/../../etc/passwd. Which failure code answers is
  // left open; only success is ruled out.
  EXPECT_NE(bad.code(), "A00200") << bad.body;
}

TEST_F(CodecRoutesTest, TranscodingRequestsUseTheHeaderTriple) {
  // The body names bob; the task is ann's and works on ann's space.
  auto r = Call("POST", "/trans/add", "ann",
                std::string(R"({"ugn":{"username":"bob","namespace":"main"},"ufi":")") + kUfi +
                    R"(","videoStream":0,"videoLevel":0})");
  ASSERT_EQ(r.code(), "A00200") << r.body;
  EXPECT_TRUE(r.json["data"].is_null());
  {
    // The lock is confined to this block. Recording a task takes the same mutex, so holding it
    // across the next Call would block the request.
    std::lock_guard lk(mu_);
    ASSERT_EQ(tasks_.size(), 1u);
    // The middle field is the group, which is empty because Call sends no header for it.
    EXPECT_EQ(tasks_[0].UGN, (osentity::UserGroupNamespace{"ann", "", "main"}));
    EXPECT_EQ(tasks_[0].TaskType, "tarvelle_transcoding");
    // The owner is replaced inside the payload as well as on the task, so nothing that reads the
    // payload can end up in bob's space.
    EXPECT_EQ(tasks_[0].Payload["ugn"]["username"], "ann");
    EXPECT_EQ(tasks_[0].Payload["ufi"], kUfi);
  }
  // Only ann's finished result refuses a new request.
  fs::create_directories(Cache("bob"));
  // This is the file name of the requested rendition, placed in bob's cache. It must not count as
  // ann's result, and the request after it is accepted.
  std::ofstream(Cache("bob") + "/vs0_vl0.mkv") << "bob's";
  EXPECT_EQ(Call("POST", "/trans/add", "ann", std::string(R"({"ufi":")") + kUfi + "\"}").code(), "A00200");
  fs::create_directories(Cache("ann"));
  std::ofstream(Cache("ann") + "/vs0_vl0.mkv") << "ann's";
  // This body leaves out stream and level and is still refused because of vs0_vl0.mkv, which shows
  // that both default to 0.
  auto done = Call("POST", "/trans/add", "ann", std::string(R"({"ufi":")") + kUfi + "\"}");
  EXPECT_EQ(done.code(), "A00500");
  EXPECT_EQ(done.msg(), "error.codec.video_trans_complete");

  // These fail while the body is read: no JSON, no identifier, an empty one, one of the wrong
  // type, and a level that is not a number. In the last, "x" is a malformed identifier too, but
  // the level's type is checked first.
  for (std::string body : {"not json", "{}", R"({"ufi":""})", R"({"ufi":7})", R"({"ufi":"x","videoLevel":"a"})"}) {
    EXPECT_EQ(Call("POST", "/trans/add", "ann", body).code(), "A00400") << body;
  }
  // Here the malformed identifier passes the body check and is refused by the service, hence
  // A00500 where the query routes answer A00400.
  auto badufi = Call("POST", "/trans/add", "ann", R"({"ufi":"abc"})");
  EXPECT_EQ(badufi.code(), "A00500") << badufi.body;
  EXPECT_EQ(badufi.msg(), "ufi format error");
  std::lock_guard lk(mu_);
  // The two are the first request and the one sent beside bob's result. The refused ones recorded
  // nothing.
  EXPECT_EQ(tasks_.size(), 2u);
}

TEST_F(CodecRoutesTest, ResultFileAndCacheCleaning) {
  fs::create_directories(Cache("ann"));
  std::ofstream(Cache("ann") + "/vs0_vl0.mkv") << "x";
  // Stream and level are read leniently: "x" and an empty value count as 0 and find vs0_vl0.mkv.
  // Level 1 has no file. A result that cannot be found, even for a malformed identifier, is a
  // success with an empty string.
  struct Case {
    std::string query, want;
  } cases[] = {
      {std::string("?ufi=") + kUfi, Cache("ann") + "/vs0_vl0.mkv"},
      {std::string("?ufi=") + kUfi + "&videoStream=x&videoLevel=", Cache("ann") + "/vs0_vl0.mkv"},
      {std::string("?ufi=") + kUfi + "&videoLevel=1", ""},
      {"?ufi=abc", ""},
      {"?ufi=/ufi/pool/syspool/films/none.mp4", ""},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/trans/file" + c.query);
    ASSERT_EQ(r.code(), "A00200") << c.query << " " << r.body;
    EXPECT_EQ(r.json["data"], c.want) << c.query;
  }
  // bob asking for the same identifier finds nothing of ann's.
  EXPECT_EQ(Call("GET", std::string("/trans/file?ufi=") + kUfi, "bob").json["data"], "");
  // Leaving the identifier out is an error, unlike a malformed one, which the cases above answer
  // with an empty path.
  EXPECT_EQ(Call("GET", "/trans/file").code(), "A00400");

  EXPECT_EQ(Call("GET", "/cache/clean").code(), "A00400");
  // Cleaning is stricter than the lookup and refuses a malformed identifier.
  EXPECT_EQ(Call("GET", "/cache/clean?ufi=abc").code(), "A00400");
  auto clean = Call("GET", std::string("/cache/clean?ufi=") + kUfi);
  ASSERT_EQ(clean.code(), "A00200") << clean.body;
  EXPECT_TRUE(clean.json["data"].is_null());
  EXPECT_FALSE(fs::exists(Cache("ann") + "/vs0_vl0.mkv"));
}

TEST_F(CodecRoutesTest, DesktopHDMIAndRTSPRoutes) {
  auto w = Call("POST", "/weston/restart");
  EXPECT_EQ(w.code(), "A00200");
  EXPECT_TRUE(w.json["data"].is_null());
  EXPECT_EQ(weston_restarts_.load(), 1);

  const std::string body = std::string(R"({"ufi":")") + kUfi + "\"}";
  // An empty `msg` means that the text is not compared. The bad bodies are refused with A00400
  // although the player and publications are missing, so the body is checked before readiness.
  // Closing answers "not playing" and not "not ready", as nothing can be published without the
  // holder.
  struct Case {
    std::string path;
    std::optional<std::string> body;
    std::string code, msg;
  } cases[] = {
      {"/hdmi/out", "not json", "A00400", ""},
      {"/hdmi/out", R"({"videoStream":1})", "A00400", ""},
      {"/hdmi/out", body, "A00500", std::string(kErrHDMINotReady)},
      {"/hdmi/prefer", std::nullopt, "A00500", std::string(kErrHDMINotReady)},
      {"/hdmi/unprefer", std::nullopt, "A00500", std::string(kErrHDMINotReady)},
      {"/rtsp/out", "{}", "A00400", ""},
      {"/rtsp/out", body, "A00500", std::string(kErrRTSPNotReady)},
      {"/rtsp/close", std::nullopt, "A00500", "尚未播放RTSP视频"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.path, "ann", c.body);
    EXPECT_EQ(r.code(), c.code) << c.path << " " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.msg(), c.msg) << c.path;
    }
  }
}

TEST_F(CodecRoutesTest, WithoutTheServicesTheRoutesAnswerAFailure) {
  auto app = std::make_shared<web::App>();
  // Every getter is an empty function here, not one that returns null, and the routes must cope
  // with that as well.
  RegisterCodecRoutesWith(app->Group("/os/codec"), Services{});
  web::Server server(app);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.Start();
  // Call builds its address from `base_`, so this turns it to the local server. The fixture's own
  // server keeps running and is stopped in TearDown.
  base_ = "http://127.0.0.1:" + std::to_string(*port) + "/os/codec";
  EXPECT_EQ(Call("GET", std::string("/stream/list?ufi=") + kUfi).code(), "A00500");
  EXPECT_EQ(Call("POST", "/trans/add", "ann", std::string(R"({"ufi":")") + kUfi + "\"}").code(), "A00500");
  // A missing restart handler means there is nothing to do, so this route succeeds where the
  // others fail.
  EXPECT_EQ(Call("POST", "/weston/restart").code(), "A00200");
  server.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace tvl::codecroutes
