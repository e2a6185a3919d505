#include "common/curlhttp/easy.h"

#include <gtest/gtest.h>

namespace tvl::curlhttp {
namespace {

TEST(FoldHeaderLine, KeepsNamesLowerCaseAndTrimmedAndStartsOverAtEachAnswer) {
  struct Case {
    std::string line;
    HeaderMap want;  // after folding the line into {"old": "1"}
  } cases[] = {
      {"Content-Type:  text/plain \r\n", {{"old", "1"}, {"content-type", "text/plain"}}},
      {"X-Empty:\r\n", {{"old", "1"}, {"x-empty", ""}}},
      {"Location: http://a/b?c=d:e\r\n", {{"old", "1"}, {"location", "http://a/b?c=d:e"}}},
      {"OLD: 2\r\n", {{"old", "2"}}},
      {"HTTP/1.1 100 Continue\r\n", {}},
      {"HTTP/2 200\r\n", {}},
      {"\r\n", {{"old", "1"}}},
      {"no colon here\r\n", {{"old", "1"}}},
  };
  for (const auto& c : cases) {
    HeaderMap h{{"old", "1"}};
    FoldHeaderLine(c.line, h);
    EXPECT_EQ(h, c.want) << c.line;
  }
}

}  // namespace
}  // namespace tvl::curlhttp
