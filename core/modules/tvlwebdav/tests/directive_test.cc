// The directive reader: every sub-directive into its setting, and the errors.
#include "core/modules/tvlwebdav/directive.h"

#include <gtest/gtest.h>

namespace tvl::tvlwebdav {
namespace {

// A full block checks that quotes keep the space in "My Docs" and that a quoted empty groupname
// stays in the settings as an empty text. The "handler" key is expected although no sub-directive
// names it.
TEST(DirectiveTest, ReadsEverySubdirectiveIntoItsSetting) {
  auto d = ParseDirective(
      "tvl_webdav /webdav/1a2b3c4d* {\n"
      "  id 1a2b3c4d\n"
      "  gen_username alice.123\n"
      "  gen_password JDJiJDEw\n"
      "  username alice\n"
      "  groupname \"\"\n"
      "  namespace main\n"
      "  pufi \"/ufi/pool-raw/syspool/My Docs\"\n"
      "}\n");
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->matcher, "/webdav/1a2b3c4d*");
  EXPECT_EQ(d->settings, (nlohmann::json{{"handler", "tvl_webdav"},
                                         {"id", "1a2b3c4d"},
                                         {"gen_username", "alice.123"},
                                         {"gen_password", "JDJiJDEw"},
                                         {"username", "alice"},
                                         {"groupname", ""},
                                         {"namespace", "main"},
                                         {"pufi", "/ufi/pool-raw/syspool/My Docs"}}));
  // Sub-directives left out produce no key at all, unlike the empty groupname above, and a missing
  // matcher reads as an empty text.
  auto bare = ParseDirective("tvl_webdav {\n}\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->matcher, "");
  EXPECT_EQ(bare->settings, (nlohmann::json{{"handler", "tvl_webdav"}}));
}

// Covers too few and too many arguments, which share one message, then an unknown name, a missing
// brace, an open quote and a foreign directive. Messages are compared whole, so rewording one
// breaks this test.
TEST(DirectiveTest, RefusesWhatIsNotOneArgumentOfAKnownSubdirective) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"tvl_webdav {\n id\n}", "wrong argument count or unexpected line ending after 'id'"},
      {"tvl_webdav {\n pufi a b\n}", "wrong argument count or unexpected line ending after 'pufi'"},
      {"tvl_webdav {\n root /srv\n}", "unrecognized subdirective root"},
      {"tvl_webdav {\n id a\n", "the tvl_webdav block is not closed with }"},
      {"tvl_webdav {\n id \"a\n}", "unterminated quoted text"},
      {"file_server {\n}", "not a tvl_webdav directive"},
  };
  for (const auto& c : cases) {
    // Names the failing input; ASSERT_FALSE leaves the test at once, so the cases after it do not
    // run.
    SCOPED_TRACE(c.text);
    auto d = ParseDirective(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().msg, c.error);
  }
}

}  // namespace
}  // namespace tvl::tvlwebdav
