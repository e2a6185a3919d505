/*
 * Checks the probes against a sandbox in place of the real machine: the fixture redirects
 * appliance paths into a temporary root and puts a scripted `dmidecode` ahead of the real one on
 * PATH. The root override and PATH are process-wide, so TearDown undoes both. The URL test passes
 * lambdas as its client, and the ping test uses real sockets on loopback.
 */
#include "common/sutils/probe/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/concurrent/testing/log_capture.h"
#include "common/product/board_config.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

namespace fs = std::filesystem;

std::string Md5(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A sandbox root with a fake `dmidecode` first on PATH.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array; root_ keeps
    // its own copy.
    char tmpl[] = "/tmp/probeXXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/oem");
    fs::create_directories(root_ + "/proc/sys/vm");
    fs::create_directories(root_ + "/sys/class/dmi/id");
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
    product::ResetCacheForTest();
    log_.Start();
  }
  void TearDown() override {
    log_.Stop();
    setenv("PATH", old_path_.c_str(), 1);
    // The override goes before the folder is deleted, and the product cache is reset after it, so
    // a board configuration read in this sandbox does not reach the next test.
    scoped_root_.reset();
    product::ResetCacheForTest();
    fs::remove_all(root_);
  }
  void Put(std::string_view appliance, std::string_view text) {
    ASSERT_TRUE(WriteFile(RootPath(appliance), text, 0644).has_value());
  }
  // dmidecode that prints `system` for -t system and `board` for -t baseboard.
  void FakeDmidecode(std::string_view system, std::string_view board, int status = 0) {
    // For `dmidecode -t system` the record type is the second argument, hence `$2`. The texts land
    // inside single quotes as printf formats, so callers pass `\\t` and `\\n` for the shell's
    // printf to expand.
    std::string script = fmt::format(
        "#!/bin/sh\ncase \"$2\" in system) printf '{}' ;; baseboard) printf '{}' ;; esac\nexit {}\n", system, board,
        status);
    Put("/bin/dmidecode", script);
    fs::permissions(root_ + "/bin/dmidecode", fs::perms::owner_all);
  }
  std::vector<std::string> Log() { return log_.Lines(); }
  std::string root_, old_path_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  concurrent::testing::PlainLogCapture log_;
};

TEST_F(ProbeTest, DeviceSerialSourcesInOrder) {
  // Removing the best source each time shows which one is used next. SYS-1 is never expected here:
  // without a VANTERHOLM board the system record is not a source.
  FakeDmidecode("\\tSerial Number: SYS-1\\n", "\\tSerial Number: BOARD-7\\n");
  Put("/proc/cpuinfo", "processor\t: 0\nserial\t\t: 00000000abcd\n");
  Put("/oem/tarvelle-serial", "  SER-42 \n");
  EXPECT_EQ(GetDeviceSerial(), "SER-42");
  Put("/oem/tarvelle-serial", " \n");  // only white space: empty, later sources not tried
  EXPECT_EQ(GetDeviceSerial(), "");
  fs::remove(RootPath("/oem/tarvelle-serial"));
  Put("/sys/class/dmi/id/product_uuid", "uuid-9\n");
  EXPECT_EQ(GetDeviceSerial(), "uuid-9");
  fs::remove(RootPath("/sys/class/dmi/id/product_uuid"));
  EXPECT_EQ(GetDeviceSerial(), "BOARD-7");
  FakeDmidecode("", "");
  // Only the value after the colon is hashed; with no serial line the next case hashes the whole
  // file, its final newline included.
  EXPECT_EQ(GetDeviceSerial(), Md5("00000000abcd"));
  Put("/proc/cpuinfo", "processor\t: 0\n");
  EXPECT_EQ(GetDeviceSerial(), Md5("processor\t: 0\n"));
}

TEST_F(ProbeTest, VanterholmBoardsUseOnlyTheDmiSystemSerial) {
  Put("/oem/board-config", "main-board:\n  brandName: VANTERHOLM\n");
  Put("/oem/tarvelle-serial", "SER-42");
  FakeDmidecode("\\tSerial Number: SYS-1\\n", "");
  EXPECT_EQ(GetDeviceSerial(), "SYS-1");
  // SER-42 is still in the OEM file, so the empty result shows that these boards have no fallback.
  FakeDmidecode("\\tUUID: x\\n", "");  // grep finds no serial line
  EXPECT_EQ(GetDeviceSerial(), "");
}

TEST_F(ProbeTest, BrokenBoardConfigGivesEmptySerial) {
  Put("/oem/board-config", "main-board: [x");
  Put("/oem/tarvelle-serial", "SER-42");
  EXPECT_EQ(GetDeviceSerial(), "");
}

TEST_F(ProbeTest, DmiSystemSerialFailures) {
  FakeDmidecode("\\tSerial Number: A:B\\n", "");
  EXPECT_EQ(GetDMISystemSerial().value_or("?"), "A");  // cut at a second ":"
  FakeDmidecode("\\tSerial\\n", "");  // a serial line without ":"
  auto r = GetDMISystemSerial();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cant find serial");
  EXPECT_EQ(Log().back(), "cant find serial\n");
  Put("/bin/dmidecode", "#!/bin/sh\necho 'no access' >&2\nexit 1\n");
  r = GetDMISystemSerial();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cant find serial");
}

TEST_F(ProbeTest, DropCacheLevels) {
  const std::pair<int, const char*> cases[] = {{2, "2"}, {3, "3"}, {1, "1"}, {7, "1"}, {0, "1"}};
  for (auto [level, want] : cases) {
    DropCache(level);
    EXPECT_EQ(ReadFile(RootPath(kDropCachesFile)).value_or("?"), want) << level;
  }
}

TEST_F(ProbeTest, UrlProbeTriesAndLogs) {
  int calls = 0;
  HeadFunc always204 = [&](const std::string&, std::chrono::milliseconds t) -> Result<int> {
    ++calls;
    EXPECT_EQ(t, std::chrono::seconds(3));
    return 204;
  };
  EXPECT_FALSE(TestURLAccessibleWithClient(always204, "https://x.invalid/"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Log(), std::vector<std::string>(3, "公网探测失败\n"));

  int n = 0;
  HeadFunc second_ok = [&](const std::string&, std::chrono::milliseconds) -> Result<int> {
    // An error below HTTP uses up a try just as a wrong status does; the 200 on the second call
    // ends the run with three of the five tries unused.
    if (++n == 1) return Err("connection refused");
    return 200;
  };
  EXPECT_TRUE(TestURLAccessibleWithClient(second_ok, "u", 5));
  EXPECT_EQ(n, 2);
  calls = 0;
  EXPECT_FALSE(TestURLAccessibleWithClient(always204, "u", 0));
  EXPECT_EQ(calls, 0);
}

TEST(PingTest, LoopbackAnswersAndUnknownHostFails) {
  EXPECT_FALSE(Ping("no-such-host.invalid"));
  // Sees whether this host allows an ICMP socket at all; the failure above holds either way, but
  // the loopback checks need one.
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) GTEST_SKIP() << "no ICMP socket may be opened here";
  close(fd);
  EXPECT_TRUE(Ping("127.0.0.1"));
  EXPECT_TRUE(Ping("127.0.0.1", 0));
}

}  // namespace
}  // namespace tvl::sutils
