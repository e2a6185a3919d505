#include "common/curlhttp/client.h"

#include <gtest/gtest.h>

namespace tvl::curlhttp {
namespace {

TEST(RedactURL, QueryValuesAndUserInformationNeverShow) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h.example/p", "https://h.example/p"},
      {"https://h.example/p?access_token=abc.def&method=list",
       "https://h.example/p?access_token=***&method=***"},
      {"https://h.example/p?flag&x=", "https://h.example/p?flag=***&x=***"},
      {"https://h.example/p?code=1#frag", "https://h.example/p?code=***#frag"},
      {"https://user:secret@h.example:8443/p?k=v", "https://h.example:8443/p?k=***"},
      {"https://h.example/a@b?k=v", "https://h.example/a@b?k=***"},
      {"https://h.example/p?&&a=1", "https://h.example/p?a=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(RangeHeader, OpenAndClosedRanges) {
  EXPECT_EQ(RangeHeader({0, 99}), "bytes=0-99");
  EXPECT_EQ(RangeHeader({5242880, std::nullopt}), "bytes=5242880-");
}

TEST(Repeatable, OnlyMethodsThatMayBeSentTwice) {
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}) EXPECT_TRUE(Repeatable(m)) << m;
  for (const char* m : {"POST", "PATCH", "get", ""}) EXPECT_FALSE(Repeatable(m)) << m;
}

}  // namespace
}  // namespace tvl::curlhttp
