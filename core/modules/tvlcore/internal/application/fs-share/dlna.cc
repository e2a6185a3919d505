/*
 * Runs the DLNA share type by generating minidlna's unit file and configuration and driving its
 * systemd unit. AddVuser only validates a user's folders; ReloadSrv rebuilds the whole
 * configuration from the stored users, so a change reaches the daemon at the next reload. Init
 * prepares the folders and the unit and ends in that same reload, while CleanAll deletes the
 * configuration and the data folders.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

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

constexpr std::string_view kUnit = "minidlna";

// The unit file; {0} the configuration, {1} the daemon's defaults file, {2} its pid file.
constexpr std::string_view kUnitFile =
    "[Unit]\n"
    "Description=MiniDLNA lightweight DLNA/UPnP-AV server\n"
    "Documentation=man:minidlnad(1) man:minidlna.conf(5)\n"
    "After=local-fs.target remote-fs.target autofs.service\n"
    "\n"
    "[Service]\n"
    "User=root\n"
    "Group=root\n"
    "\n"
    "Environment=CONFIGFILE={0}\n"
    "Environment=DAEMON_OPTS=-r\n"
    "EnvironmentFile=-{1}\n"
    "\n"
    "RuntimeDirectory=minidlna\n"
    "LogsDirectory=minidlna\n"
    "PIDFile={2}\n"
    "ExecStart=/usr/sbin/minidlnad -f $CONFIGFILE -P {2} -S $DAEMON_OPTS\n"
    "\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The media server's configuration: {0} the media lines, {1} the interfaces, {2} the
// server name, {3} the serial, {4} the model name, {5} the model number, {6} the
// database folder, {7} the log folder.
constexpr std::string_view kConf =
    "{0}\n"
    "\n"
    "# Where the media database and the album art cache are kept.\n"
    "db_dir={6}\n"
    "\n"
    "# Where the log file goes.\n"
    "log_dir={7}\n"
    "\n"
    "# The network interfaces to serve on (all when unset).\n"
    "# network_interface={1}\n"
    "\n"
    "# The port of the HTTP server (descriptions, browsing, streams).\n"
    "port=40200\n"
    "\n"
    "# The name clients show for this server.\n"
    "friendly_name={2}\n"
    "\n"
    "# The serial number and model the server reports.\n"
    "serial={3}\n"
    "model_name={4}\n"
    "model_number={5}\n"
    "\n"
    "# New files in the media folders are picked up as they arrive.\n"
    "inotify=yes\n"
    "\n"
    "# The file names taken as album art, in this order.\n"
    "album_art_names=Cover.jpg/cover.jpg/AlbumArtSmall.jpg/albumartsmall.jpg\n"
    "album_art_names=AlbumArt.jpg/albumart.jpg/Album.jpg/album.jpg\n"
    "album_art_names=Folder.jpg/folder.jpg/Thumb.jpg/thumb.jpg\n"
    "\n"
    "# Seconds between the server's announcements on the network.\n"
    "notify_interval=600\n"
    "\n"
    "# The socket of minissdpd, when one runs.\n"
    "#minissdpdsocket=/run/minissdpd.sock\n"
    "\n"
    "# Clients served at once.\n"
    "max_connections=50\n"
    "\n"
    "# Symbolic links that lead out of the media folders are not followed.\n"
    "wide_links=no";

constexpr std::string_view kModelNumber = "1.0.0";

// The folders of a user's ext {"ufis": [...]}; nullopt when the ext is not one.
std::optional<std::vector<std::string>> MediaUFIs(const nlohmann::json& ext) {
  if (!ext.is_object()) return std::nullopt;
  std::vector<std::string> out;
  auto it = ext.find("ufis");
  // A missing or null list means a user without folders, which is valid and differs from the
  // nullopt of a malformed ext.
  if (it == ext.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& u : *it) {
    // One entry that is not a string rejects the whole list, not just that entry.
    if (!u.is_string()) return std::nullopt;
    out.push_back(u.get<std::string>());
  }
  return out;
}

// The board's name, "-" and the last four characters of the UUID, upper-cased (the
// whole UUID when it is shorter than five).
std::string ServerName(const std::string& board, const std::string& uuid) {
  // Board "X1" with a UUID ending in "cd34" gives "X1-CD34". The length test also keeps size() - 4
  // from wrapping round on a shorter UUID.
  std::string tail = uuid.size() < 5 ? uuid : uuid.substr(uuid.size() - 4);
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::toupper(c); });
  return fmt::format("{}-{}", board, tail);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on the output so far, not on the position: "eth0" and "eth1" give
    // "eth0,eth1", but an empty first part adds no separator.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

DLNA& DLNA::Instance() {
  static DLNA instance;
  return instance;
}

Status DLNA::Init() {
  for (auto d : {kMinidlnaData, kMinidlnaLog}) {
    std::error_code ec;
    // Creating the data and log folders also creates their parent, kMinidlnaDir. The error code
    // overload keeps a failure from throwing, and start-up goes on.
    std::filesystem::create_directories(sutils::RootPath(d), ec);
  }
  for (auto d : {kMinidlnaDir, kMinidlnaData, kMinidlnaLog}) ::chmod(sutils::RootPath(d).c_str(), 0777);
  // The unit has to be on disk before daemon-reload, since systemd works with the definition it
  // has loaded until told to read again. The restart inside ReloadSrv therefore comes last.
  const std::string text =
      fmt::format(kUnitFile, sutils::RootPath(kMinidlnaConf), sutils::RootPath("/etc/default/minidlna"),
                  sutils::RootPath("/run/minidlna/minidlna.pid"));
  if (auto st = WriteDaemonFile(kMinidlnaUnit, text, 0664); !st) log::Errorf("写入 minidlna 服务文件失败: {}", st.error().msg);
  (void)CurrentShareEnv().run(sutils::Cmd("systemctl", {"daemon-reload"}));
  return ReloadSrv();
}

Status DLNA::AddVuser(const Vuser& v) {
  auto ufis = MediaUFIs(v.Ext);
  if (!ufis) return Err(ErrParam());
  // The first bad folder rejects the user: text that does not parse gives the parameter error, a
  // storage outside the accepted set its own error. An empty list passes.
  for (const auto& text : *ufis) {
    auto u = ufi::NewUFIFromSerialize(text);
    if (!u) return Err(ErrParam());
    if (!AcceptedShareStorage(u->StorageType)) return Err(ErrUnsupportedStorage());
  }
  return Ok();
}

Status DLNA::ReloadSrv() {
  const std::vector<Vuser> users = GetVusersByType(kDLNA);
  // With no users left the unit is stopped and the configuration stays as it was. The result of
  // the stop is dropped, so this path reports success either way.
  if (users.empty()) {
    (void)SystemdStopService({std::string(kUnit)});
    return Ok();
  }
  std::vector<std::string> media;
  for (const auto& v : users) {
    auto ufis = MediaUFIs(v.Ext);
    // Unlike AddVuser, the reload skips what it cannot use, so one stale record or unresolvable
    // folder does not take the other users' media away.
    if (!ufis) continue;
    for (const auto& text : *ufis) {
      auto u = ufi::NewUFIFromSerialize(text);
      if (!u) continue;
      auto host = ShareHostFolder(v.UGN, *u);
      if (!host) continue;
      // A line break in a folder name would end the media_dir line and turn the rest into a
      // directive of its own.
      if (!IsOneLineValue(*host)) {
        log::Errorf("dlna服务参数不合法: {}", v.User);
        continue;
      }
      // minidlna accepts repeated media_dir lines, so each folder gets one. A folder shared by two
      // users is listed twice.
      media.push_back("media_dir=" + *host);
    }
  }
  // Users exist but none has a usable folder. Returning here, before the file or the unit is
  // touched, leaves a running daemon on its earlier configuration.
  if (media.empty()) return Err(ErrParam());
  // One copy serves all three lookups, so they come from the same environment even if it is
  // replaced meanwhile. Any failed lookup ends the reload before anything is written.
  const DaemonEnv denv = CurrentDaemonEnv();
  auto uuid = denv.uuid();
  if (!uuid) return std::unexpected(uuid.error());
  auto board = denv.board_name();
  if (!board) return std::unexpected(board.error());
  auto interfaces = denv.interfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  const std::string name = ServerName(*board, *uuid);
  const std::string ifaces = Join(*interfaces, ",");
  // Each value is one line of the file.
  if (!IsOneLineValue(name) || !IsOneLineValue(*uuid) || !IsOneLineValue(ifaces)) return Err(ErrParam());
  // The arguments are positional and must keep the order of {0} to {7} in kConf. The server name
  // is passed twice, as friendly name and as model name.
  const std::string text = fmt::format(kConf, Join(media, "\n"), ifaces, name, *uuid, name, kModelNumber,
                                       sutils::RootPath(kMinidlnaData), sutils::RootPath(kMinidlnaLog));
  if (auto st = WriteDaemonFile(kMinidlnaConf, text, 0664); !st) log::Errorf("写入 minidlna 配置失败: {}", st.error().msg);
  // minidlna reads its configuration when it starts, hence a restart.
  return SystemdRestartService({std::string(kUnit)});
}

Status DLNA::CleanAll() {
  std::error_code ec;
  std::filesystem::remove(sutils::RootPath(kMinidlnaConf), ec);
  // Takes the media database and the logs along, as both folders lie under this one; Init creates
  // them again. Errors are ignored, so cleaning twice also succeeds.
  std::filesystem::remove_all(sutils::RootPath(kMinidlnaDir), ec);
  return Ok();
}

}  // namespace tvl::core::fsshare
