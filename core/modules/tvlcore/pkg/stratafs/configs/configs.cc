/*
 * Keeps each mount's record as one JSON file and finds the files again by walking directories.
 * FilePath checks the names and derives the path; SaveFS and RemoveFS both go through it, so they
 * agree on where a record lives. SaveFS then makes the folder, encodes, writes and flushes, while
 * ListFS walks the owner's tree and the shared tree and decodes what it finds. Nothing is cached
 * between calls: the directory tree is the only state.
 */
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/json_encode.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"

namespace tvl::stratafs::configs {
namespace {

namespace stdfs = std::filesystem;

// The uuid becomes the last path component, so a slash or a dot name would leave the type folder,
// and a NUL byte would cut the path short where c_str() is handed to unlink. 255 bytes is the
// Linux limit for one file name.
bool PlainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && s.size() <= 255;
}

bool KnownType(std::string_view t) {
  for (auto k : {ufi::kPoolMeta, ufi::kPoolRaw, ufi::kPoolTrash, ufi::kPoolSandbox, ufi::kPoolSnapshot, ufi::kUSB,
                 ufi::kRawDisk, ufi::kSMBClient, ufi::kAlipan, ufi::kBaiduyun, ufi::kGoogleDrive, ufi::kFTP,
                 ufi::kWebDAV, ufi::kOSS, ufi::kAliyunOSS, ufi::kTencentOSS}) {
    if (t == k) return true;
  }
  return false;
}

// The command's outcome is dropped, so a failed or timed-out flush does not turn a finished write
// into an error.
void Flush() {
  ::sync();
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("sync"), std::chrono::seconds(60)));
}

// A missing or unreadable folder gives an empty list, and an entry whose type cannot be read is
// passed over. Sorting matters because directory_iterator promises no order.
std::vector<std::string> SortedEntries(const std::string& dir, bool want_dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    bool is_dir = it->is_directory(e2);
    if (e2 || is_dir != want_dirs) continue;
    if (!want_dirs && !it->is_regular_file(e2)) continue;
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The key cannot be split back reliably, since owners may hold hyphens: "jo-ann" with "main" gives
// "jo-ann-main".
std::string OwnerKey(const osentity::UserGroupNamespace& ugn) { return ugn.Owner() + "-" + ugn.Namespace; }

std::string Encode(const VFSConfigs& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (c.UGN) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    if (!c.UGN->Username.empty()) u["username"] = c.UGN->Username;
    if (!c.UGN->GroupName.empty()) u["groupname"] = c.UGN->GroupName;
    if (!c.UGN->Namespace.empty()) u["namespace"] = c.UGN->Namespace;
    j["ugn"] = std::move(u);
  } else {
    j["ugn"] = nullptr;
  }
  j["storageType"] = c.StorageType;
  j["uuid"] = c.UUID;
  // The dump throws on text that is not valid UTF-8, which SaveFS catches. Keys inside configs
  // come out sorted, as nlohmann::json holds them that way.
  j["configs"] = nlohmann::ordered_json::parse(c.Configs.dump());
  j["vfsDesc"] = c.VfsDesc ? fs::ToOrderedJSON(*c.VfsDesc) : nlohmann::ordered_json(nullptr);
  return sutils::EncodeIndentedJSON(j, 1);
}

Result<VFSConfigs> Decode(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Err("parse configs error: not an object");
    VFSConfigs c;
    if (auto it = j.find("ugn"); it != j.end() && !it->is_null()) c.UGN = it->get<osentity::UserGroupNamespace>();
    // A member that is present with another type, null included, throws and fails the whole
    // record; a missing one becomes empty.
    c.StorageType = j.value("storageType", "");
    c.UUID = j.value("uuid", "");
    c.Configs = j.contains("configs") ? j.at("configs") : nlohmann::json(nullptr);
    if (auto it = j.find("vfsDesc"); it != j.end() && !it->is_null()) c.VfsDesc = it->get<fs::FSDescription>();
    return c;
  } catch (const std::exception& e) {
    return Err(std::string("parse configs error: ") + e.what());
  }
}

Result<std::string> FilePath(const VFSConfigs& c) {
  if (!KnownType(c.StorageType) || !PlainElement(c.UUID)) return Err(std::string(fs::kErrInvalidArgument));
  std::string tree;
  // Shared types need no owner, so a record without a triple still gets a path here.
  if (ufi::IsShared(c.StorageType)) {
    tree = kSharedTree;
  } else {
    if (!c.UGN || !osentity::ValidateUserGroupNamespace(*c.UGN)) return Err(std::string(fs::kErrInvalidArgument));
    tree = OwnerKey(*c.UGN);
  }
  return sutils::RootPath(std::string(kRoot) + "/" + tree + "/" + c.StorageType + "/" + c.UUID);
}

Status SaveFS(const VFSConfigs& c) {
  auto path = FilePath(c);
  if (!path) return std::unexpected(path.error());
  Status result = Ok();
  if (auto m = sutils::MkdirAll(stdfs::path(*path).parent_path().string(), 0755); !m) {
    result = Err("write configs error: " + m.error().msg);
  } else {
    std::string text;
    // Encoding comes before the write, so a record that cannot be encoded leaves an earlier file
    // of the mount as it was.
    try {
      text = Encode(c);
    } catch (const std::exception& e) {
      Flush();
      return Err(e.what());
    }
    if (auto w = sutils::WriteFileAtomic(*path, text, 0600); !w) result = Err("write configs error: " + w.error().msg);
  }
  Flush();
  return result;
}

Status SaveFS(VFSConfigs c, const fs::FS& backend) {
  if (auto* sc = dynamic_cast<const fs::StoredConfigFS*>(&backend)) c.Configs = sc->StoredConfig();
  return SaveFS(c);
}

Status RemoveFS(const VFSConfigs& c) {
  auto path = FilePath(c);
  if (!path) return std::unexpected(path.error());
  Status result = Ok();
  if (::unlink(path->c_str()) != 0) result = Err("remove " + *path + ": " + std::strerror(errno));
  Flush();
  return result;
}

std::vector<VFSConfigs> ListFS(const osentity::UserGroupNamespace& ugn) {
  std::vector<std::string> trees;
  // An owner that fails validation adds no tree, so the result then holds just the shared records.
  if (osentity::ValidateUserGroupNamespace(ugn)) trees.push_back(OwnerKey(ugn));
  trees.emplace_back(kSharedTree);
  std::vector<VFSConfigs> out;
  for (const auto& tree : trees) {
    std::string tree_dir = sutils::RootPath(std::string(kRoot) + "/" + tree);
    for (const auto& type : SortedEntries(tree_dir, true)) {
      for (const auto& name : SortedEntries(tree_dir + "/" + type, false)) {
        if (name.find(".tmp-") != std::string::npos) continue;  // an unfinished write
        auto text = sutils::ReadFile(tree_dir + "/" + type + "/" + name);
        if (!text) continue;
        auto rec = Decode(*text);
        if (!rec) continue;
        out.push_back(std::move(*rec));
      }
    }
  }
  return out;
}

}  // namespace tvl::stratafs::configs
