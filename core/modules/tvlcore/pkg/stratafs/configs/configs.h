// Mount-config files: the description of each mounted storage of a persisted type,
// one file per mount, so that the mounts come back after a restart.
//
// Layout: /tarvelle/mnt/system/fs/<owner key>/<storage type>/<uuid> (through the
// sandbox root), the shared tree "shared" for the shared types. The files hold
// credentials: each is written 0600 through a temporary file and an atomic rename,
// then the file systems are flushed (sync(2) and the "sync" program).
//
// Names: the owner key comes only from a triple that passes the one validator, the
// storage type must be a known type and the uuid one plain path element; anything
// else is refused with "invalid argument" before a path is built.
//
// No lock: two saves of one mount write the same path, the last wins. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::configs {

inline constexpr std::string_view kRoot = "/tarvelle/mnt/system/fs";
inline constexpr std::string_view kSharedTree = "shared";

// The description of a mount (and the content of its file).
struct VFSConfigs {
  std::optional<osentity::UserGroupNamespace> UGN;  // "ugn"
  std::string StorageType;                          // "storageType"
  std::string UUID;                                 // "uuid"
  nlohmann::json Configs;                           // "configs"; null when absent
  std::optional<fs::FSDescription> VfsDesc;         // "vfsDesc"

  bool operator==(const VFSConfigs&) const = default;
};

// The file text: one-blank indentation, members "ugn", "storageType", "uuid",
// "configs", "vfsDesc" in this order.
std::string Encode(const VFSConfigs& c);
// Error "parse configs error: <decoder text>".
Result<VFSConfigs> Decode(std::string_view text);

// The owner key of a triple: owner (group, else user) "-" namespace.
std::string OwnerKey(const osentity::UserGroupNamespace& ugn);

// The host path of a record's file; "invalid argument" for names outside the rules.
Result<std::string> FilePath(const VFSConfigs& c);

// Writes the record's file. Errors: "invalid argument", an encoding error, or
// "write configs error: <system text>".
Status SaveFS(const VFSConfigs& c);
// The same for the mount of `backend`: its configuration is the backend's stored
// configuration (credentials sealed, fs::StoredConfigFS) when it has one, else the
// record's. Every save of a backend's tokens (the token loops) goes through here.
Status SaveFS(VFSConfigs c, const fs::FS& backend);
// Deletes the record's file; a missing file is the system's error.
Status RemoveFS(const VFSConfigs& c);
// The records of the owner's tree, then of the shared tree. A folder or file that
// cannot be read or decoded is left out; everything else is returned. The owner of
// each record is the one stored in its file.
std::vector<VFSConfigs> ListFS(const osentity::UserGroupNamespace& ugn);

}  // namespace tvl::stratafs::configs
