#include "core/internal/verifier/verifier.h"
#include "core/internal/verifier/testing/fake_os.h"

#include "common/concurrent/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tvl::core::verifier {
namespace {

using namespace std::chrono_literals;
using osentity::DeviceToken;
using testing::FakeOS;

class VerifierTest : public ::testing::Test {
 protected:
  std::atomic<int64_t> now{1'700'000'000'000};
  cache::Cache cache{cache::Cache::Options{.now = [this] { return now.load(); }}};
  std::shared_ptr<FakeOS> os = std::make_shared<FakeOS>();
  // Background tasks run at once, so their effect is visible to the next line.
  Verifier v{cache, os, [](std::function<void()> f) { f(); }};
  void Advance(std::chrono::milliseconds d) { now += d.count(); }
};

void ExpectExpiredError(const Result<std::string>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "A00401");
  EXPECT_EQ(r.error().i18n_key, "error.user.login_token_expired");
}

TEST_F(VerifierTest, PairIsValidAtItsExpiryMillisecondAndExpiredOneLater) {
  os->Login("t", "d", "alice", now + 30'000);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  Advance(30s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  EXPECT_EQ(os->validate_calls, 1);
  Advance(1ms);
  ExpectExpiredError(v.ValidateToken("t", "d"));
  EXPECT_EQ(os->expire_calls, 1);  // expired at the OS service in the background
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t", "d")));
  ExpectExpiredError(v.ValidateToken("t", "d"));  // the OS service no longer knows it
}

TEST_F(VerifierTest, TokenRevokedAtTheOSServiceIsRefusedWithinAMinute) {
  os->Login("t", "d", "alice", now + 24LL * 3600 * 1000);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  {
    std::lock_guard lk(os->mu);
    os->tokens.clear();  // revoked by another process
  }
  Advance(59s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  Advance(1s);
  ExpectExpiredError(v.ValidateToken("t", "d"));
}

TEST_F(VerifierTest, OSServiceDownIsNotRememberedAsARefusal) {
  os->Login("t", "d", "alice", now + 3'600'000);
  os->SetDown(true);
  ExpectExpiredError(v.ValidateToken("t", "d"));
  ExpectExpiredError(v.ValidateToken("t", "d"));
  EXPECT_EQ(os->validate_calls, 2);
  os->SetDown(false);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
}

TEST_F(VerifierTest, PairTheOSServiceReportsAsExpiredIsRefusedAndNotKept) {
  os->Login("t", "d", "alice", now - 1);
  ExpectExpiredError(v.ValidateToken("t", "d"));
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t", "d")));
}

TEST_F(VerifierTest, SameTokenOnAnotherDeviceIsAnotherPair) {
  os->Login("t", "d1", "alice", now + 3'600'000);
  EXPECT_EQ(v.ValidateToken("t", "d1"), "alice");
  ExpectExpiredError(v.ValidateToken("t", "d2"));
  EXPECT_EQ(os->validate_calls, 2);
}

TEST_F(VerifierTest, ConcurrentMissesAllPass) {
  os->Login("t", "d", "alice", now + 3'600'000);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) ok += v.ValidateToken("t", "d") == std::string("alice");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 16 * 50);
  EXPECT_GE(os->validate_calls, 1);
}

// A check reads the token and device where the caller holds them: a view into a
// larger text finds what the same values as strings find, and a pair that only looks
// like the thread's kept one is never taken for it.
TEST_F(VerifierTest, CheckByViewEqualsCheckByString) {
  const std::string long_token(4096, 'k');
  struct Case {
    const char* name;
    std::string token, device;            // checked
    std::string kept_token, kept_device;  // logged in for "bob" and checked just before; "" none
    const char* user;                     // "" refused
  } cases[] = {
      {"plain", "t", "d", "", "", "alice"},
      {"long token", long_token, "d", "", "", "alice"},
      {"empty token", "", "d", "", "", ""},
      {"empty device", "t", "", "", "", "alice"},
      {"token one letter longer than the kept", "tt", "d", "t", "d", ""},
      {"token one letter shorter than the kept", "t", "d", "tt", "d", ""},
      {"device one letter longer than the kept", "t", "dd", "t", "d", ""},
      {"same length, last letter apart", "u", "d", "t", "d", ""},
      {"same length, device apart", "t", "e", "t", "d", ""},
      {"long token, last letter apart", long_token.substr(1) + "j", "d", long_token, "d", ""},
      {"the kept one itself", "t", "d", "t", "d", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(os->mu);
      os->tokens.clear();
    }
    cache.DeleteByKey([](std::string_view) { return true; });
    if (*c.user) os->Login(c.token, c.device, c.user, now + 3'600'000);
    if (!c.kept_token.empty()) {
      os->Login(c.kept_token, c.kept_device, "bob", now + 3'600'000);
      ASSERT_EQ(v.ValidateToken(c.kept_token, c.kept_device), "bob");  // asked and cached
      ASSERT_EQ(v.ValidateToken(c.kept_token, c.kept_device), "bob");  // found: the thread keeps it
    }
    // The same values as views into a larger text, with letters on either side.
    const std::string around = "<" + c.token + "|" + c.device + ">";
    const std::string_view token_view = std::string_view(around).substr(1, c.token.size());
    const std::string_view device_view = std::string_view(around).substr(c.token.size() + 2, c.device.size());
    const auto by_view = v.ValidateToken(token_view, device_view);
    const auto by_string = v.ValidateToken(std::string(c.token), std::string(c.device));
    if (*c.user) {
      EXPECT_EQ(by_view, c.user);
      EXPECT_EQ(by_string, c.user);
    } else {
      ExpectExpiredError(by_view);
      ExpectExpiredError(by_string);
    }
  }
}

// Waits (bounded) until `done` holds; false when it never did.
template <class F>
bool Await(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An OS service whose token check waits until the test opens it.
struct HeldOS : FakeOS {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> inside{0};
  Result<osentity::LoginDeviceResp> ValidateToken(const DeviceToken& dt) override {
    ++inside;
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    return FakeOS::ValidateToken(dt);
  }
  void Open() {
    std::lock_guard lk(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
};

// Requests that miss one pair at once wait for the first one's call: the OS service
// is asked once, and each of them gets its answer, a login or a refusal.
TEST_F(VerifierTest, ConcurrentMissesOfOnePairShareOneCall) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "a logged-in pair" : "an unknown pair");
    auto held = std::make_shared<HeldOS>();
    cache::Cache c{cache::Cache::Options{.now = [this] { return now.load(); }}};
    Verifier hv{c, held, [](std::function<void()> f) { f(); }};
    if (known) held->Login("t", "d", "alice", now + 3'600'000);
    constexpr int kRequests = 8;
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kRequests; ++i) {
      ts.emplace_back([&] { (hv.ValidateToken("t", "d").has_value() ? accepted : refused)++; });
    }
    ASSERT_TRUE(Await([&] { return held->inside.load() == 1 && hv.WaitingForTokenCheck() == kRequests - 1; }));
    held->Open();
    for (auto& t : ts) t.join();
    EXPECT_EQ(held->validate_calls, 1);
    EXPECT_EQ(accepted, known ? kRequests : 0);
    EXPECT_EQ(refused, known ? 0 : kRequests);
    EXPECT_EQ(c.Has(Verifier::TokenKey("t", "d")), known);
  }
}

// A miss that waits for another request's call longer than a moment tells its
// thread's pool that it blocks (the pool hands its work to another thread), once.
TEST_F(VerifierTest, ALongWaitForAnotherRequestsCallIsAnnouncedOnce) {
  struct Counting : concurrent::BlockingObserver {
    std::atomic<int> started{0}, ended{0};
    void BlockingStarted() override { ++started; }
    void BlockingEnded() override { ++ended; }
  } seen;
  auto held = std::make_shared<HeldOS>();
  cache::Cache c{cache::Cache::Options{.now = [this] { return now.load(); }}};
  Verifier hv{c, held, [](std::function<void()> f) { f(); }};
  held->Login("t", "d", "alice", now + 3'600'000);
  std::thread leader([&] { EXPECT_EQ(hv.ValidateToken("t", "d"), "alice"); });
  ASSERT_TRUE(Await([&] { return held->inside.load() == 1; }));
  std::thread waiter([&] {
    concurrent::SetBlockingObserver(&seen);
    EXPECT_EQ(hv.ValidateToken("t", "d"), "alice");
    concurrent::SetBlockingObserver(nullptr);
  });
  ASSERT_TRUE(Await([&] { return seen.started.load() == 1; }));  // still waiting, announced
  held->Open();
  leader.join();
  waiter.join();
  EXPECT_EQ(seen.started, 1);
  EXPECT_EQ(seen.ended, 1);
  EXPECT_EQ(held->validate_calls, 1);
}

// Each thread reuses the pair it found last while the cache is unchanged: whatever
// another thread stores or removes under the pair's key, or anywhere in the cache,
// the next check on this thread follows it.
TEST_F(VerifierTest, ThreadsFollowEveryChangeOfTheCachedPair) {
  const std::string key = Verifier::TokenKey("t", "d");
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* user;  // "" refused
    int asked;         // calls to the OS service after the change
  } cases[] = {
      {"removed from the cache", [&] { cache.Delete(key); }, "alice", 1},
      {"removed by a predicate", [&] { cache.DeleteByKey([&](std::string_view k) { return k == key; }); }, "alice", 1},
      {"stored for another user", [&] { cache.Set(key, TokenDeviceCache{"bob", now + 3'600'000, now}, kTokenRecheck); },
       "bob", 0},
      {"stored past its expiry", [&] { cache.Set(key, TokenDeviceCache{"alice", now - 1, now}, kTokenRecheck); }, "", 0},
      {"another key changed", [&] { cache.Set(std::string("other"), 1); }, "alice", 0},
      {"logged out", [&] { ASSERT_TRUE(v.DeleteToken("t", "d").has_value()); }, "", 1},
      {"its device revoked", [&] { ASSERT_TRUE(v.RevokeDevice("en-US", {"alice", {"d"}}).has_value()); }, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.Delete(key);
    os->Login("t", "d", "alice", now + 3'600'000);
    ASSERT_EQ(v.ValidateToken("t", "d"), "alice");
    ASSERT_EQ(v.ValidateToken("t", "d"), "alice");  // the thread's own pair
    const int before = os->validate_calls;
    std::thread(c.change).join();
    auto got = v.ValidateToken("t", "d");
    if (*c.user) {
      EXPECT_EQ(got, c.user);
    } else {
      ExpectExpiredError(got);
    }
    EXPECT_EQ(os->validate_calls - before, c.asked);
  }
  // A verifier made later on the same thread keeps nothing of the earlier one's.
  cache::Cache c2{cache::Cache::Options{.now = [this] { return now.load(); }}};
  auto os2 = std::make_shared<FakeOS>();
  Verifier v2{c2, os2, [](std::function<void()> f) { f(); }};
  ExpectExpiredError(v2.ValidateToken("t", "d"));
  EXPECT_EQ(os2->validate_calls, 1);
}

// A pair in use is confirmed again in the background before its minute ends, so its
// requests keep finding it; a refused confirmation leaves the pair until its minute
// ends, and is not tried again at once.
TEST_F(VerifierTest, PairInUseIsConfirmedAheadAndARevokedOneStillEndsWithinAMinute) {
  os->Login("t", "d", "alice", now + 24LL * 3600 * 1000);
  ASSERT_EQ(v.ValidateToken("t", "d"), "alice");
  Advance(kTokenRefresh - 1s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  EXPECT_EQ(os->validate_calls, 1);
  Advance(1s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  EXPECT_EQ(os->validate_calls, 2);  // confirmed again
  Advance(kTokenRecheck - 1s);       // past the first answer's minute
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  EXPECT_EQ(os->validate_calls, 3);  // its own confirmation was due as well
  {
    std::lock_guard lk(os->mu);
    os->tokens.clear();  // revoked by another process
  }
  Advance(kTokenRefresh);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");  // refused in the background
  EXPECT_EQ(os->validate_calls, 4);
  Advance(1s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  EXPECT_EQ(os->validate_calls, 4);  // not asked again at once
  Advance(kTokenRecheck - kTokenRefresh - 2s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
  Advance(1s);
  ExpectExpiredError(v.ValidateToken("t", "d"));  // a minute after the last confirmation
}

// While other threads keep using a cached pair, the logout, the revocation of its
// device and the password change each refuse every check that begins after them.
TEST_F(VerifierTest, DroppedPairIsRefusedAtOnceWhileOthersUseIt) {
  struct Case {
    const char* name;
    std::function<void()> drop;
  } cases[] = {
      {"logout", [&] { ASSERT_TRUE(v.DeleteToken("t", "d").has_value()); }},
      {"revoked device", [&] { ASSERT_TRUE(v.RevokeDevice("en-US", {"alice", {"d"}}).has_value()); }},
      {"password change", [&] { v.DeleteUserTokens("alice"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os->Login("t", "d", "alice", now + 3'600'000);
    ASSERT_EQ(v.ValidateToken("t", "d"), "alice");
    if (std::string(c.name) == "password change") {
      std::lock_guard lk(os->mu);
      os->tokens.clear();  // the password routes end the logins at the OS service too
    }
    std::atomic<bool> dropped{false}, stop{false};
    std::atomic<int> before{0}, late{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        while (!stop) {
          const bool after = dropped.load();
          const bool ok = v.ValidateToken("t", "d").has_value();
          if (after && ok) ++late;
          if (!after) ++before;
        }
      });
    }
    ASSERT_TRUE(Await([&] { return before.load() >= 100; }));
    c.drop();
    dropped = true;
    ExpectExpiredError(v.ValidateToken("t", "d"));
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(late, 0) << "checks accepted after the pair was dropped";
    os->tokens.clear();
  }
}

TEST_F(VerifierTest, RemovalPathsDropCachedPairs) {
  os->Login("t1", "d1", "alice", now + 3'600'000);
  os->Login("t2", "d2", "alice", now + 3'600'000);
  os->Login("t3", "d3", "bob", now + 3'600'000);
  for (auto [t, d] : {std::pair{"t1", "d1"}, std::pair{"t2", "d2"}, std::pair{"t3", "d3"}}) ASSERT_TRUE(v.ValidateToken(t, d));

  os->SetDown(true);
  EXPECT_FALSE(v.DeleteToken("t1", "d1").has_value());
  EXPECT_TRUE(cache.Has(Verifier::TokenKey("t1", "d1")));  // kept on failure
  EXPECT_FALSE(v.RevokeDevice("en-US", {"alice", {"d2"}}).has_value());
  EXPECT_TRUE(cache.Has(Verifier::TokenKey("t2", "d2")));
  os->SetDown(false);

  ASSERT_TRUE(v.RevokeDevice("en-US", {"alice", {"d2"}}).has_value());
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t2", "d2")));
  ASSERT_TRUE(v.DeleteToken("t1", "d1").has_value());
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t1", "d1")));

  v.DeleteUserTokens("bob");
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t3", "d3")));
}

// The OS service's token list names its stored digests, never a cache key: the
// account's pairs go all the same, another account's stay.
TEST_F(VerifierTest, ClearLoginDeviceCacheDropsTheAccountsPairsWhateverTheListNames) {
  for (bool digests : {false, true}) {
    SCOPED_TRACE(digests ? "the list gives digests" : "the list gives tokens");
    os->lists_digests = digests;
    os->Login("t1", "d1", "alice", now + 3'600'000);
    os->Login("t2", "d2", "alice", now + 3'600'000);
    os->Login("t3", "d3", "bob", now + 3'600'000);
    for (auto [t, d] : {std::pair{"t1", "d1"}, std::pair{"t2", "d2"}, std::pair{"t3", "d3"}})
      ASSERT_TRUE(v.ValidateToken(t, d));
    v.ClearLoginDeviceCache("alice");
    EXPECT_FALSE(cache.Has(Verifier::TokenKey("t1", "d1")));
    EXPECT_FALSE(cache.Has(Verifier::TokenKey("t2", "d2")));
    EXPECT_TRUE(cache.Has(Verifier::TokenKey("t3", "d3")));
    v.DeleteUserTokens("bob");
  }
}

// A logout that ends the pair while the OS service renews it stays: the renewal
// does not cache the logged-out pair again.
TEST_F(VerifierTest, ARenewalThatCrossesALogoutLeavesThePairLoggedOut) {
  struct RacingOS : FakeOS {
    std::function<void()> during_renew;
    Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) override {
      auto r = FakeOS::RenewToken(p);
      if (during_renew) during_renew();
      return r;
    }
  };
  auto racing = std::make_shared<RacingOS>();
  Verifier rv{cache, racing, [](std::function<void()> f) { f(); }};
  racing->Login("t", "d", "alice", now + 3'600'000);
  ASSERT_EQ(rv.ValidateToken("t", "d"), "alice");
  racing->during_renew = [&] { ASSERT_TRUE(rv.DeleteToken("t", "d").has_value()); };
  ASSERT_TRUE(rv.RenewToken({"t", "d", "", "", ""}).has_value());
  EXPECT_FALSE(cache.Has(Verifier::TokenKey("t", "d")));
  ExpectExpiredError(rv.ValidateToken("t", "d"));
}

TEST_F(VerifierTest, RenewedPairCarriesTheNewExpiry) {
  os->Login("t", "d", "alice", now + 1000);
  ASSERT_TRUE(v.ValidateToken("t", "d"));
  ASSERT_TRUE(v.RenewToken({"t", "d", "Phone", "ua", "10.0.0.2"}).has_value());
  Advance(2s);
  EXPECT_EQ(v.ValidateToken("t", "d"), "alice");
}

TEST_F(VerifierTest, PinPassSlidesOver900SecondsPerDevice) {
  UserGroupNamespace ugn{"alice", "alice", "private"};
  EXPECT_FALSE(v.CheckSpaceValidity(ugn, "d1"));
  v.SetSpacePinCodePass("alice", "alice", "private", "d1");
  for (int i = 0; i < 5; ++i) {  // used every 899 s, it never runs out
    Advance(899s);
    EXPECT_TRUE(v.CheckSpaceValidity(ugn, "d1")) << i;
  }
  EXPECT_FALSE(v.CheckSpaceValidity(ugn, "d2"));
  EXPECT_FALSE(v.CheckSpaceValidity(ugn, ""));
  // The pass is alice's on d1: another account that sends the same device id, into
  // the same group space or its own, holds none.
  EXPECT_FALSE(v.CheckSpaceValidity({"mallory", "alice", "private"}, "d1"));
  v.SetSpacePinCodePass("alice", "group", "gs1", "d1");
  EXPECT_TRUE(v.CheckSpaceValidity({"alice", "group", "gs1"}, "d1"));
  EXPECT_FALSE(v.CheckSpaceValidity({"bob", "group", "gs1"}, "d1"));
  EXPECT_EQ(Verifier::PinKey("alice", "group", "gs1", "d1"), "pinCode_alice_group_gs1_d1");
  Advance(900s);
  EXPECT_FALSE(v.CheckSpaceValidity(ugn, "d1"));

  v.SetSpacePinCodePass("alice", "alice", "private", "d1");
  v.RemoveSpacePinCodePass("alice", "alice", "private", "d1");
  EXPECT_FALSE(v.CheckSpaceValidity(ugn, "d1"));
}

TEST_F(VerifierTest, PinStatusFromPassThenOSThenDefault) {
  UserGroupNamespace ugn{"alice", "alice", "private"};
  auto s = v.CheckSpacePinCodeStatus(ugn, "d");
  EXPECT_TRUE(s.IfExist);
  EXPECT_FALSE(s.IfPass);  // the OS service's answer
  os->SetDown(true);
  s = v.CheckSpacePinCodeStatus(ugn, "d");
  EXPECT_FALSE(s.IfExist);
  EXPECT_TRUE(s.IfPass);
  v.SetSpacePinCodePass("alice", "alice", "private", "d");
  s = v.CheckSpacePinCodeStatus(ugn, "d");
  EXPECT_TRUE(s.IfExist && s.IfPass);
}

TEST_F(VerifierTest, PermissionsKept1800SecondsClearedOnDemandAndFailuresNotKept) {
  UserGroupNamespace ugn{"bob", "group", "g_1700000000"};
  os->perms["bob"] = kPermRead;
  EXPECT_TRUE(v.CheckGroupSpacePerm(ugn, kPermRead));
  EXPECT_FALSE(v.CheckGroupSpacePerm(ugn, kPermWrite));
  EXPECT_TRUE(v.CheckGroupSpacePerm(ugn, kPermRead | kPermWrite));
  EXPECT_EQ(os->perm_calls, 1);

  os->perms["bob"] = kPermWrite;
  Advance(1799s);
  EXPECT_FALSE(v.CheckGroupSpacePerm(ugn, kPermWrite));  // still the kept answer
  Advance(1s);
  EXPECT_TRUE(v.CheckGroupSpacePerm(ugn, kPermWrite));
  EXPECT_EQ(os->perm_calls, 2);

  os->perms["bob"] = kPermDelete;
  v.ClearGroupSpacePermCache(ugn);
  EXPECT_TRUE(v.CheckGroupSpacePerm(ugn, kPermDelete));
  EXPECT_EQ(os->perm_calls, 3);

  v.ClearGroupSpacePermCache(ugn);
  os->SetDown(true);
  EXPECT_FALSE(v.CheckGroupSpacePerm(ugn, kPermDelete));
  os->SetDown(false);
  EXPECT_TRUE(v.CheckGroupSpacePerm(ugn, kPermDelete));  // the failure was not kept

  os->perms.erase("bob");
  v.ClearGroupSpacePermCache(ugn);
  EXPECT_FALSE(v.CheckGroupSpacePerm(ugn, kPermRead));  // a real "no bits" answer is kept
  os->perms["bob"] = kPermRead;
  EXPECT_FALSE(v.CheckGroupSpacePerm(ugn, kPermRead));
}

TEST_F(VerifierTest, AdministratorIsAskedUntilFoundThenKept) {
  EXPECT_EQ(v.GetAdminUser(), "");
  EXPECT_EQ(v.GetAdminUser(), "");
  EXPECT_EQ(os->admin_calls, 2);
  os->admin = "alice";
  EXPECT_EQ(v.GetAdminUser(), "alice");
  EXPECT_EQ(v.GetAdminUser(), "alice");
  EXPECT_EQ(os->admin_calls, 3);
  v.SetAdminUser("bob");
  EXPECT_EQ(v.GetAdminUser(), "bob");
}

TEST_F(VerifierTest, WritePermissionOfTasksByNamespace) {
  os->perms["bob"] = kPermRead;
  os->perms["carol"] = kPermWrite;
  v.SetSpacePinCodePass("alice", "alice", "private", "d");
  struct Case {
    UserGroupNamespace ugn;
    std::string device, code;
  } cases[] = {
      {{"alice", "alice", "main"}, "", ""},
      {{"alice", "alice", ""}, "", ""},
      {{"alice", "alice", "private"}, "d", ""},
      {{"alice", "alice", "private"}, "other", "A00999"},
      {{"bob", "group", "g_1"}, "", "A00403"},
      {{"carol", "group", "g_1"}, "", ""},
      {{"carol", "", "common"}, "", ""},
      {{"bob", "", "common"}, "", "A00403"},
  };
  for (const auto& c : cases) {
    auto st = v.CheckUGNWritePerm(c.ugn, c.device);
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << c.ugn.Username << "/" << c.ugn.Namespace;
    } else {
      ASSERT_FALSE(st.has_value()) << c.ugn.Username << "/" << c.ugn.Namespace;
      EXPECT_EQ(st.error().code, c.code);
    }
  }
  EXPECT_EQ(os->perm_calls, 4);  // main, "" and private ask nothing
}

}  // namespace
}  // namespace tvl::core::verifier
