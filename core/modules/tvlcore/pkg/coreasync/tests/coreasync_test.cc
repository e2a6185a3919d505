// The core's consumer of the async bus: each event's handler (a table of payloads and
// what they prepare), and the durable consumer on a real nats-server, which receives
// what was published while it was away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/natsasync/testing/nats_server.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"

namespace tvl::core::coreasync {
namespace {

using namespace std::chrono_literals;

// Records every hook call as one line.
struct Recorder {
  // Guards calls and fail_spaces, which a handler run by the bus can touch while the test thread
  // reads or sets them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  osconst::Mode mode = osconst::kModeNormal;
  Status spaces_result = Ok();
  int fail_spaces = 0;  // the next calls that fail before spaces_result applies
  Status mount_result = Ok();
  int umount_count = 1;

  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // The lambdas keep a pointer to this recorder, so it must outlive their use. All five hooks are
  // set, so none of the program's own are reached.
  Hooks Make() {
    Hooks h;
    // Answers without recording a line, so an empty expected list still allows the mode to have
    // been asked.
    h.mode = [this] { return mode; };
    h.init_new_spaces = [this](const std::vector<UGN>& spaces) {
      std::string s = "spaces";
      for (const auto& u : spaces) s += " " + u.Username + "/" + u.GroupName + "/" + u.Namespace;
      // Recorded before the failure is decided, so a failing call leaves its line too. Add takes
      // mu itself and must run before the lock below, as std::mutex is not recursive.
      Add(s);
      std::lock_guard lk(mu);
      if (fail_spaces > 0) {
        --fail_spaces;
        return Status(Err("os down"));
      }
      return spaces_result;
    };
    h.sync = [this] { Add("sync"); };
    h.mount = [this](const osentity::BlockDevice& d, std::string_view mp) {
      Add("mount " + d.Name + " " + d.Tran + " " + std::string(mp));
      return mount_result;
    };
    h.umount = [this](std::string_view name) {
      Add("umount " + std::string(name));
      return umount_count;
    };
    return h;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Here n is the total number of lines in the list, not of new ones since the previous wait.
  // Returns at once when enough are there, and false after 30 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return calls.size() >= n; });
  }
};

struct CoreAsyncTest : ::testing::Test {
  Recorder r;
  void SetUp() override { SetHooks(r.Make()); }
  void TearDown() override {
    // Also runs after a failed ASSERT. Reception is stopped before the hooks are unset, so that
    // late events do not reach the program's own hooks.
    Shutdown();
    SetHooks({});
  }
};

// Runs each handler as a plain function call on this thread, without Init or a bus.
TEST_F(CoreAsyncTest, HandlersPrepareWhatTheirEventNames) {
  using H = Status (*)(std::string_view);
  struct Case {
    std::string name;
    H handler;
    std::string payload;
    osconst::Mode mode;
    bool want_ok;
    std::vector<std::string> want_calls;
    // Rows are filled by position, so one that sets a later member must write out those before it:
    // the failed mount gives Ok() for spaces_result to reach mount_result.
    Status spaces_result = Ok();
    Status mount_result = Ok();
    int umount_count = 1;
  };
  const std::vector<Case> cases = {
      {"user", HandleRegisterUser, R"({"username":"erin","isAdmin":false})", osconst::kModeNormal, true,
       {"spaces erin/erin/main erin/erin/private", "sync"}},
      {"administrator", HandleRegisterUser, R"({"username":"ann","isAdmin":true})", osconst::kModeNormal, true,
       {"spaces ann/ann/main ann/ann/private group/group/common", "sync"}},
      {"initial mode acks without work", HandleRegisterUser, R"({"username":"ann","isAdmin":true})",
       osconst::kModeInitial, true, {}},
      {"undecodable user", HandleRegisterUser, R"({"username":7})", osconst::kModeNormal, false, {}},
      {"user name the validator refuses", HandleRegisterUser, R"({"username":"../x"})", osconst::kModeNormal, false, {}},
      {"failed preparation is redelivered", HandleRegisterUser, R"({"username":"erin"})", osconst::kModeNormal, false,
       {"spaces erin/erin/main erin/erin/private"}, Err("os down")},
      {"group space", HandleGroupSpaceAdd, R"("space_0a1")", osconst::kModeInitial, true,
       {"spaces group/group/space_0a1", "sync"}},
      {"group space not a string", HandleGroupSpaceAdd, R"({"ns":"space_0a1"})", osconst::kModeNormal, false, {}},
      {"group space of a foreign form", HandleGroupSpaceAdd, R"("tarve_system; drop")", osconst::kModeNormal, false, {}},
      {"group space failed preparation", HandleGroupSpaceAdd, R"("space_0a1")", osconst::kModeNormal, false,
       {"spaces group/group/space_0a1"}, Err("os down")},
      {"usb mount", HandleBlockDeviceMount, R"({"name":"sdc1","tran":"usb","mountpoint":"/media/USB-abc"})",
       osconst::kModeNormal, true, {"mount sdc1 usb /media/USB-abc"}},
      {"failed mount is only logged", HandleBlockDeviceMount, R"({"name":"sdd","tran":"sata","mountpoint":"/m/x"})",
       osconst::kModeNormal, true, {"mount sdd sata /m/x"}, Ok(), Err("初始化文件系统失败: gone")},
      {"undecodable mount", HandleBlockDeviceMount, R"([1,2])", osconst::kModeNormal, false, {}},
      {"unmount", HandleBlockDeviceUmount, R"({"name":"sdc","tran":"usb"})", osconst::kModeNormal, true,
       {"umount sdc"}},
      {"unmount of nothing mounted", HandleBlockDeviceUmount, R"({"name":"sdz"})", osconst::kModeNormal, true,
       {"umount sdz"}, Ok(), Ok(), 0},
      {"undecodable unmount", HandleBlockDeviceUmount, "not json", osconst::kModeNormal, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(r.mu);
      r.calls.clear();
    }
    r.mode = c.mode;
    r.spaces_result = c.spaces_result;
    r.mount_result = c.mount_result;
    r.umount_count = c.umount_count;
    auto st = c.handler(c.payload);
    EXPECT_EQ(st.has_value(), c.want_ok) << (st ? "" : st.error().msg);
    // Compares the whole list, so order and absence count: a failed preparation must show its
    // spaces line and no sync after it.
    EXPECT_EQ(r.Calls(), c.want_calls);
  }
}

TEST_F(CoreAsyncTest, DurableConsumerReceivesWhatWasPublishedWhileAway) {
  natsasync::testing::NatsServer server;
  ASSERT_TRUE(server.Start());
  auto pub_conn = natsasync::Connect(server.url(), 5s);
  ASSERT_TRUE(pub_conn) << pub_conn.error().msg;
  // A publisher on its own connection, so it can send while the core's bus is shut down.
  auto pub = natsasync::AsyncHandler::Create(pub_conn->get());
  ASSERT_TRUE(pub);
  (*pub)->CreateOrUpdateStream();
  // Published before the core's consumer exists.
  ASSERT_TRUE((*pub)->PublishAsyncEventRaw(natsasync::kCoreConsumer, natsasync::kEventGroupSpaceAdd, R"("space_001")"));

  // Init takes over the connection it is given, so each call needs a new one. If dialling fails,
  // the empty Connection goes to Init instead of the error being dereferenced.
  auto open = [&] {
    auto c = natsasync::Dial(server.url(), 5s);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : natsasync::Connection();
  };
  natsasync::Options fast;
  fast.nak_delay = 100ms;
  fast.fetch_wait = 100ms;
  ASSERT_TRUE(Init(open(), fast));
  EXPECT_TRUE(Running());
  ASSERT_TRUE(r.WaitFor(2));
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"spaces group/group/space_001", "sync"}));

  // Away again: an event waits on the server and arrives after the next Init.
  Shutdown();
  EXPECT_FALSE(Running());
  // Fails for want of a bus, so space_003 is not sent and does not count in the waits below.
  EXPECT_FALSE(Publish(natsasync::kCoreConsumer, natsasync::kEventGroupSpaceAdd, R"("space_003")"));
  ASSERT_TRUE((*pub)->PublishAsyncEventRaw(natsasync::kCoreConsumer, natsasync::kEventBlockDeviceUmount,
                                           R"({"name":"sdb","tran":"usb"})"));
  ASSERT_TRUE(Init(open(), fast));
  // Two lines from before plus the one umount make three; Shutdown does not clear the list.
  ASSERT_TRUE(r.WaitFor(3));
  EXPECT_EQ(r.Calls().back(), "umount sdb");

  // A handler error is delivered again after the delay, then acknowledged.
  {
    std::lock_guard lk(r.mu);
    r.fail_spaces = 1;
  }
  // Sent by the core itself, on its own bus.
  ASSERT_TRUE(Publish(natsasync::kCoreConsumer, natsasync::kEventGroupSpaceAdd, R"("space_002")"));
  // Three earlier lines plus three new: the failed spaces call, which returns before sync, then
  // the repeated spaces call and its sync.
  ASSERT_TRUE(r.WaitFor(6));
  auto calls = r.Calls();
  EXPECT_EQ(calls[3], "spaces group/group/space_002");
  EXPECT_EQ(calls[4], "spaces group/group/space_002");
  EXPECT_EQ(calls[5], "sync");
  // Stops the bus before server, a local, is destroyed at the end of the body; TearDown would come
  // only after that.
  Shutdown();
}

// No connection: Init fails and keeps nothing.
TEST_F(CoreAsyncTest, InitWithoutAConnectionFailsAndKeepsNothing) {
  EXPECT_FALSE(Init(natsasync::Connection()));
  // Init stores the bus as its last step, so a failure at an earlier one leaves Running false.
  EXPECT_FALSE(Running());
}

}  // namespace
}  // namespace tvl::core::coreasync
