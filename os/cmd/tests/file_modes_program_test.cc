// The modes of the files the OS service writes, through the real program as `make run`
// starts it (a sandbox root with the virtual appliance, normal mode): keys and the
// databases holding password, PIN and token hashes are their owner's alone; the
// configuration it writes is its owner's to write and everyone's to read.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os/cmd/cert.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/monitor/monitor_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/system/desktop.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

TEST(FileModesProgramTest, KeysAndHashStoresAreTheOwnersAndConfigurationIsReadOnlyToOthers) {
  TempRoot root;
  const int port = FreePort();
  std::optional<OSProgram> program;
  ASSERT_TRUE(StartNormalProgram(root, port, program));

  const std::string secret(kSecretDir), db(osservice::kSqliteDir);
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {secret + "/" + std::string(kKeyFile), 0600},
      {secret + "/" + std::string(kCertFile), 0644},
      {db + "/system.db", 0600},
      {db + "/notify.db", 0600},
      {db + "/docker.db", 0600},
      // (The alert rules beside it are written once the metrics server answers: their
      // mode is shown where the monitor runs with a real server, monitor_handler_test.)
      {std::string(osservice::monitor::kConfigPath), 0644},
      {std::string(osservice::kWestonIni), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    const std::string host = root.path() + c.path;
    // Some are written by services that start after the program answers.
    ASSERT_TRUE(WaitUntil([&] { return ::stat(host.c_str(), &st) == 0; }, std::chrono::seconds(120)))
        << root.OsLog().substr(0, 4000);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
  }
  // The journal and WAL files of the databases follow the databases.
  for (const auto& e : std::filesystem::directory_iterator(root.path() + db)) {
    struct stat st{};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
}

}  // namespace
}  // namespace tvl::cmd
