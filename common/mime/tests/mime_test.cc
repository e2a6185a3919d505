/*
 * Checks MimeToMediaType and MimeTable against a list of MIME strings, each with the set of groups
 * it must give, and against the table's size and one of its entries.
 */
#include "common/mime/mime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tvl::mime {
namespace {

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(MimeTest, GroupsOfATypeAsASet) {
  struct Case {
    const char* mime;
    std::set<std::string> want;
  };
  // A type that no other group takes, an empty string or a bare "application" gives just "all".
  // The case of the letters counts: "audio/AMR" is in "audio", "audio/amr" is not.
  const Case cases[] = {
      {"image/png", {"all", "image", "image-video"}},
      {"video/mp4", {"all", "video", "image-video"}},
      {"application/zip", {"all", "compress"}},
      {"application/octet-stream", {"all"}},
      {"audio/AMR", {"all", "audio"}},
      {"audio/amr", {"all"}},
      {"text/plain; charset=utf-8", {"all", "text"}},
      {"application/pdf", {"all", "doc"}},
      {"application/x-bittorrent", {"all", "bt"}},
      {"application/epub+zip", {"all", "ebook"}},
      {"application/vnd.android.package-archive", {"all", "software"}},
      {"message/rfc822", {"all", "message"}},
      {"", {"all"}},
      {"image", {"all", "image", "image-video"}},
      {"application", {"all"}},
      {"chemical/x-pdb", {"all"}},
  };
  for (const auto& c : cases) {
    auto got = MimeToMediaType(c.mime);
    // AsSet drops order and repeats, so the place of "all" and the count need checks of their own.
    EXPECT_EQ(got.front(), "all") << c.mime;
    EXPECT_EQ(got.size(), AsSet(got).size()) << c.mime;  // no duplicates
    EXPECT_EQ(AsSet(got), c.want) << c.mime;
  }
}

TEST(MimeTest, TableHasElevenGroups) {
  EXPECT_EQ(MimeTable().size(), 11u);
  EXPECT_EQ(MimeTable().at("image-video").MimeGroups, (std::vector<std::string>{"image", "video"}));
}

}  // namespace
}  // namespace tvl::mime
