/*
 * Converts virtual users to and from JSON and checks the values that later reach account tools and
 * daemon files. CheckVuserNames joins the owner check with the login name and password rules and
 * answers any failure with the same parameter error. The error helpers share one code and differ
 * only in their message key.
 */
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

#include <stdexcept>

#include "common/tvlerrors/codes.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"

namespace tvl::core::fsshare {
namespace {

// Explicit ASCII ranges do not depend on the locale, and they refuse the bytes of multi-byte UTF-8
// characters.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

Error Fail(std::string_view key) { return I18nError(std::string(codes::kFail), std::string(key)); }

}  // namespace

void to_json(nlohmann::json& j, const Vuser& v) {
  j = nlohmann::json{{"type", v.Type},      {"ugn", v.UGN}, {"user", v.User},      {"password", v.Password},
                     {"ufi", v.UFI},        {"ext", v.Ext}, {"enabled", v.Enabled}};
}

void from_json(const nlohmann::json& j, Vuser& v) {
  // Reset first, so that a missing key yields the default and not what v held before.
  v = Vuser{};
  if (!j.is_object()) throw std::invalid_argument("a virtual user is a JSON object");
  if (auto it = j.find("type"); it != j.end()) it->get_to(v.Type);
  // A null ugn counts as missing, whereas a null user or password throws.
  if (auto it = j.find("ugn"); it != j.end() && !it->is_null()) it->get_to(v.UGN);
  if (auto it = j.find("user"); it != j.end()) it->get_to(v.User);
  if (auto it = j.find("password"); it != j.end()) it->get_to(v.Password);
  if (auto it = j.find("ufi"); it != j.end()) it->get_to(v.UFI);
  if (auto it = j.find("ext"); it != j.end()) v.Ext = *it;
  if (auto it = j.find("enabled"); it != j.end()) it->get_to(v.Enabled);
}

std::string OwnerKey(const UGN& ugn) { return ugn.Owner() + "-" + ugn.Namespace; }

bool IsValidLoginName(std::string_view type, std::string_view name) {
  const size_t limit = WithLinuxUser(type) ? kMaxAccountName : kMaxLoginName;
  // The empty test must come before name[0]. A leading "-" would let a name such as "-r" pass for
  // an option on a command line.
  if (name.empty() || name.size() > limit || name[0] == '.' || name[0] == '-') return false;
  for (char c : name)
    if (!NameChar(c)) return false;
  return true;
}

bool IsValidSharePassword(std::string_view password) { return !password.empty() && IsOneLineValue(password); }

Status CheckVuserNames(const UGN& ugn, const Vuser& v) {
  if (!osentity::ValidateUserGroupNamespace(ugn) || !IsValidLoginName(v.Type, v.User) ||
      !IsValidSharePassword(v.Password)) {
    return Err(ErrParam());
  }
  return Ok();
}

Error ErrParam() { return Fail(keys::kParamErr); }
Error ErrUserExist() { return Fail(kKeyShareUserExist); }
Error ErrUserNotExist() { return Fail(kKeyShareUserNotExist); }
Error ErrPermissionDenied() { return Fail(kKeyPermissionDenied); }

}  // namespace tvl::core::fsshare
