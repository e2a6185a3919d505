// The cameras' lifecycle against the test camera, a real PostgreSQL and a recording OS
// service, in a network namespace of this test program's own (loopback with a
// multicast route, so the relay never reaches a real network): the relay port opened
// and closed, segments recorded and renamed in the space, start failures, a second
// start, delete, stop-all, a camera that goes away, and the viewer on a headless
// Weston through the stand-in hardware decoder.
#include "core/modules/tvlcore/internal/application/nvr/nvr.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/sutils/testing/wait.h"
#include "core/internal/application/hooks.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/pipeline.h"
#include "core/modules/tvlcore/internal/application/nvr/testing/camera.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

// Handed to posix_spawn, so that Weston inherits the variables set with setenv just before.
extern char** environ;

namespace tvl::core::nvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sutils::testing::WaitUntil;
using tarvehttp::testing::RecordingServer;
using testing::Child;
using testing::StartTestCamera;

// The default owner of the helpers below; it matches the "ann", "ann", "main" arguments passed to
// StopCamera and DelCamera.
const osentity::UserGroupNamespace kAnn{"ann", "ann", "main"};

// Moves the test program into a network namespace of its own before anything starts
// (every later thread and child inherits it): loopback up with multicast and a route
// for the multicast groups over it.
class PrivateNetwork : public ::testing::Environment {
 public:
  // GoogleTest runs this before any suite's set-up, so Ok() is settled by the time a fixture asks
  // for it.
  void SetUp() override {
    ::setenv("GST_PLUGIN_PATH", TVL_SIM_GST_DIR, 1);
    // A new network namespace needs privileges. On failure ok_ stays false and the fixture skips
    // its tests, so they do not run on the host's network.
    ok_ = ::unshare(CLONE_NEWNET) == 0;
    if (!ok_) return;
    // The order matters: a new namespace starts with loopback down, and a route cannot be added
    // over an interface that is down.
    for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up", "multicast", "on"},
                                                                  {"route", "add", "224.0.0.0/4", "dev", "lo"}}) {
      if (!sutils::RunCmd(sutils::Cmd("/usr/sbin/ip", args))) ok_ = false;
    }
  }
  static bool Ok() { return ok_; }

 private:
  static inline bool ok_ = false;
};
// The variable exists only to run the registration during static initialisation, before main.
// GoogleTest takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Every entry of the core log while it lives.
class CoreLog {
 public:
  // Installs a sink that copies the log into text_ and keeps the one it replaces. The destructor
  // puts that one back, so two of these objects have to end in the reverse order of their
  // creation.
  CoreLog() : saved_(log::Core().SetSink(std::make_unique<Sink>(this))) {}
  ~CoreLog() { log::Core().SetSink(std::move(saved_)); }
  // Returns a copy taken under the lock, because camera tasks may write to the log while a test is
  // searching it.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  // The logger owns the sink, which points back to the CoreLog; the sink therefore has to be taken
  // out before the CoreLog's members go.
  struct Sink final : log::LineSink {
    explicit Sink(CoreLog* l) : l(l) {}
    void Write(std::string_view e) override {
      std::lock_guard lk(l->mu_);
      l->text_.append(e);
    }
    CoreLog* l;
  };
  // Declared before saved_, whose initialiser installs the sink: the mutex and the text already
  // exist when the first entry arrives from another thread.
  std::mutex mu_;
  std::string text_;
  std::unique_ptr<log::LineSink> saved_;
};

// Keeps one database and one test camera for the whole suite, while each test gets its own sandbox
// root, recording OS service and log. Add only begins a start, so tests follow it with WaitRunning
// or a wait on the log. A port that differs from an earlier PortOf value is how they recognise a
// restarted camera.
class CameraLifecycleTest : public sutils::testing::SandboxRootTest {
 protected:
  // A derived fixture inherits this function, so its suite opens the pool and starts a camera
  // again after the earlier suite has deleted its own.
  static void SetUpTestSuite() {
    if (!PrivateNetwork::Ok()) return;
    db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false);
    // Ownership passes to the raw pointer until TearDownTestSuite deletes it. Null means the
    // camera did not start, which SetUp reports.
    camera_ = StartTestCamera().release();
  }
  static void TearDownTestSuite() {
    delete camera_;
    camera_ = nullptr;
  }
  void SetUp() override {
    if (!PrivateNetwork::Ok()) GTEST_SKIP() << "needs root for a network namespace";
    SandboxRootTest::SetUp();
    ASSERT_TRUE(db_.pool) << db::testing::SharedPgError();
    ASSERT_NE(camera_, nullptr) << "the test camera did not start";
    kv::UsePool(db_.pool);
    // The stored camera records live in this table; clearing it keeps an earlier test's cameras
    // from being found by name.
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM tarve_system.tarve_kv"));
    tarvehttp::SetOSSettings({os_.Base(), std::chrono::milliseconds(3000)});
    log_.emplace();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so it has to leave early on the same condition.
    if (!PrivateNetwork::Ok()) return;
    // The cameras are stopped first, while the log, the OS service address and the pool are still
    // in place, since stopping closes ports and logs. Only then are those taken away.
    StopAllCamera({"ann"});
    EXPECT_TRUE(WaitUntil([] { return RunningCount() == 0; }));
    log_.reset();
    tarvehttp::SetOSSettings({});
    kv::UsePool(nullptr);
    SandboxRootTest::TearDown();
  }

  static std::string Url(const std::string& mount, const Child* cam = nullptr) {
    return "rtsp://127.0.0.1:" + std::to_string(std::stoi((cam ? cam : camera_)->line)) + "/" + mount;
  }
  // Builds (stores) and starts a camera of `ugn`.
  static Status Add(const std::string& name, const std::string& url, json stages = json::object(),
                    const osentity::UserGroupNamespace& ugn = kAnn) {
    // `stages` supplies optional parts such as storageConfig or viewerConfig; the name and the
    // receiver are set afterwards and replace entries of the same key.
    json j = stages;
    j["cameraName"] = name;
    j["receiverConfig"] = {{"receiver", "rtsp-receiver"}, {"receiverConfig", {{"rtspUrl", url}}}};
    auto c = nvrconfig::ParseCameraConfig(j.dump());
    if (!c) return Err(c.error());
    c->UGN = ugn;
    if (auto s = nvrconfig::BuildCameraConfig(*c, false); !s) return s;
    // Success here does not mean that the camera runs: a bad address or an unsuitable stream shows
    // up later, in the log.
    return StartCamera(*c);
  }
  static json Storage(json rotate = json::object()) {
    // The innermost braces make one stage object and the pair around them an array, so
    // storageConfig is a list with a single entry. An empty `rotate` leaves the rotation settings
    // at their defaults.
    return {{"storageConfig", {{{"storage", "tarvelle"}, {"storageConfig", {{"rotateConf", rotate}}}}}}};
  }
  // Gives 0 for a camera that is not running. During a restart the port may pass through 0, so
  // waits test for both "not 0" and "not the earlier port".
  static int PortOf(const std::string& name, const osentity::UserGroupNamespace& ugn = kAnn) {
    auto rec = RunningCamera(ugn, name);
    return rec ? nvrpkg::RedirectPort(rec->Ctx) : 0;
  }
  bool WaitRunning(const std::string& name, const osentity::UserGroupNamespace& ugn = kAnn) {
    return WaitUntil([&] { return RunningCamera(ugn, name) != nullptr; }, 60s, 50ms);
  }
  // The port lists of the firewall requests on `path`, in order.
  std::vector<json> PortRequests(const std::string& path) {
    // Checks the query flags of each matching request on the way, so every caller also verifies
    // byTarvelle and persist. A body without "ports" throws and fails the test.
    std::vector<json> out;
    for (const auto& r : os_.Requests()) {
      if (r.path != path) continue;
      EXPECT_EQ(tarvehttp::testing::QueryValue(r, "byTarvelle"), "true");
      EXPECT_EQ(tarvehttp::testing::QueryValue(r, "persist"), "true");
      out.push_back(json::parse(r.body).at("ports"));
    }
    return out;
  }
  static std::string Folder(const std::string& name, const osentity::UserGroupNamespace& ugn = kAnn) {
    return sutils::RootPath(nvrplugins::RecordFolder(ugn, name));
  }
  // A missing folder gives an empty list, which lets callers poll before the first segment exists.
  // The sort is needed because directory order is unspecified.
  static std::vector<fs::path> Files(const std::string& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Finds the first file, in name order, with the shape of a date name: ten characters, "-" at
  // index 10, two characters, ":" at index 13, and 19 characters in all before ".mp4", which makes
  // 23. Files still under another name are passed over.
  static std::optional<fs::path> DateNamed(const std::string& folder) {
    for (const auto& p : Files(folder)) {
      const std::string n = p.filename().string();
      if (n.size() == 23 && n[10] == '-' && n[13] == ':' && n.ends_with(".mp4")) return p;
    }
    return std::nullopt;
  }
  static int64_t Bytes(const std::string& folder) {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& p : Files(folder)) n += static_cast<int64_t>(fs::file_size(p, ec));
    return n;
  }

  static inline rdb::testing::SharedPool db_;
  static inline Child* camera_ = nullptr;
  // GoogleTest builds a new fixture object for each test, so the recorded requests start out
  // empty.
  RecordingServer os_;
  // Optional so that capture starts at the end of SetUp and ends in TearDown, after the cameras
  // have stopped.
  std::optional<CoreLog> log_;
};

TEST_F(CameraLifecycleTest, RecordsRenamesAndStopsWithItsRelayPort) {
  ASSERT_TRUE(Add("door", Url("h264"), Storage()));
  ASSERT_TRUE(WaitRunning("door")) << log_->Text();
  const int port = PortOf("door");
  ASSERT_GT(port, 0);
  auto allowed = PortRequests("/os/ethernet/port/allow");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].size(), 1u);
  EXPECT_EQ(allowed[0][0].at("type"), 1);
  EXPECT_EQ(allowed[0][0].at("description"), "NVR相关端口");
  EXPECT_EQ(allowed[0][0].at("port"), port);
  EXPECT_EQ(allowed[0][0].at("forwardPort"), 0);
  EXPECT_GT(allowed[0][0].at("time").get<int64_t>(), 1700000000000);
  EXPECT_TRUE(log_->Has("摄像头[door]已启动"));

  // A finished segment of the default length gets its date name.
  const std::string folder = Folder("door");
  // The date name appears only once a segment is finished, so this wait has to outlast a whole
  // segment as well as the start.
  ASSERT_TRUE(WaitUntil([&] { return DateNamed(folder).has_value(); }, 120s, 200ms)) << log_->Text();
  auto probe = nvrpkg::GetURIInfo(DateNamed(folder)->string());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->FormatInfo);
  const double seconds = std::stod(probe->FormatInfo->Duration);
  // The length is checked as a range, since a segment is not cut at an exact duration.
  EXPECT_GE(seconds, 8.0);
  EXPECT_LE(seconds, 11.0);
  struct stat st {};
  ASSERT_EQ(::stat(DateNamed(folder)->c_str(), &st), 0);
  // The name is expected to come from the file's last modification time, formatted by the same
  // DateName function.
  EXPECT_EQ(DateNamed(folder)->filename().string(),
            nvrplugins::DateName(std::chrono::system_clock::from_time_t(st.st_mtime)) + ".mp4");

  // Stopping closes the same port, also the second time.
  ASSERT_TRUE(StopCamera("ann", "ann", "main", "door"));
  EXPECT_EQ(RunningCamera(kAnn, "door"), nullptr);
  // The camera no longer runs but its record is still stored, so a second stop succeeds and sends
  // the same port again. That is why two equal requests are expected below.
  ASSERT_TRUE(StopCamera("ann", "ann", "main", "door"));
  EXPECT_EQ(PortRequests("/os/ethernet/port/disable"), (std::vector<json>{json::array({port}), json::array({port})}));
  // The storage stage logs the same words followed by "[记录]", so the plain message is recognised
  // by the newline or space after it.
  EXPECT_TRUE(WaitUntil([&] { return log_->Has("摄像头[door]已停止\n") || log_->Has("摄像头[door]已停止 "); }));
  EXPECT_TRUE(log_->Has("摄像头[door]已停止[记录]"));

  // Deleting without cleanStorage keeps the recordings.
  ASSERT_TRUE(DelCamera("ann", "ann", "main", "door", false));
  EXPECT_FALSE(Files(folder).empty());
  EXPECT_EQ(StopCamera("ann", "ann", "main", "door").error().msg, "摄像头配置不存在");
  EXPECT_EQ(DelCamera("ann", "ann", "main", "door", true).error().msg, "摄像头配置不存在");
}

TEST_F(CameraLifecycleTest, DeleteWithCleanStorageRemovesTheRecordingsFirst) {
  ASSERT_TRUE(Add("yard", Url("h265"), Storage({{"rotationTime", 5}})));
  ASSERT_TRUE(WaitRunning("yard"));
  const std::string folder = Folder("yard");
  // Waits for real data, so that the missing folder after the delete shows a removal and not a
  // recording that never began.
  ASSERT_TRUE(WaitUntil([&] { return Bytes(folder) > 0; }, 60s, 100ms));
  // Read before the delete, because PortOf gives 0 once the camera is gone.
  const int port = PortOf("yard");
  ASSERT_TRUE(DelCamera("ann", "ann", "main", "yard", true));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(RunningCamera(kAnn, "yard"), nullptr);
  EXPECT_EQ(PortRequests("/os/ethernet/port/disable"), std::vector<json>{json::array({port})});
  EXPECT_FALSE(nvrconfig::GetCameraConfig("ann", "ann", "main", "yard"));
}

TEST_F(CameraLifecycleTest, StartFailuresAreLoggedAndLeaveNothingRunning) {
  auto closed = StartTestCamera();
  ASSERT_NE(closed, nullptr);
  // The address is built while the camera runs, and then the camera is stopped: the URL is well
  // formed but nothing answers on its port.
  const std::string gone = Url("h264", closed.get());
  closed->Stop();
  struct Case {
    std::string name, url, log;
  } cases[] = {
      {"mjpeg", Url("mjpeg"), "摄像头[mjpeg]启动失败：视频流不满足条件"},
      {"gone", gone, "摄像头[gone]启动失败：获取视频信息失败"},
      {"missing", Url("none"), "摄像头[missing]启动失败：获取视频信息失败"},
      {"bang", Url("h264") + "?username=a&password=b!x", "摄像头[bang]启动失败：流地址格式不正确"},
      {"short", "rtsp:/", "摄像头[short]启动失败：流地址格式不正确"},
  };
  for (const auto& c : cases) {
    // Even the malformed addresses are stored and accepted by Add; each failure is then read from
    // the log.
    ASSERT_TRUE(Add(c.name, c.url)) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return log_->Has(c.log); }, 60s, 50ms)) << c.name << "\n" << log_->Text();
    EXPECT_EQ(RunningCamera(kAnn, c.name), nullptr) << c.name;
  }
  // None of the failures above got as far as asking for a relay port.
  EXPECT_TRUE(PortRequests("/os/ethernet/port/allow").empty());
  // The probe's log line never shows the credentials.
  EXPECT_FALSE(log_->Has("password=b"));

  // A firewall the OS service cannot change fails the start with its message.
  os_.Set("/os/ethernet/port/allow",
          tarvehttp::testing::Envelope("A00500", nullptr, "iptables is not initialized"));
  ASSERT_TRUE(Add("nofw", Url("h264")));
  EXPECT_TRUE(WaitUntil([&] { return log_->Has("摄像头[nofw]启动失败：iptables is not initialized"); }, 60s, 50ms))
      << log_->Text();
  EXPECT_EQ(RunningCamera(kAnn, "nofw"), nullptr);
}

TEST_F(CameraLifecycleTest, CredentialsFromTheQueryReachTheCamera) {
  auto locked = StartTestCamera({"--user", "cam", "--password", "s3cr@t"});
  ASSERT_NE(locked, nullptr);
  // The query carries "@" as "%40"; the login works only if the value is decoded before it is sent
  // to the camera.
  ASSERT_TRUE(Add("open", Url("h264", locked.get()) + "?username=cam&password=s3cr%40t"));
  // The same camera without credentials, which shows that it really demands them.
  ASSERT_TRUE(Add("refused", Url("h264", locked.get())));
  EXPECT_TRUE(WaitRunning("open")) << log_->Text();
  EXPECT_TRUE(WaitUntil([&] { return log_->Has("摄像头[refused]启动失败：获取视频信息失败"); }, 60s, 50ms));

  // One built record started again: its address is normalised afresh, not twice.
  auto again = nvrconfig::GetCameraConfig("ann", "ann", "main", "open");
  ASSERT_TRUE(again);
  again->UGN = kAnn;
  ASSERT_TRUE(nvrconfig::BuildCameraConfig(*again, true));
  // Each start gets a relay port of its own, so a changed port tells that the restarted chain has
  // replaced the earlier one.
  const int first = PortOf("open");
  ASSERT_TRUE(StartCamera(*again));
  ASSERT_TRUE(WaitUntil([&] { return PortOf("open") != 0 && PortOf("open") != first; }, 60s, 50ms)) << log_->Text();
  const int second = PortOf("open");
  // The same object is used for a second start; this one would fail to log in if the first had
  // left a changed address in the record.
  ASSERT_TRUE(StartCamera(*again));
  EXPECT_TRUE(WaitUntil([&] { return PortOf("open") != 0 && PortOf("open") != second; }, 60s, 50ms)) << log_->Text();
  // "s3cr" begins both the plain and the percent-encoded password, so one search covers both
  // forms.
  EXPECT_FALSE(log_->Has("s3cr"));
}

TEST_F(CameraLifecycleTest, ASecondStartLeavesOneChain) {
  ASSERT_TRUE(Add("door", Url("h264")));
  ASSERT_TRUE(WaitRunning("door"));
  const int first = PortOf("door");
  auto stored = nvrconfig::GetCameraConfig("ann", "ann", "main", "door");
  ASSERT_TRUE(stored);
  stored->UGN = kAnn;
  ASSERT_TRUE(nvrconfig::BuildCameraConfig(*stored, true));
  ASSERT_TRUE(StartCamera(*stored));
  ASSERT_TRUE(WaitUntil([&] { return PortOf("door") != 0 && PortOf("door") != first; }, 60s, 50ms));
  // The new chain is registered first; the old one is stopped and its port closed
  // right after, on the starting task.
  EXPECT_TRUE(WaitUntil([&] { return !PortRequests("/os/ethernet/port/disable").empty(); }, 60s, 50ms));
  EXPECT_EQ(RunningCount(), 1u);
  EXPECT_EQ(PortRequests("/os/ethernet/port/disable"), std::vector<json>{json::array({first})});
  // One request to open a port for each of the two starts.
  EXPECT_EQ(PortRequests("/os/ethernet/port/allow").size(), 2u);
}

TEST_F(CameraLifecycleTest, UpdateStoresTheNewRecordAndRestartsARunningCamera) {
  // Builds a record whose own name is "ignored", so the later check for "door" proves that the
  // name argument decides.
  auto record = [&](const std::string& url, json stages = json::object()) {
    stages["receiverConfig"] = {{"receiver", "rtsp-receiver"}, {"receiverConfig", {{"rtspUrl", url}}}};
    stages["cameraName"] = "ignored";
    return *nvrconfig::ParseCameraConfig(stages.dump());
  };
  EXPECT_EQ(DiffUpdateCameraStream("ann", "ann", "main", "door", record(Url("h264"))).error().msg,
            "摄像头配置不存在");
  ASSERT_TRUE(Add("door", Url("h264")));
  ASSERT_TRUE(WaitRunning("door"));
  const int first = PortOf("door");

  // A refused record changes nothing.
  auto bad = record(Url("h265"), {{"viewerConfig", {{{"viewer", "vnc"}}}}});
  // An unknown viewer type is refused as a whole: the running camera keeps its port.
  EXPECT_EQ(DiffUpdateCameraStream("ann", "ann", "main", "door", bad).error().msg, "类型错误");
  EXPECT_EQ(PortOf("door"), first);

  // The same record again: the camera keeps running as it is.
  auto same = nvrconfig::GetCameraConfig("ann", "ann", "main", "door");
  ASSERT_TRUE(same);
  // Passing the stored record back is no difference, so no restart follows and the port stays the
  // same.
  ASSERT_TRUE(DiffUpdateCameraStream("ann", "ann", "main", "door", *same));
  EXPECT_EQ(PortOf("door"), first);

  // Changes the receiver and adds a storage stage in one update; the checks below look at the
  // stored record first and then at the restarted camera.
  ASSERT_TRUE(DiffUpdateCameraStream("ann", "ann", "main", "door", record(Url("h265"), Storage())));
  auto stored = nvrconfig::GetCameraConfig("ann", "ann", "main", "door");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CameraName, "door");
  EXPECT_EQ(json(*stored).at("receiverConfig").at("receiverConfig").at("rtspUrl"), Url("h265"));
  ASSERT_EQ(stored->StorageConfig.size(), 1u);
  EXPECT_EQ(stored->StorageConfig[0].Name, "tarvelle");
  ASSERT_TRUE(WaitUntil([&] { return PortOf("door") != 0 && PortOf("door") != first; }, 60s, 50ms));
  EXPECT_TRUE(WaitUntil([&] { return Bytes(Folder("door")) > 0; }, 60s, 100ms));
  EXPECT_EQ(RunningCount(), 1u);

  // A camera that does not run here is only stored.
  ASSERT_TRUE(StopCamera("ann", "ann", "main", "door"));
  ASSERT_TRUE(DiffUpdateCameraStream("ann", "ann", "main", "door", record(Url("h264"))));
  EXPECT_EQ(RunningCount(), 0u);
  // A record without storage still holds one entry, with an empty name, which is why index 0 can
  // be read here.
  EXPECT_TRUE(nvrconfig::GetCameraConfig("ann", "ann", "main", "door")->StorageConfig[0].Name.empty());
}

// The three cameras belong to one user but differ in group or namespace, so stopping by user name
// has to reach all of them.
TEST_F(CameraLifecycleTest, StopAllStopsEverySpaceOfTheUsersAndEveryRunningCamera) {
  const osentity::UserGroupNamespace priv{"ann", "ann", "private"};
  const osentity::UserGroupNamespace group{"ann", "family", "common"};
  ASSERT_TRUE(Add("a", Url("h264")));
  ASSERT_TRUE(Add("b", Url("h264"), json::object(), priv));
  ASSERT_TRUE(Add("c", Url("h264"), json::object(), group));
  ASSERT_TRUE(WaitRunning("a"));
  ASSERT_TRUE(WaitRunning("b", priv));
  ASSERT_TRUE(WaitRunning("c", group));
  // An empty user list stops nothing.
  StopAllCamera({});
  EXPECT_EQ(RunningCount(), 3u);
  StopAllCamera({"ann"});
  // Checked without a wait: the cameras are already gone when StopAllCamera returns.
  EXPECT_EQ(RunningCount(), 0u);
  EXPECT_EQ(PortRequests("/os/ethernet/port/disable").size(), 3u);
  // The reset's hook is the same operation.
  InstallHooks();
  ASSERT_TRUE(application::Hooks().stop_all_camera);
}

TEST_F(CameraLifecycleTest, ACameraThatGoesAwayLeavesTheOthersRecording) {
  auto lost = StartTestCamera();
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(Add("lost", Url("h264", lost.get()), Storage()));
  ASSERT_TRUE(Add("kept", Url("h264"), Storage()));
  ASSERT_TRUE(WaitRunning("lost"));
  ASSERT_TRUE(WaitRunning("kept"));
  // Both cameras must be recording before one is taken away, otherwise the growth measured below
  // would say nothing about the other.
  ASSERT_TRUE(WaitUntil([&] { return Bytes(Folder("lost")) > 0 && Bytes(Folder("kept")) > 0; }, 60s, 100ms));
  lost->Stop();
  // The baseline is taken after the loss, so the growth beyond it was written while the other
  // camera was gone.
  const int64_t before = Bytes(Folder("kept"));
  EXPECT_TRUE(WaitUntil([&] { return Bytes(Folder("kept")) > before + 4096; }, 60s, 100ms));
  ASSERT_TRUE(StopCamera("ann", "ann", "main", "lost"));
  ASSERT_TRUE(StopCamera("ann", "ann", "main", "kept"));
  EXPECT_EQ(RunningCount(), 0u);
}

// The viewer on a headless Weston: the decoded picture reaches waylandsink.
class CameraViewerTest : public CameraLifecycleTest {
 protected:
  void SetUp() override {
    CameraLifecycleTest::SetUp();
    // A failed assertion or a skip in the base SetUp returns only from that function, so the
    // outcome has to be checked here before Weston is started.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string xdg = root_ + "/xdg";
    fs::create_directories(xdg);
    // The runtime directory has to be accessible to its owner alone, as Wayland programs expect of
    // XDG_RUNTIME_DIR.
    fs::permissions(xdg, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "tvl-nvr", 1);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Weston's standard output is discarded and its errors go to weston.log, the file that the
    // failure message below names.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ + "/weston.log").c_str(), O_WRONLY | O_CREAT, 0644);
    // The socket name has to equal WAYLAND_DISPLAY, and it is also the file waited for below.
    // Pixman renders in software, so no GPU is needed, and an idle time of 0 keeps the compositor
    // from going idle. The list must end in a null pointer.
    const char* argv[] = {"/usr/bin/weston", "--backend=headless-backend.so", "--use-pixman", "--socket=tvl-nvr",
                          "--idle-time=0", nullptr};
    ASSERT_EQ(posix_spawn(&weston_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    ::close(fds[1]);
    // The socket file appears once Weston has set up its display; a viewer started earlier could
    // not connect.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(xdg + "/tvl-nvr"); }, 20s, 50ms)) << root_ + "/weston.log";
  }
  void TearDown() override {
    // The base class stops the cameras first, so the viewers let go of the display before Weston
    // is ended.
    CameraLifecycleTest::TearDown();
    // The process id stays 0 when SetUp ended early, and kill with 0 would signal this program's
    // whole process group.
    if (weston_ > 0) {
      ::kill(weston_, SIGTERM);
      int st = 0;
      ::waitpid(weston_, &st, 0);
    }
  }
  pid_t weston_ = 0;
};

TEST_F(CameraViewerTest, ShowsH264AndH265FullScreen) {
  for (const char* codec : {"h264", "h265"}) {
    const std::string name = std::string("view-") + codec;
    ASSERT_TRUE(Add(name, Url(codec), {{"viewerConfig", {{{"viewer", "view-hdmi"}, {"viewerConfig", {{"type", "raw"}}}}}}}));
    ASSERT_TRUE(WaitRunning(name)) << log_->Text();
    // Holding the record keeps its context, and the cache searched below, within reach.
    auto rec = RunningCamera(kAnn, name);
    std::shared_ptr<nvrpkg::Pipeline> viewer;
    // The viewer runs as a pipeline of its own, stored in the camera's cache under a prefixed key.
    // The cast throws if the entry holds another type.
    for (const auto& k : rec->Ctx->Cache()->Keys()) {
      if (!k.starts_with(nvrpkg::kCacheSubPipelinePrefix)) continue;
      viewer = std::any_cast<std::shared_ptr<nvrpkg::Pipeline>>(*rec->Ctx->Cache()->Get(k));
    }
    ASSERT_NE(viewer, nullptr) << codec;
    EXPECT_TRUE(WaitUntil([&] { return viewer->SinkHasSample(); }, 60s, 100ms)) << codec;
    EXPECT_TRUE(viewer->Playing(10s)) << codec;
    ASSERT_TRUE(StopCamera("ann", "ann", "main", name));
    // `viewer` is a shared pointer, so the pipeline object outlives the stopped camera and can
    // still be asked whether it was released.
    EXPECT_TRUE(WaitUntil([&] { return viewer->Released(); }));
  }
}

}  // namespace
}  // namespace tvl::core::nvr
