/*
 * Checks host extraction over a table of URLs, where an empty expected host marks input without a
 * usable scheme.
 */
#include "common/sutils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tvl::sutils {
namespace {

TEST(URLHost, Forms) {
  struct Case {
    // User info is dropped, while the port and IPv6 brackets stay.
    std::string url, host;
  } cases[] = {
      {"https://a.example", "a.example"}, {"https://a.example:8443/x?y", "a.example:8443"},
      {"http://u:p@h/x", "h"},           {"https://[::1]:80/", "[::1]:80"},
      {"a.example", ""},                 {"://x", ""},
      {"", ""},                          {"ht tp://x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tvl::sutils
