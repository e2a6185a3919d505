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

#include "common/osentity/jsonrec.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::docker {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// ContainerRunMode: 2 runs the container interactively with a terminal.
inline constexpr int kRunModeInteractive = 2;

struct Mount {
  std::string Source;
  std::string Destination;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("source", &Mount::Source), F("destination", &Mount::Destination));
  }
};

struct PortMapping {
  std::string HostIP;
  int32_t HostPort = 0;
  int32_t ContainerPort = 0;
  std::string Protocol;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PortMapping;
    return std::make_tuple(F("hostIP", &T::HostIP), F("hostPort", &T::HostPort), F("containerPort", &T::ContainerPort),
                           F("protocol", &T::Protocol));
  }
};

struct ContainerParams {
  std::string Name;
  std::string ImageName;
  std::string TagName;
  std::vector<Mount> Mounts;
  std::string Network;
  std::vector<PortMapping> Ports;
  std::string Cpus;
  uint64_t MemoryLimit = 0;
  std::vector<std::string> Envs;
  std::vector<std::string> Caps;
  std::vector<std::string> Devices;
  std::vector<std::string> Entrypoints;
  std::vector<std::string> Commands;
  std::vector<std::string> SecurityOpts;
  std::string User;
  int RunMode = 0;
  bool Rm = false;
  std::string RestartPolicy;
  bool StartAfterCreate = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerParams;
    return std::make_tuple(F("name", &T::Name), F("imageName", &T::ImageName), F("tagName", &T::TagName),
                           F("mounts", &T::Mounts), F("network", &T::Network), F("ports", &T::Ports),
                           F("cpus", &T::Cpus), F("memoryLimit", &T::MemoryLimit), F("envs", &T::Envs),
                           F("caps", &T::Caps), F("devices", &T::Devices), F("entrypoints", &T::Entrypoints),
                           F("commands", &T::Commands), F("securityOpts", &T::SecurityOpts), F("user", &T::User),
                           F("runMode", &T::RunMode), F("rm", &T::Rm), F("restartPolicy", &T::RestartPolicy),
                           F("startAfterCreate", &T::StartAfterCreate));
  }
};

struct CreateContainerParams {
  ContainerParams Params;
  nlohmann::json CustomData;  // null when absent
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CreateContainerParams;
    return std::make_tuple(F("containerParams", &T::Params), F("customData", &T::CustomData));
  }
};

struct ContainerMetrics {
  double CpuPercentage = 0;
  uint64_t Memory = 0;
  uint64_t MemoryLimit = 0;
  double MemoryPercentage = 0;
  uint64_t NetworkRx = 0;
  uint64_t NetworkTx = 0;
  uint64_t RxSpeed = 0;
  uint64_t TxSpeed = 0;
  uint64_t BlockRead = 0;
  uint64_t BlockWrite = 0;
  uint64_t PidsCurrent = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerMetrics;
    return std::make_tuple(F("cpuPercentage", &T::CpuPercentage), F("memory", &T::Memory),
                           F("memoryLimit", &T::MemoryLimit), F("memoryPercentage", &T::MemoryPercentage),
                           F("networkRx", &T::NetworkRx), F("networkTx", &T::NetworkTx), F("rxSpeed", &T::RxSpeed),
                           F("txSpeed", &T::TxSpeed), F("blockRead", &T::BlockRead), F("blockWrite", &T::BlockWrite),
                           F("pidsCurrent", &T::PidsCurrent));
  }
};

struct ContainerInfo {
  std::string ID;
  std::string Name;
  std::string ImageName;
  std::string Status;
  std::optional<std::vector<std::string>> Networks;
  std::optional<std::vector<PortMapping>> Ports;
  std::optional<std::vector<Mount>> Mounts;
  nlohmann::json CustomData;
  std::optional<ContainerMetrics> Metrics;
  std::string Message;
  std::string ComposeProject;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerInfo;
    return std::make_tuple(F("id", &T::ID), F("name", &T::Name), F("imageName", &T::ImageName),
                           F("status", &T::Status), F("networks", &T::Networks), F("ports", &T::Ports),
                           F("mounts", &T::Mounts), F("customData", &T::CustomData), F("metrics", &T::Metrics),
                           O("message", &T::Message), O("composeProject", &T::ComposeProject),
                           F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt));
  }
};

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
