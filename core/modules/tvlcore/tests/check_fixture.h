// The fixture of the request-check tests: a verifier on a manual clock over the
// account stand-in, a mode the test sets, and requests served by hand-made contexts
// (no server; the chain runs on the calling thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/context.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/verifier/testing/fake_os.h"
#include "core/modules/tvlcore/middleware.h"

namespace tvl::core::tvlcore::testing {

struct Answer {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON
  std::string raw;
  web::Headers seen;  // request headers as the handler saw them (when it ran)
  bool reached = false;
};

class CheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Init();
    os->admin = "alice";
    os->Login("tok-alice", "dev-a", "alice", now + 3'600'000);
    os->Login("tok-bob", "dev-b", "bob", now + 3'600'000);
    CheckEnv env;
    env.verifier = &verifier;
    env.mode = [this] { return mode.load(); };
    env.device_uuid = [this]() -> Result<std::string> { return uuid; };
    env.device_serial = [this]() -> Result<std::string> { return serial; };
    SetCheckEnv(env);
  }
  void TearDown() override { SetCheckEnv({}); }

  // Serves one request on app; the handler "reach" records what it saw.
  Answer Serve(web::App& app, const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& remote = "127.0.0.1:5000", bool tunnelled = false, bool as_parsed = false) {
    web::Context c;
    if (as_parsed) {
      // As the server hands a parsed head over: the fields as views, not yet listed.
      c.BeginRequest(method, target, remote, false);
      for (const auto& [k, v] : headers) c.AddRequestHeaderView(k, v);
    } else {
      web::Headers h;
      for (const auto& [k, v] : headers) h.Add(k, v);
      c.InitRequest(method, target, h, remote, false);
    }
    c.SetPresetBody("");
    if (tunnelled) c.MarkTunnelled();
    last_seen_ = {};
    reached_ = false;
    app.Serve(c);
    Answer a;
    a.status = c.Status();
    a.raw = c.ResponseBody();
    a.body = nlohmann::json::parse(a.raw, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    a.seen = last_seen_;
    a.reached = reached_;
    return a;
  }
  // The final handler of test routes: records the headers and answers "ok".
  web::Handler Reach() {
    return [this](web::Context& c) {
      reached_ = true;
      last_seen_ = c.RequestHeaders();
      c.JSON(200, nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}});
    };
  }

  std::atomic<int64_t> now{1'700'000'000'000};
  cache::Cache cache{cache::Cache::Options{.now = [this] { return now.load(); }}};
  std::shared_ptr<verifier::testing::FakeOS> os = std::make_shared<verifier::testing::FakeOS>();
  verifier::Verifier verifier{cache, os, [](std::function<void()> f) { f(); }};
  std::atomic<long> mode{3};
  std::string uuid = "0123456789abcdef0123456789abcdef";
  std::string serial = "SN-TEST-0001";

 private:
  web::Headers last_seen_;
  bool reached_ = false;
};

}  // namespace tvl::core::tvlcore::testing
