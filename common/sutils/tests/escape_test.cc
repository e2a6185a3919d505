/*
 * Runs one table through both escapers, which in these cases differ only for a space: %20 in a
 * query, + in a form.
 */
#include "common/sutils/escape.h"

#include <gtest/gtest.h>

namespace tvl::sutils {
namespace {

TEST(Escape, QueryAndFormForms) {
  // A literal + must become %2B, or a form decoder would read it as a space.
  struct Case {
    std::string in, query, form;
  } cases[] = {
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"x&moduleName=kup", "x%26moduleName%3Dkup", "x%26moduleName%3Dkup"},
      {"1.0 beta/ü", "1.0%20beta%2F%C3%BC", "1.0+beta%2F%C3%BC"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
  }
}

}  // namespace
}  // namespace tvl::sutils
