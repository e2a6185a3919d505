/*
 * Turns container parameters, runtime labels and raw samples into the values the container handler
 * works with: nerdctl arguments, status texts, list decisions and usage figures. The code starts
 * no process and keeps no state between calls; the host check, the elapsed times and the previous
 * sample come in as arguments. For a stopped task, DeriveStatus asks RestartDue whether the labels
 * still call for a restart and takes the age text from timeSinceInHuman. ComputeMetrics needs the
 * sample that its previous call wrote to get CPU and network rates, so a first call yields totals
 * only.
 */
#include "os/internal/osservice/docker/containers.h"

#include <fmt/format.h>

#include <cmath>

namespace tvl::osservice::docker {

// Builds one argument per vector element. Empty strings and a zero memory limit leave their option
// out, so that nerdctl's default applies.
std::vector<std::string> BuildCreateArgs(const std::string& ns, const CreateContainerParams& req,
                                         const std::function<bool(const std::string&)>& host_exists) {
  const ContainerParams& p = req.Params;
  std::vector<std::string> a = {"create", "--namespace=" + ns};
  if (p.RunMode == kRunModeInteractive) a.emplace_back("-it");
  if (p.Rm) a.emplace_back("--rm");
  if (!p.Network.empty()) a.push_back("--network=" + p.Network);
  for (const auto& port : p.Ports) {
    a.emplace_back("-p");
    // Host port first: host 8080 to container 80 over tcp gives "8080:80/tcp".
    a.push_back(fmt::format("{}:{}/{}", port.HostPort, port.ContainerPort, port.Protocol));
  }
  for (const auto& m : p.Mounts) {
    a.emplace_back("-v");
    a.push_back(fmt::format("{}:{}", m.Source, m.Destination));
  }
  if (!p.Cpus.empty()) a.push_back("--cpus=" + p.Cpus);
  if (p.MemoryLimit != 0) a.push_back(fmt::format("--memory={}", p.MemoryLimit));
  for (const auto& e : p.Envs) {
    a.emplace_back("--env");
    a.push_back(e);
  }
  for (const auto& c : p.Caps) a.push_back("--cap-add=" + c);
  for (const auto& d : p.Devices) {
    auto colon = d.find(':');
    // Only "HOST:CONTAINER" with exactly one colon passes. A bare path or a third part such as
    // ":rwm" drops the device without an error, as does a host path that host_exists denies.
    if (colon == std::string::npos || d.find(':', colon + 1) != std::string::npos) continue;
    if (!host_exists(d.substr(0, colon))) continue;
    a.push_back("--device=" + d);
  }
  for (const auto& e : p.Entrypoints) a.push_back("--entrypoint=" + e);
  for (const auto& s : p.SecurityOpts) a.push_back("--security-opt=" + s);
  if (!p.User.empty()) a.push_back("--user=" + p.User);
  if (!p.RestartPolicy.empty()) a.push_back("--restart=" + p.RestartPolicy);
  a.emplace_back("--label");
  a.push_back("customData=" + req.CustomData.dump());
  if (!p.Name.empty()) {
    a.emplace_back("--name");
    a.push_back(p.Name);
  }
  // The image ends nerdctl's own options: what follows it is the command run in the container, so
  // a new option must be added above this line.
  a.push_back(fmt::format("{}:{}", p.ImageName, p.TagName));
  for (const auto& c : p.Commands) a.push_back(c);
  return a;
}

// Strips a single trailing newline; other whitespace stays in the id.
std::string IdFromOutput(std::string out) {
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// Seconds and minutes are cut off, hours are rounded: 89 minutes give "About an hour", 90 minutes
// "2 hours". Larger units are whole divisions of the hours, so 71 hours read "2 days". A negative
// duration falls into the first case.
std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(d).count();
  if (secs < 1) return "Less than a second";
  if (secs == 1) return "1 second";
  if (secs < 60) return fmt::format("{} seconds", secs);
  const auto mins = duration_cast<minutes>(d).count();
  if (mins == 1) return "About a minute";
  if (mins < 60) return fmt::format("{} minutes", mins);
  const auto h = static_cast<int64_t>(std::round(duration<double, std::ratio<3600>>(d).count()));
  if (h == 1) return "About an hour";
  if (h < 48) return fmt::format("{} hours", h);
  if (h < 24 * 7 * 2) return fmt::format("{} days", h / 24);
  if (h < 24 * 30 * 2) return fmt::format("{} weeks", h / 24 / 7);
  if (h < 24 * 365 * 2) return fmt::format("{} months", h / 24 / 30);
  return fmt::format("{} years", duration_cast<hours>(d).count() / 24 / 365);
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // Eighteen digits always fit in int64_t, so the loop cannot overflow. Signs and blanks are
  // refused too.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A missing label and an empty one look the same to callers.
std::string Label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace

std::string timeSinceInHuman(std::chrono::nanoseconds elapsed) { return HumanDuration(elapsed) + " ago"; }

// Tells whether the restart policy still wants a stopped container back. With "on-failure:3" and a
// non-zero exit, a count of 2 is due and 3 is not; without a number, or with 0, there is no limit.
bool RestartDue(const std::map<std::string, std::string>& labels, uint32_t exit_status) {
  const std::string policy = Label(labels, kLabelRestartPolicy);
  const auto colon = policy.find(':');
  const std::string name = policy.substr(0, colon);
  int64_t max = 0;
  if (colon != std::string::npos) {
    auto n = ParseInt(std::string_view(policy).substr(colon + 1));
    if (name != "on-failure" || !n) return false;  // a policy that does not parse
    max = *n;
  }
  // No policy label counts as "always".
  if (name.empty() || name == "always") return true;
  if (name == "on-failure") {
    const std::string count_text = Label(labels, kLabelRestartCount);
    int64_t count = 0;
    if (!count_text.empty()) {
      auto n = ParseInt(count_text);
      if (!n) return false;
      count = *n;
    }
    return exit_status != 0 && (max == 0 || count < max);
  }
  // A missing or unreadable stop label counts as not stopped by hand, so the restart is due.
  if (name == "unless-stopped") return !ParseBool(Label(labels, kLabelExplicitlyStopped)).value_or(false);
  return false;
}

// Returns the status and its detail text, which is filled only for a stopped task, such as "Exited
// (1) 5 seconds ago".
std::pair<std::string, std::string> DeriveStatus(const TaskView& t, const std::map<std::string, std::string>& labels) {
  switch (t.kind) {
    case TaskView::Kind::kNoTask: return {std::string(kStatusCreated), ""};
    case TaskView::Kind::kLookupFailed:
    case TaskView::Kind::kStatusFailed: return {std::string(kStatusUnknown), ""};
    case TaskView::Kind::kFound: break;
  }
  if (t.status == "running") return {std::string(kStatusUp), ""};
  if (t.status == "paused") return {std::string(kStatusPaused), ""};
  if (t.status == "pausing") return {std::string(kStatusPausing), ""};
  if (t.status == "created") return {std::string(kStatusCreated), ""};
  if (t.status == "stopped") {
    // Both are needed: the label must ask for a running container and the policy must still allow
    // a restart. Otherwise the container is shown as exited.
    if (Label(labels, kLabelRestartStatus) == "running" && RestartDue(labels, t.exit_status)) {
      return {std::string(kStatusRestarting),
              fmt::format("Restarting ({}) {}", t.exit_status, timeSinceInHuman(t.since_exit))};
    }
    return {std::string(kStatusExited), fmt::format("Exited ({}) {}", t.exit_status, timeSinceInHuman(t.since_exit))};
  }
  return {std::string(kStatusUnknown), ""};
}

// Empty filters let everything pass, as does a project type other than "docker" (no compose
// project) and "compose".
bool ListFilter(const ContainerInfo& c, std::string_view project_type, std::string_view status) {
  if (!status.empty() && c.Status != status) return false;
  if (project_type == "docker" && !c.ComposeProject.empty()) return false;
  if (project_type == "compose" && c.ComposeProject.empty()) return false;
  return true;
}

ContainerMetrics ComputeMetrics(const CgroupSample& s, uint64_t rx, uint64_t tx,
                                std::chrono::system_clock::time_point now, const std::optional<ContainerStats>& prev,
                                ContainerStats* next) {
  ContainerMetrics m;
  // Inactive file cache is left out of the memory figure. The comparison keeps the unsigned
  // subtraction from wrapping around.
  m.Memory = s.inactive_file < s.memory_usage ? s.memory_usage - s.inactive_file : s.memory_usage;
  // The largest value means unlimited and is reported as 0, which also skips the percentage and
  // its division.
  m.MemoryLimit = s.memory_limit == UINT64_MAX ? 0 : s.memory_limit;
  if (m.MemoryLimit != 0) m.MemoryPercentage = static_cast<double>(m.Memory) / static_cast<double>(m.MemoryLimit) * 100.0;
  m.BlockRead = s.block_read;
  m.BlockWrite = s.block_write;
  m.PidsCurrent = s.pids_current;
  m.NetworkRx = rx;
  m.NetworkTx = tx;
  const uint64_t cpu_ns = s.cpu_usage_usec * 1000;
  if (prev && prev->Time.time_since_epoch().count() != 0) {
    const auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - prev->Time);
    // The wall clock can stand still or be set back; rates are then left out instead of dividing
    // by zero or a negative time.
    if (dt.count() > 0) {
      // Subtracting as doubles lets a counter that restarted lower give a negative delta, which is
      // ignored. Two CPU seconds within one second of wall time give 200, so values above 100 are
      // normal on several cores.
      const double delta = static_cast<double>(cpu_ns) - static_cast<double>(prev->Cgroup2CPU);
      if (delta > 0) m.CpuPercentage = delta / static_cast<double>(dt.count()) * 100.0;
      const double secs = std::chrono::duration<double>(dt).count();
      // Bytes per second: from 1000 to 5000 in 2 seconds gives 2000. A counter that fell back
      // leaves the speed untouched.
      if (rx > prev->NetworkRx) m.RxSpeed = static_cast<uint64_t>(static_cast<double>(rx - prev->NetworkRx) / secs);
      if (tx > prev->NetworkTx) m.TxSpeed = static_cast<uint64_t>(static_cast<double>(tx - prev->NetworkTx) / secs);
    }
  }
  // Stored even when no rate was computed, so that the next call has a baseline. The CPU value is
  // in nanoseconds, the unit the delta above expects.
  if (next) *next = ContainerStats{now, cpu_ns, rx, tx};
  return m;
}

}  // namespace tvl::osservice::docker
