// What the visitor routes of a share have in common: the share that the check left in
// the request, its items, and the resolution of a share-view UFI to a mounted real path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "core/internal/model/model.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"
#include "core/modules/tvlcore/pkg/stratafs/share/view.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi::share_frame {

namespace model = ::tvl::core::model;

inline constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
inline constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";

struct Share {
  const model::ShareCode* row = nullptr;
  osentity::UserGroupNamespace owner;
  std::vector<ufi::UFI> items;
  std::string Code() const { return row && row->Code ? *row->Code : ""; }
};

// The share of the request; nullopt (and the share-code error answered) when the route
// runs without the share check.
std::optional<Share> Current(web::Context& ctx);

// The item's storage mounted for the owner.
Result<vfs::VFSPtr> Mount(const osentity::UserGroupNamespace& owner, const ufi::UFI& item);

// A share-view UFI resolved to its item and mounted.
struct Target {
  size_t index = 0;
  std::string real;  // the real path on the mount
  vfs::VFSPtr v;
};
enum class Miss { kNoItem, kMount, kLink };
// Resolves, mounts and refuses links below the item.
std::expected<Target, Miss> Resolve(const Share& s, const ufi::UFI& view);

bool QueryBool(const web::Context& ctx, std::string_view key, bool def);

}  // namespace tvl::stratafs::sfsapi::share_frame
