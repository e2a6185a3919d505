#include "common/web/app.h"

#include <gtest/gtest.h>

namespace tvl::web {
namespace {

TEST(Router, MatchesStaticRoute) {
  App app;
  app.GET("/a", [](Context& c) { c.String(200, "a"); });
  Context ctx;
  ctx.InitRequest("GET", "/a", {}, "127.0.0.1:1", false);
  app.Serve(ctx);
  EXPECT_EQ(ctx.ResponseBody(), "a");
}

}  // namespace
}  // namespace tvl::web
