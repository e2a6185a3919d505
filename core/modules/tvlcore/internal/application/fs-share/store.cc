/*
 * Keeps the share users' records as rows whose password is sealed, and keeps a Linux account in
 * step with the row for the types that need one. SealVuser and OpenVuser convert between a record
 * and its stored JSON, and KVStore passes its rows through them. The selections filter what the
 * store's All gives. Changes to an existing record start with GetUGNVuserByTypeAndUsername, which
 * checks owner and type, and then write back or delete the whole row. CreateVuser writes the row
 * first and the account second, and undoes the row when the account step fails.
 */
#include "core/modules/tvlcore/internal/application/fs-share/store.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/concurrent/safe_go.h"
#include "common/random/random.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/accounts.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::fsshare {
namespace {

constexpr std::string_view kSealedKey = "passwordSealed";

class KVStore final : public VuserStore {
 public:
  Result<std::optional<Vuser>> Get(const std::string& user) override {
    auto j = kv::GetSysKVJson(kAppCode, kKeyType, user);
    if (!j) return std::optional<Vuser>();
    // From here on a row exists, so a failure to open it is an error and not nullopt. NewTmplVuser
    // relies on the difference: nullopt means the name is free, an error does not.
    auto v = OpenVuser(*j);
    if (!v) return std::unexpected(v.error());
    return std::optional<Vuser>(std::move(*v));
  }
  Status Put(const Vuser& v) override {
    auto j = SealVuser(v);
    if (!j) return std::unexpected(j.error());
    return kv::PutSysKVJson(kAppCode, kKeyType, v.User, *j);
  }
  Status Delete(const std::string& user) override { return kv::DeleteSysKV(kAppCode, kKeyType, user); }
  std::vector<Vuser> All() override {
    std::vector<Vuser> out;
    auto rows = kv::GetSysAllKV(kAppCode, kKeyType);
    if (!rows) return out;
    for (const auto& row : *rows) {
      if (!row.Value) continue;
      // With exceptions switched off, bad JSON comes back as a discarded value, so one broken row
      // is skipped and the rest are still listed.
      auto j = nlohmann::json::parse(*row.Value, nullptr, false);
      if (j.is_discarded()) continue;
      auto v = OpenVuser(j);
      if (!v) {
        log::Errorf("共享用户 {} 读取失败: {}", row.Key, v.error().msg);
        continue;
      }
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// Reads and opens the whole store for each selection, then filters in memory. All returns a vector
// of its own, so the kept records can be moved out of it.
std::vector<Vuser> Select(const std::function<bool(const Vuser&)>& keep) {
  std::vector<Vuser> out;
  for (auto& v : CurrentShareEnv().store->All())
    if (keep(v)) out.push_back(std::move(v));
  return out;
}

// Changes the flag in the row only; the Linux account is not touched. A failed lookup of whatever
// cause is reported as a missing user.
Result<Vuser> SetEnabled(const UGN& ugn, std::string_view type, const std::string& user, bool enabled) {
  auto v = GetUGNVuserByTypeAndUsername(ugn, type, user);
  if (!v || v->User.empty()) return Err(ErrUserNotExist());
  v->Enabled = enabled;
  auto st = CurrentShareEnv().store->Put(*v);
  if (!st) return std::unexpected(st.error());
  return v;
}

}  // namespace

std::shared_ptr<VuserStore> NewKVStore() { return std::make_shared<KVStore>(); }

Result<nlohmann::json> SealVuser(const Vuser& v) {
  auto sealed = stratafs::fs::Seal(v.Password);
  if (!sealed) return std::unexpected(sealed.error());
  nlohmann::json j = v;
  // The record's JSON carries the plain password, which must be gone before the value reaches a
  // row. Sealing ran first, so a failure there returns before any JSON is built.
  j.erase("password");
  j[std::string(kSealedKey)] = std::move(*sealed);
  return j;
}

Result<Vuser> OpenVuser(const nlohmann::json& stored) {
  Vuser v;
  // The conversion throws when the JSON does not have a record's shape; callers expect an error
  // value, and All must be able to go on to the next row.
  try {
    v = stored.get<Vuser>();
  } catch (const std::exception& e) {
    return Err(std::string("not a virtual user: ") + e.what());
  }
  auto it = stored.find(kSealedKey);
  if (it == stored.end()) return v;  // written before passwords were sealed
  // get_ref throws on a value that is not a string, and this stands outside the try block, so the
  // kind is checked first.
  if (!it->is_string()) return Err("sealed password is no text");
  auto plain = stratafs::fs::Unseal(it->get_ref<const std::string&>());
  if (!plain) return Err("sealed password: " + plain.error().msg);
  v.Password = std::move(*plain);
  return v;
}

std::vector<Vuser> GetVusersByType(std::string_view type) {
  return Select([&](const Vuser& v) { return v.Type == type && v.Enabled; });
}

std::vector<Vuser> GetAllVusersByType(std::string_view type) {
  return Select([&](const Vuser& v) { return v.Type == type; });
}

std::vector<Vuser> GetAllVusersByUsername(std::string_view username) {
  return Select([&](const Vuser& v) { return v.UGN.Username == username; });
}

// A failed read, a missing row, another owner and another type all give the same error. If bob
// asks for alice's "alice.501", he is told that the user does not exist, not that it belongs to
// someone else.
Result<Vuser> GetUGNVuserByTypeAndUsername(const UGN& ugn, std::string_view type, const std::string& user) {
  auto got = CurrentShareEnv().store->Get(user);
  if (!got || !*got || OwnerKey((*got)->UGN) != OwnerKey(ugn) || (*got)->Type != type) return Err(ErrUserNotExist());
  return std::move(**got);
}

Result<std::pair<std::string, std::string>> NewTmplVuser(const UGN& ugn) {
  const ShareEnv env = CurrentShareEnv();
  struct Found {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> name;
  };
  // Shared with the task, which may still be inside a store read when the caller gives up at the
  // deadline; whichever ends last frees it. The store is captured by value for the same reason.
  auto found = std::make_shared<Found>();
  const std::string prefix = ugn.Username.substr(0, kGeneratedPrefixMax) + ".";
  std::stop_source stop;
  concurrent::SafeGo(stop.get_token(), [found, prefix, store = env.store](std::stop_token st) {
    std::string last;
    std::mutex m;
    std::condition_variable_any pause;
    while (!st.stop_requested()) {
      last = prefix + random::RandStringRange(3, 0, 9);
      auto got = store->Get(last);
      // Only a read that succeeded and found no row makes the name free. A failed read leads to
      // another draw.
      if (got && !*got) {
        std::lock_guard lk(found->mu);
        found->name = last;
        found->cv.notify_all();
        return;
      }
      // A store full of taken names is not asked again at once.
      std::unique_lock lk(m);
      // The predicate is always false, so this is a pause of one millisecond that a stop request
      // cuts short.
      pause.wait_for(lk, st, std::chrono::milliseconds(1), [] { return false; });
    }
    log::Debugf("停止获取用户:{}", last);
  });
  std::unique_lock lk(found->mu);
  // The predicate is tested before the first wait, so a name found before the lock was taken is
  // not missed.
  if (!found->cv.wait_for(lk, env.name_wait, [&] { return found->name.has_value(); })) {
    stop.request_stop();
    return Err(std::string(kErrDeadline));
  }
  return std::make_pair(*found->name, random::RandStringRange(6, 0, 9));
}

Status CreateVuser(const UGN& ugn, const Vuser& v) {
  const ShareEnv env = CurrentShareEnv();
  if (v.Type.empty() || !(v.UGN == ugn) || v.User.empty() || v.Password.empty()) return Err(ErrParam());
  if (auto st = CheckVuserNames(ugn, v); !st) return st;
  const bool account = WithLinuxUser(v.Type);
  std::string home;
  Account before_account = Account::kNone;
  if (account) {
    auto h = AccountHome(env, ugn, v.UFI);
    if (!h) return std::unexpected(h.error());
    home = std::move(*h);
    // The account is looked up before the row is written, so refusing a foreign name leaves the
    // store as it was.
    auto a = LookUpAccount(env, v.User);
    if (!a) return std::unexpected(a.error());
    if (*a == Account::kForeign) return Err(ErrUserExist());
    before_account = *a;
  }
  // Read before Put replaces it, because the rollback below needs the earlier record.
  auto before = env.store->Get(v.User);
  if (auto st = env.store->Put(v); !st) return st;
  if (!account) return Ok();
  // useradd refuses a name that exists, so the facade's own earlier account goes first. The
  // outcome is dropped: if the account is still there, making it again fails and that error is
  // returned.
  if (before_account == Account::kMarked) (void)RunStatus(env, sutils::Cmd("userdel", {"--", v.User}));
  auto st = MakeAccount(env, v.User, home);
  if (!st) {
    // Neither a row without its account nor the other way round.
    Status back = before && *before ? env.store->Put(**before) : env.store->Delete(v.User);
    // A failed rollback is only logged; the caller still gets the account step's error, which is
    // the cause.
    if (!back) log::Errorf("共享用户 {} 回滚失败: {}", v.User, back.error().msg);
  }
  return st;
}

Status UpdateVuserExt(const UGN& ugn, std::string_view type, const std::string& user, nlohmann::json ext) {
  auto v = GetUGNVuserByTypeAndUsername(ugn, type, user);
  if (!v) return std::unexpected(v.error());
  v->Ext = std::move(ext);
  return CurrentShareEnv().store->Put(*v);
}

Result<Vuser> CleanVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  const ShareEnv env = CurrentShareEnv();
  // The owner and type are checked before anything is removed, so a wrong owner or type costs
  // neither row nor account.
  auto v = GetUGNVuserByTypeAndUsername(ugn, type, user);
  if (!v) return v;
  (void)env.store->Delete(user);
  if (WithLinuxUser(type)) {
    if (auto st = RemoveAccount(env, user); !st) return std::unexpected(st.error());
  }
  return v;
}

Result<Vuser> EnableVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  return SetEnabled(ugn, type, user, true);
}

Result<Vuser> DisableVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  return SetEnabled(ugn, type, user, false);
}

}  // namespace tvl::core::fsshare
