/*
 * Gathers the OS service's helpers for the host name and hosts file, disk bays, file facts,
 * processes, mounts and copy buffers. Hosts edits share one path: the file is parsed into lines,
 * changed in memory and replaced by a rename, all under one mutex. A host name change goes to
 * nmcli first and only then touches the hosts file, in separate edits that each take that mutex.
 * Mount lookups and the clearing of home folders both work from the kernel's mountinfo text. The
 * copy buffers live in a process-wide pool with a mutex of its own.
 */
#include "os/internal/pkg/utils/utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/own_processes.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"

namespace tvl::osutils {

namespace fs = std::filesystem;

namespace {

// Splits at runs of blanks and tabs, so leading, trailing and repeated separators yield no empty
// fields.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The buffer has the size of the larger IPv6 form and serves both attempts. inet_pton wants the
// whole string to be an address, so text after it makes the test fail.
bool IsIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// One line of the hosts file: an entry (address and names) or anything else (blank
// lines and comments), kept as it was.
struct HostsLine {
  // Written back only for lines that are no entry; an entry is rebuilt from its address and names.
  std::string raw;
  std::string ip;
  std::vector<std::string> names;
  bool entry() const { return !ip.empty(); }
};

// Stops at the first line that has fields but is not an address followed by at least one name. A
// final newline does not produce an extra empty line, so parsing and formatting again does not
// make the file grow.
Result<std::vector<HostsLine>> ParseHosts(std::string_view text) {
  std::vector<HostsLine> out;
  size_t pos = 0;
  int no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++no;
    HostsLine h;
    h.raw = std::string(line);
    std::string_view body = line;
    // Only the text before the comment sign is split; a line that is all comment has no fields and
    // is kept as it stands.
    if (auto hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
    auto f = Fields(body);
    if (!f.empty()) {
      if (f.size() < 2 || !IsIP(f[0])) return Err(fmt::format("hosts line {}: bad entry \"{}\"", no, line));
      h.ip = f[0];
      h.names.assign(f.begin() + 1, f.end());
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string FormatHosts(const std::vector<HostsLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.entry()) {
      out += l.ip;
      out.append(l.ip.size() < 16 ? 16 - l.ip.size() : 1, ' ');
      for (size_t i = 0; i < l.names.size(); ++i) {
        if (i) out += ' ';
        out += l.names[i];
      }
    } else {
      out += l.raw;
    }
    out += '\n';
  }
  return out;
}

// Covers the whole read, edit and replace, since two overlapping edits would each write a file
// without the other's change. It is not recursive, so an edit callback must not call AddHosts or
// DelHost.
std::mutex g_hosts_mu;

// Runs `edit` over the parsed hosts file under the lock and writes the result back
// through a temporary file and a rename, keeping the file's mode.
template <class Edit>
Status EditHosts(Edit edit) {
  std::lock_guard l(g_hosts_mu);
  const std::string path = sutils::RootPath(kHostsFile);
  std::string text;
  mode_t mode = 0644;
  struct stat st {};
  // Read beforehand because the rename puts a new file in place; 0644 applies when there is no
  // file yet.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto r = sutils::ReadFile(path)) text = std::move(*r);
  auto parsed = ParseHosts(text);
  if (!parsed) {
    // The default text replaces a file that does not parse, and the requested edit is dropped. The
    // caller gets an error even when this write succeeds, so it knows that its entry is not there.
    auto w = sutils::WriteFileAtomic(path, DefaultHostsContent(), 0664);
    if (!w) return w;
    return Err(std::string(kErrHostsFile));
  }
  edit(*parsed);
  return sutils::WriteFileAtomic(path, FormatHosts(*parsed), mode);
}

bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

// Removes `name` from the entries that `drop` selects by address; a line left without
// names goes.
template <class Drop>
void RemoveNameWhere(std::vector<HostsLine>& lines, const std::string& name, Drop drop) {
  std::vector<HostsLine> kept;
  for (auto& l : lines) {
    if (l.entry() && drop(l.ip)) {
      // Removes repeated mentions of the name on the line too; the other names keep their order.
      std::erase(l.names, name);
      if (l.names.empty()) continue;
    }
    // Comments, blank lines and entries at addresses not selected pass through unchanged.
    kept.push_back(std::move(l));
  }
  lines = std::move(kept);
}

void RemoveName(std::vector<HostsLine>& lines, const std::string& name) {
  RemoveNameWhere(lines, name, [](const std::string&) { return true; });
}

// A variable that is set but empty counts as unset.
std::string Setting(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Reports on a link itself, not on its target. The mask is only a request: a file system may leave
// a field out, so callers must test stx_mask before they use the value.
Result<struct statx> StatX(const std::string& path, unsigned mask) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) {
    return Err(fmt::format("statx {}: {}", path, std::strerror(errno)));
  }
  return sx;
}

// Whole milliseconds, the rest cut off: 5 s and 250,999,999 ns give 5250.
int64_t Millis(const struct statx_timestamp& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Undoes the octal escapes of mountinfo: in "\040" the digits give 0*64 + 4*8 + 0 = 32, a blank. A
// backslash without three digits after it is copied as it is.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The root "/" keeps its only slash. Both the stored mount points and the paths looked up go
// through here, or "/mnt/a/" would not match "/mnt/a".
std::string StripSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::set<std::string> MountPointSet() {
  std::set<std::string> out;
  if (auto text = sutils::ReadFile(sutils::RootPath(kMountInfoFile))) {
    for (auto& m : MountPointsOf(*text)) out.insert(StripSlashes(m));
  }
  return out;
}

// Removes the tree at `host` (appliance path `app`) unless it is or holds a mount
// point; returns whether it is gone.
bool RemoveTree(const std::string& host, const std::string& app, dev_t parent_dev, const std::set<std::string>& mounts) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return false;
  // lstat does not follow links, so a link is removed as a link and its target is left alone.
  if (!S_ISDIR(st.st_mode)) return ::unlink(host.c_str()) == 0;
  // The two tests complement each other: a device change reveals another file system, while a bind
  // mount of the same file system shows only in the mount list. The list holds appliance paths,
  // hence the separate `app` argument.
  if (st.st_dev != parent_dev || mounts.contains(app)) return false;
  bool all = true;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    // Names are collected first, so that nothing is deleted from a folder while it is being
    // iterated.
    names.push_back(it->path().filename().string());
  }
  if (ec) return false;
  // The recursive call stands before `all`, so the remaining entries are still tried after one
  // could not be removed.
  for (const auto& n : names) all = RemoveTree(host + "/" + n, app + "/" + n, st.st_dev, mounts) && all;
  return all && ::rmdir(host.c_str()) == 0;
}

std::mutex g_pool_mu;
// Allocated once and never freed, so a buffer released during program exit still finds the pool.
// Callers must hold g_pool_mu.
std::vector<std::unique_ptr<std::vector<char>>>& Pool() {
  static auto* p = new std::vector<std::unique_ptr<std::vector<char>>>();
  return *p;
}
// Bounds the idle buffers, not those in use: 64 buffers of 4096 bytes keep 256 KiB.
constexpr size_t kPoolKeep = 64;

}  // namespace

// ---- host name ----

Result<std::string> GetHostname() {
  auto res = sutils::RunCmdWithRes(sutils::Cmd("nmcli", {"general", "hostname"}));
  // Any text on the error stream counts as failure, even when the command reports success.
  if (!res.ok() || !res.err.empty()) return Err(std::string(kErrGetHostname));
  return std::string(sutils::TrimSpace(res.out));
}

Status SetHostname(const std::string& name) {
  std::string old;
  // If the current name cannot be read, `old` stays empty: the change goes ahead and there is no
  // entry to remove.
  if (auto cur = GetHostname()) old = *cur;
  if (name == old) return Ok();
  TVL_LOGD("设置主机名:{}", name);
  if (auto st = sutils::RunCmd(sutils::Cmd("nmcli", {"general", "hostname", name})); !st) {
    TVL_LOGE("SetHostname err: {}", st.error().Text());
    return st;
  }
  // The old name leaves every address before the new one is added. An error from here on returns
  // with the new host name already in force.
  if (!old.empty()) {
    if (auto st = DelHost(old); !st) {
      TVL_LOGE("DelHost error:{}", st.error().Text());
      return st;
    }
  }
  for (const char* ip : {"127.0.0.1", "127.0.1.1"}) {
    if (auto st = AddHosts(name, ip); !st) {
      TVL_LOGE("AddHosts {} error:{}", ip, st.error().Text());
      return st;
    }
  }
  return Ok();
}

// Must itself pass ParseHosts, since the next edit reads it back; that needs the configured base
// name to be present as a field after 127.0.1.1.
std::string DefaultHostsContent() {
  return "\n127.0.0.1   localhost\n127.0.1.1   " + Setting(kBaseHostnameSetting, kBaseHostnameDefault) +
         "\n\n# The following lines are desirable for IPv6 capable hosts\n"
         "::1     localhost ip6-localhost ip6-loopback\n"
         "fe00::0 ip6-localnet\nff00::0 ip6-mcastprefix\nff02::1 ip6-allnodes\n"
         "ff02::2 ip6-allrouters\nff02::3 ip6-allhosts\n";
}

Status AddHosts(const std::string& name, const std::string& ip) {
  // Checked before the file is touched: a blank would turn one name into two, and a comment sign
  // would cut the entry short when it is read again.
  if (Fields(name).size() != 1 || name.find('#') != std::string::npos) return Err("invalid host name: " + name);
  if (!IsIP(ip)) return Err("invalid address: " + ip);
  return EditHosts([&](std::vector<HostsLine>& lines) {
    // The name's earlier entries of the same kind go: a loopback address replaces only
    // itself (the host name is both 127.0.0.1 and 127.0.1.1), any other address every
    // other non-loopback one.
    const bool loop = IsLoopback(ip);
    RemoveNameWhere(lines, name, [&](const std::string& a) { return a == ip || (!loop && !IsLoopback(a)); });
    HostsLine h;
    h.ip = ip;
    h.names = {name};
    lines.push_back(std::move(h));
  });
}

// A name that is not in the file is no error; the file is written again all the same.
Status DelHost(const std::string& name) {
  return EditHosts([&](std::vector<HostsLine>& lines) { RemoveName(lines, name); });
}

bool Ping(std::string_view host, double max_loss) { return sutils::Ping(host, max_loss); }

// ---- bays ----

SataSlotMap SataSlotNumMapOf(const product::MainBoard& board) {
  SataSlotMap m;
  if (board.Sata.empty()) {
    // Without listed bays, the SCSI host number plus one is the bay: "3:0:0:0" is bay 4.
    for (int i = 0; i < 8; ++i) m[fmt::format("{}:0:0:0", i)] = i + 1;
    return m;
  }
  for (const auto& s : board.Sata) m[s.HCTL] = s.SlotNum;
  return m;
}

std::optional<SataSlotMap> GetSataSlotNumMap() {
  auto b = product::LoadConfig();
  // Two levels are tested: the load may fail, or succeed without a board.
  if (!b || !*b) return std::nullopt;
  return SataSlotNumMapOf(**b);
}

// Returns 0 alike for an empty address, a configuration that did not load and an address without a
// bay, so callers cannot tell these apart.
int64_t SataSlotNumOf(std::string_view hctl) {
  if (hctl.empty()) return 0;
  auto m = GetSataSlotNumMap();
  if (!m) return 0;
  auto it = m->find(std::string(hctl));
  return it == m->end() ? 0 : it->second;
}

// ---- files ----

Result<int64_t> GetFileCreationTime(const std::string& path) {
  auto sx = StatX(path, STATX_BTIME);
  if (!sx) return std::unexpected(sx.error());
  // Not every file system records a creation time; without the bit the field says nothing.
  if (!(sx->stx_mask & STATX_BTIME)) return Err(std::string(kErrNoCreateTime));
  return Millis(sx->stx_btime);
}

Result<int64_t> GetFileModifyTime(const std::string& path) {
  auto sx = StatX(path, STATX_MTIME);
  if (!sx) return std::unexpected(sx.error());
  if (!(sx->stx_mask & STATX_MTIME)) return Err(std::string(kErrNoModifyTime));
  return Millis(sx->stx_mtime);
}

Result<uint64_t> GetFileInode(const std::string& path) {
  auto sx = StatX(path, STATX_INO);
  if (!sx) return std::unexpected(sx.error());
  if (!(sx->stx_mask & STATX_INO)) return Err(std::string(kErrInode));
  return uint64_t(sx->stx_ino);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Follows links, so a dangling one does not exist; anything but a folder counts, devices and
  // sockets included.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void EnsureDirExist(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  fs::path p(path);
  std::vector<fs::path> missing;
  // Climbs from the path to its nearest existing ancestor. For /a/b/c with only /a present, it
  // collects /a/b/c and then /a/b, and the reversed walk below creates the parent first.
  for (fs::path q = p; !q.empty() && q != q.root_path(); q = q.parent_path()) {
    if (::stat(q.c_str(), &st) == 0) break;
    missing.push_back(q);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another thread or process may create the folder in the meantime, which is fine. Other
    // failures end the work silently, as the caller gets no result. The mode is set again after
    // mkdir because the process's mask cuts it down.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return;
    (void)::chmod(it->c_str(), mode);
  }
}

void EnsureDockerVolumeExist(const std::string& path) {
  EnsureDirExist(path, 0777);
  (void)::chmod(path.c_str(), 0777);
}

Status ChownByUsername(const std::string& path, const std::string& username) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Holds the strings that `pw` points to, so it must outlive the use of `pw`.
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Err(fmt::format("user: lookup username {}: {}", username, std::strerror(rc)));
  // An unknown user is not an error code of the lookup: it returns 0 and leaves the result pointer
  // null.
  if (found == nullptr) return Err(fmt::format("user: unknown user {}", username));
  int r;
  do {
    r = ::chown(path.c_str(), pw.pw_uid, pw.pw_gid);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Err(fmt::format("chown {}: {}", path, std::strerror(errno)));
  return Ok();
}

int GetFileIgnoreStatus(std::string_view path) {
  if (path.empty()) return kVisible;
  // Must stand before the dot test, which would otherwise report these paths as hidden. It is a
  // prefix match, so "/.Trash-1000/a" belongs here as well.
  if (path.size() > 6 && path.starts_with("/.Trash")) return kTrash;
  if (path.starts_with("/.")) return kHidden;
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.starts_with(".")) return kHidden;
  return kVisible;
}

// ---- processes and mounts ----

Status KillProcessesByName(const std::string& name) {
  // pgrep takes the name as a pattern and matches parts of process names: "sleep" also finds
  // "mysleep". Anchors such as "^sleep$" ask for the whole name.
  auto res = sutils::RunCmdWithRes(sutils::Cmd("pgrep", {name}));
  if (!res.ok()) {
    std::string why = res.err.empty() ? res.status.error().Text() : std::string(sutils::TrimSpace(res.err));
    return Err(fmt::format("failed to execute pgrep command: {}", why));
  }
  // Never this process or the chain that started it (a name that matches the service
  // itself, or the shell running it, must not take the caller down), and never a
  // process of another sandbox root (on the appliance every process is its own).
  const auto own = sutils::OwnProcesses({});
  std::istringstream in(res.out);
  std::string line;
  while (std::getline(in, line)) {
    std::string pid(sutils::TrimSpace(line));
    if (pid.empty()) continue;
    const auto p = static_cast<pid_t>(std::atoi(pid.c_str()));
    // The binary search relies on the list being in ascending order.
    if (!std::binary_search(own.begin(), own.end(), p)) continue;
    if (auto st = sutils::SignalOwnProcess(p, SIGKILL); !st) {
      // The first failure ends the loop; processes signalled before it are not brought back.
      return Err(fmt::format("failed to kill process with PID {}: {}", pid, st.error().Text()));
    }
    std::printf("Killed process with PID %s (name: %s)\n", pid.c_str(), name.c_str());
    std::fflush(stdout);
  }
  return Ok();
}

void RemoveHomeDirs() {
  const std::string home = sutils::RootPath(kHomeDir);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return;
  // Taken once, before anything is deleted, and used for all the trees.
  const auto mounts = MountPointSet();
  std::error_code ec;
  std::vector<std::string> dirs;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    // A link to a folder also passes is_directory, so links are ruled out separately.
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path().filename().string());
  }
  // Whatever cannot be removed stays, and the remaining folders are still tried.
  for (const auto& d : dirs) RemoveTree(home + "/" + d, std::string(kHomeDir) + "/" + d, st.st_dev, mounts);
}

std::vector<std::string> MountPointsOf(std::string_view mountinfo) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t nl = mountinfo.find('\n', pos);
    std::string_view line = mountinfo.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? mountinfo.size() : nl + 1;
    // Fields are split before the escapes are decoded, so a mount point with a blank in its name,
    // written as \040, remains one field.
    auto f = Fields(line);
    // id parent major:minor root mount-point ...
    if (f.size() >= 5) out.push_back(Decode(f[4]));
  }
  return out;
}

bool CheckMountPointExist(const std::string& path) {
  if (path.empty()) return false;
  return MountPointSet().contains(StripSlashes(path));
}

std::string GetSN() {
  // A file that cannot be read gives an empty serial number.
  auto t = sutils::ReadFile(sutils::RootPath(kSNFile));
  return t ? std::string(sutils::TrimSpace(*t)) : std::string();
}

void StopOSAscii() {
  TVL_LOGD("\n"
           "████ █   █ █       ███  ███     ███ ████  ███  ███ \n"
           " █   █   █ █      █   █ █      █     █   █   █ █  █\n"
           " █    █ █  █      █   █  ██     ██   █   █   █ ███ \n"
           " █     █   ████    ███  ███    ███   █    ███  █   ");
}

// ---- copy buffers ----

PooledBuffer::PooledBuffer() {
  {
    // The lock covers only the hand-over; a new buffer is allocated after it is released. A reused
    // buffer still holds its last user's bytes, so holders must not expect zeros.
    std::lock_guard l(g_pool_mu);
    if (!Pool().empty()) {
      buf_ = std::move(Pool().back());
      Pool().pop_back();
    }
  }
  if (!buf_) buf_ = std::make_unique<std::vector<char>>(kBufferSize);
}

PooledBuffer::~PooledBuffer() {
  std::lock_guard l(g_pool_mu);
  // When the pool is full the buffer stays in the member and is freed with it.
  if (Pool().size() < kPoolKeep) Pool().push_back(std::move(buf_));
}

size_t PooledBuffersIdle() {
  // The count may be out of date as soon as the lock is released.
  std::lock_guard l(g_pool_mu);
  return Pool().size();
}

}  // namespace tvl::osutils
