/*
 * Exercises the downloader in a temporary root folder with a loopback port of its own. The fixture
 * creates the root and exports the port as ARIA2_RPC_PORT before a test body runs; the tests then
 * judge by file modes, by whether the port accepts a connection and by what systemctl is-active
 * prints.
 */
#include "os/internal/osservice/download/downloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;

// Binding with port 0 lets the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the daemon can bind the port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Downloader : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-aria2-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scoped_.emplace(root_);
    port_ = FreePort();
    ::setenv("ARIA2_RPC_PORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    scoped_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  mode_t Mode(const std::string& app) {
    struct stat st {};
    // 0 stands for a path whose status can't be read, so a missing file fails the mode checks too.
    if (::stat((root_ + app).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string root_;
  int port_ = 0;
  std::optional<sutils::ScopedRoot> scoped_;
};

TEST_F(Downloader, CheckMakesTheSessionFileWithItsModesAndKeepsTheMask) {
  // umask returns the previous mask, so the later umask(mask) both restores it and shows that
  // Check left 022 in place. Under 022 an open with 0664 alone gives 0644; the expected 0664
  // therefore depends on the fchmod.
  const mode_t mask = ::umask(022);
  TarveDownloader d([] { return 3; });
  d.Check();
  EXPECT_EQ(Mode("/userdata/tarvelle/aria2"), 0755u);
  EXPECT_EQ(Mode("/userdata/tarvelle/aria2/aria2.session"), 0664u);
  EXPECT_EQ(::umask(mask), 022u);
  // An existing session is left as it was.
  std::ofstream(root_ + "/userdata/tarvelle/aria2/aria2.session") << "http://example.invalid/a\n";
  ::chmod((root_ + "/userdata/tarvelle/aria2/aria2.session").c_str(), 0600);
  // 0600 differs from the mode given to new files, so a second run that touched the file would
  // show.
  d.Check();
  EXPECT_EQ(Mode("/userdata/tarvelle/aria2/aria2.session"), 0600u);
  EXPECT_EQ(*sutils::ReadFile(root_ + "/userdata/tarvelle/aria2/aria2.session"), "http://example.invalid/a\n");
}

TEST_F(Downloader, InitStartsTheRealDaemonAndDestroyStopsIt) {
  TarveDownloader d([] { return 3; });
  d.Check();
  auto st = d.Init();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(Listening(port_));
  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "aria2"}));
  EXPECT_EQ(std::string(sutils::TrimSpace(active.out)), "active");
  ASSERT_TRUE(d.Destroy());
  EXPECT_FALSE(Listening(port_));
}

TEST_F(Downloader, NothingStartsInHibernationMode) {
  TarveDownloader d([] { return 99; });
  d.Check();
  ASSERT_TRUE(d.Init());
  EXPECT_FALSE(Listening(port_));
  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "aria2"}));
  EXPECT_NE(std::string(sutils::TrimSpace(active.out)), "active");
}

}  // namespace
}  // namespace tvl::osservice
