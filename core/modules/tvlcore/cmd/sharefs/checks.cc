/*
 * Decides which folders and spaces a caller may share over Samba. The folder checks resolve the
 * UFI through HostInSpace and count a failed lookup as not the caller's, while the space check
 * goes by the entry's namespace and asks the verifier about the public space. Nothing is stored
 * here; OwnEntry alone changes its argument.
 */
#include "core/modules/tvlcore/cmd/sharefs/checks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/internal/log/log.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/internal/application/fs-share/accounts.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"

namespace tvl::core::sharefs {
namespace {

// The host folder of a UFI of the caller's space; nullopt (logged) when it is none.
std::optional<std::string> HostInSpace(const UGN& caller, std::string_view ufi_text) {
  auto home = fsshare::AccountHome(fsshare::CurrentShareEnv(), caller, ufi_text);
  if (!home) {
    log::Debugf("共享目录 {} 不可用: {}", ufi_text, home.error().msg);
    return std::nullopt;
  }
  return *home;
}

}  // namespace

bool InCallerSpace(const UGN& caller, std::string_view ufi_text) { return HostInSpace(caller, ufi_text).has_value(); }

void OwnEntry(const UGN& caller, fsshare::SambaShareNamespace& e) {
  e.Username = caller.Username;
  e.Groupname = e.Namespace == osentity::kNamespaceCommon ? std::string(osentity::kGroupOwner) : caller.Username;
}

bool MayShareSpace(const UGN& caller, const fsshare::SambaShareNamespace& e) {
  if (!fsshare::IsSafeSmbValue(e.SambaName) || e.SambaName.find_first_of("[]/") != std::string::npos) return false;
  if (e.Namespace == osentity::kNamespaceMain) return true;
  if (e.Namespace == osentity::kNamespacePrivate) return caller.Namespace == osentity::kNamespacePrivate;
  if (e.Namespace == osentity::kNamespaceCommon) {
    // The triple is built from the caller, so the owner written in the entry has no influence on
    // the answer.
    return verifier::Default().CheckGroupSpacePerm(UGN{caller.Username, std::string(osentity::kGroupOwner),
                                                       std::string(osentity::kNamespaceCommon)},
                                                   verifier::kPermWrite);
  }
  return false;
}

bool MayShareFolder(const UGN& caller, const fsshare::SambaShareUFI& f) {
  if (!fsshare::IsValidSmbShareName(f.SambaName)) return false;
  // Walks the segments between slashes: "a/../b" gives "a", then ".." at index 2, and is refused.
  // After the last segment, end is the size and at moves past it, which ends the loop; an empty
  // text makes one round with an empty segment.
  for (size_t at = 0; at <= f.UFI.size();) {
    size_t end = std::min(f.UFI.find('/', at), f.UFI.size());
    const std::string_view segment = std::string_view(f.UFI).substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  auto home = HostInSpace(caller, f.UFI);
  return home && fsshare::IsSafeSmbValue(*home);
}

}  // namespace tvl::core::sharefs
