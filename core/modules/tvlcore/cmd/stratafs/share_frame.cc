/*
 * Turns the share row left in the request into a Share and resolves share-view UFIs against its
 * items. Resolve goes by name first, to find the item and its real path, then mounts that item's
 * storage for the share's owner, and last looks for links through the mounted backend. Each step
 * needs the result of the one before, and each has its own Miss.
 */
#include "core/modules/tvlcore/cmd/stratafs/share_frame.h"

#include "common/tvlerrors/codes.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"

namespace tvl::stratafs::sfsapi::share_frame {

std::optional<Share> Current(web::Context& ctx) {
  const auto* row = ctx.Value<model::ShareCode>(sfsshare::kCtxShareCode);
  if (!row) {
    Reply(ctx, codes::kFail, sfsshare::kKeyShareCodeErr);
    return std::nullopt;
  }
  Share s;
  s.row = row;
  s.owner = Owner(ctx);
  // An entity that does not parse is skipped, so an index from Resolve counts in items, not in
  // UFIEntities.
  for (const auto& j : row->UFIEntities) {
    try {
      s.items.push_back(j.get<ufi::UFI>());
    } catch (const std::exception&) {
    }
  }
  return s;
}

Result<vfs::VFSPtr> Mount(const osentity::UserGroupNamespace& owner, const ufi::UFI& item) {
  configs::VFSConfigs rec;
  rec.UGN = owner;
  rec.StorageType = item.StorageType;
  rec.UUID = item.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

std::expected<Target, Miss> Resolve(const Share& s, const ufi::UFI& view) {
  auto r = sfsshare::Resolve(s.items, view);
  if (!r) return std::unexpected(Miss::kNoItem);
  const auto& item = s.items[r->index];
  auto v = Mount(s.owner, item);
  if (!v) return std::unexpected(Miss::kMount);
  if (!sfsshare::CheckNoLinkBelow((*v)->Backend(), item.FullPath, r->real_path)) return std::unexpected(Miss::kLink);
  return Target{r->index, r->real_path, *v};
}

bool QueryBool(const web::Context& ctx, std::string_view key, bool def) {
  // A missing key and an unknown spelling such as "yes" both give def.
  if (!ctx.HasQuery(key)) return def;
  std::string v = ctx.Query(key);
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return def;
}

}  // namespace tvl::stratafs::sfsapi::share_frame
