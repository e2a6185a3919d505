// The shared set-up of the OS route tests on a real PostgreSQL behind PgBouncer. For the
// suite: a sandbox root, its cluster with alice's main space migrated, the message
// catalogues, and the routes served for real on 127.0.0.1. For each test: alice's
// system pool folder empty.
//
//   class SyncRoutes : public cmd::testing::PgRoutesTest {
//     static void SetUpTestSuite() {
//       OpenSuite("syncr");
//       sync_ = ...(rdb_);
//       Serve("/os/sync", [](web::App& app) { RegisterSyncRoutesWith(app.Group("/os").Group("/sync"), ...); });
//     }
//     static void TearDownTestSuite() { StopServing(); sync_.reset(); CloseSuite(); }
//   };
//
// The suite's state is static: one suite of this kind per test program.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"

namespace tvl::cmd::testing {

class PgRoutesTest : public ::testing::Test {
 protected:
  // The root (/tmp/tvl-<tag>-XXXXXX) and the database of the suite, and the
  // catalogues. A failure is kept in error_, which SetUp reports.
  static void OpenSuite(const std::string& tag) {
    std::string tmpl = "/tmp/tvl-" + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp";
      return;
    }
    root_ = tmpl;
    scoped_root_.emplace(root_);
    rdb_ = std::make_shared<osservice::PostgresqlHandler>(nullptr, nullptr, osservice::testing::SandboxPgSettings(root_));
    if (auto st = rdb_->CheckServerStateAndConnect(); !st) {
      error_ = st.error().msg;
    } else if (auto m = rdb_->MigrateUserSchema(ugn_, ""); !m) {
      error_ = m.error().msg;
    }
    InitCatalogues();
  }
  // Serves an application, in the requests' language, whose routes `reg` registers;
  // Call's paths are under `prefix`.
  static void Serve(const std::string& prefix, const std::function<void(web::App&)>& reg) {
    auto app = std::make_shared<web::App>();
    app->SetLanguageFunc(RequestLanguage);
    reg(*app);
    server_ = std::make_unique<web::testing::RouteServer>(app, web::ServerOptions{}, prefix);
    port_ = server_->Port();
    if (port_ == 0) error_ = "listen";
  }
  // Ends the serving: no request runs after this.
  static void StopServing() { server_.reset(); }
  // Closes the database, stops its cluster and removes the root.
  static void CloseSuite() {
    StopServing();
    if (rdb_) {
      (void)rdb_->Destroy();
      rdb_->StopServer();
    }
    scoped_root_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    space_ = std::filesystem::path(root_) / "home/alice/main/syspool";
    std::filesystem::remove_all(space_);
    std::filesystem::create_directories(space_);
  }

  // Runs a statement in alice's main space.
  void Sql(const std::string& sql, const db::Params& p = {}) {
    auto st = rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql, p);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().msg;
  }

  using Reply = web::testing::RouteServer::Reply;
  // A request as `user` (no "x-username" when empty) in the main namespace, in
  // `lang`, with the `extra` headers; a body goes as JSON.
  Reply Request(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                const std::string& lang = "en-US", const std::string& user = "alice",
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    if (!user.empty()) req.headers.Set("x-username", user);
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Accept-Language", lang);
    for (const auto& [name, value] : extra) req.headers.Set(name, value);
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    return server_->Send(std::move(req));
  }

  static inline std::string root_, error_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline int port_ = 0;
  static inline std::shared_ptr<osservice::PostgresqlHandler> rdb_;
  static inline std::unique_ptr<web::testing::RouteServer> server_;
  static inline osentity::UserGroupNamespace ugn_{"alice", "", "main"};
  web::Client http_;
  std::filesystem::path space_;
};

}  // namespace tvl::cmd::testing
