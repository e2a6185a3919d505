// The app-event and thumbnail routes ("/os/fs") through the real program as `make run`
// starts it: a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

TEST(MediaProgramTest, EventAndThumbnailRoutesAnswerThroughTheProgram) {
  TempRoot root;
  const int port = FreePort();
  std::optional<OSProgram> program;
  ASSERT_TRUE(StartNormalProgram(root, port, program));

  const std::string who = "x-username: alice\r\nx-namespace: main\r\n";
  struct Case {
    std::string method, target, body, code;
  } cases[] = {
      {"POST", "/os/fs/event/trigger?eventId=0", "", "A00400"},
      {"POST", "/os/fs/event/trigger?eventId=x", "", "A00400"},
      {"POST", "/os/fs/event/generate", "not json", "A00400"},
      {"GET", "/os/fs/thumbnail/path?fullPath=/a.jpg&thumbnailType=pixel99999", "", "A00400"},
      {"GET", "/os/fs/avatar/path?fullPath=/missing.jpg", "", "A00400"},
  };
  for (const auto& c : cases) {
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Json(Request(port, c.method, c.target, who + "Accept-Language: " + lang + "\r\n", c.body));
      EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
      EXPECT_EQ(r.value("msg", ""), text) << c.target;
    }
  }
  // The list answers in every case (no rows when the space has none).
  auto list = Json(Request(port, "GET", "/os/fs/event/list?status=-1", who));
  EXPECT_EQ(list.value("code", ""), "A00200") << list.dump();
  // A data-cache miss is a 404 with the envelope.
  auto miss = Request(port, "GET", "/os/fs/thumbnail/data/cache?cacheUUID=", who);
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(Json(miss).value("code", ""), "A00500");
  // A generate call names the caller's space whatever its body says.
  auto gen = Json(Request(port, "POST", "/os/fs/event/generate?appCode=none", who,
                          R"({"ugn":{"username":"bob","namespace":"main"},"ufi":"/ufi/pool-meta/syspool/a.jpg","action":1})"));
  EXPECT_EQ(gen.value("code", ""), "A00200") << gen.dump();
}

}  // namespace
}  // namespace tvl::cmd
