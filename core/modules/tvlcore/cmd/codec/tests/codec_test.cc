// The transcoded-file route on a running server, with the OS service played by a
// recording server: the caller's whole query and headers reach the OS route, the file
// it names is sent from the sandbox root as an attachment, and a refusal is answered.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/codec/codec.h"

namespace tvl::core::codec {
namespace {

using tarvehttp::testing::Envelope;

// Points the core's OS service settings at a recording server and serves the one route over a
// sandbox root, where the tests place the files to be sent.
class TranscodedFileTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    auto app = std::make_shared<web::App>();
    app->Handle("GET", "/tvl/fs/vod/trans/file", {GetTranscodingFile});
    server_.emplace(app);
    port_ = server_->Port();
  }
  // The route server stops before the settings and the sandbox root go, so that no request is left
  // running without them.
  void TearDown() override {
    server_.reset();
    settings_.reset();
    SandboxRootTest::TearDown();
  }

  tarvehttp::testing::RecordingServer os_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
  web::Client client_;
};

// The same file is named once as an appliance path and once with the sandbox root in front. Both
// must open it, which fails if the root is prefixed twice. A success without data counts as a
// failure, and then the OS service's own msg, "ok", is what the caller gets.
TEST_F(TranscodedFileTest, TheFileTheOSServiceNamesOrItsRefusal) {
  Write("/home/alice/.cache/v/1_0.mkv", "transcoded bytes");
  struct Case {
    std::string name;
    tarvehttp::testing::Reply os;
    int status;
    // An empty code marks a case that expects the file: body and disposition are compared then,
    // code and msg otherwise.
    std::string body, disposition, code, msg;
  } cases[] = {
      {"an appliance path", Envelope("A00200", "/home/alice/.cache/v/1_0.mkv"), 200, "transcoded bytes",
       "attachment; filename*=UTF-8''1_0.mkv", "", ""},
      {"a path the OS service gave with the root", Envelope("A00200", root_ + "/home/alice/.cache/v/1_0.mkv"), 200,
       "transcoded bytes", "attachment; filename*=UTF-8''1_0.mkv", "", ""},
      {"a refusal", Envelope("A00400", nullptr, "Parameter error"), 200, "", "", "A00500", "Parameter error"},
      {"a success without data", Envelope("A00200", nullptr), 200, "", "", "A00500", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Set("/os/codec/trans/file", c.os);
    // Drops the previous case's request, so that exactly one is expected below.
    os_.Clear();
    web::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/fs/vod/trans/file?ufi=u1&videoStream=1&videoLevel=0";
    req.headers.Set("x-username", "alice");  // as the login check leaves it
    auto r = client_.Do(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->Status(), c.status);
    auto body = (*r)->ReadAll();
    ASSERT_TRUE(body.has_value());
    auto reqs = os_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The parameters arrive sorted by name: the caller sent videoStream before videoLevel.
    EXPECT_EQ(reqs[0].raw_query, "ufi=u1&videoLevel=0&videoStream=1");
    EXPECT_EQ(reqs[0].headers.Get("x-username"), "alice");
    if (c.code.empty()) {
      EXPECT_EQ(*body, c.body);
      EXPECT_EQ((*r)->ResponseHeaders().Get("Content-Disposition"), c.disposition);
      continue;
    }
    // Parsed without exceptions, so a body that is not JSON fails the comparisons below and is
    // printed with them.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    EXPECT_EQ(j["code"], c.code) << *body;
    EXPECT_EQ(j["msg"], c.msg) << *body;
  }
}

}  // namespace
}  // namespace tvl::core::codec
