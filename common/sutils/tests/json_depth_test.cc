#include "common/sutils/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace tvl::sutils {
namespace {

std::string Nested(size_t n, char open = '[', char close = ']') { return std::string(n, open) + std::string(n, close); }

TEST(JSONDepthTest, CountsOnlyStructureOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool want;
  };
  const Case cases[] = {
      {"{}", 1, true},
      {Nested(3), 3, true},
      {Nested(4), 3, false},
      {R"({"a":[{"b":[1]}]})", 4, true},
      {R"({"a":[{"b":[1]}]})", 3, false},
      {R"({"s":"[[[[[[[[[[{{{{{"})", 1, true},          // brackets inside a string
      {R"({"s":"\"[[[[[[[[[[", "t":1})", 1, true},     // an escaped quote keeps the string open
      {R"(["\\",[[1]]])", 2, false},                      // an escaped backslash closes it
      {Nested(100000), kMaxJSONDepth, false},            // 200 KB of nesting
      {"]]]]{", 1, true},                                 // malformed: left to the parser
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDepthWithin(c.text, c.limit), c.want) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace tvl::sutils
