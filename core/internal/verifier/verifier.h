// The verifier: every decision of the request checks on tokens, space PIN passes,
// group-space permissions and the administrator's name, answered from the process
// cache so that a logged-in request costs no call to the OS service.
//
//   verifier::Verifier v(cache::Process(), gateway_accounts);
//   auto user = v.ValidateToken(token, device);          // Result<std::string>
//   if (v.CheckGroupSpacePerm(ugn, 2)) ...               // write allowed
//
// What is kept, and for how long:
// - a logged-in (token, device) pair under token "_" device: asked again at the OS
//   service after kTokenRecheck (60 s), so a token revoked there stops working within
//   a minute; never accepted after its "expireAt" millisecond. A pair in use is asked
//   again in the background once kTokenRefresh has passed since the OS service last
//   confirmed it, so that its requests keep finding it; concurrent misses of one pair
//   wait for one call to the OS service instead of each asking (a short wait first
//   without telling the thread's pool, which would otherwise start a thread for
//   each waiting request); each thread keeps the last pair it found, reused without
//   the cache's lock while the cache is unchanged, so that a removal (logout,
//   revocation) refuses the next check on every thread;
// - a PIN pass under "pinCode_<user>_<group>_<namespace>_<device>": 900 s, renewed by
//   each use; it is the user's on that device only (another account sending the same
//   device id holds none);
// - a user's bits on a group space under "group-space_<owner>-<namespace>_<user>":
//   1800 s, only when the OS service answered; a failed call is never stored;
// - the administrator's name under "adminUser": kept until replaced.
//
// Thread-safe: no lock is held across an OS call. Two concurrent misses of a PIN or
// permission key both ask, and the later store wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cache/cache.h"
#include "common/osentity/account.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::verifier {

using osentity::UserGroupNamespace;

inline constexpr std::chrono::seconds kTokenRecheck{60};
inline constexpr std::chrono::seconds kTokenRefresh{45};
// A background confirmation that failed is tried again this much later at the soonest.
inline constexpr std::chrono::seconds kTokenRefreshRetry{5};
// While a confirmation is due, one thread looks whether to start it at most this often.
inline constexpr std::chrono::milliseconds kTokenRefreshPoll{50};
// How long a miss waits for another request's call to the OS service before it
// announces a blocking wait (the web layer's I/O lanes hand a lane over on that).
inline constexpr std::chrono::milliseconds kTokenQuietWait{2};
inline constexpr std::chrono::seconds kPinPassLifetime{900};
inline constexpr std::chrono::seconds kPermLifetime{1800};
inline constexpr std::string_view kAdminUserKey = "adminUser";

inline constexpr std::string_view kCodeNotLogin = codes::kNotLogin;
inline constexpr std::string_view kKeyTokenExpired = "error.user.login_token_expired";
inline constexpr std::string_view kCodePinIncorrect = codes::kPinIncorrect;
inline constexpr std::string_view kKeyPinIncorrect = "error.user.pin_code_incorrect";
inline constexpr std::string_view kCodePermDenied = codes::kForbidden;
inline constexpr std::string_view kKeyPermDenied = "error.fs.permission_denied";

// VFSPerm bits.
inline constexpr osconst::VFSPerm kPermRead = 1, kPermWrite = 2, kPermDelete = 4;

// The cached state of one logged-in pair.
struct TokenDeviceCache {
  std::string Username;
  int64_t ExpireAt = 0;   // ms since the epoch
  int64_t CheckedAt = 0;  // ms since the epoch: when the OS service last confirmed the pair
};

// What the verifier asks the OS service (the typed OS client implements it; tests
// hand in a fake). Every call may block; an error means the OS service did not
// answer with success.
class OSAccounts {
 public:
  virtual ~OSAccounts() = default;
  virtual Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& dt) = 0;
  virtual Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) = 0;
  virtual Status Logout(const osentity::DeviceToken& dt) = 0;
  virtual Status ExpireToken(const osentity::DeviceToken& dt) = 0;
  virtual Result<std::vector<osentity::DeviceToken>> RevokeDevice(std::string_view lang,
                                                                  const osentity::UserDeviceParam& p) = 0;
  // The user's pairs; empty on failure.
  virtual std::vector<osentity::DeviceToken> GetLoginTokens(std::string_view username) = 0;
  // The administrator; nullopt when none was found or the call failed.
  virtual std::optional<osentity::UserInfo> SearchAdmin() = 0;
  // The PIN status asked with an empty PIN; nullopt when the OS service gave none.
  virtual std::optional<osentity::CheckSpacePinCodeResp> CheckSpacePinCode(const UserGroupNamespace& ugn,
                                                                           std::string_view device_id) = 0;
  // The caller's bits on the group space; an error when the OS service did not answer.
  virtual Result<osconst::VFSPerm> GetUserGroupStorageSpacePerm(const UserGroupNamespace& ugn) = 0;
};

// Runs a task in the background (default: concurrent::SafeGo).
using Spawn = std::function<void(std::function<void()>)>;

class Verifier {
 public:
  Verifier(cache::Cache& cache, std::shared_ptr<OSAccounts> os, Spawn spawn = {});

  // The user that owns the pair. Error (code "A00401", key
  // "error.user.login_token_expired") when the OS service refuses or cannot be asked
  // (nothing is stored then), or when the cached pair's "expireAt" has passed (the pair
  // is then expired at the OS service in the background).
  // The token and device are read in place: a check found in the cache copies neither.
  Result<std::string> ValidateToken(std::string_view token, std::string_view device_id);
  // Renews at the OS service and gives the cached pair the new expiry (a pair no
  // longer cached, after a logout or a revocation meanwhile, is not cached again); the
  // OS error unchanged.
  Status RenewToken(const osentity::RenewTokenParam& p);
  // Logs the pair out at the OS service; the entry is dropped only on success.
  Status DeleteToken(const std::string& token, const std::string& device_id);
  // Expires the pair at the OS service; drops the entry on success, ignores failure.
  void ExpireToken(const std::string& token, const std::string& device_id);
  Status RevokeDevice(std::string_view lang, const osentity::UserDeviceParam& p);
  // Drops every cached pair of the account: those of the OS service's token list and
  // every other pair cached for the user (the list gives token hashes).
  void ClearLoginDeviceCache(std::string_view username);
  // Drops every cached pair of the account (password change and reset).
  void DeleteUserTokens(std::string_view username);

  // The administrator's name, "" when none is found (then nothing is stored).
  std::string GetAdminUser();
  // Replaces the cached administrator (administrator transfer).
  void SetAdminUser(const std::string& username);

  // True when the user (ugn.Username) holds a PIN pass for the space on the device; a
  // pass found is renewed for kPinPassLifetime.
  bool CheckSpaceValidity(const UserGroupNamespace& ugn, std::string_view device_id);
  // {true, true} while the pass holds (renewing it); else the OS service's answer to
  // an empty PIN; {false, true} when it gives none.
  osentity::CheckSpacePinCodeResp CheckSpacePinCodeStatus(const UserGroupNamespace& ugn, std::string_view device_id);
  // Grants (kPinPassLifetime) and drops the pass of `user` on the device.
  void SetSpacePinCodePass(std::string_view user, std::string_view group, std::string_view ns,
                           std::string_view device_id);
  void RemoveSpacePinCodePass(std::string_view user, std::string_view group, std::string_view ns,
                              std::string_view device_id);

  // True when the user's bits on the space share a bit with `perm`. A failed OS call
  // denies this request and is not remembered.
  bool CheckGroupSpacePerm(const UserGroupNamespace& ugn, osconst::VFSPerm perm);
  void ClearGroupSpacePermCache(const UserGroupNamespace& ugn);
  // The write check of copy and move tasks: "main" and "" pass; "private" needs a PIN
  // pass (A00999); every other namespace the write bit (A00403).
  Status CheckUGNWritePerm(const UserGroupNamespace& ugn, std::string_view device_id);

  static std::string TokenKey(std::string_view token, std::string_view device_id);
  static std::string PinKey(std::string_view user, std::string_view group, std::string_view ns,
                            std::string_view device_id);
  static std::string PermKey(const UserGroupNamespace& ugn);

  // Token checks now waiting for another request's call to the OS service (tests).
  int WaitingForTokenCheck() const;

 private:
  struct Flight;
  // The OS service's verdict on the pair, as it would be cached.
  Result<TokenDeviceCache> Ask(std::string_view token, std::string_view device_id);
  // Ask, once for all concurrent misses of the pair; the answer is cached. The key is
  // a copy: the caller's is the thread's lookup buffer.
  Result<TokenDeviceCache> AskOnce(std::string key, std::string_view token, std::string_view device_id);
  // Asks the OS service again in the background when nobody asks for the pair yet.
  void Refresh(const std::string& key, int64_t now, std::string_view token, std::string_view device_id);
  // After a pair was dropped: answers asked before are not stored nor shared.
  void Dropped() { drops_.fetch_add(1, std::memory_order_acq_rel); }

  cache::Cache& cache_;
  std::shared_ptr<OSAccounts> os_;
  Spawn spawn_;
  const uint64_t id_;  // names this verifier in the threads' kept pairs
  std::atomic<uint64_t> drops_{0};
  mutable std::mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // under flights_mu_: misses being asked
  std::unordered_map<std::string, int64_t> refreshing_;  // under flights_mu_: key -> earliest next refresh (ms)
  int waiting_ = 0;                                      // under flights_mu_
};

Error TokenExpiredError();

}  // namespace tvl::core::verifier
