/*
 * Tests sending to and closing a list of WebSocket connections, each paired with a mutex, on fake
 * sockets that record their messages. The fakes can be slow or already closed, which shows whether
 * a call waits for its connections. Waits for work on other threads are bounded, so a blocked send
 * shows up as a failed check.
 */
#include "os/internal/osservice/ws_conns.h"

#include "common/concurrent/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace tvl::osservice {
namespace {

// A socket without a network: SendText stores the message if the socket is open, and the delay
// makes sends and closes slow. Tests read its state while other threads use it, hence the atomics
// and the mutex around `sent_`.
class FakeSocket : public web::WebSocket {
 public:
  explicit FakeSocket(bool open, std::chrono::milliseconds delay = {}) : open_(open), delay_(delay) {}
  bool SendText(std::string m) override {
    // Sleeps before taking the lock, so a slow send does not block Sent().
    std::this_thread::sleep_for(delay_);
    if (!open_) return false;
    std::lock_guard l(mu_);
    sent_.push_back(std::move(m));
    return true;
  }
  bool SendBinary(std::string) override { return open_; }
  bool Ping(std::string) override { return open_; }
  void Close(int, std::string) override {
    // `closed_` turns true only after the delay, which lets a test see that a close is still under
    // way.
    std::this_thread::sleep_for(delay_);
    open_ = false;
    closed_ = true;
  }
  bool IsOpen() const override { return open_; }
  const std::string& Path() const override { return path_; }
  const std::string& RemoteAddr() const override { return path_; }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::atomic<bool> open_;
  std::atomic<bool> closed_{false};

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::string path_ = "/ws";
};

TEST(WsConnsTest, ListsWithNothingToWriteReturnAndWriteNothing) {
  auto dead = std::make_shared<FakeSocket>(false);
  const WsConns cases[] = {
      {},
      {{nullptr, nullptr}},
      {{std::make_shared<std::mutex>(), dead}},
  };
  for (const auto& conns : cases) {
    // Bounded: a send that waits for a task that never comes fails here, not by hanging.
    auto done = std::async(std::launch::async, [&] { conns.WsSendMsg({{"a", 1}}); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << conns.size();
  }
  EXPECT_TRUE(dead->Sent().empty());
}

TEST(WsConnsTest, SendReachesEveryLiveConnectionDespiteADeadOne) {
  auto live1 = std::make_shared<FakeSocket>(true, std::chrono::milliseconds(50));
  auto dead = std::make_shared<FakeSocket>(false);
  auto live2 = std::make_shared<FakeSocket>(true);
  auto mu = std::make_shared<std::mutex>();
  // The slow socket comes first and shares its mutex with live2; neither that, nor the closed
  // socket, nor the null pair may keep live2 from its message.
  WsConns conns{{mu, live1}, {std::make_shared<std::mutex>(), dead}, {mu, live2}, {nullptr, nullptr}};
  conns.WsSendMsg({{"event", "server_progress_update"}, {"t", "<&>"}});
  // Returned only after every write: the slow one is already there.
  ASSERT_EQ(live1->Sent().size(), 1u);
  EXPECT_EQ(live1->Sent()[0], R"({"event":"server_progress_update","t":"<&>"})");
  EXPECT_EQ(live2->Sent().size(), 1u);
}

TEST(WsConnsTest, CloseDoesNotWaitForTheConnections) {
  auto slow = std::make_shared<FakeSocket>(true, std::chrono::milliseconds(300));
  WsConns conns{{std::make_shared<std::mutex>(), slow}};
  auto start = std::chrono::steady_clock::now();
  conns.Close();
  // The close takes at least 300 ms, so a Close that waited for it would find `closed_` already
  // true here.
  EXPECT_FALSE(slow->closed_) << "Close returned after the connection was closed";
  // Polls for up to 2 s (200 times 10 ms) for the close to finish in the background.
  for (int i = 0; i < 200 && !slow->closed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(slow->closed_);
  (void)start;
}

TEST(WsConnsTest, SendsFromEveryWorkerOfThePoolAtOnceAllArrive) {
  // Every worker of the shared pool is inside a send at the same moment (handlers of
  // the hub answer from the pool): none may wait for a task that no worker is free
  // to run.
  auto& pool = concurrent::DefaultPool();
  struct Shared {
    explicit Shared(size_t n) : all_in(static_cast<std::ptrdiff_t>(n)) {}
    // Declared before `conns`, whose initialiser copies both pointers: members are initialised in
    // the order of declaration.
    std::shared_ptr<FakeSocket> a = std::make_shared<FakeSocket>(true), b = std::make_shared<FakeSocket>(true);
    WsConns conns{{std::make_shared<std::mutex>(), a}, {std::make_shared<std::mutex>(), b}};
    std::latch all_in;
    std::atomic<size_t> done{0};
  };
  const size_t workers = pool.Size();
  auto s = std::make_shared<Shared>(workers);  // owned by the tasks too, should they hang
  for (size_t i = 0; i < workers; ++i) {
    ASSERT_TRUE(pool.Submit([s] {
      // Each task holds its worker here until all have arrived, so the latch count must equal the
      // number of workers; one more and none would get through. With 8 workers, 8 sends start
      // together and no worker is free.
      s->all_in.arrive_and_wait();
      s->conns.WsSendMsg({{"n", 1}});
      ++s->done;
    }));
  }
  // Gives up after about 10 s, so sends that block each other end in the failed check below.
  for (int i = 0; i < 1000 && s->done < workers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s->done.load(), workers) << "sends from the pool's workers waited for each other";
  // One message per worker in each socket: none lost, none doubled.
  EXPECT_EQ(s->a->Sent().size(), workers);
  EXPECT_EQ(s->b->Sent().size(), workers);
}

}  // namespace
}  // namespace tvl::osservice
