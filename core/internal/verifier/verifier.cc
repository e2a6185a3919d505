#include "core/internal/verifier/verifier.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <limits>
#include <utility>

#include "common/concurrent/blocking.h"
#include "common/concurrent/safe_go.h"
#include "common/sutils/crypto.h"

namespace tvl::core::verifier {

namespace {

std::atomic<uint64_t> next_verifier_id{1};

// The last pair a thread found in a verifier's cache, with what makes it reusable: the
// verifier, the cache's generation it was read at and the end of its entry.
struct KeptPair {
  uint64_t verifier = 0;
  uint64_t generation = 0;
  int64_t until = 0;       // ms: the cache entry's end
  int64_t poll_after = 0;  // ms: the next look at a due confirmation
  std::string key;
  TokenDeviceCache pair;
};
thread_local KeptPair kept;

}  // namespace

Error TokenExpiredError() { return I18nError(std::string(kCodeNotLogin), std::string(kKeyTokenExpired)); }

Verifier::Verifier(cache::Cache& cache, std::shared_ptr<OSAccounts> os, Spawn spawn)
    : cache_(cache), os_(std::move(os)), spawn_(std::move(spawn)), id_(next_verifier_id.fetch_add(1)) {
  if (!spawn_) spawn_ = [](std::function<void()> task) { concurrent::SafeGo(std::move(task)); };
}

std::string Verifier::TokenKey(std::string_view token, std::string_view device_id) {
  return std::string(token) + "_" + std::string(device_id);
}

std::string Verifier::PinKey(std::string_view user, std::string_view group, std::string_view ns,
                             std::string_view device_id) {
  return "pinCode_" + std::string(user) + "_" + std::string(group) + "_" + std::string(ns) + "_" + std::string(device_id);
}

std::string Verifier::PermKey(const UserGroupNamespace& ugn) {
  return "group-space_" + ugn.Owner() + "-" + ugn.Namespace + "_" + ugn.Username;
}

// One call to the OS service that concurrent misses of a pair share.
struct Verifier::Flight {
  uint64_t drops = 0;  // drops_ when the call began
  bool done = false;
  Result<TokenDeviceCache> answer = std::unexpected(TokenExpiredError());
  std::condition_variable cv;
};

// True when key is TokenKey(token, device_id), told without building it.
bool IsKeyOf(std::string_view key, std::string_view token, std::string_view device_id) {
  return key.size() == token.size() + 1 + device_id.size() && key[token.size()] == '_' && key.starts_with(token) &&
         key.ends_with(device_id);
}

Result<std::string> Verifier::ValidateToken(std::string_view token, std::string_view device_id) {
  const int64_t now = cache_.NowMs();
  KeptPair& k = kept;
  const bool reuse = k.verifier == id_ && k.generation == cache_.Generation() && now < k.until &&
                     IsKeyOf(k.key, token, device_id);
  if (!reuse) {
    thread_local std::string key;  // the lookup key, built without an allocation per check
    key.assign(token).append("_").append(device_id);
    auto hit = cache_.Lookup<TokenDeviceCache>(key);
    if (!hit) {
      auto got = AskOnce(key, token, device_id);
      if (!got) return std::unexpected(got.error());
      return std::move(got->Username);
    }
    k.verifier = id_;
    k.generation = hit->generation;
    k.until = hit->expire_ms;
    k.poll_after = 0;
    k.key = key;
    k.pair = std::move(hit->value);
  }
  if (k.pair.ExpireAt < now) {
    // Expired: refuse now, tell the OS service in the background.
    k.verifier = 0;
    spawn_([this, token = std::string(token), device_id = std::string(device_id)] { ExpireToken(token, device_id); });
    return std::unexpected(TokenExpiredError());
  }
  if (now - k.pair.CheckedAt >= std::chrono::milliseconds(kTokenRefresh).count() && now >= k.poll_after) {
    k.poll_after = now + kTokenRefreshPoll.count();
    std::string user = k.pair.Username;  // a refresh run at once replaces the kept pair
    const std::string key = k.key;
    Refresh(key, now, token, device_id);
    return user;
  }
  return k.pair.Username;
}

Result<TokenDeviceCache> Verifier::Ask(std::string_view token, std::string_view device_id) {
  auto resp = os_->ValidateToken(osentity::DeviceToken{std::string(device_id), std::string(token)});
  if (!resp || resp->Username.empty()) return std::unexpected(TokenExpiredError());
  // A pair is never accepted past its "expireAt", also when the OS service reports it.
  const int64_t now = cache_.NowMs();
  if (resp->ExpireAt < now) return std::unexpected(TokenExpiredError());
  return TokenDeviceCache{resp->Username, resp->ExpireAt, now};
}

Result<TokenDeviceCache> Verifier::AskOnce(std::string key, std::string_view token, std::string_view device_id) {
  std::shared_ptr<Flight> f;  // ours to land, when we lead the call
  uint64_t drops = 0;
  {
    std::unique_lock lk(flights_mu_);
    drops = drops_.load(std::memory_order_acquire);
    auto it = flights_.find(key);
    if (it != flights_.end() && it->second->drops == drops) {
      // Another request asks for this pair: wait for its answer.
      std::shared_ptr<Flight> other = it->second;
      ++waiting_;
      // Most answers come within the quiet wait; only a longer one is announced, so
      // that a burst of misses does not start a thread for each waiting request.
      if (!other->cv.wait_for(lk, kTokenQuietWait, [&] { return other->done; })) {
        lk.unlock();
        concurrent::ScopedBlocking blocking;
        lk.lock();
        other->cv.wait(lk, [&] { return other->done; });
      }
      --waiting_;
      return other->answer;
    }
    if (it == flights_.end()) {
      f = std::make_shared<Flight>();
      f->drops = drops;
      flights_.emplace(key, f);
    }
    // Otherwise the pending call began before a pair was dropped: ask on our own.
  }
  // The waiters get the answer however the call ends.
  auto land = [&](const Result<TokenDeviceCache>& answer) {
    if (!f) return;
    {
      std::lock_guard lk(flights_mu_);
      f->answer = answer;
      f->done = true;
      flights_.erase(key);
    }
    f->cv.notify_all();
  };
  Result<TokenDeviceCache> answer = std::unexpected(TokenExpiredError());
  try {
    answer = Ask(token, device_id);
    // Stored before the waiters are told, so that a request after them finds it; not
    // when the call crossed a logout or a revocation. Checked under the cache's lock:
    // a logout moves drops_ on before it removes the pair, so it either comes first or
    // removes what was stored.
    if (answer)
      (void)cache_.SetIf(key, *answer, kTokenRecheck,
                         [&] { return drops_.load(std::memory_order_acquire) == drops; });
  } catch (...) {
    land(answer);
    throw;
  }
  land(answer);
  return answer;
}

void Verifier::Refresh(const std::string& key, int64_t now, std::string_view token, std::string_view device_id) {
  uint64_t drops = 0;
  {
    std::lock_guard lk(flights_mu_);
    auto [it, fresh] = refreshing_.try_emplace(key, 0);
    if (!fresh && it->second > now) return;  // being asked, or failed a moment ago
    it->second = std::numeric_limits<int64_t>::max();
    drops = drops_.load(std::memory_order_acquire);
  }
  auto task = [this, key, token = std::string(token), device_id = std::string(device_id), drops] {
    Result<TokenDeviceCache> got = std::unexpected(TokenExpiredError());
    struct Land {
      Verifier* v;
      const std::string& key;
      const Result<TokenDeviceCache>& got;
      ~Land() {
        std::lock_guard lk(v->flights_mu_);
        if (got) {
          v->refreshing_.erase(key);
          return;
        }
        const int64_t now = v->cache_.NowMs();
        v->refreshing_[key] = now + std::chrono::milliseconds(kTokenRefreshRetry).count();
        // Pairs that failed and were not used since go once the map grows.
        if (v->refreshing_.size() > 1024) std::erase_if(v->refreshing_, [&](const auto& kv) { return kv.second <= now; });
      }
    } land{this, key, got};
    got = Ask(token, device_id);
    // Only over the pair still cached: a logout meanwhile stays.
    if (got && drops_.load(std::memory_order_acquire) == drops) (void)cache_.Replace(key, *got, kTokenRecheck);
  };
  try {
    spawn_(std::move(task));
  } catch (...) {
    // Not started: the next request past its time tries again.
    std::lock_guard lk(flights_mu_);
    refreshing_.erase(key);
  }
}

int Verifier::WaitingForTokenCheck() const {
  std::lock_guard lk(flights_mu_);
  return waiting_;
}

Status Verifier::RenewToken(const osentity::RenewTokenParam& p) {
  auto resp = os_->RenewToken(p);
  if (!resp) return std::unexpected(resp.error());
  // Only over the pair still cached: a logout while the OS service renewed stays.
  (void)cache_.Replace(TokenKey(p.Token, p.DeviceID), TokenDeviceCache{resp->Username, resp->ExpireAt, cache_.NowMs()},
                       kTokenRecheck);
  return Ok();
}

Status Verifier::DeleteToken(const std::string& token, const std::string& device_id) {
  if (auto st = os_->Logout(osentity::DeviceToken{device_id, token}); !st) return st;
  Dropped();
  cache_.Delete(TokenKey(token, device_id));
  return Ok();
}

void Verifier::ExpireToken(const std::string& token, const std::string& device_id) {
  if (!os_->ExpireToken(osentity::DeviceToken{device_id, token})) return;
  Dropped();
  cache_.Delete(TokenKey(token, device_id));
}

Status Verifier::RevokeDevice(std::string_view lang, const osentity::UserDeviceParam& p) {
  auto revoked = os_->RevokeDevice(lang, p);
  if (!revoked) return std::unexpected(revoked.error());
  Dropped();
  // The OS service answers the tokens as it stores them, SHA-256 in lower-case hex: a
  // cached pair of a revoked device goes when its token or the token's hash matches.
  for (const auto& dt : *revoked) {
    const std::string suffix = "_" + dt.DeviceID;
    cache_.DeleteByKey([&](std::string_view key) {
      if (!key.ends_with(suffix)) return false;
      const std::string_view token = key.substr(0, key.size() - suffix.size());
      if (token == dt.Token) return true;
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
      return sutils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md)) == dt.Token;
    });
  }
  return Ok();
}

void Verifier::ClearLoginDeviceCache(std::string_view username) {
  for (const auto& dt : os_->GetLoginTokens(username)) cache_.Delete(TokenKey(dt.Token, dt.DeviceID));
  // The OS service lists its stored token hashes, which name no cache key: the
  // account's pairs go by their user as well.
  DeleteUserTokens(username);
}

void Verifier::DeleteUserTokens(std::string_view username) {
  Dropped();
  cache_.DeleteByValue([&](const std::any& v) {
    const auto* t = std::any_cast<TokenDeviceCache>(&v);
    return t && t->Username == username;
  });
}

std::string Verifier::GetAdminUser() {
  return cache_
      .GetWithSupply<std::string>(std::string(kAdminUserKey),
                                  [&]() -> cache::Supplied<std::string> {
                                    auto admin = os_->SearchAdmin();
                                    if (!admin || admin->Username.empty()) return {"", false};
                                    return {admin->Username, true};
                                  })
      .first;
}

void Verifier::SetAdminUser(const std::string& username) {
  // The removal first: a lookup that read the former admin meanwhile does not store it.
  cache_.Delete(std::string(kAdminUserKey));
  cache_.Set(std::string(kAdminUserKey), username);
}

bool Verifier::CheckSpaceValidity(const UserGroupNamespace& ugn, std::string_view device_id) {
  const std::string key = PinKey(ugn.Username, ugn.GroupName, ugn.Namespace, device_id);
  // Renewed only over the pass still there: a lock of the space meanwhile stays.
  return cache_.Replace(key, cache::Marker{}, kPinPassLifetime);
}

osentity::CheckSpacePinCodeResp Verifier::CheckSpacePinCodeStatus(const UserGroupNamespace& ugn,
                                                                  std::string_view device_id) {
  if (CheckSpaceValidity(ugn, device_id)) return {true, true};
  if (auto resp = os_->CheckSpacePinCode(ugn, device_id)) return *resp;
  return {false, true};
}

void Verifier::SetSpacePinCodePass(std::string_view user, std::string_view group, std::string_view ns,
                                   std::string_view device_id) {
  cache_.Set(PinKey(user, group, ns, device_id), cache::Marker{}, kPinPassLifetime);
}

void Verifier::RemoveSpacePinCodePass(std::string_view user, std::string_view group, std::string_view ns,
                                      std::string_view device_id) {
  cache_.Delete(PinKey(user, group, ns, device_id));
}

bool Verifier::CheckGroupSpacePerm(const UserGroupNamespace& ugn, osconst::VFSPerm perm) {
  using Supplied = cache::Supplied<osconst::VFSPerm>;
  auto [bits, ok] = cache_.GetWithSupply<osconst::VFSPerm>(PermKey(ugn), [&]() -> Supplied {
    auto got = os_->GetUserGroupStorageSpacePerm(ugn);
    if (!got) return {0, false, kPermLifetime};  // not an answer: ask again next time
    return {*got, true, kPermLifetime};
  });
  return (bits & perm) != 0;
}

void Verifier::ClearGroupSpacePermCache(const UserGroupNamespace& ugn) { cache_.Delete(PermKey(ugn)); }

Status Verifier::CheckUGNWritePerm(const UserGroupNamespace& ugn, std::string_view device_id) {
  if (ugn.Namespace.empty() || ugn.Namespace == "main") return Ok();
  if (ugn.Namespace == "private") {
    if (CheckSpaceValidity(ugn, device_id)) return Ok();
    return Err(I18nError(std::string(kCodePinIncorrect), std::string(kKeyPinIncorrect)));
  }
  if (CheckGroupSpacePerm(ugn, kPermWrite)) return Ok();
  return Err(I18nError(std::string(kCodePermDenied), std::string(kKeyPermDenied)));
}

}  // namespace tvl::core::verifier
