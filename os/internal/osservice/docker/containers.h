// Containers of a space: the records the handler hands out, and the pure rules
// behind them (the nerdctl creation arguments, the status text, the restart rule
// and the metrics arithmetic), kept apart from the runtime so they can be checked
// case by case.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/container.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::docker {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;
// The records the handler hands out are the service's shared entity records.
using osentity::Mount;
using osentity::PortMapping;
using osentity::ContainerParams;
using osentity::CreateContainerParams;
using osentity::ContainerMetrics;
using osentity::ContainerInfo;

// ContainerRunMode: 2 runs the container interactively with a terminal.
inline constexpr int kRunModeInteractive = 2;







// ContainerStatus texts.
inline constexpr std::string_view kStatusCreated = "Created";
inline constexpr std::string_view kStatusUp = "Up";
inline constexpr std::string_view kStatusPaused = "Paused";
inline constexpr std::string_view kStatusPausing = "Pausing";
inline constexpr std::string_view kStatusRestarting = "Restarting";
inline constexpr std::string_view kStatusExited = "Exited";
inline constexpr std::string_view kStatusUnknown = "Unknown";

// Labels nerdctl and the runtime's restart manager keep on a container.
inline constexpr std::string_view kLabelName = "nerdctl/name";
inline constexpr std::string_view kLabelNetworks = "nerdctl/networks";
inline constexpr std::string_view kLabelPorts = "nerdctl/ports";
inline constexpr std::string_view kLabelCustomData = "customData";
inline constexpr std::string_view kLabelComposeProject = "com.docker.compose.project";
inline constexpr std::string_view kLabelRestartPolicy = "containerd.io/restart.policy";
inline constexpr std::string_view kLabelRestartStatus = "containerd.io/restart.status";
inline constexpr std::string_view kLabelRestartCount = "containerd.io/restart.count";
inline constexpr std::string_view kLabelExplicitlyStopped = "containerd.io/restart.explicitly-stopped";

// The nerdctl arguments that create the container, in their fixed order. A device
// entry enters only when it splits at ":" into two parts and `host_exists` says the
// first part exists.
std::vector<std::string> BuildCreateArgs(const std::string& ns, const CreateContainerParams& p,
                                         const std::function<bool(const std::string&)>& host_exists);

// The id nerdctl printed: its output without one trailing line feed.
std::string IdFromOutput(std::string out);

// A human duration: "Less than a second", "1 second", "%d seconds", "About a minute",
// "%d minutes", "About an hour", "%d hours", "%d days", "%d weeks", "%d months",
// "%d years"; then " ago".
std::string timeSinceInHuman(std::chrono::nanoseconds elapsed);

// The runtime's restart rule: would the restart manager bring this stopped
// container back, by its restart-policy label and the exit status?
bool RestartDue(const std::map<std::string, std::string>& labels, uint32_t exit_status);

// What the runtime said of a container's task, for the status derivation.
struct TaskView {
  enum class Kind { kNoTask, kLookupFailed, kStatusFailed, kFound };
  Kind kind = Kind::kNoTask;
  std::string status;  // "running", "paused", "pausing", "created", "stopped", other
  uint32_t exit_status = 0;
  std::chrono::nanoseconds since_exit{0};
};
// fillContainerStatus: the status and message (empty for none).
std::pair<std::string, std::string> DeriveStatus(const TaskView& t, const std::map<std::string, std::string>& labels);

// Keeps a container for GetContainerList's status and project-type filters.
bool ListFilter(const ContainerInfo& c, std::string_view project_type, std::string_view status);

// ---- metrics
// The parts of one cgroup v2 metrics message the sample uses.
struct CgroupSample {
  uint64_t cpu_usage_usec = 0;
  uint64_t memory_usage = 0, memory_limit = 0, inactive_file = 0;
  uint64_t pids_current = 0;
  uint64_t block_read = 0, block_write = 0;
};
// Decodes the runtime's metrics as cgroup v2 metrics; other types (v1) are an error.
Result<CgroupSample> DecodeV2Metrics(std::string_view type_url, std::string_view value);

// The previous sample kept per container (containerStats).
struct ContainerStats {
  std::chrono::system_clock::time_point Time{};
  uint64_t Cgroup2CPU = 0;  // ns
  uint64_t NetworkRx = 0, NetworkTx = 0;
};
// Computes the metrics from a decoded sample and the summed link counters, against
// the previous sample (none: no rates); `next` receives the sample to keep.
ContainerMetrics ComputeMetrics(const CgroupSample& s, uint64_t rx, uint64_t tx, std::chrono::system_clock::time_point now,
                                const std::optional<ContainerStats>& prev, ContainerStats* next);

// The byte counters of a network namespace's links that count: up, not loopback,
// name not starting with "lo".
struct LinkCounters {
  std::string name;
  uint64_t rx = 0, tx = 0;
};
// Reads the links of the network namespace of process `pid` (inside that namespace).
Result<std::vector<LinkCounters>> ReadNetnsLinks(uint32_t pid);

}  // namespace tvl::osservice::docker
