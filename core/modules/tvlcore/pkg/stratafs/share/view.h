// The share view: how a visitor of a share code sees the shared items, and the way
// back from what the visitor names to the owner's real paths.
//
// Every item appears at the root of its storage under its own name: the item
// /docs/photos on pool-meta p1 is /ufi/pool-meta/p1/photos, its subfolder 2023 is
// /ufi/pool-meta/p1/photos/2023 (real path /docs/photos/2023). An item that is a whole
// storage keeps its paths. A visitor's UFI resolves to at most one item (the items of
// one share have different names and none lies inside another); paths are cleaned
// before they are compared, so ".." never leaves an item. Pure functions, except
// CheckNoLinkBelow, which looks at the storage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::sfsshare {

// The final element of an item's path; "" for a whole storage.
std::string ItemName(const ufi::UFI& item);
// The folder that holds an item ("/" for a whole storage or a top-level item).
std::string ItemHolder(const ufi::UFI& item);
// "/ufi/<type>/<id>/<name>", or "/ufi/<type>/<id>" for a whole storage.
std::string ShareViewUFI(const ufi::UFI& item);
// "/ufi/<type>/<id>": the parent of every item in the share view.
std::string ShareViewParent(const ufi::UFI& item);

struct Resolved {
  size_t index = 0;       // of the item in the share's list
  std::string real_path;  // on the item's storage
};
// The item that the share-view UFI `view` lies at or below, with the real path; nullopt
// when it lies below none.
std::optional<Resolved> Resolve(const std::vector<ufi::UFI>& items, const ufi::UFI& view);
// The share-view form of a real UFI text below `item`: its path made relative to the
// item's holder. nullopt when the text does not parse or lies outside the holder.
std::optional<std::string> ToShareView(const ufi::UFI& item, const std::string& real_ufi);

// Refuses ("invalid argument") a real path that passes through a symbolic link below
// the item's own path: a link inside the owner's space but outside the shared item
// must not open the rest of the space to a visitor. The item itself may be a link.
Status CheckNoLinkBelow(fs::FS* f, const std::string& item_path, const std::string& real_path);

}  // namespace tvl::stratafs::sfsshare
