// The checks in front of the daemon: addresses of the appliance itself and schemes it
// must not fetch, and folders and torrents that would lead out of the space's pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/modules/tvlcore/cmd/downloader/guard.h"

namespace tvl::core::downloader {
namespace {

namespace fs = std::filesystem;

// Runs the refusals and the permitted forms through CheckURI. The hosts are numeric apart from
// LOCALHOST, so no outside name server is needed, and the accepted ones come from ranges reserved
// for documentation, which no interface should carry.
TEST(CheckURI, TheAppliancesOwnAddressesAndOtherSchemesAreRefused) {
  const auto local = LocalAddresses();
  ASSERT_FALSE(local.empty());
  std::string own;  // an address of an interface that is not loopback, when there is one
  for (const auto& a : local)
    if (a != "127.0.0.1" && a != "::1" && a.find(':') == std::string::npos) own = a;
  struct Case {
    std::string uri;
    bool ok;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1/x", false},
      {"http://127.1.2.3:8080/x", false},
      {"HTTP://LOCALHOST/x", false},
      {"http://user:pw@127.0.0.1:40000/os/status/ready", false},
      {"https://[::1]:40100/tvl", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"ftp://0.0.0.0/", false},
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://[fe80::1]/", false},
      {"file:///etc/passwd", false},
      {"gopher://192.0.2.1/", false},
      {"http:///nohost", false},
      {"nothing", false},
      {"http://192.0.2.1/file.iso", true},
      {"sftp://192.0.2.1/file", true},
      {"https://[2001:db8::1]:8443/a", true},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true},
  };
  // Added at run time because the address depends on the machine. Only IPv4 was picked above, so
  // it fits into the URI without brackets.
  if (!own.empty()) cases.push_back({"http://" + own + ":40100/", false});
  for (const auto& c : cases) {
    auto s = CheckURI(c.uri);
    EXPECT_EQ(s.has_value(), c.ok) << c.uri << (s ? "" : ": " + s.error().msg);
  }
}

// Checks the splitting alone, without resolving, which is why names such as a.lan can be used.
TEST(CheckURI, HostsComeOutOfEveryURIForm) {
  const struct {
    const char* uri;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"http://a.lan/x", "http", "a.lan"},
      {"https://u:p@a.lan:8443/x?y#z", "https", "a.lan"},
      {"ftp://[2001:db8::2]:21/f", "ftp", "2001:db8::2"},
      {"http://a.lan?q=1", "http", "a.lan"},
      {"magnet:?xt=urn:btih:x", "magnet", ""},
  };
  for (const auto& c : cases) {
    auto p = SplitURI(c.uri);
    // Stops the test on failure, since the next lines read through p.
    ASSERT_TRUE(p) << c.uri;
    EXPECT_EQ(p->scheme, c.scheme) << c.uri;
    EXPECT_EQ(p->host, c.host) << c.uri;
  }
  // In turn: no colon, an empty scheme, a single slash, an unclosed bracket, a percent sign in the
  // host, and nothing left after the "@".
  for (const char* bad : {"", ":x", "http:/a", "http://[::1/", "http://a%2fb/", "http://@/"}) EXPECT_FALSE(SplitURI(bad)) << bad;
}

// Builds a pool next to an outside folder, with links leading from the first to the second, so a
// test can tell whether a call crossed over.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "beneath-XXXXXX").string();
    // mkdtemp replaces the X characters in t itself, so t holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    root_ = dir_ + "/pool";
    fs::create_directories(root_ + "/docs");
    fs::create_directories(dir_ + "/outside");
    std::ofstream(dir_ + "/outside/secret.torrent") << "d4:infod4:name1:xee";
    std::ofstream(root_ + "/docs/a.torrent") << "d4:infod4:name1:aee";
    // The two links test different steps: "out" stands in for a folder on the way, link.torrent
    // for the file at the end.
    fs::create_directory_symlink(dir_ + "/outside", root_ + "/out");
    fs::create_symlink(dir_ + "/outside/secret.torrent", root_ + "/docs/link.torrent");
  }
  // remove_all deletes a link and not its target, so the links do no harm here.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, root_;
};

TEST_F(BeneathTest, FoldersAreMadeInsideThePoolAndNeverThroughALink) {
  EXPECT_TRUE(MakeDirBeneath(root_, "Downloads"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Downloads"));
  EXPECT_TRUE(MakeDirBeneath(root_, ".tarvelle/tmp/abc"));
  EXPECT_TRUE(fs::is_directory(root_ + "/.tarvelle/tmp/abc"));
  // The empty path has no components, so opening the root is all that has to succeed.
  EXPECT_TRUE(MakeDirBeneath(root_, ""));
  // mkdirat reports that "out" exists, which is tolerated, and the open without following links
  // then fails. The next check shows that nothing was made behind the link.
  EXPECT_FALSE(MakeDirBeneath(root_, "out/new"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside/new"));
  // Here the component in the way is a regular file, which cannot be opened as a directory.
  EXPECT_FALSE(MakeDirBeneath(root_, "docs/a.torrent/x"));
  EXPECT_FALSE(MakeDirBeneath(root_, "../escape"));
  EXPECT_FALSE(fs::exists(dir_ + "/escape"));
}

TEST_F(BeneathTest, TorrentsAreReadInsideThePoolWithinTheirBound) {
  auto r = ReadBeneath(root_, "docs/a.torrent", 1024);
  EXPECT_EQ(r.fail, BeneathRead::kNone);
  EXPECT_EQ(r.data, "d4:infod4:name1:aee");
  // This link is refused when the file is opened, the one in the next line already during the
  // folder walk.
  EXPECT_EQ(ReadBeneath(root_, "docs/link.torrent", 1024).fail, BeneathRead::kOpen);
  EXPECT_EQ(ReadBeneath(root_, "out/secret.torrent", 1024).fail, BeneathRead::kOpen);
  EXPECT_EQ(ReadBeneath(root_, "docs/none.torrent", 1024).fail, BeneathRead::kOpen);
  // A folder can be opened for reading, so it is the regular-file test that refuses it.
  EXPECT_EQ(ReadBeneath(root_, "docs", 1024).fail, BeneathRead::kOpen);
  EXPECT_EQ(ReadBeneath(root_, "", 1024).fail, BeneathRead::kOpen);
  // The file has 19 bytes, so the first read already exceeds the limit of 5.
  EXPECT_EQ(ReadBeneath(root_, "docs/a.torrent", 5).fail, BeneathRead::kTooLarge);
}

}  // namespace
}  // namespace tvl::core::downloader
