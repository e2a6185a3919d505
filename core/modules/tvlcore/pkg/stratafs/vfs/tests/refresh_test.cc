// Folder refresh notices on hand-stepped time.
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"

#include <gtest/gtest.h>

namespace tvl::stratafs::vfs {
namespace {

// Time that moves only when the test says; due calls run on the test's thread.
class ManualTimers : public TimerSource {
 public:
  int64_t NowMs() override { return now_; }
  uint64_t After(int64_t d, std::function<void()> fn) override {
    // Calls are keyed by due time and then by a rising id, so two calls due at the same moment run
    // in the order they were set.
    due_.emplace(std::make_pair(now_ + d, ++next_), std::move(fn));
    return next_;
  }
  void Cancel(uint64_t id) override {
    // The map is ordered by time, so finding an id takes a scan. An id that has already run or was
    // never given out is ignored.
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first.second == id) {
        due_.erase(it);
        return;
      }
    }
  }
  // Runs everything due up to and including the target time. The clock is set to each call's own
  // due time first, so a notice sent from a timer carries that time, and a timer set by such a
  // call also runs if it falls within the same step.
  void Advance(int64_t ms) {
    int64_t until = now_ + ms;
    while (!due_.empty() && due_.begin()->first.first <= until) {
      auto it = due_.begin();
      now_ = it->first.first;
      auto fn = std::move(it->second);
      // The entry is removed before the call runs, because the call may itself set or cancel
      // timers in this map.
      due_.erase(it);
      fn();
    }
    now_ = until;
  }

 private:
  int64_t now_ = 0;
  uint64_t next_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> due_;
};

struct Sent {
  std::string owner, pufi;
  int64_t ms;
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest()
      : windows_(timers_, [this](const osentity::UserGroupNamespace& u, const std::string& p, int64_t ms) {
          sent_.push_back({u.Username, p, ms});
        }) {}
  void Change(const osentity::UserGroupNamespace& u, const std::string& ufi_text) {
    windows_.TriggerRefreshTimer(u, {*ufi::NewUFIFromSerialize(ufi_text)});
  }
  std::vector<int64_t> Times() {
    std::vector<int64_t> t;
    for (auto& s : sent_) t.push_back(s.ms);
    return t;
  }
  // The declaration order matters: windows_ uses timers_ and its callback writes to sent_, so both
  // must be built before it and destroyed after it.
  ManualTimers timers_;
  std::vector<Sent> sent_;
  RefreshWindows windows_;
  osentity::UserGroupNamespace alice_{"alice", "alice", "main"}, bob_{"bob", "bob", "main"};
  std::string dir_ = "/ufi/smb-client/1a2b3c4d/photos";
};

TEST_F(RefreshTest, OneChangeOneNotice) {
  Change(alice_, dir_);
  timers_.Advance(5000);
  EXPECT_EQ(Times(), (std::vector<int64_t>{0}));
  EXPECT_EQ(sent_[0].pufi, dir_);
  EXPECT_EQ(windows_.OpenWindows(), 0u);
}

// The changes fall at 0, 20, 40, 60 and 80 ms. The first is announced at once and the other four
// merge into the notice at 500.
TEST_F(RefreshTest, BurstGivesOneAtOnceAndOneAtTheTick) {
  for (int i = 0; i < 5; ++i) {
    Change(alice_, dir_);
    timers_.Advance(20);
  }
  timers_.Advance(5000);
  EXPECT_EQ(Times(), (std::vector<int64_t>{0, 500}));
}

TEST_F(RefreshTest, SteadyChangesAnnouncedPerTickUntilTwoSecondsQuiet) {
  for (int t = 0; t <= 3000; t += 300) {
    timers_.Advance(t == 0 ? 0 : 300);
    Change(alice_, dir_);
  }
  timers_.Advance(10000);
  // Each step runs the due timers before it makes its change, so the last change, at 3000, misses
  // the tick at 3000 and is announced at 3500.
  EXPECT_EQ(Times(), (std::vector<int64_t>{0, 500, 1000, 1500, 2000, 2500, 3000, 3500}));
  EXPECT_EQ(windows_.OpenWindows(), 0u);
  // After the window, a change opens a new one and is announced at once.
  Change(alice_, dir_);
  EXPECT_EQ(sent_.back().ms, timers_.NowMs());
}

TEST_F(RefreshTest, WindowsPerOwnerAndFolderAndNoneForPoolTypes) {
  Change(alice_, dir_);
  Change(bob_, dir_);
  Change(alice_, dir_ + "/other");
  EXPECT_EQ(windows_.OpenWindows(), 3u);
  windows_.TriggerRefreshTimer(alice_, {*ufi::NewUFIFromSerialize("/ufi/pool-meta/syspool/a"),
                                        *ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/a"),
                                        *ufi::NewUFIFromSerialize("/ufi/usb/U1/a")});
  // Three notices came from the changes above, and of the last three folders only the usb one adds
  // another.
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_.back().pufi, "/ufi/usb/U1/a");
}

TEST_F(RefreshTest, ChangeAtTheEndOfAWindowIsNotLost) {
  Change(alice_, dir_);
  timers_.Advance(2000);  // the window closes exactly now
  // The closing timer has already run when this change arrives, so it opens a new window and is
  // announced at 2000 without waiting for a tick.
  Change(alice_, dir_);
  timers_.Advance(5000);
  EXPECT_EQ(Times(), (std::vector<int64_t>{0, 2000}));
}

}  // namespace
}  // namespace tvl::stratafs::vfs
