/*
 * Runs the zfs tool for snapshot operations and turns its text output into structs. Create,
 * destroy and rollback share one helper that waits for the command under a time limit, and listing
 * collects the whole output before parsing it. A diff is streamed instead: a second thread runs
 * the command into a pipe while the calling thread splits the lines, parses them and hands them to
 * the sink. Both parsers split on tabs first, because names and paths may hold blanks.
 */
#include "os/internal/osservice/snapshot/zfs_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice {
namespace {

constexpr std::chrono::milliseconds kCmdLimit{30'000};

// Splits on runs of blanks and tabs, so no empty fields come out; leading and trailing blanks
// vanish.
std::vector<std::string_view> SplitWs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty fields, so column positions hold: "a", two tabs and "b" give three fields. An empty
// line gives one empty field, never none.
std::vector<std::string_view> SplitTabs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('\t', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The whole text must be a number that fits T, otherwise the result is 0. This covers the "-" that
// zfs prints for a value that does not apply, and also "12x".
template <class T>
T Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

// The character after the mount text must be a slash or the end, so with /data the path /data/x
// becomes /x while /data2/x stays whole. An empty mount leaves paths as they are.
std::string Relative(std::string path, std::string_view mount) {
  if (!mount.empty() && mount != "/" && path.starts_with(mount) &&
      (path.size() == mount.size() || path[mount.size()] == '/')) {
    path = path.substr(mount.size());
    if (path.empty()) path.assign(1, '/');
  }
  return path;
}

Status Zfs(std::vector<std::string> args) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)), kCmdLimit));
}

}  // namespace

std::string DecodeZfsEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      size_t n = 0;
      unsigned v = 0;
      while (n < 4 && i + 1 + n < s.size() && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '7') {
        v = v * 8 + static_cast<unsigned>(s[i + 1 + n] - '0');
        ++n;
      }
      // Four octal digits can reach 4095, so a value above one byte, such as \0400 = 256, is not
      // taken as an escape and its characters are copied as they stand.
      if (n >= 3 && v <= 0xff) {
        out.push_back(static_cast<char>(v));
        // Stops on the last digit; the loop's own ++i then moves past it.
        i += n;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<osentity::DatasetInfo> ParseSnapshotList(std::string_view out) {
  std::vector<osentity::DatasetInfo> list;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string_view::npos) j = out.size();
    std::string_view line = out.substr(i, j - i);
    // Advanced before the checks below, so that a skipped line cannot stall the loop.
    i = j + 1;
    // -H separates the columns by tabs; a snapshot name may hold a blank.
    auto f = SplitTabs(line);
    if (f.size() < 6) f = SplitWs(line);
    if (f.size() < 6) continue;
    osentity::DatasetInfo d;
    auto at = f[0].find('@');
    // Keeps the part after "@". In a recursive listing entries of different datasets can therefore
    // have the same Name.
    d.Name = std::string(at == std::string_view::npos ? f[0] : f[0].substr(at + 1));
    d.Used = Number<uint64_t>(f[1]);
    d.Avail = Number<uint64_t>(f[2]);
    d.Refer = Number<uint64_t>(f[3]);
    d.MountPoint = std::string(f[4]);
    // zfs gives seconds; Creation is in milliseconds.
    d.Creation = Number<int64_t>(f[5]) * 1000;
    list.push_back(std::move(d));
  }
  return list;
}

std::optional<SnapshotDiffInfo> ParseDiffLine(std::string_view line, std::string_view mount) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = SplitTabs(line);
  if (f.size() < 3) return std::nullopt;
  SnapshotDiffInfo d;
  std::string_view t = f[0];
  auto dot = t.find('.');
  int64_t sec = Number<int64_t>(t.substr(0, dot));
  // The digits count as whole nanoseconds, so a nine-digit fraction is expected: 123456789 /
  // 1'000'000 adds 123 ms.
  int64_t nsec = dot == std::string_view::npos ? 0 : Number<int64_t>(t.substr(dot + 1));
  d.ChangeTime = sec * 1000 + nsec / 1'000'000;
  d.ChangeType = std::string(f[1]);
  d.Path = Relative(DecodeZfsEscapes(f[2]), mount);
  if (d.ChangeType == "R" && f.size() >= 4) d.NewPath = Relative(DecodeZfsEscapes(f[3]), mount);
  return d;
}

Status ZFSSnapshot::CreateSnapshot(const std::string& dataset, const std::string& name, bool recursive) {
  std::vector<std::string> args{"snapshot", dataset + "@" + name};
  if (recursive) args.push_back("-r");
  return Zfs(std::move(args));
}

Status ZFSSnapshot::DestroySnapshot(const std::string& dataset, const std::string& name, bool recursive) {
  std::vector<std::string> args{"destroy", dataset + "@" + name};
  if (recursive) args.push_back("-r");
  return Zfs(std::move(args));
}

std::vector<osentity::DatasetInfo> ZFSSnapshot::ListSnapshot(const std::string& dataset, bool recursive) {
  // The column order must match the field indexes in ParseSnapshotList. With -p the sizes are
  // plain byte counts and the creation time is in seconds, as Number needs.
  std::vector<std::string> args{"list", "-Hp", "-o", "name,used,avail,refer,mountpoint,creation", "-t", "snapshot", dataset};
  if (recursive) args.push_back("-r");
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)), kCmdLimit));
  // A failed command looks the same to the caller as a dataset without snapshots.
  if (!r.ok()) return {};
  return ParseSnapshotList(r.out);
}

Status ZFSSnapshot::RollbackSnapshot(const std::string& dataset, const std::string& name) {
  // Without -r zfs refuses to roll back past a newer snapshot.
  return Zfs({"rollback", "-r", dataset + "@" + name});
}

Status ZFSSnapshot::DiffSnapshot(std::stop_token stop, const std::string& dataset, const std::string& name,
                                 const std::string& newer, const std::function<bool(const SnapshotDiffInfo&)>& sink) {
  std::string mount = zfsutils::GetDatasetProperty(dataset, "mountpoint");
  // These values are not paths; an empty mount makes ParseDiffLine leave the paths whole.
  if (mount == "none" || mount == "legacy" || mount == "-") mount.clear();
  int fds[2];
  // Close-on-exec keeps the pipe out of other child processes; one that held the write end would
  // delay the end of file the loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err("zfs diff: pipe failed");
  // A source of its own, because two things must end the command: the caller's token, passed on by
  // the callback, and a sink that returns false.
  std::stop_source kill;
  std::stop_callback forward(stop, [&kill] { kill.request_stop(); });
  sutils::Command c = sutils::Cmd("zfs", {"diff", "-Ht", dataset + "@" + name, newer.empty() ? dataset : dataset + "@" + newer});
  c.stdout_fd = fds[1];
  c.stop = kill.get_token();
  Status run;
  // RunCmd returns only when the command is over, so it needs its own thread while this one
  // empties the pipe; otherwise a long diff would fill the pipe and stall. Closing the write end
  // afterwards gives the loop its end of file.
  std::thread runner([&] {
    run = sutils::RunCmd(std::move(c));
    ::close(fds[1]);
  });
  std::string buf, pending;
  buf.resize(64 * 1024);
  bool any = false, stopped = false;
  while (!stopped) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Handles the complete lines; a line cut by the read stays in pending until the next read
    // brings the rest.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto entry = ParseDiffLine(std::string_view(pending).substr(start, nl - start), mount);
      if (!entry) continue;
      any = true;
      // The token is tested first, so the sink gets no entry once a stop is seen.
      if (stop.stop_requested() || !sink(*entry)) {
        stopped = true;
        break;
      }
    }
    pending.erase(0, start);
    if (pending.size() > 64 * 1024) pending.clear();  // a line longer than any path: dropped
  }
  if (stopped || stop.stop_requested()) kill.request_stop();
  ::close(fds[0]);
  // The command was told to stop above if the loop ended early, so the join does not wait for a
  // full diff. run may be read only after it.
  runner.join();
  // A failure counts only when no entry was parsed and nobody asked to stop: a killed command
  // fails too, and that is a normal end.
  if (!run && !any && !stopped && !stop.stop_requested()) return run;
  return Ok();
}

}  // namespace tvl::osservice
