// The container runtime handler: runtime namespaces, images and pulls.
//
// Every operation on containers and images works in one runtime namespace, the one
// of the caller's space; it travels in the OpContext that GetNamespaceContext gives.
// Until the runtime is ready (the system pool is healthy and containerd answers on
// its socket), every operation that needs it answers "error.docker.service_not_ready"
// (code "A00500") at once and does nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/container.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

// The records of networks, registries and compose projects are the shared entity records.
using osentity::NetworkInfo;
using osentity::NetworkParams;
using osentity::RegistryMirror;
using osentity::RegistryConfig;
using osentity::ComposeParam;
using osentity::ComposeInfo;
using osentity::CreateContainerParams;
using osentity::ContainerInfo;

// A created container's id together with the error of its creation or start.
using ContainerIdAndError = std::pair<std::string, Status>;

// The i18n keys of the container handler's own errors (all with code "A00500").
inline constexpr std::string_view kDockerServiceNotReady = "error.docker.service_not_ready";
inline constexpr std::string_view kDockerImageNotExist = "error.docker.image_not_exist";
inline constexpr std::string_view kDockerImagePulling = "error.docker.image_pulling";
inline constexpr std::string_view kDockerImageUsing = "error.docker.image_using";

// The operation context of a container call: the runtime namespace it works in and a
// stop token that cancels it (none: never cancelled).
struct OpContext {
  std::string ns;
  std::stop_token stop;
};

// A context for runtime namespace `name` ("default" when empty), without deadline,
// never cancelled. Callers compute the name from the caller's validated identity.
inline OpContext GetNamespaceContext(std::string_view name) {
  return OpContext{name.empty() ? std::string("default") : std::string(name), {}};
}

// One image of a space, as the routes hand it out.
struct DockerImage {
  std::string ImageName;
  std::string TagName;
  int64_t Size = 0;       // bytes of the image's content in the runtime's store
  int64_t CreatedAt = 0;  // ms since 1970
  int64_t UpdatedAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DockerImage;
    return std::make_tuple(F("imageName", &T::ImageName), F("tagName", &T::TagName), F("size", &T::Size),
                           F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt));
  }
};

// The data of every pull notice.
struct PullImageData {
  std::string ImageName;
  std::string TagName;
  std::string Progress;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PullImageData;
    return std::make_tuple(F("imageName", &T::ImageName), F("tagName", &T::TagName), F("progress", &T::Progress));
  }
};

// ---- networks, registry hosts and compose projects ----------------------------

inline constexpr std::string_view kDockerProjectNotExist = "error.docker.project_not_exist";
inline constexpr std::string_view kDockerProjectNameExist = "error.docker.project_name_exist";
inline constexpr std::string_view kDockerProjectContentErr = "error.docker.project_content_err";
inline constexpr std::string_view kDockerVolumeInvalid = "error.docker.volume_invalid";
inline constexpr std::string_view kCommonParamErr = keys::kParamErr;





// A compose project's stored status; 4 is only ever computed by listings.
enum ComposeStatus : int {
  kComposeCreated = 0,
  kComposeRunning = 1,
  kComposeFailed = 2,
  kComposeStopped = 3,
  kComposePartial = 4,
};



// The data of every deployment notice.
struct ComposeOutput {
  uint64_t ProjectId = 0;
  std::string ProjectName;
  std::string Output;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ComposeOutput;
    return std::make_tuple(F("projectId", &T::ProjectId), F("projectName", &T::ProjectName),
                           F("output", &T::Output));
  }
};

// The byte streams of shells and log streams.
//
// A shell's output and a log stream are ExecReaders: Read blocks until bytes arrive
// and returns 0 once the stream has ended (the process is gone and everything it
// wrote was read) or was closed. A shell's input is an ExecWriter: bytes written reach
// the process's terminal; after the session ended every Write fails.
// All calls may come from any thread.
class ExecReader {
 public:
  virtual ~ExecReader() = default;
  virtual ssize_t Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

class ExecWriter {
 public:
  virtual ~ExecWriter() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

// A followed compose log: the terminal output of the follower and the project's name.
struct ComposeLogStream {
  std::shared_ptr<ExecReader> reader;
  std::string project_name;
};

class DockerService : public OSService {
 public:
  // Forgets the runtime connection and runs Init again (its result is dropped).
  virtual void Reload() = 0;
  // Ok when the runtime is ready, else the not-ready error.
  virtual Status CheckEnabled() = 0;
  // Starts the "containerd" unit (10 s limit) and connects to its socket.
  virtual Status StartDockerService() = 0;
  // Forgets the connection (not ready from here on) and stops the unit.
  virtual Status StopDockerService() = 0;
  // Removes every container and image of a runtime namespace, then the namespace
  // itself (never "default"). Only a failed listing is an error.
  virtual Status RemoveNamespace(const std::string& ns) = 0;
  // Removes every namespace's contents in parallel, then stops the unit.
  virtual Status ResetDocker() = 0;

  // ---- containers of the context's namespace
  // Creates a container: its id and the error (both when the container was created
  // and its start failed). When its image is missing the id is empty, the error is
  // "error.docker.image_pulling", and the container is created after a background pull.
  virtual ContainerIdAndError CreateContainer(const OpContext& ctx, const CreateContainerParams& p) = 0;
  virtual Status StartContainer(const OpContext& ctx, const std::string& id) = 0;
  virtual Status StopContainer(const OpContext& ctx, const std::string& id) = 0;
  virtual Status RestartContainer(const OpContext& ctx, const std::string& id) = 0;
  virtual Status PauseContainer(const OpContext& ctx, const std::string& id) = 0;
  virtual Status ResumeContainer(const OpContext& ctx, const std::string& id) = 0;
  // Removes a container, running or not, with its anonymous volumes.
  virtual Status ForceRemoveContainer(const OpContext& ctx, const std::string& id) = 0;
  virtual Status RemoveContainer(const OpContext& ctx, const std::string& id) = 0;
  // The namespace's containers passing the project-type ("all", "docker", "compose")
  // and status ("" for any) filters; an empty list when none matches.
  virtual Result<std::vector<ContainerInfo>> GetContainerList(const OpContext& ctx, const std::string& project_type,
                                                              const std::string& status, bool with_metrics) = 0;
  virtual Result<ContainerInfo> GetContainerInfo(const OpContext& ctx, const std::string& id,
                                                 bool with_metrics) = 0;

  // The images of the context's namespace; filters in the runtime's filter syntax.
  // No images give an empty list.
  virtual Result<std::vector<DockerImage>> GetImageList(const OpContext& ctx,
                                                       const std::vector<std::string>& filters) = 0;
  // One image; "error.docker.image_not_exist" when it is not there.
  virtual Result<DockerImage> GetImage(const OpContext& ctx, const std::string& image,
                                       const std::string& tag) = 0;
  // Pulls the image unless present, pushing progress notices to the space's clients;
  // returns when the pull has ended. The same image already being pulled in the
  // namespace: "error.docker.image_pulling".
  virtual Status PullImage(const OpContext& ctx, const std::string& request_id, const std::string& image,
                           const std::string& tag) = 0;
  // Cancels a running pull; "the image not pulling" when there is none.
  virtual Status CancelPullImage(const OpContext& ctx, const std::string& image, const std::string& tag) = 0;
  // Removes an image that no container of the namespace uses
  // ("error.docker.image_using" otherwise).
  virtual Status RemoveImage(const OpContext& ctx, const std::string& image, const std::string& tag) = 0;
  // Loads an image archive (a host path) into the namespace.
  virtual Status LoadImage(const OpContext& ctx, const std::string& path) = 0;

  // ---- networks (global: no namespace), guarded by readiness
  // The CNI network configuration lists, then the closing entry "host".
  virtual Result<std::vector<NetworkInfo>> GetNetworkList() = 0;
  virtual Status CreateNetwork(const NetworkParams& p) = 0;
  virtual Status RemoveNetwork(const std::string& name) = 0;
  // ---- registry hosts (global), not guarded
  virtual Status SetRegistryConfig(const RegistryConfig& c) = 0;
  virtual Status DeleteRegistryConfig(const std::string& host) = 0;
  virtual std::vector<RegistryConfig> GetRegistryConfig() = 0;
  // ---- compose projects of the context's space
  virtual std::vector<ComposeInfo> ComposeList(const OpContext& ctx) = 0;
  // Starts the deployment in the background and returns the new project's id.
  virtual Result<uint64_t> ComposeCreate(const OpContext& ctx, const ComposeParam& p) = 0;
  virtual Status ComposeRecreate(const OpContext& ctx, uint64_t id) = 0;
  virtual Status ComposeCancel(const OpContext& ctx, uint64_t id) = 0;
  virtual Status ComposeStart(const OpContext& ctx, uint64_t id) = 0;
  virtual Status ComposeStop(const OpContext& ctx, uint64_t id) = 0;
  virtual Status ComposeRestart(const OpContext& ctx, uint64_t id) = 0;
  virtual Status ComposeDelete(const OpContext& ctx, uint64_t id, bool clean) = 0;
  // The project's containers with metrics, in the runtime's order. nullopt (JSON
  // null) while the runtime is not ready or when the listing fails; an empty list for
  // a project of another space or an unknown id.
  virtual std::optional<std::vector<ContainerInfo>> ComposeContainerList(const OpContext& ctx, uint64_t id) = 0;
  // Follows the logs of every container of the project under the request id (of the
  // caller's space); the stream ends when the follower ends, is closed through
  // ComposeCloseLogs or CloseLogsContainer with the same request id, or after 15
  // minutes.
  virtual Result<ComposeLogStream> ComposeLogs(const OpContext& ctx, const std::string& request_id,
                                               uint64_t id) = 0;
  // Ends the log stream under the request id, if any. Always succeeds.
  virtual Status ComposeCloseLogs(const OpContext& ctx, const std::string& request_id, uint64_t id) = 0;

  // ---- shells and container log streams of the context's space, keyed by the
  // client's request id
  // Opens a shell ("/bin/sh" when empty) in the running container; its output.
  // "container exec exists" while the request id holds a session.
  virtual Result<std::shared_ptr<ExecReader>> OpenContainerExec(const OpContext& ctx, const std::string& request_id,
                                                                const std::string& container_id,
                                                                const std::string& shell) = 0;
  // The session's input; renews its 15-minute idle timer. "container exec closed"
  // when no session runs under the request id.
  virtual Result<std::shared_ptr<ExecWriter>> ExecContainer(const OpContext& ctx, const std::string& request_id,
                                                            const std::string& container_id) = 0;
  // Kills the session's shell; the space is told when it has ended.
  virtual Status CloseContainerExec(const OpContext& ctx, const std::string& request_id,
                                    const std::string& container_id) = 0;
  // Follows the container's log (at most 15 minutes).
  virtual Result<std::shared_ptr<ExecReader>> LogsContainer(const OpContext& ctx, const std::string& request_id,
                                                            const std::string& container_id) = 0;
  // Ends the log stream under the request id, if any. Always succeeds.
  virtual Status CloseLogsContainer(const OpContext& ctx, const std::string& request_id,
                                    const std::string& container_id) = 0;
};

}  // namespace tvl::osservice
