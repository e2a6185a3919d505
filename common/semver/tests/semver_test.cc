#include "common/semver/semver.h"

#include <gtest/gtest.h>

namespace tvl::semver {
namespace {

TEST(SemverParse, StrictAndLooseForms) {
  struct Case {
    const char* text;
    Form form;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.2.3", Form::kStrict, "1.2.3"},
      {"v1.2.3", Form::kStrict, "1.2.3"},
      {"1.2.3-rc.1+build.7", Form::kStrict, "1.2.3-rc.1+build.7"},
      {"10.20.30", Form::kStrict, "10.20.30"},
      {"1.2", Form::kStrict, nullptr},
      {"1", Form::kStrict, nullptr},
      {"01.2.3", Form::kStrict, nullptr},
      {"1.2.3-01", Form::kStrict, nullptr},
      {"1.2.3.4", Form::kStrict, nullptr},
      {"", Form::kStrict, nullptr},
      {"abc", Form::kStrict, nullptr},
      {"1.2.x", Form::kStrict, nullptr},
      {"1..3", Form::kStrict, nullptr},
      {"1.2.3-", Form::kStrict, nullptr},
      {"1.2.3-a..b", Form::kStrict, nullptr},
      {"1.2.3+", Form::kStrict, nullptr},
      {"1.2.3-a_b", Form::kStrict, nullptr},
      {"-1.2.3", Form::kStrict, nullptr},
      {"99999999999999999999.0.0", Form::kStrict, nullptr},
      {"1.2", Form::kLoose, "1.2.0"},
      {"v7", Form::kLoose, "7.0.0"},
      {"01.02.03", Form::kLoose, "1.2.3"},
      {"1.2.3.4", Form::kLoose, "1.2.3.4"},
      {"1.3.0beta", Form::kLoose, "1.3.0-beta"},
      {"1.3.0beta.2+b1", Form::kLoose, "1.3.0-beta.2+b1"},
      {"1.3.0beta", Form::kStrict, nullptr},
      {"1.a", Form::kLoose, nullptr},
      {"1.2.", Form::kLoose, nullptr},
      {"", Form::kLoose, nullptr},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, c.form);
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().msg;
      EXPECT_EQ(v->String(), c.want) << c.text;
    }
  }
}

// Precedence in both forms; the loose one orders any number of segments, a missing
// one counting as 0.
TEST(SemverCompare, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
    Form form = Form::kStrict;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0", "v1.0.0", 0},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0", "2.0.0", -1},
      {"2.1.0", "2.0.9", 1},
      {"1.0.10", "1.0.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.2", "1.10", -1, Form::kLoose},
      {"1.2.0", "1.2", 0, Form::kLoose},
      {"1.2.3.4", "1.2.3", 1, Form::kLoose},
      {"1.2.3.0", "1.2.3", 0, Form::kLoose},
      {"1.2.3.4", "1.2.3.10", -1, Form::kLoose},
      {"1.3.0beta", "1.3.0", -1, Form::kLoose},
      {"1.3.0-beta", "1.3.0beta", 0, Form::kLoose},
      {"1.3.0alpha", "1.3.0beta", -1, Form::kLoose},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a, c.form);
    auto b = Parse(c.b, c.form);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(Compare(*a, *b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tvl::semver
