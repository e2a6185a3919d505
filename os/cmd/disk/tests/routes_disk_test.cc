/*
 * Sends HTTP requests to the disk routes on a local server and checks both the answer codes and
 * what they did to a simulated set of disks. Each request goes through the route group to a
 * DiskHandler built from test dependencies. Task requests and LED changes come back out through
 * callbacks into two vectors. Those callbacks run on the server's side while the test waits for
 * the reply, so the vectors are shared under one mutex. A refusal still has HTTP status 200, with
 * the outcome in the "code" field of the body.
 */
#include "os/cmd/disk/routes_disk.h"

#include <gtest/gtest.h>

#include "common/task-center/task.h"
#include "common/web/testing/route_server.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::diskroutes {
namespace {

namespace dt = osservice::disk::testing;
namespace dk = osservice::disk;

// The callbacks given to the handler and to the routes hold a pointer to this fixture, so the
// fixture must outlive the server. The order of the members sees to that.
class DiskRoutesTest : public ::testing::Test {
 protected:
  // Builds from the inside out: test dependencies, then the handler that takes them over, then the
  // services that hand it to the routes, and last the server, since requests can arrive once it
  // runs.
  void SetUp() override {
    auto deps = dt::TestDeps(std::make_shared<dt::MemSetting>(), pools_, rec_, std::make_shared<dt::ManualClock>(true));
    // A requested task is not run: its payload is kept, so a test can check what would have been
    // queued.
    deps.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      std::lock_guard l(mu_);
      tasks_.push_back(t->Payload);
      return Ok();
    };
    handler_ = std::make_shared<dk::DiskHandler>(std::move(deps));
    Services s;
    // `ready_` is read at every call, not once at set-up, so a test can take the disk service away
    // from a running server.
    s.disk = [this] { return ready_ ? std::static_pointer_cast<osservice::DiskService>(handler_) : nullptr; };
    s.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    s.is_admin = [](const std::string& u) { return u == "admin"; };
    // The bays run against the device names (1:0:0:0, which is sdb, has bay 1 and 0:0:0:0 has bay
    // 2), so a listing sorted by name cannot pass for one sorted by bay.
    s.slot_of = [](const std::string& hctl) -> int64_t { return hctl == "0:0:0:0" ? 2 : hctl == "1:0:0:0" ? 1 : 0; };
    // One string for each change: kind, id and state joined by ":". As an HCTL id has colons
    // itself, "hctl:3:0:0:0:3" is id 3:0:0:0 with state 3.
    s.bay_led = [this](const std::string& kind, const std::string& id, int state) {
      std::lock_guard l(mu_);
      leds_.push_back(kind + ":" + id + ":" + std::to_string(state));
    };
    server_ = std::make_unique<web::testing::RouteServer>("/os/disk", [s](web::RouteGroup& g) { RegisterDiskRoutesWith(g, s); });
  }
  // `value` throws when the JSON is not an object, so a reply that is empty or not JSON fails the
  // test with an exception instead of giving "".
  std::string Code(const web::testing::RouteServer::Reply& r) { return r.json.value("code", ""); }
  // Gives a copy and leaves the list as it is, so a later call still shows the earlier changes.
  std::vector<std::string> Leds() {
    std::lock_guard l(mu_);
    return leds_;
  }

  // Declared first, so the simulated disks exist before the handler is built and are taken down
  // after it.
  dt::SimRoot sim_;
  // Used twice: as the guard the handler asks about pool members and as the storage service of the
  // routes.
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<dt::Recorded> rec_ = std::make_shared<dt::Recorded>();
  std::shared_ptr<dk::DiskHandler> handler_;
  bool ready_ = true;
  std::mutex mu_;
  std::vector<nlohmann::json> tasks_;
  std::vector<std::string> leds_;
  // Last member, so it is destroyed first: its destructor shuts the server down while the handler,
  // the mutex and the vectors its callbacks use are still there.
  std::unique_ptr<web::testing::RouteServer> server_;
};

// Names of a bad form give A00400, while "sdz" has a good form and fails later, at the lookup,
// with A00500. The calls refused with A00403 carry otherwise usable parameters, so the user alone
// explains the refusal.
TEST_F(DiskRoutesTest, InputErrorsAndTheAdministratorCheck) {
  struct Case {
    std::string method, path, user;
    std::optional<std::string> body;
    std::string code;
  } cases[] = {
      {"GET", "/info/by/name", "", std::nullopt, "A00400"},
      {"GET", "/info/by/name?deviceName=../sda", "", std::nullopt, "A00400"},
      {"GET", "/info/by/name?deviceName=-sda", "", std::nullopt, "A00400"},
      {"GET", "/partitions?deviceName=", "", std::nullopt, "A00400"},
      {"GET", "/smart/info", "", std::nullopt, "A00400"},
      {"GET", "/info/by/name?deviceName=sdz", "", std::nullopt, "A00500"},
      {"POST", "/partition/create", "admin", R"({"deviceName":"sdd","rawEnd":0})", "A00400"},
      {"POST", "/partition/create", "admin", "{broken", "A00400"},
      {"POST", "/partition/create", "admin", R"({"deviceName":"sd/d","rawEnd":10})", "A00400"},
      {"POST", "/partition/delete", "admin", R"({"deviceName":""})", "A00400"},
      {"POST", "/format", "admin", R"({"deviceName":"sdd","fs":""})", "A00400"},
      {"POST", "/mount?deviceName=", "admin", std::nullopt, "A00400"},
      {"POST", "/smart/test?deviceName=sda&testType=x", "admin", std::nullopt, "A00400"},
      {"POST", "/idle/strategy", "admin", "[1]", "A00400"},
      // Every change needs the administrator.
      {"POST", "/partition/create", "ann", R"({"deviceName":"sdd","newPartitionTable":true,"rawEnd":100})", "A00403"},
      {"POST", "/partition/create", "", R"({"deviceName":"sdd","newPartitionTable":true,"rawEnd":100})", "A00403"},
      {"POST", "/partition/delete", "ann", R"({"deviceName":"sdd","partNumber":1})", "A00403"},
      {"POST", "/format", "ann", R"({"deviceName":"sdd","fs":"ext4"})", "A00403"},
      {"POST", "/mount?deviceName=sdd", "ann", std::nullopt, "A00403"},
      {"POST", "/umount?deviceName=sdd", "ann", std::nullopt, "A00403"},
      {"POST", "/smart/enable?deviceName=sda", "ann", std::nullopt, "A00403"},
      {"POST", "/smart/disable?deviceName=sda", "ann", std::nullopt, "A00403"},
      {"POST", "/smart/test?deviceName=sda", "ann", std::nullopt, "A00403"},
      {"POST", "/idle/strategy", "ann", R"({"enable":true,"threshold":5})", "A00403"},
  };
  for (const auto& c : cases) {
    auto r = server_->Call(c.method, c.path, c.user, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(Code(r), c.code) << c.method << " " << c.path << " as '" << c.user << "': " << r.body;
  }
  // Nothing of the refused calls reached the disk or the store.
  auto parts = server_->Call("GET", "/partitions?deviceName=sdd");
  // One entry is what sdd lists before any change. The refused calls asked for a new partition
  // table on this very disk.
  EXPECT_EQ(parts.json["data"]["disk"]["partitions"].size(), 1u) << parts.body;
  // 60 is the starting value; the refused call asked for 5.
  EXPECT_EQ(server_->Call("GET", "/idle/strategy").json["data"]["threshold"], 60);
  EXPECT_EQ(server_->Call("GET", "/info/by/name?deviceName=sdz").json["msg"], "error.disk.not_exist");

  // With no disk service the route must answer with an error instead of using the null pointer.
  ready_ = false;
  EXPECT_EQ(Code(server_->Call("GET", "/info")), "A00500");
}

// Checks the order of the listing and that the system disk has a route of its own: mmcblk0 is not
// in the exact list of "/info".
TEST_F(DiskRoutesTest, ListingsInBayOrder) {
  const std::string usb = sim_.Sim({"disk", "add", "--transport", "usb"});
  auto r = server_->Call("GET", "/info");
  ASSERT_EQ(Code(r), "A00200") << r.body;
  std::vector<std::string> order;
  std::vector<int64_t> slots;
  for (const auto& d : r.json["data"]) {
    order.push_back(d["diskInfo"]["name"]);
    slots.push_back(d["slotNum"]);
    EXPECT_EQ(d["runningMode"], "active/idle");
  }
  // Bay 0 means no bay and sorts behind the numbered ones, although it is the smallest number: sdb
  // (1), sda (2), then sdc, sdd and the USB disk, each with 0.
  EXPECT_EQ(order, (std::vector<std::string>{"sdb", "sda", "sdc", "sdd", usb}));
  EXPECT_EQ(slots, (std::vector<int64_t>{1, 2, 0, 0, 0}));

  auto sys = server_->Call("GET", "/sys/info");
  EXPECT_EQ(sys.json["data"]["name"], "mmcblk0") << sys.body;
  auto one = server_->Call("GET", "/info/by/name?deviceName=sdb");
  EXPECT_EQ(one.json["data"]["hctl"], "1:0:0:0");
}

// One disk goes through its whole life, and each step needs the state the step before left:
// partitions, file systems, mounts, unmounts, removal.
TEST_F(DiskRoutesTest, PartitionFormatMountAndUnmount) {
  // Makes sdc count as a pool member, so the request below is refused for its use and not for its
  // form.
  pools_->members = {"sdc"};
  auto used = server_->Call("POST", "/partition/create", "admin", R"({"deviceName":"sdc","newPartitionTable":true,"rawEnd":100})");
  EXPECT_EQ(used.json["msg"], "error.disk.being_used");

  auto missing = server_->Call("POST", "/partition/create", "admin", R"({"deviceName":"sdz","newPartitionTable":true,"rawEnd":100})");
  EXPECT_EQ(Code(missing), "A00500");

  ASSERT_EQ(Code(server_->Call("POST", "/partition/create", "admin",
                               R"({"deviceName":"sdd","newPartitionTable":true,"deviceSize":0,"rawStart":0,"rawEnd":500})")),
            "A00200");
  // Without "newPartitionTable" the partition is added to the table made just before. Asking for a
  // new table here would drop the first partition.
  ASSERT_EQ(Code(server_->Call("POST", "/partition/create", "admin",
                               R"({"deviceName":"sdd","rawStart":500,"rawEnd":1000})")),
            "A00200");
  auto parts = server_->Call("GET", "/partitions?deviceName=sdd");
  int primaries = 0;
  // Adds 1 for each entry of type "primary", so entries of other types in the listing do not
  // disturb the count.
  for (const auto& p : parts.json["data"]["disk"]["partitions"]) primaries += p["type"] == "primary";
  EXPECT_EQ(primaries, 2);

  // The first letter picks the partition: "ext4" goes to number 1 and "vfat" to number 2, so both
  // have a file system before they are mounted.
  for (const char* fs : {"ext4", "vfat"}) {
    const std::string body = std::string(R"({"deviceName":"sdd","partNumber":)") + (fs[0] == 'e' ? "1" : "2") +
                             R"(,"fs":")" + fs + R"(","label":"Backup"})";
    auto f = server_->Call("POST", "/format", "admin", body);
    EXPECT_EQ(Code(f), "A00200") << f.body;
  }
  auto btrfs = server_->Call("POST", "/format", "admin", R"({"deviceName":"sdd","partNumber":1,"fs":"btrfs"})");
  EXPECT_EQ(btrfs.json["msg"], "error.disk.unsupported_fs");

  ASSERT_EQ(Code(server_->Call("POST", "/mount?deviceName=sdd1", "admin")), "A00200");
  ASSERT_EQ(Code(server_->Call("POST", "/mount?deviceName=sdd2", "admin")), "A00200");
  EXPECT_TRUE(handler_->IsDeviceMounted("sdd1"));
  // The same request passed before the mount, so the mount is what blocks it now.
  auto busy = server_->Call("POST", "/format", "admin", R"({"deviceName":"sdd","partNumber":1,"fs":"ext4"})");
  EXPECT_EQ(busy.json["msg"], "error.disk.being_used");

  // One partition of two unmounted: the LED stays; the last one: it blinks.
  ASSERT_EQ(Code(server_->Call("POST", "/umount?deviceName=sdd1", "admin")), "A00200");
  EXPECT_TRUE(Leds().empty());
  ASSERT_EQ(Code(server_->Call("POST", "/umount?deviceName=sdd2", "admin")), "A00200");
  EXPECT_EQ(Leds(), (std::vector<std::string>{"hctl:3:0:0:0:3"}));
  // Asks for the disk as a whole: no partition of it may still count as mounted.
  EXPECT_FALSE(handler_->IsDeviceMounted("sdd"));

  ASSERT_EQ(Code(server_->Call("POST", "/partition/delete", "admin", R"({"deviceName":"sdd","partNumber":2})")),
            "A00200");
  // The same request a second time: the partition is gone, which is a service error and not a
  // parameter error.
  EXPECT_EQ(Code(server_->Call("POST", "/partition/delete", "admin", R"({"deviceName":"sdd","partNumber":2})")),
            "A00500");
}

TEST_F(DiskRoutesTest, IdleStrategyAndSmart) {
  EXPECT_EQ(server_->Call("GET", "/idle/strategy").json["data"],
            (nlohmann::json{{"enable", false}, {"threshold", 60}, {"forceIdleEnable", false}, {"forceIdleThreshold", 0}}));
  ASSERT_EQ(Code(server_->Call("POST", "/idle/strategy", "admin", R"({"enable":true,"threshold":15})")), "A00200");
  EXPECT_EQ(server_->Call("GET", "/idle/strategy").json["data"]["threshold"], 15);

  // Added before the error listing is read, so that its absence there can be checked.
  const std::string nvme = sim_.Sim({"disk", "add", "--transport", "nvme"});
  auto info = server_->Call("GET", "/smart/info?deviceName=sda");
  ASSERT_EQ(Code(info), "A00200");
  // The check can pass with no issues while "/smart/error" below still lists an attribute for the
  // same disk: the two routes answer different questions.
  EXPECT_TRUE(info.json["data"]["metricCheckPass"]);
  EXPECT_EQ(info.json["data"]["metricIssues"], nlohmann::json::array());
  EXPECT_EQ(server_->Call("GET", "/smart/info?deviceName=sdz").json["msg"], "error.disk.query_info_fail");

  auto errs = server_->Call("GET", "/smart/error");
  ASSERT_EQ(Code(errs), "A00200");
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : errs.json["data"]) by_name[e["name"]] = e;
  // The entry is asserted first because `operator[]` on the map would quietly add a null one for a
  // missing name.
  ASSERT_TRUE(by_name.count("mmcblk0"));
  EXPECT_TRUE(by_name["mmcblk0"]["cantReadSmart"]);
  // A disk whose SMART data cannot be read is listed with a null error list, not an empty one.
  EXPECT_TRUE(by_name["mmcblk0"]["errs"].is_null());
  EXPECT_FALSE(by_name.count(nvme));
  ASSERT_TRUE(by_name.count("sda"));
  EXPECT_FALSE(by_name["sda"]["cantReadSmart"]);
  EXPECT_EQ(by_name["sda"]["errs"][0]["name"], "Raw_Read_Error_Rate");

  ASSERT_EQ(Code(server_->Call("POST", "/smart/disable?deviceName=sda", "admin")), "A00200");
  EXPECT_FALSE(server_->Call("GET", "/smart/info?deviceName=sda").json["data"]["smart_support"]["enabled"]);
  ASSERT_EQ(Code(server_->Call("POST", "/smart/enable?deviceName=sda", "admin")), "A00200");

  ASSERT_EQ(Code(server_->Call("POST", "/smart/test?deviceName=sdb&testType=2", "admin")), "A00200");
  // Held to the end of the test. No request that queues a task may follow here, since the callback
  // would wait for this mutex while the test waits for the reply.
  std::lock_guard l(mu_);
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(tasks_[0], (nlohmann::json{{"name", "sdb"}, {"testType", 2}}));
}

}  // namespace
}  // namespace tvl::diskroutes
