// A stand-in for the OS service's account side, shared by the tests of the verifier
// and of the request checks: tokens with their expiry, a switch that takes the
// service down, and a count of every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/internal/verifier/verifier.h"

namespace tvl::core::verifier::testing {

using osentity::DeviceToken;

// Keeps the account state in memory, where Login fills it and the overrides read or change it
// under one mutex. While down is set, each override reports failure in the form its return type
// allows: an error, an empty optional or an empty list. The fields are public so that tests can
// arrange and inspect them directly.
class FakeOS : public OSAccounts {
 public:
  std::mutex mu;
  bool down = false;
  // Keys are split at the first "_", so a token must not contain one while a device id may:
  // "t1_dev_a" is token "t1" on device "dev_a".
  std::map<std::string, osentity::LoginDeviceResp> tokens;  // key token_device
  std::string admin;
  std::map<std::string, osconst::VFSPerm> perms;  // key user
  // Raised before the lock and the down check, so failed calls count as well. Being atomic, they
  // can be read without the mutex.
  std::atomic<int> validate_calls{0}, expire_calls{0}, admin_calls{0}, perm_calls{0};
  // The token list gives what the OS service stores (a digest of each token), not the
  // tokens themselves.
  bool lists_digests = false;

  Result<osentity::LoginDeviceResp> ValidateToken(const DeviceToken& dt) override {
    ++validate_calls;
    std::lock_guard lk(mu);
    if (down) return Err("请求错误，请重试");
    auto it = tokens.find(dt.Token + "_" + dt.DeviceID);
    if (it == tokens.end()) return Err("token invalid");
    return it->second;
  }
  Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) override {
    std::lock_guard lk(mu);
    if (down) return Err("down");
    // An unknown pair gets a default record here instead of an error. Each renewal adds to the
    // stored expiry, so repeated ones keep moving it forward.
    auto& t = tokens[p.Token + "_" + p.DeviceID];
    t.ExpireAt += 1'000'000;
    return t;
  }
  Status Logout(const DeviceToken& dt) override {
    std::lock_guard lk(mu);
    if (down) return Err("down");
    // Erasing an unknown pair does nothing and still reports success.
    tokens.erase(dt.Token + "_" + dt.DeviceID);
    return Ok();
  }
  Status ExpireToken(const DeviceToken& dt) override {
    ++expire_calls;
    std::lock_guard lk(mu);
    if (down) return Err("down");
    tokens.erase(dt.Token + "_" + dt.DeviceID);
    return Ok();
  }
  Result<std::vector<DeviceToken>> RevokeDevice(std::string_view, const osentity::UserDeviceParam& p) override {
    std::lock_guard lk(mu);
    if (down) return Err("down");
    std::vector<DeviceToken> out;
    // The step forward happens inside the loop: erase returns the next entry, and advancing an
    // erased iterator would be invalid.
    for (auto it = tokens.begin(); it != tokens.end();) {
      auto cut = it->first.find('_');
      std::string dev = it->first.substr(cut + 1);
      // Both the user and the device must match, so another user's login on the same device
      // survives.
      if (it->second.Username == p.Username && std::find(p.DeviceIDs.begin(), p.DeviceIDs.end(), dev) != p.DeviceIDs.end()) {
        // The token is copied out before the erase destroys its key.
        out.push_back({dev, it->first.substr(0, cut)});
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::vector<DeviceToken> GetLoginTokens(std::string_view user) override {
    std::lock_guard lk(mu);
    std::vector<DeviceToken> out;
    // There is no error to return here, so a caller cannot tell an outage from a user without
    // logins.
    if (down) return out;
    for (const auto& [k, v] : tokens) {
      const std::string token = k.substr(0, k.find('_'));
      // With lists_digests set, token "t1" is listed as "digest-of-t1", which matches no stored
      // key.
      if (v.Username == user) out.push_back({k.substr(k.find('_') + 1), lists_digests ? "digest-of-" + token : token});
    }
    return out;
  }
  std::optional<osentity::UserInfo> SearchAdmin() override {
    ++admin_calls;
    std::lock_guard lk(mu);
    // An outage and a service without an admin look the same to the caller.
    if (down || admin.empty()) return std::nullopt;
    osentity::UserInfo u;
    u.Username = admin;
    u.Admin = true;
    return u;
  }
  std::optional<osentity::CheckSpacePinCodeResp> CheckSpacePinCode(const UserGroupNamespace&, std::string_view) override {
    std::lock_guard lk(mu);
    if (down) return std::nullopt;
    return osentity::CheckSpacePinCodeResp{true, false};
  }
  Result<osconst::VFSPerm> GetUserGroupStorageSpacePerm(const UserGroupNamespace& ugn) override {
    ++perm_calls;
    std::lock_guard lk(mu);
    if (down) return Err("down");
    auto it = perms.find(ugn.Username);
    // A user without an entry gets permission 0 as a successful answer, not an error.
    return it == perms.end() ? osconst::VFSPerm{0} : it->second;
  }

  void Login(const std::string& token, const std::string& dev, const std::string& user, int64_t expire_at) {
    std::lock_guard lk(mu);
    // A second login with the same token and device replaces the first, including its user and
    // expiry.
    tokens[token + "_" + dev] = {user, token, expire_at};
  }
  // Takes the mutex so that a test can switch the service while other threads are calling it.
  void SetDown(bool d) {
    std::lock_guard lk(mu);
    down = d;
  }
};

}  // namespace tvl::core::verifier::testing
