// Samba, and Time Machine backups through Samba: the share types "samba" (SAMBA) and
// "netatalk" (Netatalk, whose AFP daemon is only ever stopped).
//
// Every reload rebuilds the whole configuration from the enabled virtual users of both
// types: /etc/samba/smb.conf (the global section) and one /etc/samba/<login>.smb.conf
// per login with that login's share sections, which smbd loads through `config file`
// for the connecting user. The Samba password entries follow the virtual users through
// `pdbedit` (the password on its standard input only); SMB and the Time Machine disks
// are announced over mDNS through the OS service.
//
//   // alice's main login shares her personal space; the device has pools A and B
//   ShareExt ext{true, {{"alice", "alice", "main", "个人空间", true, {}}}, {}};
//   ShareFS().AddVuser(ugn, "samba", "alice", "pw", true, "/ufi/pool-raw/syspool", ext);
//   // -> /etc/samba/alice.smb.conf: sections [个人空间-A] and [个人空间-B]
//
// Every file lies under the sandbox root (sutils::RootPath), and so do the absolute
// paths written into them (log file, `config file`, share paths): on the appliance
// they are the plain ones. Files get mode 0664, written through a temporary file and
// a rename. Names and paths that would change the meaning of the file (a control
// character, "%", for share names also "[", "]" and "/") are never written: the entry
// is left out. Samba's default `wide links = no` stays, so a link made over another
// protocol never leads out of a share.
//
// Thread-safe: one lock serialises the reloads of "samba" (also those that "netatalk"
// asks for).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/disk.h"
#include "common/osentity/network.h"
#include "common/sutils/cmd.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/capabilities.h"

namespace tvl::core::fsshare {

// The stored settings of the whole service: system key-value row "smb-conf" /
// "smb-conf" / "smb-conf".
inline constexpr std::string_view kSmbConfKey = "smb-conf";
inline constexpr std::string_view kSmbProtoNT1 = "NT1";

struct SAMBACommonConf {
  std::string MinProtocol;  // "NT1", "SMB2" or "SMB3"; empty counts as "NT1"
  bool EnableServerMultiChannelSupport = false;
  bool operator==(const SAMBACommonConf&) const = default;
};
void to_json(nlohmann::json& j, const SAMBACommonConf& c);
void from_json(const nlohmann::json& j, SAMBACommonConf& c);
// "NT1", "SMB2", "SMB3".
bool IsSmbProtocol(std::string_view p);

// A whole space shared by a login: its shares are sambaName "-" poolLabel, one a pool.
struct SambaShareNamespace {
  std::string Username, Groupname, Namespace, SambaName;
  bool Enabled = false;
  std::vector<std::string> ShareList;  // filled in the replies of the routes
  bool operator==(const SambaShareNamespace&) const = default;
};
// A single folder shared by a login under sambaName.
struct SambaShareUFI {
  std::string Username, Groupname, Namespace, SambaName, UFI;
  bool Enabled = false;
  bool operator==(const SambaShareUFI&) const = default;
};
// The ext of a "samba" virtual user.
struct ShareExt {
  bool IsPrimary = false;
  std::vector<SambaShareNamespace> ShareNamespaces;
  std::vector<SambaShareUFI> SambaShareUFIs;  // "sambaShareUFIs" left out when empty
  bool operator==(const ShareExt&) const = default;
};
void to_json(nlohmann::json& j, const SambaShareNamespace& s);
void from_json(const nlohmann::json& j, SambaShareNamespace& s);
void to_json(nlohmann::json& j, const SambaShareUFI& s);
void from_json(const nlohmann::json& j, SambaShareUFI& s);
void to_json(nlohmann::json& j, const ShareExt& e);
void from_json(const nlohmann::json& j, ShareExt& e);

// A text that may stand in the configuration: no control character and no "%".
bool IsSafeSmbValue(std::string_view s);
// A share name: not empty, a safe value without "[", "]" and "/".
bool IsValidSmbShareName(std::string_view s);

// What the Samba reload reaches outside, beside the share environment's runner and
// store (env.h). Unset members take the appliance's own.
struct SambaEnv {
  // The pools of a space in the OS service's order (none on failure).
  std::function<std::vector<osentity::StoragePoolBasicData>(const UGN&)> pools;
  // The stored settings; absent or unreadable: the empty record.
  std::function<SAMBACommonConf()> common_conf;
  // The OS service's mDNS responder.
  std::function<Status(const osentity::MDNSInfo&)> add_mdns;
  std::function<Status(const osentity::MDNSInfo&)> del_mdns;
  // The host folder of a Time Machine UFI of the owner, its ".TimeMachine" folder made
  // through the virtual file system; an error when the storage cannot be opened.
  std::function<Result<std::string>(const UGN&, std::string_view ufi)> time_machine_folder;
  // The host folder of a single shared folder (RealPath); an error skips the entry.
  std::function<Result<std::string>(const UGN&, std::string_view ufi)> folder;
};
SambaEnv CurrentSambaEnv();
// Replaces the environment for a scope (tests).
class ScopedSambaEnv {
 public:
  explicit ScopedSambaEnv(SambaEnv env);
  ~ScopedSambaEnv();
  ScopedSambaEnv(const ScopedSambaEnv&) = delete;
  ScopedSambaEnv& operator=(const ScopedSambaEnv&) = delete;

 private:
  SambaEnv saved_;
};

// The global file's text for the settings (the root-prefixed paths in it), and one
// share section of a login (with the VFS modules of Debian 12 when asked).
std::string SmbGlobalText(const SAMBACommonConf& c);
std::string SmbShareSection(std::string_view login, std::string_view folder, std::string_view name, bool debian12);

// "samba": smbd and nmbd. Starts and stops its daemons itself (smbd, then nmbd; the
// first failure), whether it has users or not.
class SAMBA final : public VuserShareFS,
                    public AddVuserHandler,
                    public DelVuserHandler,
                    public StartSrvHandler,
                    public StopSrvHandler,
                    public ReloadSrvHandler,
                    public CleanAllHandler {
 public:
  static SAMBA& Instance();
  // Announces "samba" (_smb._tcp, 445), takes the distribution's share extensions
  // (Debian 12: the VFS modules), then reloads.
  Status Init() override;
  Status AddVuser(const Vuser& v) override;
  Status DelVuser(const Vuser& v) override;
  Status StartSrv() override;
  Status StopSrv() override;
  // The rebuild; only a failed write of smb.conf and the final reload or restart of
  // the daemons fail it. With no enabled "samba" and "netatalk" users the daemons are
  // stopped and "TimeMachine" is withdrawn.
  Status ReloadSrv() override;
  // Removes the per-login files.
  Status CleanAll() override;

 private:
  // The Time Machine logins: their files and the "TimeMachine" record.
  void loadTimeMachine(const std::vector<Vuser>& users);
  std::mutex mu_;
  bool debian12_ = false;
};

// "netatalk": a Time Machine disk of a space, served by Samba.
class Netatalk final : public VuserShareFS,
                       public AddVuserHandler,
                       public DelVuserHandler,
                       public ReloadSrvHandler,
                       public CleanAllHandler {
 public:
  static Netatalk& Instance();
  // Stops the unit netatalk (outcome ignored).
  Status Init() override;
  Status AddVuser(const Vuser& v) override;
  Status DelVuser(const Vuser& v) override;
  // The facade's reload of "samba".
  Status ReloadSrv() override;
  // Removes /etc/netatalk/afp.conf.
  Status CleanAll() override;
};

// The Samba password entry of a virtual user: removed, then made with its password
// (pdbedit -a -u NAME -t, the password twice on standard input); pdbedit's error
// output on failure. The removal never fails.
Status AddSmbUser(const Vuser& v);
Status DelSmbUser(const Vuser& v);

}  // namespace tvl::core::fsshare
