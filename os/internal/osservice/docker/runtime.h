// The container runtime as the container handler sees it.
//
// One small interface over containerd's API, with one implementation
// (ConnectContainerd, over gRPC on the daemon's socket). Every call names the runtime
// namespace it works in; it travels in the "containerd-namespace" metadata of the
// call, so a call only ever sees that namespace. Calls block the calling thread for
// at most the connection's call limit and may come from any number of threads.
//
// Errors carry containerd's own text; a lookup of something that does not exist is
// told apart by IsNotFound.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::docker {

inline constexpr std::string_view kContainerdSocket = "/run/containerd/containerd.sock";
inline constexpr std::string_view kDefaultNamespace = "default";

// An image record of the runtime's image store.
struct RuntimeImage {
  std::string name;           // the full reference, e.g. "docker.io/library/busybox:latest"
  std::string target_digest;  // the manifest (or index) it points at
  std::string target_media_type;
  int64_t target_size = 0;
  int64_t created_ms = 0, updated_ms = 0;  // record times, ms since 1970
};

// A container record.
struct RuntimeContainer {
  std::string id;
  std::string image;  // the image reference it was made from ("" when none)
};

// ---- containers, tasks and exec processes
// A container record with what the handler reads of it.
struct RuntimeContainerRecord {
  std::string id;
  std::string image;
  std::map<std::string, std::string> labels;
  std::string spec;  // the OCI runtime configuration, JSON
  int64_t created_ms = 0, updated_ms = 0;
};

// A task (or exec process) as the runtime reports it.
struct RuntimeTask {
  std::string status;  // "created", "running", "stopped", "paused", "pausing", "unknown"
  uint32_t pid = 0;
  uint32_t exit_status = 0;
  int64_t exited_at_ns = 0;  // ns since 1970; 0 while running
};

// A task's cgroup metrics as the runtime sends them: the type name of the encoded
// message and its bytes.
struct RuntimeMetric {
  std::string type_url;
  std::string value;
};

// A new exec process: its process description (JSON), the FIFO paths of its streams
// ("" for none) and whether it has a terminal.
struct RuntimeExec {
  std::string exec_id;
  std::string process_spec;
  std::string stdin_path, stdout_path, stderr_path;
  bool terminal = false;
};
// ---- end of containers, tasks and exec processes

// A container record with its labels.
struct LabeledContainer {
  std::string id;
  std::map<std::string, std::string> labels;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // containerd's version text; the connection check of StartDockerService.
  virtual Result<std::string> Version() = 0;
  virtual Result<std::vector<std::string>> ListNamespaces() = 0;
  virtual Status DeleteNamespace(const std::string& ns) = 0;

  virtual Result<std::vector<RuntimeContainer>> ListContainers(const std::string& ns) = 0;
  // Removes a container: its task first when it has one (killed, then deleted).
  virtual Status RemoveContainer(const std::string& ns, const std::string& id) = 0;

  // The image records, in the runtime's order; filters in containerd's filter syntax.
  virtual Result<std::vector<RuntimeImage>> ListImages(const std::string& ns,
                                                       const std::vector<std::string>& filters) = 0;
  // One image record by full reference; a missing one gives an error with IsNotFound.
  virtual Result<RuntimeImage> GetImage(const std::string& ns, const std::string& ref) = 0;
  // Bytes of the image's content for this machine's platform: the target, the
  // platform's manifest, its config and layers.
  virtual Result<int64_t> ImageSize(const std::string& ns, const RuntimeImage& img) = 0;
  // Deletes the reference from the image store (its content goes with the next
  // collection). A missing reference gives an error with IsNotFound.
  virtual Status DeleteImage(const std::string& ns, const std::string& ref) = 0;

  // ---- containers, tasks and exec processes
  // One container record; a missing one gives an error with IsNotFound.
  virtual Result<RuntimeContainerRecord> GetContainer(const std::string& ns, const std::string& id) = 0;
  // The container's task; none gives an error with IsNotFound.
  virtual Result<RuntimeTask> GetTask(const std::string& ns, const std::string& id) = 0;
  virtual Result<RuntimeMetric> TaskMetrics(const std::string& ns, const std::string& id) = 0;
  // Creates an exec process in the container's task (not started).
  virtual Status Exec(const std::string& ns, const std::string& id, const RuntimeExec& exec) = 0;
  // Starts it; its process id.
  virtual Result<uint32_t> StartExec(const std::string& ns, const std::string& id, const std::string& exec_id) = 0;
  // Blocks until the exec process has exited (no call limit); its exit status.
  virtual Result<uint32_t> WaitExec(const std::string& ns, const std::string& id, const std::string& exec_id) = 0;
  virtual Status KillExec(const std::string& ns, const std::string& id, const std::string& exec_id, int signal) = 0;
  // Closes the process's standard input.
  virtual Status CloseExecStdin(const std::string& ns, const std::string& id, const std::string& exec_id) = 0;
  virtual Status DeleteExec(const std::string& ns, const std::string& id, const std::string& exec_id) = 0;
  // ---- compose projects
  // The containers that match `filter` (containerd's filter syntax, e.g.
  // "labels.\"com.docker.compose.project\"==web"; "" for all), with their labels.
  virtual Result<std::vector<LabeledContainer>> ListLabeledContainers(const std::string& ns,
                                                                      const std::string& filter) = 0;
  // The status of a container's task in lower case ("created", "running", "stopped",
  // "paused", "pausing", "unknown"); an error with IsNotFound when it has no task.
  virtual Result<std::string> TaskStatus(const std::string& ns, const std::string& id) = 0;
};

// True when the error says the thing looked up does not exist.
bool IsNotFound(const Error& e);

// Connects to containerd's socket (a host path) and checks that the daemon answers
// within `limit`. Error: the daemon did not answer (text of the failed call).
Result<std::unique_ptr<Runtime>> ConnectContainerd(const std::string& socket_path,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tvl::osservice::docker
