/*
 * Mounts an SMB share with the system's mount program and hands the resulting directory to
 * MountedFS. Assemble reads the configuration, derives the uuid and mount point, then either
 * mounts the share or joins an existing mount after a login probe. A process-wide count per mount
 * point links the Samba objects: Assemble raises it, Destroy or the destructor lowers it, and
 * `holds_` records whether this object still owes one back. Description needs the values Assemble
 * sets, and StoredConfig rebuilds the configuration with the password sealed.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/smb_probe.h"

namespace tvl::stratafs::samba {
namespace {

// An entry in `users` stands for at least one holder; it is erased when its count reaches zero, so
// the next Assemble takes the path of a first mount.
struct MountCounts {
  std::mutex mu;  // held across the mount and unmount commands
  std::map<std::string, int> users;
  Limits limits;
};

MountCounts& Counts() {
  static MountCounts* c = new MountCounts();  // used until the process ends
  return *c;
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative there
// and count as control characters.
bool Control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A string member, "" when absent or null; false when present of another type.
bool StringMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The environment of the mount program: ours, with the password as PASSWD (and no
// other way of giving one).
std::vector<std::string> MountEnv(const std::string& password) {
  // Inherited password variables are removed first, so the mount program sees exactly one, the one
  // added below.
  std::vector<std::string> env = sutils::ChildEnvironment();
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("PASSWD=") || kv.starts_with("PASSWD_FD=") || kv.starts_with("PASSWD_FILE=");
  });
  env.push_back("PASSWD=" + password);
  return env;
}

// The result is ignored because the point is often not mounted when Assemble clears it, and umount
// then fails as expected.
void ForceUmount(const std::string& mount_point, std::chrono::milliseconds limit) {
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("umount", {"-f", mount_point}), limit));
}

}  // namespace

std::string SambaUUID(std::string_view host, std::string_view user, std::string_view share) {
  return fs::StorageID({host, user, share});
}

// The comma matters most: it separates mount options, so a user "a,b" would end the username at
// "a" and make "b" an option of its own. The share goes into the source, not the options, so it
// may contain "=".
bool ValidMountValues(std::string_view host, std::string_view user, std::string_view share) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  if (host.front() == '-') return false;
  for (char c : user) {
    if (Control(c) || c == ',' || c == '=' || c == '/' || c == '\\') return false;
  }
  for (char c : share) {
    if (Control(c) || c == '/' || c == '\\' || c == ',') return false;
  }
  return true;
}

void SetLimits(Limits l) {
  std::lock_guard lk(Counts().mu);
  Counts().limits = l;
}

// Returns a copy, so Description can probe without keeping the lock that mounts and unmounts wait
// for.
Limits CurrentLimits() {
  std::lock_guard lk(Counts().mu);
  return Counts().limits;
}

// Lowers the count but never unmounts, even at zero. After Destroy `holds_` is false and nothing
// is given back twice.
Samba::~Samba() {
  if (!holds_) return;
  // Dropped without Destroy: another backend of this share is the registered one, or
  // the registry let go of it; the mount stays for them.
  auto& c = Counts();
  std::lock_guard lk(c.mu);
  if (auto it = c.users.find(mount_point_); it != c.users.end() && --it->second <= 0) c.users.erase(it);
}

Status Samba::Assemble(std::string_view, const nlohmann::json& config) {
  if (!config.is_object()) return Err(std::string(kErrParam));
  std::string sealed;
  if (!StringMember(config, "host", host_) || !StringMember(config, "user", user_) ||
      !StringMember(config, "password", password_) || !StringMember(config, "namespace", share_) ||
      !StringMember(config, std::string(kSealedPasswordKey).c_str(), sealed)) {
    return Err(std::string(kErrParam));
  }
  // The password was read above just to check its type; the value in use comes from ReadSecret
  // below.
  password_.clear();
  if (auto it = config.find("mountTime"); it != config.end() && !it->is_null() && !it->is_number()) {
    return Err(std::string(kErrParam));
  }
  const std::string uuid = SambaUUID(host_, user_, share_);
  if (auto st = common_.Assemble(uuid, config); !st) return st;
  // Both forms of the password are stripped, so `config_` never holds one; StoredConfig adds the
  // sealed form again from `password_`.
  config_ = config;
  config_.erase("password");
  config_.erase(std::string(kSealedPasswordKey));
  // Clear from a request, sealed from a stored configuration.
  auto password = fs::ReadSecret(config, "password", kSealedPasswordKey);
  if (!password) {
    core::log::Errorf("挂载失败:{}", "the stored password cannot be opened with the device key");
    return Err(std::string(kErrAssemble));
  }
  password_ = std::move(*password);
  // A NUL in the password is refused below because it travels as an environment string, which
  // would end at that byte.
  mount_point_ = "/mnt/" + uuid;
  // Values that would change the source or the option list are never mounted.
  if (!ValidMountValues(host_, user_, share_) || password_.find('\0') != std::string::npos) {
    core::log::Errorf("挂载失败:{}", "host, user or share not usable in a mount");
    return Err(std::string(kErrAssemble));
  }

  auto& c = Counts();
  {
    // Held through the probe or the mount commands, so no Destroy can unmount the point between
    // the count check and the increment. With the default limits a first mount may keep other SMB
    // mounts waiting for about 70 s: 10 s for umount and 60 s for mount.
    std::lock_guard lk(c.mu);
    auto it = c.users.find(mount_point_);
    if (it != c.users.end() && it->second > 0) {
      // Mounted for another space: this space joins it once the server takes its login.
      if (!ProbeSMB(host_, user_, password_, share_, c.limits.probe)) {
        core::log::Errorf("挂载失败:{}", "the server refused the login");
        return Err(std::string(kErrAssemble));
      }
      ++it->second;
    } else {
      // Clears a mount left by an earlier process or a failed assemble, so the new one is not
      // stacked on top of it.
      ForceUmount(mount_point_, c.limits.umount);
      if (auto st = sutils::MkdirAll(sutils::RootPath(mount_point_), 0755); !st) {
        core::log::Errorf("挂载失败:{}", st.error().msg);
        return Err(std::string(kErrAssemble));
      }
      // Host "nas", share "media" and user "u1" give the source "//nas/media" and the options
      // "username=u1,multichannel,max_channels=2".
      auto cmd = sutils::Cmd("mount", {"-t", "cifs", "//" + host_ + "/" + share_, mount_point_, "-o",
                                       "username=" + user_ + ",multichannel,max_channels=2"});
      cmd.env = MountEnv(password_);
      auto out = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(cmd), c.limits.mount));
      // Any error output counts as failure, even when the program exits successfully.
      if (!out.ok() || !out.err.empty()) {
        core::log::Errorf("挂载失败:{}", out.err.empty() ? out.status.error().msg : out.err);
        return Err(std::string(kErrAssemble));
      }
      c.users[mount_point_] = 1;
    }
    // Set under the lock on both paths, once the count includes this object.
    holds_ = true;
  }
  auto st = MountedFS::Assemble(uuid, nlohmann::json{{"storageType", std::string(ufi::kSMBClient)},
                                                     {"uuid", uuid},
                                                     {"root", mount_point_}});
  if (!st) {
    // Not registered: the count goes back, the share stays mounted until the next
    // assemble of it clears the point.
    std::lock_guard lk(c.mu);
    if (auto it = c.users.find(mount_point_); it != c.users.end() && --it->second <= 0) c.users.erase(it);
    holds_ = false;
  }
  return st;
}

// Probes the server on each call and may block for the probe limit, 5 s by default. An unreachable
// server yields `isAccessible` false, not a missing description.
std::shared_ptr<fs::FSDescription> Samba::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = std::string(kName);
  d->Desc = user_ + "@" + host_ + "/" + share_;
  d->UUID = UUID();
  const bool up = ProbeSMB(host_, user_, password_, share_, CurrentLimits().probe);
  d->Ext = nlohmann::json{{"isAccessible", up}};
  return d;
}

// With two spaces on one share the count is 2: the first Destroy lowers it to 1 and leaves the
// mount, the second reaches 0, erases the entry and unmounts. A repeated call stops at `holds_`.
// The unmount runs under the lock, so a new Assemble cannot mount the point in between.
Status Samba::Destroy() {
  auto& c = Counts();
  std::lock_guard lk(c.mu);
  if (!holds_) return Ok();
  holds_ = false;
  auto it = c.users.find(mount_point_);
  if (it != c.users.end() && --it->second > 0) return Ok();
  if (it != c.users.end()) c.users.erase(it);
  ForceUmount(mount_point_, c.limits.umount);
  return Ok();
}

nlohmann::json Samba::StoredConfig() const {
  nlohmann::json out = config_;
  if (auto s = fs::SealMember(out, "password", kSealedPasswordKey, password_); !s) {
    core::log::Errorf("SMB mount {}: sealing the password: {}", UUID(), s.error().msg);
  }
  return out;
}

}  // namespace tvl::stratafs::samba
