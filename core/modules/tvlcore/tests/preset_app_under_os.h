// A preset app on the appliance as `make run` starts it, for the apps' program tests:
// the appliance of CoreUnderTheOSService with the app's preset descriptor
// ("apps/<code>/<code>.json.in", the program "bin/<code>" of the build, on a free
// loopback port) laid into the root, so that the OS service's launcher starts the app
// once the first pool exists; the bus on a free port of its own.
//
//   class NotesTest : public PresetAppUnderTheOSService {
//     std::string AppCode() const override { return "notes"; }
//   };
//   auto got = Gateway("GET", "/list", {{"Accept-Language", "en-US"}});   // "/tvl/faas/notes/list"
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/db/pg.h"
#include "common/sutils/fileio.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore::testutil {

class PresetAppUnderTheOSService : public CoreUnderTheOSService {
 protected:
  // The app's code (its folder under apps/ and its program's name).
  virtual std::string AppCode() const = 0;

  void LayRoot() override {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    ASSERT_TRUE(build);
    const std::string code = AppCode();
    app_port_ = cmd::testutil::FreePort();
    auto d = cmd::testutil::PresetAppDescriptor("apps/" + code + "/" + code + ".json.in",
                                                std::string(build) + "/bin/" + code, app_port_);
    ASSERT_TRUE(d.is_object());
    root_.Write("/tarvelle/app/miniapp/preset/" + code + ".json", d.dump());
  }
  std::vector<std::string> MoreSettings() override {
    nats_port_ = cmd::testutil::FreePort();
    return {"NATS_PORT=" + std::to_string(nats_port_)};
  }
  std::vector<std::string> AppCodes() const override { return {"tarvellecore", AppCode()}; }

  // The appliance's database as its administrator, through PgBouncer.
  std::unique_ptr<db::PgPool> Database() {
    const std::string password(sutils::TrimSpace(root_.Read("/userdata/tarvelle/.secret/pg-password")));
    auto db = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=" + std::to_string(bouncer_port_) +
                                            " user=postgres dbname=postgres sslmode=disable password=" + password});
    return db ? std::move(*db) : nullptr;
  }

  // A call of the app's route `target` through the core's app gateway, logged in as the
  // owner on "dev1", with the given headers besides.
  Got Gateway(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") {
    headers.insert(headers.begin(), {{"x-token", token_}, {"x-device-id", "dev1"}});
    return Call(client_, CoreBase(), method, "/tvl/faas/" + AppCode() + target, headers, body);
  }

  int app_port_ = 0, nats_port_ = 0;
};

}  // namespace tvl::core::tvlcore::testutil
