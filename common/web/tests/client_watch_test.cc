// A client that goes away while its request is forwarded and the upstream has
// not answered yet: the server sees it and closes the upstream connection, whether
// the client closes its connection or only its sending side.
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"
#include "common/web/tests/upstream_testing.h"

namespace tvl::web {
namespace {

using testing::RawUpstream;
using testing::TestServer;

TEST(ClientWatch, AClientLeavingAForwardEndsItsUpstreamConnection) {
  struct Case {
    const char* name;
    bool half_close;
  } cases[] = {{"closes", false}, {"shuts its sending side", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    // Reads the request, never answers, and notes when the server closes.
    RawUpstream silent([asked, ended](int fd) {
      testing::ReadHead(fd);
      asked->set_value();
      char b[256];
      while (recv(fd, b, sizeof b, 0) > 0) {
      }
      ended->set_value();
    });
    TestServer front;
    front.app->GET("/fwd", [&](Context& x) { (void)ReverseProxy(x, silent.URL()); });
    front.Start();
    int fd = testing::Dial(front.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /fwd HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (c.half_close) shutdown(fd, SHUT_WR);
    else close(fd);
    EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the upstream connection outlived its client";
    if (c.half_close) close(fd);
  }
}

}  // namespace
}  // namespace tvl::web
