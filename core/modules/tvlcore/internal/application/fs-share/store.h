// The store of virtual users: one system key-value row per user, app code
// "fs-share-app", key type "vuser-name", key the login name (unique in the whole
// system), value the record's JSON with the password sealed under the device key
// ("passwordSealed", hex of the AES-GCM sealed form, in place of "password"). Every
// reader gets the plain password back; rows written before sealing (a plain
// "password") are read as they are.
//
// The functions below are what the facade and the share routes use; they reach the
// rows through the VuserStore of the share environment (env.h), so tests hand in
// their own. All are thread-safe; concurrent callers meet only in the store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

// Where the rows live.
class VuserStore {
 public:
  virtual ~VuserStore() = default;
  // The record filed under `user`: nullopt when no row holds the name; an error when a
  // row is there but does not read back (its JSON, its sealed password).
  virtual Result<std::optional<Vuser>> Get(const std::string& user) = 0;
  // Writes the record under its user name (insert or replace).
  virtual Status Put(const Vuser& v) = 0;
  virtual Status Delete(const std::string& user) = 0;
  // Every record that reads back, in the store's order; a failed read or an empty
  // store gives none.
  virtual std::vector<Vuser> All() = 0;
};

// The rows of the system schema (kv::PutSysKV and its family).
std::shared_ptr<VuserStore> NewKVStore();

// The stored JSON of a record (the password sealed) and back. Errors: the device key
// cannot be had, sealing or opening fails, the JSON is not a record.
Result<nlohmann::json> SealVuser(const Vuser& v);
Result<Vuser> OpenVuser(const nlohmann::json& stored);

// ---- Reading ----
// The enabled records of a type / every record of it / every record whose owner's
// user name is `username`; rows that do not read back are skipped.
std::vector<Vuser> GetVusersByType(std::string_view type);
std::vector<Vuser> GetAllVusersByType(std::string_view type);
std::vector<Vuser> GetAllVusersByUsername(std::string_view username);
// The record under `user` when it belongs to the owner of `ugn` (same owner key) and
// has this type; otherwise "error.fs.share_user_not_exist".
Result<Vuser> GetUGNVuserByTypeAndUsername(const UGN& ugn, std::string_view type, const std::string& user);

// ---- Generating ----
// A free login name: the user name of `ugn` (its first 28 characters, so that the name
// stays within the account tools' 32), a full stop and 3 random digits, tried on a
// background task until the store holds no row of that name; and a password of 6
// random digits. The caller waits at most the environment's name wait (5 s), then
// stops the search and fails with "context deadline exceeded".
inline constexpr std::string_view kErrDeadline = "context deadline exceeded";
inline constexpr size_t kGeneratedPrefixMax = kMaxAccountName - 4;
Result<std::pair<std::string, std::string>> NewTmplVuser(const UGN& ugn);

// ---- Writing ----
// Checks the record (type, the owner `ugn`, login name and password as IsValidLoginName
// and IsValidSharePassword want them: "error.common.param_err"); for the types with a
// Linux account also its folder (accounts.h: the UFI must name a storage of the owner)
// and the name (an account of the system that the facade did not make:
// "error.fs.share_user_exist"). Then stores the row and, for those types, makes the
// account: an earlier account of the facade under the name is removed first, then
// `useradd` with the folder as home, no login shell and the facade's mark, and
// `passwd -l`. When an account step fails the row is taken back (the earlier one put
// back, if there was one) and the tool's error output is the error.
Status CreateVuser(const UGN& ugn, const Vuser& v);
// Replaces the ext of the owner's record and writes it back.
Status UpdateVuserExt(const UGN& ugn, std::string_view type, const std::string& user, nlohmann::json ext);
// Deletes the owner's record (a failed deletion is not reported) and, for the types
// with a Linux account, the account when the facade made it (`userdel`; its failure
// is the error, the row being gone already). The removed record.
Result<Vuser> CleanVuser(const UGN& ugn, std::string_view type, const std::string& user);
// Sets the enabled flag of the owner's record and writes it back; the record as
// written. Not found: "error.fs.share_user_not_exist".
Result<Vuser> EnableVuser(const UGN& ugn, std::string_view type, const std::string& user);
Result<Vuser> DisableVuser(const UGN& ugn, std::string_view type, const std::string& user);

}  // namespace tvl::core::fsshare
