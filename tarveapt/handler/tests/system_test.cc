#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/sutils/cmd.h"
#include "common/web/client.h"
#include "tarveapt/handler/system.h"
#include "tarveapt/secret/secret.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::handler {
namespace {

// The "/kup/system" routes on a web application of the test.
class SystemRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<web::App>();
    RegisterSystemRoutes(app_->Group("/kup"));
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server_ = std::make_unique<web::Server>(app_, opts);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Listen returns the
    // chosen port, which the request helpers need for their URLs.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(3000)); }

  // Fetches a route and returns its envelope. The status must be 200 even when the handler reports
  // a failure. A request without an answer is recorded as a test failure and yields JSON null.
  nlohmann::json Get(const std::string& path) {
    auto r = client_.GetJSON("http://127.0.0.1:" + std::to_string(port_) + "/kup/system" + path);
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  int Head(const std::string& path) {
    web::ClientRequest req;
    req.method = "HEAD";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/kup/system" + path;
    auto r = client_.Do(std::move(req));
    // -1 is no HTTP status, so a failed request cannot pass for an expected answer.
    return r ? (*r)->Status() : -1;
  }

  // Declared first and therefore destroyed last, after the server and the client.
  testing::TempRoot root_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(SystemRoutes, WorkMode) {
  // A number is accepted with a trailing newline ("3\n" gives 3). A negative number, a word and an
  // absent file all give A00500 with null data.
  struct Case {
    const char* file;  // nullptr: no mode file
    std::string code;
    nlohmann::json data;
    std::string msg;  // "" = any
  } cases[] = {
      {"3\n", "A00200", 3, "ok"},
      {"12", "A00200", 12, "ok"},
      {"-1", "A00500", nullptr, "系统状态异常"},
      {"three", "A00500", nullptr, ""},
      {nullptr, "A00500", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "<none>");
    // The file of the previous case must go first, or the nullptr case would read "three".
    std::filesystem::remove(root_.Path() + "/tarvelle-mode");
    if (c.file) root_.Write("/tarvelle-mode", c.file);
    auto j = Get("/tarvelle/work/mode");
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["data"], c.data);
    if (!c.msg.empty()) { EXPECT_EQ(j["msg"], c.msg); }
    // Where the exact text is left open, a failure must still carry some message.
    if (c.code != "A00200") { EXPECT_FALSE(j["msg"].get<std::string>().empty()); }
  }
}

TEST_F(SystemRoutes, SerialOnlyInFactoryAndAssemblyModes) {
  // Mode 3 is refused although a serial exists, while modes 1 and 12 answer it. Blanks and
  // newlines around the serial are cut: "  SN-77 \n" gives "SN-77".
  struct Case {
    const char* mode;
    const char* serial;  // nullptr: no serial file
    std::string code, msg;
    nlohmann::json data;
  } cases[] = {
      {"3", "SN1", "A00500", "system mode err", nullptr},
      {"12", nullptr, "A00500", "sn not exist", nullptr},
      {"1", "  SN-77 \n", "A00200", "ok", "SN-77"},
      {"12", "SN-12", "A00200", "ok", "SN-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.serial ? c.serial : "<none>"));
    root_.Write("/tarvelle-mode", c.mode);
    std::filesystem::remove(root_.Path() + "/oem/tarvelle-sn");
    if (c.serial) root_.Write("/oem/tarvelle-sn", c.serial);
    auto j = Get("/sn");
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["msg"], c.msg);
    EXPECT_EQ(j["data"], c.data);
  }
}

TEST_F(SystemRoutes, DeviceUUID) {
  std::string key = testing::MakeRsaKeyPem(2048);
  std::string other = testing::MakeRsaKeyPem(2048);
  auto j = Get("/uuid");
  EXPECT_EQ(j["code"], "A00500");
  EXPECT_EQ(j["msg"], "uuid not exist");

  root_.Write(std::string(secret::kKeyFile), key, 0600);
  // The entry is encrypted for a key other than the installed one, so it cannot be decrypted; the
  // route then answers success with empty data instead of an error.
  root_.Write(std::string(secret::kEncryptDir) + "/UUID", testing::EncryptEntry(other, "\"u-1\""), 0600);
  j = Get("/uuid");
  EXPECT_EQ(j["code"], "A00200") << "an entry for another key still answers success";
  EXPECT_EQ(j["data"], "");

  // Same entry, now for the installed key. The stored text is a quoted JSON string, and the reply
  // holds u-1 without the quotes.
  root_.Write(std::string(secret::kEncryptDir) + "/UUID", testing::EncryptEntry(key, "\"u-1\""), 0600);
  j = Get("/uuid");
  EXPECT_EQ(j["code"], "A00200");
  EXPECT_EQ(j["data"], "u-1");
}

TEST_F(SystemRoutes, ReadinessProbeOfTheOsService) {
  testing::FakeOsService os;
  // The server is already running here, so the address has to be looked up when a request comes
  // in, not at start.
  testing::ScopedEnv addr("KUP_OS_ADDR", os.Addr());
  EXPECT_EQ(Head("/tarvelle/status/ready"), 200);
  os.SetReadyStatus(503);
  EXPECT_EQ(Head("/tarvelle/status/ready"), 503);
  os.SetReadyStatus(200);
  // 2500 ms is well beyond the one-second limit, so the probe gives up and reports 500 although
  // the service would have said 200.
  os.SetReadyDelay(std::chrono::milliseconds(2500));
  EXPECT_EQ(Head("/tarvelle/status/ready"), 500) << "the probe waits one second at most";
  os.SetReadyDelay(std::chrono::milliseconds(0));
  {
    // Overrides the address until the end of the block with a port that was just found free, so
    // that the connection is refused.
    testing::ScopedEnv down("KUP_OS_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort()));
    EXPECT_EQ(Head("/tarvelle/status/ready"), 500);
  }
}

TEST_F(SystemRoutes, DiskListing) {
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})).has_value());
  auto j = Get("/disk/info");
  EXPECT_EQ(j["code"], "A00200");
  ASSERT_TRUE(j["data"]["blockdevices"].is_array());
  ASSERT_FALSE(j["data"]["blockdevices"].empty());
  const auto& d = j["data"]["blockdevices"][0];
  for (const char* key : {"name", "hctl", "type", "vendor", "model", "rev", "ro", "tran", "serial", "size",
                          "mountpoint", "label", "uuid", "fstype", "fsver", "fssize", "fsused", "fsuse%", "fsavail",
                          "partlabel", "partuuid", "pttype", "start", "pools"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }

  std::string dir = testing::MakeTempDir("badlsblk");
  std::ofstream(dir + "/lsblk") << "#!/bin/sh\necho '{\"blockdevices\":[]}'\necho warning >&2\n";
  std::filesystem::permissions(dir + "/lsblk", std::filesystem::perms(0755));
  {
    // The folder goes in front of PATH so that this lsblk is found before the system's; the rest
    // stays for the shell and other tools.
    testing::ScopedEnv path("PATH", dir + ":" + std::getenv("PATH"));
    j = Get("/disk/info");
    EXPECT_EQ(j["code"], "A00500");
    EXPECT_EQ(j["msg"], "获取失败");
    EXPECT_TRUE(j["data"].is_null());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SystemRoutes, NetworkInfoAnswersTheEnvelope) {
  auto j = Get("/network/info");
  EXPECT_EQ(j["code"], "A00200");
  EXPECT_EQ(j["msg"], "ok");
  // The interfaces depend on the machine running the test, so only the shape is checked.
  EXPECT_TRUE(j["data"].is_null() || j["data"].is_array());
  if (j["data"].is_array()) {
    for (const auto& r : j["data"]) {
      EXPECT_TRUE(r["dns"].is_null());
      EXPECT_TRUE(r["ipv6"].is_null());
    }
  }
}

TEST_F(SystemRoutes, ShutdownAnswersFirstThenPowersOff) {
  auto j = Get("/shutdown");
  EXPECT_EQ(j["code"], "A00200");
  EXPECT_EQ(j["msg"], "ok");
  // The command may run after the reply has arrived, so the log is polled rather than read once.
  EXPECT_TRUE(testing::WaitFor([&] { return root_.Read("/sim/power.log").find("shutdown -h now") != std::string::npos; }));
}

}  // namespace
}  // namespace tvl::kup::handler
