// A USB stick plugged into the virtual appliance, end to end: `simctl disk add` raises
// the kernel's event, the OS service's udev listener mounts the stick and announces the
// mount on the message bus (a real nats-server), the core's consumer offers it as a
// "usb" storage whose description comes from the OS disk routes, a file written through
// the storage lands on the stick; the disk routes' unmount and a pulled stick each make
// the core drop the storage.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/jsonrec/jsonrec.h"
#include "common/natsasync/async.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "os/cmd/disk/routes_disk.h"
#include "os/internal/application/udev/udev.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"
#include "os/internal/osservice/system/system_handler.h"

namespace tvl::stratafs::device {
namespace {

namespace stdfs = std::filesystem;
namespace dt = osservice::disk::testing;
namespace dk = osservice::disk;
using namespace std::chrono_literals;

class PlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start());
    auto os_conn = natsasync::Connect(nats_.url(), 5s);
    ASSERT_TRUE(os_conn) << os_conn.error().msg;
    os_conn_ = natsasync::Share(std::move(*os_conn));
    auto bus = natsasync::AsyncHandler::Create(os_conn_.get());
    ASSERT_TRUE(bus) << bus.error().msg;
    os_bus_ = *bus;
    os_bus_->CreateOrUpdateStream();

    // The OS side: the disk handler publishing on the bus as the program's does.
    auto deps = dt::TestDeps(std::make_shared<dt::MemSetting>(), pools_, rec_, std::make_shared<dt::ManualClock>(true));
    deps.publish = [this](std::string_view event, const osentity::BlockDevice& bd) {
      auto st = os_bus_->PublishAsyncEvent(natsasync::kCoreConsumer, event, bd);
      EXPECT_TRUE(st) << st.error().msg;
    };
    disk_ = std::make_shared<dk::DiskHandler>(std::move(deps));
    udev::Deps ud;
    ud.disk = disk_;
    ud.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    ud.serial = [] { return std::string(); };
    ud.reset = [] {};
    ud.go = [](std::function<void()> fn) { fn(); };
    mounter_ = std::make_unique<udev::AutoMount>(std::move(ud));
    system_ = std::make_shared<osservice::SystemHandler>([](std::function<void()> fn) { fn(); });

    // The OS API: the real disk routes; every other call (notices) answered plainly.
    app_ = std::make_shared<web::App>();
    diskroutes::Services s;
    s.disk = [this] { return std::static_pointer_cast<osservice::DiskService>(disk_); };
    s.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    s.is_admin = [](const std::string& u) { return u == "admin"; };
    s.slot_of = [](const std::string&) -> int64_t { return 0; };
    s.bay_led = [](const std::string&, const std::string&, int) {};
    diskroutes::RegisterDiskRoutesWith(app_->Group("/os/disk"), s);
    app_->SetNotFound([](web::Context& c) { c.Data(200, "application/json", R"({"code":"A00200","data":null,"msg":""})"); });
    server_ = std::make_unique<web::Server>(app_);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    saved_os_ = core::tarvehttp::GetOSSettings();
    core::tarvehttp::SetOSSettings({base_, 10000ms});

    // The core side: its consumer on the same bus, its device storages in the registry.
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    core::coreasync::SetHooks({});
    auto core_conn = natsasync::Dial(nats_.url(), 5s);
    ASSERT_TRUE(core_conn) << core_conn.error().msg;
    ASSERT_TRUE(core::coreasync::Init(std::move(*core_conn)));
  }
  void TearDown() override {
    core::coreasync::Shutdown();
    if (system_) system_->Destroy();
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    core::tarvehttp::SetOSSettings(saved_os_);
    if (server_) server_->Shutdown(2s);
    os_bus_.reset();
  }

  std::vector<vfs::VFSPtr> Sticks() { return vfs::ListFS(vfs::SharedOwner(), "usb"); }
  bool WaitFor(const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  nlohmann::json Call(const std::string& method, const std::string& path) {
    web::Client client;
    web::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.headers.Set("x-username", "admin");
    req.headers.Set("x-group-name", "admin");
    req.headers.Set("x-namespace", "main");
    auto r = client.Do(std::move(req));
    if (!r) return nullptr;
    return nlohmann::json::parse((*r)->ReadAll().value_or(""), nullptr, false);
  }

  natsasync::testing::NatsServer nats_;
  dt::SimRoot sim_;
  natsasync::SharedConn os_conn_;
  std::shared_ptr<natsasync::AsyncHandler> os_bus_;
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<dt::Recorded> rec_ = std::make_shared<dt::Recorded>();
  std::shared_ptr<dk::DiskHandler> disk_;
  std::unique_ptr<udev::AutoMount> mounter_;
  std::shared_ptr<osservice::SystemHandler> system_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
  core::tarvehttp::OSSettings saved_os_;
};

TEST_F(PlugTest, AStickPluggedWrittenUnmountedAndPulled) {
  ASSERT_TRUE(system_->Init());
  mounter_->Register(*system_);
  const std::string stick = sim_.Sim({"disk", "add", "--transport", "usb", "--format", "vfat", "--label", "STICK"});
  const std::string part = stick + "1";

  // The OS disk routes list it mounted; the core offers it.
  ASSERT_TRUE(WaitFor([&] { return Sticks().size() == 1; }));
  auto info = Call("GET", "/os/disk/info");
  ASSERT_EQ(info.value("code", ""), "A00200") << info.dump();
  std::string mountpoint;
  for (const auto& d : info["data"]) {
    for (const auto& c : d["diskInfo"].value("children", nlohmann::json::array())) {
      if (c.value("name", "") == part) mountpoint = c.value("mountpoint", "");
    }
  }
  ASSERT_FALSE(mountpoint.empty()) << info.dump();
  auto v = Sticks().front();
  EXPECT_EQ(v->Configs().UUID, stdfs::path(mountpoint).filename().string());
  EXPECT_EQ(v->Backend()->Name(), "STICK");
  auto d = v->Description();
  EXPECT_EQ(d->Ext.value("name", ""), part) << "described from the OS disk list";

  // A file written through the core's storage is on the stick.
  auto f = v->Backend()->Create("/from-core.txt");
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE((*f)->Write("kept on the stick"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(stdfs::exists(sim_.Host(mountpoint) + "/from-core.txt"));

  // Unmounted through the disk routes: the core drops it; mounted again: back, file kept.
  ASSERT_EQ(Call("POST", "/os/disk/umount?deviceName=" + part).value("code", ""), "A00200");
  ASSERT_TRUE(WaitFor([&] { return Sticks().empty(); }));
  ASSERT_EQ(Call("POST", "/os/disk/mount?deviceName=" + part).value("code", ""), "A00200");
  ASSERT_TRUE(WaitFor([&] { return Sticks().size() == 1; }));
  auto text = Sticks().front()->ReadFile("/from-core.txt");
  ASSERT_TRUE(text) << text.error().msg;
  EXPECT_EQ(*text, "kept on the stick");

  // Pulled out while mounted: the core lets it go.
  sim_.Sim({"disk", "remove", "--name", stick});
  ASSERT_TRUE(WaitFor([&] { return Sticks().empty(); }));
  EXPECT_FALSE(disk_->IsDeviceMounted(stick));
}

}  // namespace
}  // namespace tvl::stratafs::device
