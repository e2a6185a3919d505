// The login polls on a clock the test moves: a checker asked at once and after every
// wait it asks for, the success step on done, the end on a negative wait, at the
// time-out and on a cancel, a crash inside ending its poll, and the registry's keys.
#include <atomic>

#include <gtest/gtest.h>

#include "core/modules/tvlcore/cmd/stratafs/helper/poll.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/testing/drive_testing.h"

namespace tvl::stratafs::helper {
namespace {

constexpr int64_t kLimitMs = 30000;

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(clock_); }
  void TearDown() override {
    EXPECT_TRUE(Polls().StopAll(kLimitMs));
    SetClock(nullptr);
  }
  // A poll whose checker answers `answers` in turn (the last one again and again).
  LongPullingReq Req(std::string code, std::vector<CheckResult> answers, int64_t timeout = 60) {
    return {.ugn = {"ann", "", "main"},
            .code = std::move(code),
            .storageType = "baiduyun",
            .timeout = timeout,
            .checker =
                [this, answers](const PollContext&) {
                  const size_t i = std::min<size_t>(static_cast<size_t>(asked_++), answers.size() - 1);
                  if (std::get<1>(answers[i]) == -2) throw std::runtime_error("checker broke");
                  return answers[i];
                },
            .doAfterSuccess = [this](const std::any& v) { value_ = std::any_cast<int>(v); }};
  }

  std::shared_ptr<netdisk::testing::SteppedClock> clock_ = std::make_shared<netdisk::testing::SteppedClock>(1'000'000, 0);
  std::atomic<int> asked_{0};
  std::atomic<int> value_{0};
};

TEST_F(PollTest, TheKeyIsOwnerNamespaceTypeAndCode) {
  EXPECT_EQ(Req("X", {{false, 5, {}}}).key(), "ann-main-baiduyun-X");
  LongPullingReq group = Req("X", {{false, 5, {}}});
  group.ugn = {"ann", "family", "space_1"};
  EXPECT_EQ(group.key(), "family-space_1-baiduyun-X");
}

TEST_F(PollTest, TheCheckerIsAskedAfterEachWaitUntilDone) {
  auto req = Req("a", {{false, 5, {}}, {false, 7, {}}, {true, 0, 42}});
  Polls().Request(req);
  EXPECT_TRUE(Polls().Has(req.key())) << "registered before the route answers";
  ASSERT_TRUE(clock_->AwaitSleepers(1, kLimitMs));
  EXPECT_EQ(asked_, 1);
  clock_->Advance(4999);
  ASSERT_TRUE(clock_->AwaitSleepers(1, kLimitMs));
  EXPECT_EQ(asked_, 1) << "not before its wait is over";
  clock_->Advance(1);
  ASSERT_TRUE(clock_->AwaitSleepers(1, kLimitMs));
  EXPECT_EQ(asked_, 2);
  clock_->Advance(7000);
  ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
  EXPECT_EQ(asked_, 3);
  EXPECT_EQ(value_, 42);
  EXPECT_FALSE(Polls().Has(req.key()));
}

// A negative wait, the time-out, a cancel and a crash each end the poll without the
// success step and take its entry away.
TEST_F(PollTest, EveryOtherEndLeavesNoEntryAndNoSuccess) {
  struct Case {
    const char* name;
    std::vector<CheckResult> answers;
    int64_t advance_ms;  // -1: cancel instead
  } cases[] = {
      {"negative wait", {{false, -1, {}}}, 0},
      {"time-out", {{false, 5, {}}}, 60000},
      {"cancel", {{false, 5, {}}}, -1},
      {"crash", {{false, -2, {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_ = 0;
    auto req = Req(c.name, c.answers);
    Polls().Request(req);
    if (c.advance_ms > 0) {
      ASSERT_TRUE(clock_->AwaitSleepers(1, kLimitMs));
      clock_->Advance(c.advance_ms);
    } else if (c.advance_ms < 0) {
      ASSERT_TRUE(clock_->AwaitSleepers(1, kLimitMs));
      Polls().Cancel(req);
      Polls().Cancel(req);
    }
    ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
    EXPECT_FALSE(Polls().Has(req.key()));
    EXPECT_EQ(value_, 0);
  }
}

}  // namespace
}  // namespace tvl::stratafs::helper
