/*
 * Renders the embedded login and authorization pages and searches the resulting HTML as plain
 * text.
 */
#include "core/internal/auth/pages.h"

#include <gtest/gtest.h>

namespace tvl::core::auth {
namespace {

TEST(Pages, ValuesAreEscapedEverywhere) {
  // The state value begins with a quote and ">", which would close the input's value attribute if
  // they were not escaped; the other two cover element text.
  auto html = RenderPage(kPageAuth, {{"app_name", "<script>alert(1)</script>"},
                                     {"state", "\"><img src=x onerror=alert(1)>"},
                                     {"app_description", "Tom & Jerry's"}});
  ASSERT_TRUE(html) << html.error().msg;
  EXPECT_EQ(html->find("<script>alert"), std::string::npos);
  EXPECT_NE(html->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html->find("value=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
  EXPECT_NE(html->find("Tom &amp; Jerry&#39;s"), std::string::npos);
  // Fields given no value render empty, so no action may be left over.
  EXPECT_EQ(html->find("{{"), std::string::npos);
}

TEST(Pages, BothPagesRenderWithTheirFields) {
  for (auto page : {kPageLogin, kPageAuth}) {
    SCOPED_TRACE(std::string(page));
    auto html = RenderPage(page, {{"client_id", "notes"}, {"redirect_uri", "http://h/tvl/faas/notes/x?a=1&b=2"}});
    ASSERT_TRUE(html) << html.error().msg;
    EXPECT_NE(html->find("<html lang=\"zh\">"), std::string::npos);
    EXPECT_NE(html->find("value=\"notes\""), std::string::npos);
    // Only the "&" of the URL changes; "?", "=" and "/" stay as they are.
    EXPECT_NE(html->find("value=\"http://h/tvl/faas/notes/x?a=1&amp;b=2\""), std::string::npos);
  }
}

TEST(Pages, Errors) {
  EXPECT_FALSE(RenderPage("missing.html", {}));
  // The name is looked up as a map key and not opened as a path, so ".." matches no entry.
  EXPECT_FALSE(EmbeddedPage("../CMakeLists.txt"));
  auto login = EmbeddedPage(kPageLogin);
  ASSERT_TRUE(login);
  EXPECT_NE(login->find("/tvl/user/login"), std::string::npos);
}

}  // namespace
}  // namespace tvl::core::auth
