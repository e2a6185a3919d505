/*
 * Checks how kernel device events are parsed and what follows when disks come and go. The hot-plug
 * test wires a real disk handler, the automounter and the system listener to a simulated machine:
 * a simulated plug reaches the listener, which calls the automounter's handlers, and these mount
 * or light a bay. The results appear in recorded disk events, a list of LED calls and a reset
 * counter. Handlers run on the listener's thread, so the test polls for results and guards the LED
 * list and the serial number with mu_.
 */
#include "os/internal/application/udev/udev.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"
#include "os/internal/osservice/system/system_handler.h"

namespace tvl::udev {
namespace {

using namespace std::chrono_literals;
namespace dt = osservice::disk::testing;
namespace dk = osservice::disk;

// The kind comes from the path: an ata part gives sata, a usb part usb, an nvme part nvme. Change
// events, lines with the UDEV prefix, virtual devices and the monitor's banner give no event; the
// UDEV line repeats a device the kernel line already announces, so taking both would handle it
// twice.
TEST(UdevLineTest, KindsFromTheDevicePath) {
  struct Case {
    std::string line, action, kind;
  } cases[] = {
      {"KERNEL[12.5] add      /devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc (block)", "add",
       "sata"},
      {"KERNEL[1.0] remove   /devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sde (block)",
       "remove", "usb"},
      {"KERNEL[2.0] add      /devices/pci0000:00/0000:00:1c.4/0000:04:00.0/nvme/nvme0/nvme0n1 (block)", "add", "nvme"},
      {"KERNEL[2.0] change   /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", ""},
      {"UDEV  [2.0] add      /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", ""},
      {"KERNEL[2.0] add      /devices/virtual/block/loop0 (block)", "", ""},
      {"monitor will print the received events for:", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = osservice::ParseUdevLine(c.line);
    EXPECT_EQ(ev ? ev->action : "", c.action) << c.line;
    EXPECT_EQ(ev ? ev->kind : "", c.kind) << c.line;
  }
}

class HotPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_shared<dk::DiskHandler>(
        dt::TestDeps(std::make_shared<dt::MemSetting>(), pools_, rec_, std::make_shared<dt::ManualClock>(true)));
    Deps d;
    d.disk = disk_;
    // Passed as a function, so the storage service is looked up when it is needed.
    d.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    d.bay_led = [this](const std::string& kind, const std::string& id, int state) {
      std::lock_guard l(mu_);
      leds_.push_back(kind + ":" + id + ":" + std::to_string(state));
    };
    d.serial = [this] {
      std::lock_guard l(mu_);
      return serial_;
    };
    // Only counts; a real reset would end the test.
    d.reset = [this] { resets_++; };
    // Runs the work at once in the calling thread, so a direct call such as AutoMountUsbDev has
    // finished its work when it returns.
    d.go = [](std::function<void()> fn) { fn(); };
    mounter_ = std::make_unique<AutoMount>(std::move(d));
    // Callbacks run one after another on the listener's thread.
    system_ = std::make_shared<osservice::SystemHandler>([](std::function<void()> fn) { fn(); });
  }
  // Stops the listener while everything its callbacks use still exists: mu_ and leds_ are declared
  // after system_ and would otherwise be destroyed before it.
  void TearDown() override { system_->Destroy(); }
  // Polls 1000 times at 20 ms, about twenty seconds, before it gives up.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool HasLed(const std::string& want) {
    std::lock_guard l(mu_);
    return std::find(leds_.begin(), leds_.end(), want) != leds_.end();
  }
  size_t Count(std::string_view event) {
    size_t n = 0;
    for (const auto& e : rec_->Events()) n += e.first == event;
    return n;
  }

  // Declared first, so the simulated machine exists before the handlers are built and is destroyed
  // after them.
  dt::SimRoot sim_;
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<dt::Recorded> rec_ = std::make_shared<dt::Recorded>();
  std::shared_ptr<dk::DiskHandler> disk_;
  std::unique_ptr<AutoMount> mounter_;
  std::shared_ptr<osservice::SystemHandler> system_;
  std::mutex mu_;
  std::vector<std::string> leds_;
  std::string serial_ = "TV4SERIAL01";
  std::atomic<int> resets_ = 0;
};

TEST_F(HotPlugTest, UsbStickMountedPoolDiskLitRemovalUnmounted) {
  ASSERT_TRUE(system_->Init());
  mounter_->Register(*system_);  // the scan: blank bays blink, nothing to mount
  // An LED entry is kind, id and state: here kind hctl, id 0:0:0:0 and state 3, the blinking of a
  // blank bay.
  EXPECT_TRUE(HasLed("hctl:0:0:0:0:3"));
  EXPECT_EQ(Count(dk::kEventMount), 0u);

  const std::string stick = sim_.Sim({"disk", "add", "--transport", "usb", "--format", "vfat", "--label", "STICK"});
  ASSERT_TRUE(WaitFor([&] { return Count(dk::kEventMount) == 1; }));
  auto ev = rec_->Events().back().second;
  // The stick is mounted by its first partition, so the event carries the disk name followed by 1.
  EXPECT_EQ(ev.Name, stick + "1");
  EXPECT_EQ(ev.Label, "STICK");
  EXPECT_EQ(ev.Tran, "usb");
  EXPECT_TRUE(std::filesystem::is_directory(sim_.Host(ev.Mountpoint)));
  EXPECT_TRUE(disk_->IsDeviceMounted(stick));
  EXPECT_EQ(resets_, 0);

  // The recovery flag: only the appliance's own serial number resets it.
  const std::string mp = ev.Mountpoint;
  sim_.WriteFile(mp + "/.tarvelle/recovery.flag", "TV4SERIAL01\n");
  struct Case {
    std::string serial, flag;
    bool match;
  } cases[] = {{"TV4SERIAL01", "TV4SERIAL01\n", true},
               {"TV4SERIAL01", "TV4OTHER\n", false},
               {"TV4SERIAL01", "", false},
               {"", "TV4SERIAL01\n", false},
               {"", "", false}};
  for (const auto& c : cases) {
    {
      std::lock_guard l(mu_);
      serial_ = c.serial;
    }
    sim_.WriteFile(mp + "/.tarvelle/recovery.flag", c.flag);
    EXPECT_EQ(mounter_->RecoveryFlagMatches(mp), c.match) << "'" << c.serial << "' / '" << c.flag << "'";
  }
  {
    std::lock_guard l(mu_);
    serial_ = "TV4SERIAL01";
  }
  sim_.WriteFile(mp + "/.tarvelle/recovery.flag", "TV4SERIAL01\n");
  // Mounted again by its add handler: the flag is looked for on the partition.
  auto whole = disk_->GetDiskInfoByName(stick);
  ASSERT_TRUE(whole);
  // Unmounted first, so that the add handler has something to mount again and goes on to look for
  // the flag.
  ASSERT_TRUE(disk_->Umount(*whole));
  mounter_->AutoMountUsbDev("/devices/usb/block/" + stick);
  // The five direct checks above did not reset anything; the single count comes from the add
  // handler.
  EXPECT_EQ(resets_, 1);

  // Pulled out: the removal reaches the handlers and nothing of the stick stays
  // mounted. (The stand-in ends a pulled device's mounts itself; the unmounting of
  // what a removed device left is shown by the disk handler's own tests.)
  std::atomic<int> removals = 0;
  // Registered beside the automounter's own handler, to learn when the removal has been delivered.
  system_->UdevRegister("usb", "remove", [&](const std::string& p) {
    if (p.ends_with("/" + stick)) removals++;
  });
  sim_.Sim({"disk", "remove", "--name", stick});
  ASSERT_TRUE(WaitFor([&] { return removals == 1; }));
  EXPECT_FALSE(disk_->IsDeviceMounted(stick));

  // A pool disk put back into its bay: a steady LED and nothing mounted.
  pools_->members = {"sdc"};
  sim_.Sim({"disk", "remove", "--slot", "3"});
  sim_.Sim({"disk", "insert", "--slot", "3"});
  // Bay 2:0:0:0 goes to state 0, the steady light.
  ASSERT_TRUE(WaitFor([&] { return HasLed("hctl:2:0:0:0:0"); }));
  // The two mounts are the stick's first plug and its remount; the pool disk added none.
  EXPECT_EQ(Count(dk::kEventMount), 2u);
}

}  // namespace
}  // namespace tvl::udev
