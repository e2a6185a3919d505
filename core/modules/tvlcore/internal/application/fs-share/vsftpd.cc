/*
 * Turns the stored FTP users into a running vsftpd service. A reload rebuilds its input from the
 * user records: a settings file per user, the daemon's own files, the plain login source, then the
 * hashed database made from it, and at the end a restart of the unit. With no FTP users the unit
 * is stopped instead and the generated files stay where they are. Cleaning deletes those files but
 * does not touch the unit.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUnit = "vsftpd";

// The settings of one FTP user: its root folder and what it may do there.
constexpr std::string_view kUserConf =
    "local_root={}\nftpd_banner=FTP Server\nvirtual_use_local_privs=YES\nchmod_enable=NO\nanon_max_rate=0\n"
    "write_enable=YES\ndownload_enable=YES\nanon_world_readable_only=NO\nanon_upload_enable=YES\n"
    "anon_mkdir_write_enable=YES\nforce_dot_files=YES\n";

// The daemon's own settings; {0} the transfer log, {1} the folder of the users' files.
constexpr std::string_view kMainConf =
    "# 禁止匿名访问\n"
    "anonymous_enable=NO\n"
    "# 文件名使用 UTF-8 编码\n"
    "utf8_filesystem=YES\n"
    "\n"
    "# 允许本地(虚拟)用户登录\n"
    "local_enable=YES\n"
    "# 允许上传\n"
    "write_enable=YES\n"
    "# 上传的文件权限为 644\n"
    "local_umask=022\n"
    "# 进入目录时显示其说明\n"
    "dirmessage_enable=YES\n"
    "\n"
    "# 主动模式的数据连接不从 20 端口发起\n"
    "connect_from_port_20=NO\n"
    "# 关闭被动模式: 它需要一段数据端口\n"
    "pasv_enable=NO\n"
    "# 只用主动模式, 只需开放 21 端口\n"
    "port_enable=YES\n"
    "# 以独立的守护进程运行\n"
    "listen=YES\n"
    "\n"
    "# 传输日志\n"
    "xferlog_enable=YES\n"
    "xferlog_std_format=YES\n"
    "xferlog_file={0}\n"
    "\n"
    "# 每个用户的配置文件所在目录\n"
    "user_config_dir={1}\n"
    "# 每个用户都被限制在自己的根目录中\n"
    "chroot_local_user=YES\n"
    "allow_writeable_chroot=YES\n"
    "\n"
    "# 认证所用的 PAM 服务\n"
    "pam_service_name=vsftpd.vuser\n"
    "# 启用用户列表\n"
    "userlist_enable=YES\n"
    "# 启用 TCP wrappers 访问控制\n"
    "tcp_wrappers=YES\n";

// The PAM service: the passwords of the login database; {} the database.
constexpr std::string_view kPam = "auth required pam_userdb.so  db={0}\naccount required pam_userdb.so  db={0}\n";
// With userlist_enable on and userlist_deny left at its default, vsftpd turns these names away
// before it asks for a password.
constexpr std::string_view kUserList = "root\nlinaro\n";

// The login database, made by db_load from the source and moved into place only once
// it is complete and 0600: it holds the passwords in the clear.
Status MakeLoginDB(const ShareEnv& env) {
  const std::string db = sutils::RootPath(kVsftpdLoginDB);
  std::error_code ec;
  // Removed before the build, so that a failure further down does not leave a database that still
  // accepts earlier logins.
  stdfs::remove(db, ec);
  // mkdtemp writes the final name into this buffer, so the string must be modifiable. The folder
  // has to share a file system with the database, because rename cannot cross from one to another.
  std::string tmpl = sutils::RootPath("/etc/vsftpd/.vuser_list.XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Err(fmt::format("{}: {}", tmpl, std::strerror(errno)));
  const std::string tmp = tmpl + "/vuser_list.db";
  Status st = RunStatus(env, sutils::Cmd("db_load", {"-T", "-t", "hash", "-f", sutils::RootPath(kVsftpdLoginSource), tmp}));
  // Each step runs only while st still holds, so the first error is the one returned.
  if (st && ::chmod(tmp.c_str(), 0600) != 0) st = Err(fmt::format("{}: {}", tmp, std::strerror(errno)));
  if (st && ::rename(tmp.c_str(), db.c_str()) != 0) st = Err(fmt::format("{}: {}", db, std::strerror(errno)));
  // Reached on success and failure alike; after a successful rename only the empty folder is left
  // to remove.
  stdfs::remove_all(tmpl, ec);
  return st;
}

}  // namespace

Vsftpd& Vsftpd::Instance() {
  static Vsftpd instance;
  return instance;
}

Status Vsftpd::Init() { return ReloadSrv(); }

Status Vsftpd::ReloadSrv() {
  const std::vector<Vuser> users = GetVusersByType(kFTP);
  const std::vector<std::string> unit{std::string(kUnit)};
  if (users.empty()) {
    (void)SystemdStopService(unit);
    return Ok();
  }
  const ShareEnv env = CurrentShareEnv();
  const std::string user_dir = sutils::RootPath(kVsftpdUserConfDir);
  std::error_code ec;
  // Cleared as a whole, so that a user who no longer exists does not keep a settings file.
  stdfs::remove_all(user_dir, ec);
  stdfs::create_directories(user_dir, ec);

  std::string logins;
  for (const auto& v : users) {
    auto u = ufi::NewUFIFromSerialize(v.UFI);
    // A user whose folder cannot be decoded or resolved is left out, and the reload goes on for
    // the others.
    if (!u) continue;
    auto host = ShareHostFolder(v.UGN, *u);
    if (!host) continue;
    // Each value is one line of its file, and the login also names a file.
    if (!IsValidLoginName(kFTP, v.User) || !IsValidSharePassword(v.Password) || !IsOneLineValue(*host)) {
      log::Errorf("ftp服务参数不合法: {}", v.User);
      continue;
    }
    // db_load -T reads alternating key and value lines, so user ann with password s3 becomes
    // "ann\ns3\n". A line feed inside either value would shift every later pair, which is why both
    // are checked first.
    logins += v.User + "\n" + v.Password + "\n";
    ::chmod(host->c_str(), 0777);
    // vsftpd looks in user_config_dir for a file named exactly like the login.
    const std::string file = std::string(kVsftpdUserConfDir) + "/" + v.User;
    if (auto st = WriteDaemonFile(file, fmt::format(kUserConf, *host), 0664); !st) {
      log::Errorf("写入 {} 失败: {}", file, st.error().msg);
    }
  }

  // The PAM text names the login source, not the database, because pam_userdb appends ".db" to the
  // path it is given.
  const struct {
    std::string_view path;
    std::string text;
    mode_t mode;
  } files[] = {
      {kVsftpdConf, fmt::format(kMainConf, sutils::RootPath("/var/log/vsftpd.log"), user_dir), 0664},
      {kVsftpdPam, fmt::format(kPam, sutils::RootPath(kVsftpdLoginSource)), 0664},
      {kVsftpdUserList, std::string(kUserList), 0664},
      {kVsftpdLoginSource, logins, 0600},
  };
  // The first file that cannot be written ends the reload before the database is rebuilt or the
  // daemon restarted.
  for (const auto& f : files) {
    if (auto st = WriteDaemonFile(f.path, f.text, f.mode); !st) return st;
  }
  if (!stdfs::is_regular_file(sutils::RootPath(kVsftpdLoginSource), ec)) return Err(ErrUserNotExist());
  if (auto st = MakeLoginDB(env); !st) return st;
  // Last, so that the daemon comes up with the complete set of files.
  return SystemdRestartService(unit);
}

// Errors are ignored, so files that are already gone do not matter and the result is Ok in every
// case.
Status Vsftpd::CleanAll() {
  std::error_code ec;
  stdfs::remove_all(sutils::RootPath(kVsftpdUserConfDir), ec);
  for (auto p : {kVsftpdConf, kVsftpdPam, kVsftpdUserList, kVsftpdLoginSource, kVsftpdLoginDB}) {
    stdfs::remove(sutils::RootPath(p), ec);
  }
  return Ok();
}

}  // namespace tvl::core::fsshare
