// A virtual user of a LAN share: the login name and password that one space hands out
// for one share type, bound to one folder (a serialised UFI), with the type's own
// settings in ext.
//
// Its JSON ("type", "ugn", "user", "password", "ufi", "ext", "enabled") is what the
// share routes answer; the store keeps the password sealed instead (store.h).
//
// Login names and passwords end up on command lines of the account tools, on their
// standard-input lines and in the daemons' login databases, so both are checked here
// before anything is stored. Plain values and pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/share_type.h"

namespace tvl::core::fsshare {

using UGN = osentity::UserGroupNamespace;

// The key-value rows of the virtual users: app code, key type; the key is the name.
inline constexpr std::string_view kAppCode = "fs-share-app";
inline constexpr std::string_view kKeyType = "vuser-name";

inline constexpr std::string_view kKeyShareUserExist = "error.fs.share_user_exist";
inline constexpr std::string_view kKeyShareUserNotExist = "error.fs.share_user_not_exist";
inline constexpr std::string_view kKeyPermissionDenied = "error.fs.permission_denied";

// The longest login name of a type with a Linux account (the account tools' limit),
// and of the other types (whose names are made of an owner and a namespace).
inline constexpr size_t kMaxAccountName = 32;
inline constexpr size_t kMaxLoginName = 64;

struct Vuser {
  ShareType Type;
  osentity::UserGroupNamespace UGN;
  std::string User;
  std::string Password;
  std::string UFI;
  nlohmann::json Ext;  // the type's raw settings; null when none
  bool Enabled = false;

  bool operator==(const Vuser&) const = default;
};

void to_json(nlohmann::json& j, const Vuser& v);
// Missing keys keep their defaults; a key of the wrong kind throws.
void from_json(const nlohmann::json& j, Vuser& v);

// owner "-" namespace; two records of the same owner key belong to the same owner.
std::string OwnerKey(const UGN& ugn);

// Letters, digits, "_", "." and "-", beginning with a letter, a digit or "_"; at most
// kMaxAccountName characters for the types with a Linux account, kMaxLoginName others.
bool IsValidLoginName(std::string_view type, std::string_view name);
// Not empty, no control character (line feeds included).
bool IsValidSharePassword(std::string_view password);

// The owner passes the one validator of owner triples, the login name and the password
// the checks above; otherwise "error.common.param_err" ("A00500").
Status CheckVuserNames(const UGN& ugn, const Vuser& v);

// "A00500" with "error.common.param_err", "error.fs.share_user_exist",
// "error.fs.share_user_not_exist" and "error.fs.permission_denied".
Error ErrParam();
Error ErrUserExist();
Error ErrUserNotExist();
Error ErrPermissionDenied();

}  // namespace tvl::core::fsshare
