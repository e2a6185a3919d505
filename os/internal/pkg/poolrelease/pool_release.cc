/*
 * Frees the storage pools from whatever holds them and then exports them, step by step, through
 * external commands. ExportAllStoragePool stops the message bus, repeats CleanStoragePoolProcess
 * until one pass succeeds, and only then tries the export. A clean-up pass stops the services
 * first and ends the remaining processes afterwards, found per mount point and filtered against
 * ProtectedPids. No state is kept between calls; the settings and the replaceable sleep and kill
 * steps come in through ReleaseOptions.
 */
#include "os/internal/pkg/poolrelease/pool_release.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::poolrelease {
namespace {

// Bounds one systemctl, killall or umount call, so that a hanging unit becomes an error instead of
// blocking the release.
constexpr auto kUnitTimeout = std::chrono::seconds(60);

Status Systemctl(const std::string& verb, const std::string& unit) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {verb, unit}), kUnitTimeout));
}

void Pause(const ReleaseOptions& o) {
  if (o.sleep) {
    o.sleep(o.pause);
  } else {
    std::this_thread::sleep_for(o.pause);
  }
}

// The parent of a process from /proc/<pid>/stat (0 when unknown).
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks: the fields after the last
  // ')' are state, ppid, …
  const size_t close = stat.rfind(')');
  // A process that has ended has no stat file, so the text is empty and holds no ')'. The 0 ends
  // the walk in ProtectedPids.
  if (close == std::string::npos) return 0;
  // For "42 (my app) S 7 42" the rest is " S 7 42", which gives state "S" and parent 7.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

}  // namespace

// A variable that is set but empty counts as unset: both give "postgresql@17-main".
std::string DatabaseUnit() {
  const char* v = std::getenv("TVL_PG_MAJOR");
  return std::string("postgresql@") + (v != nullptr && *v != '\0' ? v : "17") + "-main";
}

std::set<pid_t> ProtectedPids() {
  std::set<pid_t> out;
  pid_t p = ::getpid();
  // insert reports false for an id already in the set, so the walk ends even if the parents seem
  // to form a circle.
  while (p > 0 && out.insert(p).second) {
    if (p == 1) break;
    p = ParentOf(p);
  }
  return out;
}

// Splits at blanks and line ends and keeps tokens made of digits with optional lower-case letters.
// "123c" gives 123; "/mnt:" has no leading digit and "12:30" has a ':' after the digits, so both
// are dropped.
std::vector<pid_t> ParsePids(std::string_view out) {
  std::vector<pid_t> pids;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\n' || out[i] == '\r')) ++i;
    size_t j = i;
    while (j < out.size() && out[j] != ' ' && out[j] != '\t' && out[j] != '\n' && out[j] != '\r') ++j;
    std::string_view tok = out.substr(i, j - i);
    // fuser appends access letters ("123c"); anything else is not a process id.
    size_t digits = 0;
    while (digits < tok.size() && tok[digits] >= '0' && tok[digits] <= '9') ++digits;
    bool letters_only = true;
    for (size_t k = digits; k < tok.size(); ++k) {
      if (tok[k] < 'a' || tok[k] > 'z') letters_only = false;
    }
    long v = 0;
    if (digits > 0 && letters_only) {
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + digits, v);
      // A number too large for long fails the conversion and is dropped. 0 is dropped because
      // kill(0, ...) would signal this process's own group.
      if (ec == std::errc() && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    i = j;
  }
  return pids;
}

// The protected ids are read once, before the first kill. A process found by both tools or on
// several mount points is signalled once; the result is in ascending order.
std::vector<pid_t> CleanOccupiedProcess(const ReleaseOptions& o) {
  const std::set<pid_t> keep = ProtectedPids();
  std::set<pid_t> ended;
  for (const auto& mp : zfsutils::GetAllMountPoints()) {
    std::set<pid_t> found;
    auto lsof = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("lsof", {"-t", mp}), std::chrono::seconds(30)));
    for (pid_t p : ParsePids(lsof.out)) found.insert(p);
    auto fuser = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("fuser", {"-m", mp}), std::chrono::seconds(30)));
    for (pid_t p : ParsePids(fuser.out)) found.insert(p);
    for (pid_t p : found) {
      if (keep.count(p) || ended.count(p)) continue;
      TVL_LOGD("开始准备杀死[{}] ({})", p, mp);
      const int rc = o.kill ? o.kill(p) : ::kill(p, SIGKILL);
      if (rc != 0) {
        TVL_LOGE("杀死进程失败[{}]:{}", p, std::strerror(errno));
        // A failed process is not recorded as ended, so it is tried again if a later mount point
        // lists it.
        continue;
      }
      ended.insert(p);
    }
  }
  return {ended.begin(), ended.end()};
}

// The order matters: the services go first, so that they do not open pool files again after the
// process sweep. A process that could not be ended does not fail the pass.
Status CleanStoragePoolProcess(const ReleaseOptions& o) {
  try {
    if (o.stop_rdb) o.stop_rdb();
    if (auto st = Systemctl("stop", o.db_unit); !st) {
      TVL_LOGE("关闭postgres服务失败{}", st.error().msg);
      return st;
    }
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("killall", {"containerd-shim-runc-v2"}), kUnitTimeout));
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("umount", {"-a", "-t", "overlay"}), kUnitTimeout));
    // Failures of the killall and umount steps before this are ignored, since killall also fails
    // when nothing matches; a unit that does not stop ends the pass.
    if (auto st = Systemctl("stop", "containerd"); !st) {
      TVL_LOGE("关闭containerd服务失败{}", st.error().msg);
      return st;
    }
    if (auto st = Systemctl("stop", "minidlna"); !st) {
      TVL_LOGE("关闭minidlna服务失败{}", st.error().msg);
      return st;
    }
    (void)CleanOccupiedProcess(o);
    return Ok();
  } catch (const std::exception& e) {
    TVL_LOGE("CleanStoragePoolProcess: {}", e.what());
    return Err("清理占用失败");
  }
}

Status ExportAllStoragePool(const ReleaseOptions& o) {
  if (auto st = Systemctl("stop", "nats-server"); !st) {
    TVL_LOGE("停止 nats 服务失败{}", st.error().msg);
    return st;
  }
  TVL_LOGI("nats 服务已成功停止");
  Status last = Ok();
  bool freed = false;
  for (int i = 1; i <= o.attempts; ++i) {
    last = CleanStoragePoolProcess(o);
    if (last) {
      TVL_LOGI("存储池清理成功");
      freed = true;
      break;
    }
    TVL_LOGW("存储池清理失败，正在第 {} 次重试...", i);
    Pause(o);
  }
  if (!freed) {
    TVL_LOGE("存储池清理失败，重试超过最大次数");
    return last;
  }
  // The export has its own count of attempts and does not repeat the clean-up; each attempt may
  // take two minutes.
  for (int i = 1; i <= o.attempts; ++i) {
    last = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zpool", {"export", "-af"}), std::chrono::minutes(2)));
    if (last) {
      TVL_LOGI("ZFS 存储池已成功导出");
      return Ok();
    }
    TVL_LOGW("导出 ZFS 存储池失败，正在第 {} 次重试...", i);
    Pause(o);
  }
  TVL_LOGE("导出 ZFS 存储池失败，重试超过最大次数");
  return last;
}

}  // namespace tvl::poolrelease
