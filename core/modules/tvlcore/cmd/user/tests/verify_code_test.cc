// The verify-code store and the re-entry flags on a cache with a hand-moved clock.
#include "core/modules/tvlcore/cmd/user/verify_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace tvl::core::user {
namespace {

using namespace std::chrono_literals;

class VerifyCodesTest : public ::testing::Test {
 protected:
  void Advance(std::chrono::milliseconds d) { now_ += d.count(); }
  std::atomic<int64_t> now_{1'800'000'000'000};
  cache::Cache cache_{cache::Cache::Options{.now = [this] { return now_.load(); }}};
  VerifyCodes codes_{cache_};
  const KeyParts reset_{"resetPwd", "alice01"};
};

TEST_F(VerifyCodesTest, CodesAreSixRandomDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string c = codes_.GenerateVerifyCode(reset_);
    ASSERT_EQ(c.size(), 6u) << c;
    for (char ch : c) ASSERT_TRUE(ch >= '0' && ch <= '9') << c;
    seen.insert(c);
  }
  // 200 draws from a million: a repeat now and then, never a handful.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(VerifyCodes::Key(reset_), "resetPwd_alice01");
  EXPECT_EQ(VerifyCodes::Key({"reservedInfo", "a@b.c"}), "reservedInfo_a@b.c");
}

TEST_F(VerifyCodesTest, IssuedForFiveMinutesAndUsedOnce) {
  EXPECT_FALSE(codes_.IfExistsVerifyCode(reset_));
  EXPECT_EQ(codes_.CheckVerifyCode("123456", reset_).error().msg, kMsgCodeExpired);
  const std::string code = codes_.GenerateVerifyCode(reset_);
  EXPECT_TRUE(codes_.IfExistsVerifyCode(reset_));
  EXPECT_FALSE(codes_.IfExistsVerifyCode({"resetPwd", "bob001"}));
  EXPECT_FALSE(codes_.IfExistsVerifyCode({"reservedInfo", "alice01"}));
  // A wrong guess leaves the right code valid.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(codes_.CheckVerifyCode(wrong, reset_).error().msg, kMsgCodeWrong);
  EXPECT_TRUE(codes_.CheckVerifyCode(code, reset_).has_value());
  EXPECT_EQ(codes_.CheckVerifyCode(code, reset_).error().msg, kMsgCodeExpired) << "single use";
  EXPECT_FALSE(codes_.IfExistsVerifyCode(reset_));

  const std::string late = codes_.GenerateVerifyCode(reset_);
  Advance(5min - 1ms);
  EXPECT_TRUE(codes_.IfExistsVerifyCode(reset_));
  Advance(1ms);
  EXPECT_FALSE(codes_.IfExistsVerifyCode(reset_));
  EXPECT_EQ(codes_.CheckVerifyCode(late, reset_).error().msg, kMsgCodeExpired);

  // A new code replaces the earlier one; a cleaned key holds none.
  const std::string first = codes_.GenerateVerifyCode(reset_);
  std::string second = codes_.GenerateVerifyCode(reset_);
  while (second == first) second = codes_.GenerateVerifyCode(reset_);
  EXPECT_EQ(codes_.CheckVerifyCode(first, reset_).error().msg, kMsgCodeWrong);
  codes_.CleanResetCode(reset_);
  EXPECT_EQ(codes_.CheckVerifyCode(second, reset_).error().msg, kMsgCodeExpired);
}

// Five wrong guesses void a code: the right one no longer works, and the key stays
// taken (no new send) until the five minutes of its send have passed.
TEST_F(VerifyCodesTest, TheFifthWrongGuessVoidsTheCodeUntilItsTimeIsUp) {
  const std::string code = codes_.GenerateVerifyCode(reset_);
  const std::string wrong = code == "999999" ? "999998" : "999999";
  for (int i = 1; i <= kMaxWrongGuesses; ++i) {
    Advance(10s);
    EXPECT_EQ(codes_.CheckVerifyCode(wrong, reset_).error().msg, kMsgCodeWrong) << i;
  }
  EXPECT_EQ(codes_.CheckVerifyCode(code, reset_).error().msg, kMsgCodeExpired);
  EXPECT_EQ(codes_.CheckVerifyCode(wrong, reset_).error().msg, kMsgCodeExpired);
  EXPECT_TRUE(codes_.IfExistsVerifyCode(reset_));
  Advance(5min - 50s - 1ms);
  EXPECT_TRUE(codes_.IfExistsVerifyCode(reset_));
  Advance(1ms);
  EXPECT_FALSE(codes_.IfExistsVerifyCode(reset_));

  // Four wrong guesses and then the right code: accepted.
  const std::string again = codes_.GenerateVerifyCode(reset_);
  const std::string miss = again == "111111" ? "111112" : "111111";
  for (int i = 1; i < kMaxWrongGuesses; ++i) ASSERT_FALSE(codes_.CheckVerifyCode(miss, reset_));
  EXPECT_TRUE(codes_.CheckVerifyCode(again, reset_).has_value());
}

TEST_F(VerifyCodesTest, ReentryFlagsPerModuleUserAndDeviceForFifteenMinutes) {
  codes_.SetPwdVerifyFlag("close", "alice01", "phone");
  EXPECT_TRUE(codes_.CheckPwdVerifyFlag("close", "alice01", "phone"));
  EXPECT_FALSE(codes_.CheckPwdVerifyFlag("close", "alice01", "laptop"));
  EXPECT_FALSE(codes_.CheckPwdVerifyFlag("close", "bob001", "phone"));
  EXPECT_FALSE(codes_.CheckPwdVerifyFlag("reset", "alice01", "phone"));
  Advance(15min - 1ms);
  EXPECT_TRUE(codes_.CheckPwdVerifyFlag("close", "alice01", "phone"));
  Advance(1ms);
  EXPECT_FALSE(codes_.CheckPwdVerifyFlag("close", "alice01", "phone"));
  codes_.SetPwdVerifyFlag("close", "alice01", "phone");
  codes_.ClearPwdVerifyFlag("close", "alice01", "phone");
  EXPECT_FALSE(codes_.CheckPwdVerifyFlag("close", "alice01", "phone"));
}

}  // namespace
}  // namespace tvl::core::user
