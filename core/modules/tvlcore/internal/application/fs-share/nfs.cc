#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/sutils/fileio.h"
#include "common/sutils/own_processes.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"

namespace tvl::core::fsshare {
namespace {

constexpr std::string_view kUnit = "nfs-ganesha";
constexpr std::string_view kDaemon = "ganesha.nfsd";
constexpr int64_t kFirstExportId = 100;
// Ganesha keeps an Export_Id in 16 bits.
constexpr int64_t kLastExportId = 65535;

// The header of every ganesha.conf: the protocols and their fixed ports, what every
// export allows, the log level.
constexpr std::string_view kHeader =
    "###################################################\n"
    "#\n"
    "# NFS-Ganesha of the appliance's NFS shares.\n"
    "# Written afresh at every change of an NFS virtual user.\n"
    "#\n"
    "###################################################\n"
    "\n"
    "NFS_CORE_PARAM {\n"
    "\t# Clients mount an export by its Pseudo path, also over NFSv3.\n"
    "\tmount_path_pseudo = true;\n"
    "\n"
    "\t# The protocols served.\n"
    "\tProtocols = 3,4,9P;\n"
    "\n"
    "\t# Fixed ports, so that the firewall can open them.\n"
    "\tNFS_Port = 2049;\n"
    "\tMNT_Port = 2050;\n"
    "\tNLM_Port = 2051;\n"
    "\tRquota_Port = 875;\n"
    "}\n"
    "\n"
    "EXPORT_DEFAULTS {\n"
    "\t# Every export is writable by every client.\n"
    "\tAccess_Type = RW;\n"
    "\n"
    "\t# Every client user is mapped to the anonymous user.\n"
    "\tSquash = all_squash;\n"
    "}\n"
    "\n"
    "## The object cache keeps its defaults.\n"
    "#MDCACHE {\n"
    "#\t## The number of entries above which the cache is trimmed.\n"
    "#\tEntries_HWMark = 100000;\n"
    "#}\n"
    "\n"
    "LOG {\n"
    "\t## Warnings and worse, of every component.\n"
    "\tDefault_Log_Level = WARN;\n"
    "\n"
    "\t## Levels of single components.\n"
    "\t#Components {\n"
    "\t#\tFSAL = INFO;\n"
    "\t#\tNFS4 = EVENT;\n"
    "\t#}\n"
    "\n"
    "\t## Where the log goes.\n"
    "\t#Facility {\n"
    "\t#\tname = FILE;\n"
    "\t#\tdestination = \"/var/log/ganesha.log\";\n"
    "\t#\tenable = active;\n"
    "\t#}\n"
    "}\n"
    "\n";

// One export: its id, the host folder and the pseudo path.
constexpr std::string_view kExport =
    "EXPORT\n{{\n\t## Export Id (mandatory, each EXPORT must have a unique Export_Id)\n\tExport_Id = {};\n\n"
    "\t## Exported path (mandatory)\n\tPath = '{}';\n\n"
    "\t## Pseudo Path (required for NFSv4 or if mount_path_pseudo = true)\n\tPseudo = '{}';\n\n"
    "\t## Restrict the protocols that may use this export.  This cannot allow\n"
    "\t## access that is denied in NFS_CORE_PARAM.\n\tProtocols = 3,4;\n\n"
    "\t## Access type for clients.  Default is None, so some access must be\n"
    "\t## given. It can be here, in the EXPORT_DEFAULTS, or in a CLIENT block\n\tAccess_Type = RW;\n\n"
    "\t## Exporting FSAL\n\tFSAL {{\n\t\tName = VFS;\n\t}}\n}}\n\n";

constexpr std::string_view kBadParams = "nfs服务参数不合法";
constexpr std::string_view kBadUFI = "nfs服务的ufi错误";
constexpr std::string_view kUnsupported = "不支持此类型存储";

Status WriteConf(std::string_view text) {
  return WriteDaemonFile(kGaneshaConf, text, 0664);
}

// One served export of this reload.
struct Export {
  std::string user, path, pseudo;
};

// The export a user stands for, or nullopt (logged) when it is left out.
std::optional<Export> ExportOf(const Vuser& v) {
  if (v.Ext.is_null()) return std::nullopt;
  std::string pseudo;
  bool decoded = v.Ext.is_object();
  if (decoded) {
    auto it = v.Ext.find("mountPoint");
    if (it != v.Ext.end() && !it->is_null()) {
      decoded = it->is_string();
      if (decoded) pseudo = it->get<std::string>();
    }
  }
  if (!decoded || v.UGN.Owner().empty() || v.UFI.empty()) {
    log::Errorf("{}", kBadParams);
    return std::nullopt;
  }
  auto u = ufi::NewUFIFromSerialize(v.UFI);
  if (!u) {
    log::Errorf("{}", kBadUFI);
    return std::nullopt;
  }
  if (!AcceptedShareStorage(u->StorageType)) {
    log::Errorf("{}", kUnsupported);
    return std::nullopt;
  }
  auto host = ShareHostFolder(v.UGN, *u);
  if (!host) {
    log::Errorf("{}", kBadUFI);
    return std::nullopt;
  }
  // Both go between single quotes in ganesha.conf.
  if (!IsQuotableValue(*host) || !IsQuotableValue(pseudo)) {
    log::Errorf("{}", kBadParams);
    return std::nullopt;
  }
  return Export{v.User, std::move(*host), std::move(pseudo)};
}

// The id of a served export: the one it was given before; a new export gets 100 plus
// its place among this reload's exports, or the next id never given when that is
// higher, so that no id that clients may still hold handles for is given again.
int64_t IdFor(ExportIds& kept, const std::string& user, int64_t place) {
  if (auto it = kept.ids.find(user); it != kept.ids.end()) return it->second;
  int64_t id = std::max(kFirstExportId + place, kept.next);
  if (id > kLastExportId) {
    // Every id was handed out once: the lowest that no export holds now.
    auto held = [&](int64_t n) {
      for (const auto& [_, h] : kept.ids)
        if (h == n) return true;
      return false;
    };
    for (id = kFirstExportId; id < kLastExportId && held(id);) ++id;
  }
  kept.ids[user] = id;
  kept.next = std::max(kept.next, id + 1);
  return id;
}

}  // namespace

NFS& NFS::Instance() {
  static NFS instance;
  return instance;
}

Status NFS::Init() { return ReloadSrv(); }

Status NFS::AddVuser(const Vuser& v) {
  auto u = ufi::NewUFIFromSerialize(v.UFI);
  if (!u) return Err(ErrParam());
  if (!AcceptedShareStorage(u->StorageType)) return Err(ErrUnsupportedStorage());
  return Ok();
}

Status NFS::ReloadSrv() {
  std::lock_guard lk(mu_);
  const std::vector<Vuser> users = GetVusersByType(kNFS);
  const std::vector<std::string> unit{std::string(kUnit)};
  size_t served = 0;
  // With no export in this reload the daemon ends, whatever happened before.
  struct StopWhenEmpty {
    const size_t& served;
    const std::vector<std::string>& unit;
    ~StopWhenEmpty() {
      if (served == 0) (void)SystemdStopService(unit);
    }
  } stop_when_empty{served, unit};
  if (users.empty()) return Ok();

  const DaemonEnv denv = CurrentDaemonEnv();
  ExportIds kept;
  if (auto loaded = denv.export_ids->Load()) {
    kept = std::move(*loaded);
  } else {
    log::Errorf("读取 NFS 导出编号失败: {}", loaded.error().msg);
  }
  // An id goes with its virtual user: a user no longer stored frees it (it is never
  // handed out again while others remain to be given).
  std::set<std::string> stored;
  for (const auto& v : GetAllVusersByType(kNFS)) stored.insert(v.User);
  std::erase_if(kept.ids, [&](const auto& e) { return !stored.contains(e.first); });

  std::string text(kHeader);
  for (const auto& v : users) {
    auto e = ExportOf(v);
    if (!e) continue;
    ::chmod(e->path.c_str(), 0777);
    const int64_t id = IdFor(kept, e->user, static_cast<int64_t>(served));
    text += fmt::format(kExport, id, e->path, e->pseudo);
    ++served;
  }
  if (auto st = WriteConf(text); !st) log::Errorf("写入 ganesha 配置失败: {}", st.error().msg);
  if (auto st = denv.export_ids->Save(kept); !st) log::Errorf("保存 NFS 导出编号失败: {}", st.error().msg);
  if (SystemdIsServiceActive(unit)) return sendSIGHUPToGanesha();
  return SystemdRestartService(unit);
}

Status NFS::CleanAll() {
  std::lock_guard lk(mu_);
  return WriteConf(kHeader);
}

Status NFS::sendSIGHUPToGanesha() {
  const ShareEnv env = CurrentShareEnv();
  auto out = env.run(sutils::Cmd("pidof", {std::string(kDaemon)}));
  if (!out.ok()) {
    const std::string why = out.err.empty() ? out.status.error().msg : std::string(sutils::TrimSpace(out.err));
    auto e = fmt::format("无法获取 ganesha.nfsd 的 PID: {}", why);
    log::Debugf("{}", e);
    return Err(e);
  }
  const std::string_view text = sutils::TrimSpace(out.out);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    auto e = fmt::format("无法解析 PID: parsing {:?}: invalid syntax", text);
    log::Debugf("{}", e);
    return Err(e);
  }
  if (auto st = sutils::SignalOwnProcess(pid, SIGHUP); !st) {
    auto e = fmt::format("发送 SIGHUP 信号失败: {}", st.error().msg);
    log::Debugf("{}", e);
    return Err(e);
  }
  log::Infof("成功发送 SIGHUP 信号到 ganesha.nfsd 进程");
  return Ok();
}

}  // namespace tvl::core::fsshare
