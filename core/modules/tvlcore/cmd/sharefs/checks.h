// What the LAN share routes check before a virtual user is stored: every folder a
// request names must lie on a pool or mount of the caller's space, and every space or
// folder a Samba login shares must be the caller's.
//
// Plain functions over the share environment (the caller's pools and mounts);
// thread-safe.
#pragma once

#include <string_view>

#include "common/osentity/owner_triple.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"

namespace tvl::core::sharefs {

using UGN = osentity::UserGroupNamespace;

// Whether a UFI text names a folder of the caller's space: it parses, its uuid is a
// plain name (no "/", "." or ".."), its storage is a pool of the space or a mount
// registered for it, and its host path (RealPath, cleaned) lies under that storage.
bool InCallerSpace(const UGN& caller, std::string_view ufi_text);

// The caller's owner of a space entry: the public space belongs to the group.
void OwnEntry(const UGN& caller, fsshare::SambaShareNamespace& e);

// Whether the caller may share the space of an entry under its name: the personal
// space; the private space only from a request made in it (the PIN check passed); the
// public space with the caller's write permission on it. Any other namespace names no
// space of the caller's. The name holds nothing that would end its Samba section.
bool MayShareSpace(const UGN& caller, const fsshare::SambaShareNamespace& e);

// Whether a folder entry names a folder of a pool or mount of the caller's space
// under a valid share name, its host path fit for the Samba configuration.
bool MayShareFolder(const UGN& caller, const fsshare::SambaShareUFI& f);

}  // namespace tvl::core::sharefs
