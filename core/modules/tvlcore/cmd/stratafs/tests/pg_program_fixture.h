// The real tarvellecore program as the run script starts it, in normal mode on a real
// PostgreSQL, with an OS stand-in that knows one user: "ann" (token "tok") owns the
// pool space home/ann/main/syspool, which holds docs/trip/day1.txt and docs/notes.txt.
// Call sends a request as ann (login) or as a visitor without an account.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::stratafs {

namespace stdfs = std::filesystem;
class PgProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    admin_ = std::move(*admin);
    // The OS service makes the schemas; the core makes its tables in them.
    for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
    }
    char t[] = "/tmp/sfs-pgprog.XXXXXX";
    root_ = ::mkdtemp(t);
    const stdfs::path space = root_ / "home/ann/main/syspool";
    stdfs::create_directories(space / "docs/trip");
    std::ofstream(space / "docs/trip/day1.txt") << "day one of the trip";
    std::ofstream(space / "docs/notes.txt") << "PRIVATE-NOTES";
    stdfs::create_directories(root_ / "userdata/tarvelle/.secret");
    std::ofstream(root_ / "userdata/tarvelle/.secret/pg-password") << pg->password;
    std::ofstream(root_ / "tarvelle-mode") << "3";
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", testing::Envelope("A00200", nlohmann::json::array({"ann"})));
    os_.Set("/os/notify/publish/to/all", testing::Envelope("A00200", nullptr));
    os_.Set("/os/ethernet/frp/status", testing::Envelope("A00200", true));
    auto env = ExtraEnv();
    env["PGBOUNCER_HOST"] = "127.0.0.1";
    env["PGBOUNCER_PORT"] = std::to_string(pg->bouncer_port);
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    core_.Start(root_, os_.Base(), env);
    // The core makes its tables once its pool is open.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < deadline;) {
      if (Tables("tarve_ann_main") > 0 && Tables("tarve_system") > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the core made no tables; its standard error ends:\n" << core_.StderrTail();
  }
  // What a test puts into the root before the program starts, and the settings it
  // adds to the program's environment.
  virtual void BeforeStart() {}
  virtual std::map<std::string, std::string> ExtraEnv() { return {}; }
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  int64_t Tables(const std::string& schema) {
    auto r = admin_->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {schema});
    return r ? r->Int(0, 0) : -1;
  }
  struct Got {
    int status = 0;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  };
  Got Call(const std::string& method, const std::string& path, bool login, std::string body = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("Accept-Language", "en-US");
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    } else {
      req.headers.Set("x-username", "mallory");  // a visitor's claim never counts
    }
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    auto r = client_.Do(std::move(req));
    if (!r) return {};
    auto all = (*r)->ReadAll();
    return {(*r)->Status(), all ? *all : ""};
  }

  stdfs::path root_;
  std::unique_ptr<db::PgPool> admin_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
  web::Client client_;
};

}  // namespace tvl::stratafs
