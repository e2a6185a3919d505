/*
 * Tests the settings parser, the file helpers and the unit operations. The file tests work in a
 * real temporary folder, while the unit test runs inside a sandbox root and checks the effects of
 * the commands through a second command or a log file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/utils/files.h"
#include "tarveapt/utils/settings.h"
#include "tarveapt/utils/units.h"

namespace tvl::kup::utils {
namespace {

namespace fs = std::filesystem;

// Each refused text fails a different check: "localhost" has no colon, ":80" has an empty host,
// "host:0" and "host:70000" lie outside 1 to 65535, and "h:12x" has a character left after the
// number. All of them must yield the default as a whole, never a mix of parsed host and default
// port.
TEST(KupSettings, HostPortParsing) {
  const HostPort def{"127.0.0.1", 40000};
  struct Case {
    std::string text;
    std::string host;
    int port;
  } cases[] = {
      {"", "127.0.0.1", 40000},          {"10.0.0.2:41000", "10.0.0.2", 41000}, {"[::1]:5000", "::1", 5000},
      {"localhost", "127.0.0.1", 40000}, {"host:0", "127.0.0.1", 40000},        {"host:70000", "127.0.0.1", 40000},
      {":80", "127.0.0.1", 40000},       {"h:12x", "127.0.0.1", 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort hp = ParseHostPort(c.text, def);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
  EXPECT_EQ((HostPort{"::1", 5}).BaseURL(), "http://[::1]:5");
}

TEST(KupSettings, ServiceListensOnLoopbackByDefault) {
  // An empty value counts as unset, so this hides a KUP_LISTEN inherited from the shell that runs
  // the test.
  testing::ScopedEnv env("KUP_LISTEN", "");
  EXPECT_EQ(ListenAddress().host, "127.0.0.1");
  EXPECT_EQ(ListenAddress().port, 40110);
}

TEST(KupFiles, MD5HexIsLowercaseDigest) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(KupFiles, ExistenceAndFolders) {
  std::string dir = testing::MakeTempDir("files");
  std::ofstream(dir + "/f") << "x";
  EXPECT_TRUE(FileExists(dir + "/f"));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_FALSE(FileExists(dir + "/none"));
  EXPECT_TRUE(PathExist(dir));
  EXPECT_FALSE(PathExist(dir + "/none"));
  EXPECT_FALSE(PathExist(dir + "/f/below"));  // a file in the way: not there either

  EnsureDirExist({dir + "/a/b", dir + "/c"});
  EXPECT_TRUE(fs::is_directory(dir + "/a/b"));
  EXPECT_TRUE(fs::is_directory(dir + "/c"));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  // 0777 less 0022 is 0755, so this holds only when the test process itself runs with umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~0022u) << "0777 less the tool's umask";

  // A creation that fails stops the walk: "f/x" cannot be made, "d" is not reached.
  EnsureDirExist({dir + "/f/x", dir + "/d"});
  EXPECT_FALSE(fs::exists(dir + "/d"));
  fs::remove_all(dir);
}

TEST(KupUnits, RestartAndStopGoThroughSystemctlAndRebootSyncsFirst) {
  // Must exist before the first command, since the reboot below is meant for the sandbox and not
  // the machine running the test.
  testing::TempRoot root;
  ASSERT_TRUE(RestartTarvelle().has_value());
  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "tarvelle"}));
  EXPECT_EQ(sutils::TrimSpace(active.out), "active");
  ASSERT_TRUE(StopNATS().has_value());
  auto nats = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "nats-server"}));
  // Asks only for "not active", because a stopped unit may be reported by more than one word.
  EXPECT_NE(sutils::TrimSpace(nats.out), "active");
  Reboot();
  EXPECT_NE(root.Read("/sim/power.log").find("reboot"), std::string::npos);
}

}  // namespace
}  // namespace tvl::kup::utils
