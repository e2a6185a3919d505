// The disk routes on a running server, with the OS service played by a recording
// server: the disk list as the OS service sent it; for the pool creation the body
// checked before any OS call, the caller's headers passed on, the OS refusal
// answered, and on a new appliance the layer started and every user announced once.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/disk/disk.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"

namespace tvl::core::disk {
namespace {

using tarvehttp::testing::Envelope;

class PoolCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    Env env;
    env.mode = [this] { return mode_; };
    env.list_usernames = [] { return std::vector<std::string>{"alice", "bob", "carol"}; };
    env.start_application = [this](std::vector<std::string> users) {
      std::lock_guard lk(mu_);
      started_.push_back(std::move(users));
    };
    env.admin_user = [] { return std::string("bob"); };
    env.publish = [this](const coreasync::RegisterUserEvent& e) -> Status {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      return Err("bus away");  // ignored by the route
    };
    SetEnv(std::move(env));
    auto app = std::make_shared<web::App>();
    app->Handle("POST", "/tvl/disk/pool/create", {CreateStoragePool});
    server_.emplace(app);
    port_ = server_->Port();
  }
  void TearDown() override {
    server_.reset();
    SetEnv({});
    settings_.reset();
  }
  nlohmann::json Post(const std::string& body) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/disk/pool/create";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept-Language", "en-US");
    req.headers.Set("x-username", "bob");  // as the login check leaves it
    req.body = body;
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : nlohmann::json();
  }

  tarvehttp::testing::RecordingServer os_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
  web::Client client_;
  osconst::Mode mode_ = osconst::kModeInitial;
  std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
  std::vector<coreasync::RegisterUserEvent> events_;
};

TEST_F(PoolCreateTest, BodyOSReplyAndModeDecideWhatFollows) {
  const std::string pool = R"({"poolName":"p1","devices":["sda","sdb"],"parityShards":1,"system":true,"password":"pw"})";
  struct Case {
    std::string name;
    osconst::Mode mode;
    std::string body;
    tarvehttp::testing::Reply os;
    std::string code, msg;
    bool os_called, announced;
  } cases[] = {
      {"not JSON", osconst::kModeInitial, "{not json", Envelope("A00200", nullptr), "A00400", "Parameter error", false,
       false},
      {"not a pool request", osconst::kModeInitial, R"({"devices":"sda"})", Envelope("A00200", nullptr), "A00400",
       "Parameter error", false, false},
      {"the OS service refuses", osconst::kModeInitial, pool,
       Envelope("A00500", nullptr, "Device is already in a storage pool"), "A00500",
       "Device is already in a storage pool", true, false},
      {"a pool of a set-up appliance", osconst::kModeNormal, pool, Envelope("A00200", nullptr), "A00200", "ok", true,
       false},
      {"the first pool of a new appliance", osconst::kModeInitial, pool, Envelope("A00200", nullptr), "A00200", "ok",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode_ = c.mode;
    os_.Set("/os/disk/pool/create", c.os);
    os_.Clear();
    {
      std::lock_guard lk(mu_);
      started_.clear();
      events_.clear();
    }
    auto got = Post(c.body);
    EXPECT_EQ(got["code"], c.code) << got.dump();
    EXPECT_EQ(got["msg"], c.msg) << got.dump();
    auto reqs = os_.Requests();
    ASSERT_EQ(reqs.size(), c.os_called ? 1u : 0u);
    if (c.os_called) {
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].headers.Get("x-username"), "bob");
      auto sent = nlohmann::json::parse(reqs[0].body);
      EXPECT_EQ(sent["poolName"], "p1");
      EXPECT_EQ(sent["devices"], nlohmann::json::array({"sda", "sdb"}));
      EXPECT_EQ(sent["password"], "pw");
      EXPECT_EQ(sent["system"], true);
    }
    std::lock_guard lk(mu_);
    if (!c.announced) {
      EXPECT_TRUE(started_.empty());
      EXPECT_TRUE(events_.empty());
      continue;
    }
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], (std::vector<std::string>{"alice", "bob", "carol"}));
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[0].Username, "alice");
    EXPECT_FALSE(events_[0].IsAdmin);
    EXPECT_EQ(events_[1].Username, "bob");
    EXPECT_TRUE(events_[1].IsAdmin);
    EXPECT_EQ(events_[2].Username, "carol");
    EXPECT_FALSE(events_[2].IsAdmin);
  }
}

// The first pool made straight through the OS service: the core sees the mode go from
// initial to normal and takes the same steps, once, whoever sees the change first.
TEST_F(PoolCreateTest, TheFirstPoolIsFollowedOnceHoweverItWasMade) {
  char tmpl[] = "/tmp/tvl-disk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{root};
  sutils::ScopedRoot scoped(root);
  std::ofstream(root + "/tarvelle-mode") << "3";
  auto listener = osentity::SystemModeListener::NewSystemModeListener();
  ASSERT_TRUE(listener->Watching());
  WatchModeForFirstPool(*listener);
  auto started = [&] {
    std::lock_guard lk(mu_);
    return started_.size();
  };
  // Back to a new appliance (the system pool destroyed), then its first pool again.
  ASSERT_TRUE(osentity::SetSystemMode(osconst::kModeInitial));
  ASSERT_TRUE(sutils::testing::WaitUntil([&] { return listener->GetSystemMode() == osconst::kModeInitial; }));
  ASSERT_TRUE(osentity::SetSystemMode(osconst::kModeNormal));
  ASSERT_TRUE(sutils::testing::WaitUntil([&] { return started() == 1; }));
  // The route that made the pool comes too late: nothing twice.
  mode_ = osconst::kModeInitial;
  os_.Set("/os/disk/pool/create", Envelope("A00200", nullptr));
  EXPECT_EQ(Post(R"({"poolName":"p1","devices":["sda"],"password":"pw"})")["code"], "A00200");
  EXPECT_EQ(started(), 1u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(events_.size(), 3u);
}

TEST(DiskInfoRoute, TheOSServicesListOrItsRefusal) {
  tarvehttp::testing::RecordingServer os;
  tarvehttp::testing::ScopedOSSettings settings(os.Base(), std::chrono::milliseconds(10000));
  auto app = std::make_shared<web::App>();
  app->Handle("GET", "/tvl/disk/info", {GetDiskInfo});
  web::testing::RouteServer server(app);
  const nlohmann::json disk = {{"runningMode", "active"}, {"slotNum", 2}};
  struct Case {
    std::string name;
    tarvehttp::testing::Reply os;
    std::string code, msg;
  } cases[] = {
      {"no data", Envelope("A00200", nullptr), "A00200", "ok"},
      {"two disks", Envelope("A00200", nlohmann::json::array({disk, disk})), "A00200", "ok"},
      {"refused", Envelope("A00500", nullptr, "lsblk failed"), "A00500", "lsblk failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os.Set("/os/disk/info", c.os);
    auto got = server.Call("GET", "/tvl/disk/info");
    EXPECT_EQ(got.code(), c.code) << got.body;
    EXPECT_EQ(got.msg(), c.msg) << got.body;
    if (c.name != "two disks") {
      EXPECT_TRUE(got.json["data"].is_null()) << got.body;
      continue;
    }
    ASSERT_EQ(got.json["data"].size(), 2u) << got.body;
    EXPECT_EQ(got.json["data"][1]["slotNum"], 2);
    EXPECT_EQ(got.json["data"][1]["runningMode"], "active");
  }
}

}  // namespace
}  // namespace tvl::core::disk
