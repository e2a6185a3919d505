#include "os/internal/osservice/system/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/sutils/testing/sandbox_root.h"
#include "os/internal/osservice/system/busy.h"
#include "os/internal/osservice/system_service.h"

namespace tvl::osservice {
namespace {
namespace fs = std::filesystem;

class DesktopFiles : public sutils::testing::SandboxRootTest {};

// Connectors without a status file, with another status or of an unwanted kind must drop out: VGA
// and LVDS are left out although they read "connected". The padded "  connected  " of DP-1 counts,
// so the status is compared after trimming.
TEST_F(DesktopFiles, ConnectedDisplaysAndTheirConfiguration) {
  struct Conn {
    std::string name, status;  // status "" : no status file
  } tree[] = {
      {"card0", ""},
      {"card0-HDMI-A-1", "connected\n"},
      {"card0-HDMI-A-2", "disconnected\n"},
      {"card0-DP-1", "  connected  "},
      {"card0-eDP-1", "unknown"},
      {"card0-Writeback-1", "connected"},
      {"card0-Virtual-1", "connected"},
      {"card0-VGA-1", "connected"},
      {"card0-LVDS-1", "connected"},
      {"card1-HDMI-A-3", ""},
      {"renderD128", "connected"},
  };
  for (const auto& c : tree) {
    fs::create_directories(root_ + "/sys/class/drm/" + c.name);
    if (!c.status.empty()) Write("/sys/class/drm/" + c.name + "/status", c.status);
  }
  const auto got = ConnectedDisplays(root_ + std::string(kDrmDir));
  // The set is ordered, so DP-1 comes before HDMI-A-1 here and in the output sections of the
  // configuration below.
  EXPECT_EQ(got, (std::set<std::string>{"card0-DP-1", "card0-HDMI-A-1"}));
  EXPECT_TRUE(ConnectedDisplays(root_ + "/no/such/dir").empty());

  EXPECT_EQ(WestonIni("/tmp/backdrop_image.jpg", got),
            "[core]\nbackend=drm-backend.so\nidle-time=0\n\n"
            "[libinput]\nenable-tap=true\n\n"
            "[shell]\npanel-position=none\nbackground-image=/tmp/backdrop_image.jpg\nbackground-type=scale\n\n"
            "[output]\nname=card0-DP-1\nmode=1920x1080\n\n"
            "[output]\nname=card0-HDMI-A-1\nmode=1920x1080\n\n");
  EXPECT_EQ(WestonIni("/x.png", {}),
            "[core]\nbackend=drm-backend.so\nidle-time=0\n\n[libinput]\nenable-tap=true\n\n"
            "[shell]\npanel-position=none\nbackground-image=/x.png\nbackground-type=scale\n\n");
}

TEST_F(DesktopFiles, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  const std::string outside = root_ + "/outside.txt";
  Write("/outside.txt", "keep me");
  const std::string path = root_ + "/root/.config/weston.ini";
  // The parent directory does not exist yet. The call has to create it, and the check below wants
  // mode 0755 for it, whatever mode the file gets.
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0664));
  struct stat dir {};
  ASSERT_EQ(::stat((root_ + "/root/.config").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  // The regular file has to go first, because creating a symlink fails when the name is taken.
  fs::remove(path);
  fs::create_symlink(outside, path);
  // The new content must replace the link itself. Writing through it would change outside.txt,
  // which the next line rules out.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(Read("/outside.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Read("/root/.config/weston.ini"), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

class Figures : public LoadFigures {
 public:
  std::optional<double> cpu;
  std::optional<MemFigures> mem;
  std::optional<double> CpuPercent(std::chrono::milliseconds) override { return cpu; }
  std::optional<MemFigures> Memory() override { return mem; }
};

TEST(BusyStatus, Thresholds) {
  constexpr uint64_t GiB = 1073741824ULL, MiB = 1048576ULL;
  // Used memory is derived as total minus available, so a case cannot hold figures that disagree.
  // Swap defaults to none.
  auto M = [](uint64_t total, uint64_t avail, uint64_t swap_total = 0, uint64_t swap_free = 0) {
    return MemFigures{total, avail, total - avail, swap_total, swap_free};
  };
  struct Case {
    std::string name;
    std::optional<double> cpu;
    std::optional<MemFigures> mem;
    // 0 is idle, 1 busy and 2 overloaded. The cases sit on both sides of each limit: 80.0 is
    // already busy while 95.1 is overloaded, and 8 GiB with 499 MiB left gives 2 while 524288000
    // bytes, exactly 500 MiB, gives 1.
    int want;
  } cases[] = {
      {"no sample", std::nullopt, M(8 * GiB, 4 * GiB), 1},
      {"no memory figures", 10.0, std::nullopt, 1},
      {"idle", 79.9, M(8 * GiB, GiB + 1), 0},
      {"cpu at 80 is busy", 80.0, M(8 * GiB, 4 * GiB), 1},
      {"exactly 1 GiB available is busy", 10.0, M(8 * GiB, GiB), 1},
      {"cpu above 95 overloaded", 95.1, M(8 * GiB, 4 * GiB), 2},
      {"large machine, little memory left", 50.0, M(8 * GiB, 499 * MiB), 2},
      {"large machine, 500 MiB left is busy", 50.0, M(8 * GiB, 524288000), 1},
      {"4 GiB machine: a tenth is the limit", 50.0, M(4 * GiB, 4 * GiB / 10 - 1), 2},
      {"small machine with swap, swap nearly gone", 50.0, M(2 * GiB, 100 * MiB, GiB, 200 * MiB), 2},
      {"small machine with swap, enough swap", 50.0, M(2 * GiB, 100 * MiB, GiB, 300 * MiB), 1},
      {"small machine with swap, cpu high", 96.0, M(2 * GiB, 100 * MiB, GiB, GiB), 2},
      {"small machine without swap", 50.0, M(2 * GiB, 100 * MiB), 2},
      {"small machine without swap, enough left", 50.0, M(2 * GiB, 300 * MiB), 1},
  };
  for (const auto& c : cases) {
    Figures f;
    f.cpu = c.cpu;
    f.mem = c.mem;
    EXPECT_EQ(BusyStatusFrom(f), c.want) << c.name;
  }
  auto f = std::make_shared<Figures>();
  f->cpu = 99.0;
  f->mem = M(8 * GiB, 4 * GiB);
  // The source is shared by the whole process, so it is reset below; otherwise later tests would
  // still see 99 percent.
  SetLoadFigures(f);
  EXPECT_EQ(GetTarvelleBusyStatus(), 2);
  SetLoadFigures(nullptr);
  const int real = GetTarvelleBusyStatus();
  // The result now depends on the machine that runs the test, so only its range can be checked.
  EXPECT_TRUE(real >= 0 && real <= 2);
}

}  // namespace
}  // namespace tvl::osservice
