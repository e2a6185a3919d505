// Test helpers of the app SDK's packages.
//
// StandIn: a small HTTP peer on 127.0.0.1 (the system's own web layer) whose routes a
// test writes, recording every request it gets, for the answers no real service gives
// on demand (a status 500, a body that is no envelope, a reply that never comes).
//
//   sdk::testing::StandIn os;
//   os.app().GET("/os/app/info", [](web::Context& c) { c.JSON(200, ...); });
//   ASSERT_TRUE(os.Start());
//   sdk::testing::ScopedEnvironment env({{"TARVELLE_OS_LISTEN", os.Address()}});
//
// AppRoutes: a StandIn that answers the OS service's app routes as the service does,
// from records a test sets.
//
// ScopedEnvironment: while it lives, the SDK reads its environment (addresses,
// settings, "APPCODE", ...) from the given map only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/server.h"

namespace tvl::sdk::testing {

struct Recorded {
  std::string method, path, raw_query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // "" when absent
  bool HasHeader(std::string_view name) const;
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Register routes before Start.
  web::App& app() { return *app_; }
  // Listens on a free port of 127.0.0.1 and serves.
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> Requests() const;
  size_t Count(std::string_view path) const;

 private:
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// GET "/os/app/info": the record set for the query's "appCode", null data for a code
// without one, "A00400" "参数错误" without a code. POST "/os/app/event/register": the
// answer set with SetRegisterAnswer ("A00200" "ok" until then).
class AppRoutes : public StandIn {
 public:
  AppRoutes();
  // A null record removes the app.
  void SetRecord(const std::string& app_code, nlohmann::json record);
  void SetRegisterAnswer(std::string code, std::string msg);

 private:
  std::mutex mu_;
  std::map<std::string, nlohmann::json> records_;
  std::string register_code_ = "A00200", register_msg_ = "ok";
};

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> vars = {});
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  struct Vars {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> vars;
  };
  std::shared_ptr<Vars> vars_;
};

}  // namespace tvl::sdk::testing
