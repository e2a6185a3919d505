/*
 * Turns the stored users of the Samba and netatalk types into Samba's configuration files and
 * password entries. A reload writes the global file, removes the per-login files, writes them anew
 * from the users' records and then makes Samba read them. The global file points to the per-login
 * file through a %U pattern, so a session gets the shares of its own login. Texts from records are
 * checked before they go into a section, because the section builders do not escape anything.
 * Reloads are serialised by mu_, while the replaceable hooks have a lock of their own.
 */
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/osentity/version.h"
#include "common/sutils/fileio.h"
#include "common/sutils/owned_fd.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kSambaDir = "/etc/samba";
constexpr std::string_view kLoginSuffix = ".smb.conf";
constexpr mode_t kConfMode = 0664;
constexpr std::string_view kSectionPad = "                                        ";  // 40 blanks
constexpr std::string_view kShareVfs = "\n\tvfs objects = streams_xattr io_uring\n\n";
constexpr std::string_view kTimeMachineVfs = "\n\tvfs objects = catia fruit streams_xattr\n\n";
constexpr std::string_view kMDNSSamba = "samba";
constexpr std::string_view kMDNSTimeMachine = "TimeMachine";
constexpr int64_t kSmbPort = 445;
// Bounds each run of pdbedit and smbcontrol; a reload waits for both with mu_ held, so a hanging
// tool would block later reloads.
constexpr std::chrono::seconds kToolLimit{20};

std::mutex env_mu;
SambaEnv& Stored() {
  static SambaEnv env;
  return env;
}

SAMBACommonConf StoredCommonConf() {
  // A failed read is ignored and c is returned as it then stands; SmbGlobalText replaces an empty
  // MinProtocol in it.
  SAMBACommonConf c;
  (void)kv::GetSysKV(kSmbConfKey, kSmbConfKey, kSmbConfKey, &c);
  return c;
}

// The host folder of a UFI of the owner (RealPath), under the sandbox root.
Result<std::string> HostFolder(const UGN& ugn, std::string_view text) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) return std::unexpected(u.error());
  auto host = stratafs::mountedfs::RealPath(ugn, u->StorageType, u->UUID, u->FullPath);
  if (!host) return std::unexpected(host.error());
  return sutils::RootPath(*host);
}

Result<std::string> TimeMachineFolder(const UGN& ugn, std::string_view text) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) return std::unexpected(u.error());
  stratafs::vfs::VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  // The folder is made through the storage's own backend, so a storage that cannot be loaded ends
  // this before a host path is worked out.
  auto v = stratafs::vfs::LoadFromConfig(rec);
  if (!v) return std::unexpected(v.error());
  if (auto st = (*v)->Backend()->MkdirAll(sutils::JoinPath({u->FullPath, ".TimeMachine"}), 0755); !st) {
    return std::unexpected(st.error());
  }
  return HostFolder(ugn, text);
}

std::string SambaFile(std::string_view name) { return sutils::RootPath(std::string(kSambaDir) + "/" + std::string(name)); }

Status WriteSmbConfig(const std::string& path, std::string_view text) {
  // Makes the folder first, since the write would fail without it on a system where /etc/samba
  // does not exist yet.
  if (auto st = sutils::MkdirAll(stdfs::path(path).parent_path().string(), 0755); !st) return st;
  return sutils::WriteFileAtomic(path, text, kConfMode);
}

// Every plain file of the folder whose name ends in ".smb.conf".
void CleanSmbConfigWithSuffix() {
  std::error_code ec;
  stdfs::directory_iterator it(SambaFile(""), ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, because it is unspecified whether a
  // directory iterator still shows entries removed while it runs.
  std::vector<stdfs::path> doomed;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // The leading dot of the suffix spares the main file: "bob.smb.conf" matches, "smb.conf" does
    // not.
    if (!e.is_directory(ec) && name.ends_with(kLoginSuffix)) doomed.push_back(e.path());
  }
  for (const auto& p : doomed) stdfs::remove(p, ec);
}

}  // namespace

// Texts go in unescaped, so callers must have checked them, as LoginFile does with SectionSafe.
// The login is the only valid user and also an admin user, for whom Samba carries out file
// operations as root.
std::string SmbShareSection(std::string_view login, std::string_view folder, std::string_view name, bool debian12) {
  std::string s;
  s.append("\n[").append(name).append("]").append(kSectionPad);
  s.append("\n\tcomment = ").append(name);
  s.append("\n\tpath = ").append(folder);
  s.append("\n\twritable = yes\n\tvalid users = ").append(login);
  s.append("\n\tadmin users = ").append(login);
  s.append("\n\tpublic = no\n\tbrowseable = yes\n\tguest ok = no\n\n\tuse sendfile = yes\n\n");
  if (debian12) s.append(kShareVfs);
  return s;
}

namespace {

// The Time Machine section (M).
std::string TimeMachineSection(std::string_view login, std::string_view folder, bool debian12) {
  std::string s;
  // For the login "bob" the section is "[bob Time Machine]". loadTimeMachine announces the same
  // text as adVN, and the two must stay equal for a Mac to find the share.
  s.append("\n[").append(login).append(" Time Machine]").append(kSectionPad);
  s.append("\n\tpath = ").append(folder);
  s.append("\n \tpublic = no\n\tbrowseable = yes\n\twritable = yes\n\tvalid users = ").append(login);
  s.append("\n\tadmin users = ").append(login);
  s.append(
      "\n\t# time machine\n\tinherit acls = yes\n\tfruit:metadata = stream\n\t#fruit:model = MacPro\n"
      "\tfruit:time machine = yes\n\tfruit:posix_rename = yes\n\tfruit:veto_appledouble = no\n"
      "\tfruit:wipe_intentionally_left_blank_rfork = yes\n\tfruit:delete_empty_adfiles = yes\n\n");
  if (debian12) s.append(kTimeMachineVfs);
  return s;
}

// A section is written only when every text in it keeps the file's meaning.
bool SectionSafe(std::string_view login, std::string_view folder, std::string_view name) {
  // The folder stands after "path =" and may hold slashes and brackets; the name stands between
  // brackets, so it has the stricter check.
  return IsValidLoginName(kSamba, login) && IsSafeSmbValue(folder) && !folder.empty() && IsValidSmbShareName(name);
}

// Builds the text of one login's file: first a section for each pool of every enabled namespace,
// then one for each enabled single folder. A share that cannot be written is logged and skipped
// without touching the others, so the result may be empty.
std::string LoginFile(const Vuser& v, const SambaEnv& env, bool debian12) {
  // A record that does not decode throws: the caller leaves the login out.
  const ShareExt ext = v.Ext.get<ShareExt>();
  std::string text;
  for (const auto& ns : ext.ShareNamespaces) {
    if (!ns.Enabled) continue;
    const UGN owner{ns.Username, ns.Groupname, ns.Namespace};
    for (const auto& pool : env.pools(owner)) {
      // The label makes the share name and PoolName makes the path: a SambaName "Home" with pools
      // labelled "a" and "b" gives the shares "Home-a" and "Home-b".
      const std::string name = ns.SambaName + "-" + pool.PoolLabel;
      const std::string folder = sutils::RootPath(owner.GetRealPrefix(pool.PoolName));
      // The pool name needs its own check because it is already part of the path, which
      // SectionSafe judges only as a whole.
      if (!osentity::IsValidPoolName(pool.PoolName) || !SectionSafe(v.User, folder, name)) {
        log::Warnf("samba 共享 {} 含不可写入配置的字符, 跳过", name);
        continue;
      }
      text += SmbShareSection(v.User, folder, name, debian12);
    }
  }
  for (const auto& f : ext.SambaShareUFIs) {
    if (!f.Enabled) continue;
    auto folder = env.folder(UGN{f.Username, f.Groupname, f.Namespace}, f.UFI);
    if (!folder) {
      log::Debugf("samba 共享目录 {} 跳过: {}", f.UFI, folder.error().msg);
      continue;
    }
    if (!SectionSafe(v.User, *folder, f.SambaName)) {
      log::Warnf("samba 共享 {} 含不可写入配置的字符, 跳过", f.SambaName);
      continue;
    }
    text += SmbShareSection(v.User, *folder, f.SambaName, debian12);
  }
  return text;
}

}  // namespace

// ---- Records -------------------------------------------------------------------

void to_json(json& j, const SAMBACommonConf& c) {
  j = json{{"minProtocol", c.MinProtocol}, {"enableServerMultiChannelSupport", c.EnableServerMultiChannelSupport}};
}
void from_json(const json& j, SAMBACommonConf& c) {
  // value() falls back to the default only when the key is absent; a value of the wrong type, null
  // included, throws.
  c.MinProtocol = j.value("minProtocol", std::string());
  c.EnableServerMultiChannelSupport = j.value("enableServerMultiChannelSupport", false);
}
bool IsSmbProtocol(std::string_view p) { return p == "NT1" || p == "SMB2" || p == "SMB3"; }

void to_json(json& j, const SambaShareNamespace& s) {
  j = json{{"username", s.Username},   {"groupname", s.Groupname}, {"namespace", s.Namespace},
           {"sambaName", s.SambaName}, {"enabled", s.Enabled},     {"shareList", s.ShareList}};
}
void from_json(const json& j, SambaShareNamespace& s) {
  s.Username = j.value("username", std::string());
  s.Groupname = j.value("groupname", std::string());
  s.Namespace = j.value("namespace", std::string());
  s.SambaName = j.value("sambaName", std::string());
  s.Enabled = j.value("enabled", false);
  s.ShareList.clear();
  // A null list is taken as empty, since reading a vector from null would throw.
  if (auto it = j.find("shareList"); it != j.end() && !it->is_null()) s.ShareList = it->get<std::vector<std::string>>();
}
void to_json(json& j, const SambaShareUFI& s) {
  j = json{{"username", s.Username},   {"groupname", s.Groupname}, {"namespace", s.Namespace},
           {"sambaName", s.SambaName}, {"ufi", s.UFI},             {"enabled", s.Enabled}};
}
void from_json(const json& j, SambaShareUFI& s) {
  s.Username = j.value("username", std::string());
  s.Groupname = j.value("groupname", std::string());
  s.Namespace = j.value("namespace", std::string());
  s.SambaName = j.value("sambaName", std::string());
  s.UFI = j.value("ufi", std::string());
  s.Enabled = j.value("enabled", false);
}
void to_json(json& j, const ShareExt& e) {
  j = json{{"isPrimary", e.IsPrimary}, {"shareNamespaces", e.ShareNamespaces}};
  // Left out when empty, unlike shareNamespaces; from_json reads an absent key as an empty list,
  // so the record comes back the same.
  if (!e.SambaShareUFIs.empty()) j["sambaShareUFIs"] = e.SambaShareUFIs;
}
void from_json(const json& j, ShareExt& e) {
  // Throws before any field of e is changed. ReloadSrv catches it and leaves that one login out.
  if (!j.is_object()) throw json::type_error::create(302, "ext is not an object", &j);
  e.IsPrimary = j.value("isPrimary", false);
  e.ShareNamespaces.clear();
  e.SambaShareUFIs.clear();
  if (auto it = j.find("shareNamespaces"); it != j.end() && !it->is_null()) {
    e.ShareNamespaces = it->get<std::vector<SambaShareNamespace>>();
  }
  if (auto it = j.find("sambaShareUFIs"); it != j.end() && !it->is_null()) {
    e.SambaShareUFIs = it->get<std::vector<SambaShareUFI>>();
  }
}

// Samba expands % sequences in values, as the global text uses with %m and %U, so a folder "/a/%U"
// would name a different path for each login.
bool IsSafeSmbValue(std::string_view s) { return IsOneLineValue(s) && s.find('%') == std::string_view::npos; }

bool IsValidSmbShareName(std::string_view s) {
  // A bracket would break the section header, and a slash separates the share from the path in an
  // SMB address: "a]b" and "a/b" are both refused.
  return !s.empty() && IsSafeSmbValue(s) && s.find_first_of("[]/") == std::string_view::npos;
}

// ---- Environment ---------------------------------------------------------------

SambaEnv CurrentSambaEnv() {
  SambaEnv env;
  {
    std::lock_guard lk(env_mu);
    env = Stored();
  }
  // Filled into the copy after the lock is released, so the stored value keeps its unset members
  // and a hook may itself ask for the environment.
  if (!env.pools) env.pools = [](const UGN& ugn) { return gateway::GetStoragePoolBasicInfos(ugn); };
  if (!env.common_conf) env.common_conf = StoredCommonConf;
  if (!env.add_mdns) env.add_mdns = gateway::AddMDNSService;
  if (!env.del_mdns) env.del_mdns = gateway::DelMDNSService;
  if (!env.time_machine_folder) env.time_machine_folder = TimeMachineFolder;
  if (!env.folder) env.folder = HostFolder;
  return env;
}

ScopedSambaEnv::ScopedSambaEnv(SambaEnv env) {
  std::lock_guard lk(env_mu);
  // Saves the value as stored, unset members included, so the destructor brings back the same
  // state and not a filled copy.
  saved_ = std::exchange(Stored(), std::move(env));
}

ScopedSambaEnv::~ScopedSambaEnv() {
  std::lock_guard lk(env_mu);
  Stored() = std::move(saved_);
}

// ---- Texts ---------------------------------------------------------------------

std::string SmbGlobalText(const SAMBACommonConf& c) {
  const std::string proto = c.MinProtocol.empty() ? std::string(kSmbProtoNT1) : c.MinProtocol;
  std::string s;
  // %m stays in the text for Samba to replace with the client's name, which gives each client its
  // own log.
  s.append("\n[global]\n\tlogfile=").append(sutils::RootPath("/var/log/samba/%m.log"));
  s.append(
      "\n\tmax log size = 50\n\n\tworkgroup = SAMBA\n\tsecurity = user\n\n\tmax connections = 0\n\tdeadtime = 0\n\n"
      "\tusershare max shares = 0\n\tusershare allow guests = no\n\tusershare owner only = yes\n\n"
      "\tlocal master = no\n\n\tpassdb backend = tdbsam\n\tencrypt passwords = yes\n\n\tconfig file = ");
  // Samba replaces %U with the session's user name, so a session of "bob" goes on to bob.smb.conf.
  // The pattern must match the names ReloadSrv and loadTimeMachine build from kLoginSuffix.
  s.append(SambaFile("%U.smb.conf")).append("\n\n");
  s.append("\n\tmin protocol = ").append(proto);
  s.append("\n\tserver multi channel support = ").append(c.EnableServerMultiChannelSupport ? "yes" : "no");
  s.append(
      "\n\taio read size = 1\t\t\t\t\t\n\taio write size = 1\n\tsocket options = TCP_NODELAY IPTOS_LOWDELAY\n"
      "\tunix charset = UTF-8\n\tfruit:locking = none\n\n");
  return s;
}

// ---- Password entries ----------------------------------------------------------

Status DelSmbUser(const Vuser& v) {
  // The outcome is dropped, so removing an entry that does not exist also succeeds; AddSmbUser
  // depends on this for a login that is new.
  const ShareEnv env = CurrentShareEnv();
  (void)env.run(sutils::WithTimeout(sutils::Cmd("pdbedit", {"-x", "-u", v.User}), kToolLimit));
  return Ok();
}

// Removes the old entry and then adds a new one, so a changed password takes effect. If a later
// step fails, the login can be left without any entry.
Status AddSmbUser(const Vuser& v) {
  (void)DelSmbUser(v);
  // The password reaches pdbedit on its standard input only: a pipe that holds both
  // lines before the program starts (far below a pipe's buffer).
  const std::string input = v.Password + "\n" + v.Password + "\n";
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; an inherited
  // write end would hold back the end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + std::strerror(errno));
  sutils::OwnedFd read_end(fds[0]);
  {
    // Closes at the end of this block, before pdbedit starts, so the program finds the end of
    // input after the two lines.
    sutils::OwnedFd write_end(fds[1]);
    // A short write counts as a failure too, since pdbedit would get a cut password or no second
    // line to compare.
    if (::write(write_end.fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      return Err(std::string("pipe: ") + std::strerror(errno));
    }
  }
  sutils::Command c = sutils::WithTimeout(sutils::Cmd("pdbedit", {"-a", "-u", v.User, "-t"}), kToolLimit);
  // The command takes the bare descriptor while read_end goes on owning it, so read_end must live
  // until the run is over.
  c.stdin_fd = read_end.fd;
  return RunStatus(CurrentShareEnv(), c);
}

// ---- SAMBA ---------------------------------------------------------------------

SAMBA& SAMBA::Instance() {
  static SAMBA instance;
  return instance;
}

Status SAMBA::Init() {
  const SambaEnv env = CurrentSambaEnv();
  (void)env.add_mdns(osentity::MDNSInfo{std::string(kMDNSSamba), "_smb._tcp", kSmbPort, {}});
  {
    // The block ends before ReloadSrv, which locks mu_ itself; holding it across that call would
    // lock it twice in one thread. The flag has to be set by then, because it decides whether
    // sections get their vfs objects line.
    std::lock_guard lk(mu_);
    debian12_ = osentity::LinuxDistro == 2;
  }
  return ReloadSrv();
}

Status SAMBA::AddVuser(const Vuser& v) { return AddSmbUser(v); }

Status SAMBA::DelVuser(const Vuser& v) { return DelSmbUser(v); }

Status SAMBA::StartSrv() { return SystemdStartService(ToServiceNames(kSamba)); }

Status SAMBA::StopSrv() { return SystemdStopService(ToServiceNames(kSamba)); }

Status SAMBA::CleanAll() {
  // Only the per-login files go; smb.conf and the password entries stay.
  CleanSmbConfigWithSuffix();
  return Ok();
}

// Works through the whole configuration each time. A failed smb.conf ends it at once, while a
// login that fails is logged and left out; apart from smb.conf, only the final smbcontrol run or
// restart can make the result an error.
Status SAMBA::ReloadSrv() {
  std::lock_guard lk(mu_);
  const SambaEnv env = CurrentSambaEnv();
  if (auto st = WriteSmbConfig(SambaFile("smb.conf"), SmbGlobalText(env.common_conf())); !st) {
    log::Errorf("写入 samba 配置失败: {}", st.error().msg);
    return st;
  }
  // Clears files of logins that the store no longer returns, which would otherwise keep offering
  // their shares. The current logins have no file from here until theirs is written below.
  CleanSmbConfigWithSuffix();
  const auto samba = GetVusersByType(kSamba);
  const auto netatalk = GetVusersByType(kNetatalk);
  const auto units = ToServiceNames(kSamba);
  // Netatalk users are served by Samba as well, so it is stopped only when both lists are empty.
  if (samba.empty() && netatalk.empty()) {
    (void)SystemdStopService(units);
    (void)env.del_mdns(osentity::MDNSInfo{std::string(kMDNSTimeMachine), "", 0, {}});
    return Ok();
  }
  for (const auto& v : samba) {
    // The login becomes part of a file name as well as of the section text, so an unfit one must
    // be dropped before either is built.
    if (v.Ext.is_null() || !IsValidLoginName(kSamba, v.User)) continue;
    std::string text;
    try {
      text = LoginFile(v, env, debian12_);
    } catch (const std::exception& e) {
      log::Debugf("samba 用户 {} 的配置无法解析: {}", v.User, e.what());
      continue;
    }
    // The file is written even when text is empty, so a login without a usable share still has a
    // file for the %U pattern to find.
    if (auto st = WriteSmbConfig(SambaFile(v.User + std::string(kLoginSuffix)), text); !st) {
      log::Errorf("写入 {} 的 samba 配置失败: {}", v.User, st.error().msg);
    }
  }
  // Has to come before the step below, so that Samba finds the Time Machine files when it reads
  // its configuration again.
  loadTimeMachine(netatalk);
  // A running Samba is told to read its files again without a restart; one that is not active is
  // started through the restart.
  if (SystemdIsServiceActive(units)) {
    const ShareEnv share = CurrentShareEnv();
    return RunStatus(share, sutils::WithTimeout(sutils::Cmd("smbcontrol", {"all", "reload-config"}), kToolLimit));
  }
  return SystemdRestartService(units);
}

// Called by ReloadSrv with mu_ held; it reads debian12_ and must not take the lock itself. A user
// is announced only after the password entry, the folder and the file have all succeeded, so a
// failed user is not offered as a disk.
void SAMBA::loadTimeMachine(const std::vector<Vuser>& users) {
  const SambaEnv env = CurrentSambaEnv();
  std::map<std::string, std::string> txt;
  for (size_t i = 0; i < users.size(); ++i) {
    const Vuser& v = users[i];
    if (!IsValidLoginName(kNetatalk, v.User)) continue;
    // Makes the password entry anew at each reload, whereas the loop over Samba users in ReloadSrv
    // makes none and relies on AddVuser.
    if (auto st = AddSmbUser(v); !st) {
      log::Errorf("time machine 用户 {} 添加失败: {}", v.User, st.error().msg);
      continue;
    }
    auto folder = env.time_machine_folder(v.UGN, v.UFI);
    if (!folder) {
      log::Errorf("time machine 用户 {} 的存储无法打开: {}", v.User, folder.error().msg);
      continue;
    }
    if (!IsSafeSmbValue(*folder) || folder->empty()) continue;
    if (auto st = WriteSmbConfig(SambaFile(v.User + std::string(kLoginSuffix)), TimeMachineSection(v.User, *folder, debian12_));
        !st) {
      log::Errorf("写入 {} 的 time machine 配置失败: {}", v.User, st.error().msg);
      continue;
    }
    // The number is the place in the list, so keys stay unique but may have gaps: when the second
    // of three users is skipped, the keys are dk0 and dk2.
    txt["dk" + std::to_string(i)] = "adVN=" + v.User + " Time Machine,adVF=0x82";
  }
  if (txt.empty()) {
    // No disk is served: nothing is left to announce.
    (void)env.del_mdns(osentity::MDNSInfo{std::string(kMDNSTimeMachine), "", 0, {}});
    return;
  }
  // Added only after the check for an empty map, which would otherwise never hold.
  txt["sys"] = "waMa=0,adVF=0x100";
  (void)env.add_mdns(osentity::MDNSInfo{std::string(kMDNSTimeMachine), "_adisk._tcp", kSmbPort, std::move(txt)});
}

}  // namespace tvl::core::fsshare
