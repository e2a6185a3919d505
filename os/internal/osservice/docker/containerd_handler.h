// ContainerdHandler: the OS service's one gateway to the container runtime.
//
// It reaches containerd (the systemd unit "containerd") over its socket for every
// read, and runs nerdctl for every change of images, each command with the
// namespace argument of the caller's space. It is ready only once the system pool
// exists with devices and is ONLINE or DEGRADED and containerd answered; until then
// every guarded operation answers "error.docker.service_not_ready". A containerd that
// fails to start leaves the handler not ready: the provider logs Init's error and the
// rest of the OS service goes on (logins included).
//
// Thread-safety: every public operation may be called from any thread. The runtime
// connection is swapped only by Init, Reload, StartDockerService, StopDockerService
// and Destroy; operations that began on an old connection finish on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/sutils/cmd.h"
#include "os/internal/osservice/docker/clock.h"
#include "os/internal/osservice/docker/containers.h"
#include "os/internal/osservice/docker/exec_streams.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/docker/compose_loader.h"
#include "os/internal/osservice/docker/runtime.h"
#include "os/internal/osservice/docker_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/osservice/storage_service.h"

namespace tvl::osservice::docker {

struct ContainerdDeps {
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<NotificationService> notify;
  std::shared_ptr<SqliteService> sqlite;
  // containerd's socket, a host path; empty: "/run/containerd/containerd.sock" under
  // the sandbox root.
  std::string socket;
  // Limits of nerdctl commands (loads have their own), of systemctl start/stop.
  std::chrono::milliseconds nerdctl_limit = std::chrono::seconds(30);
  std::chrono::milliseconds load_limit = std::chrono::seconds(300);
  std::chrono::milliseconds systemctl_limit = std::chrono::seconds(10);
  // How long a fresh connection may take to answer.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(10);

  // ---- containers, shells and log streams
  // Wall time and timers of metrics samples, shells and log streams; none: the system's.
  std::shared_ptr<Clock> clock;
  // A shell without input is killed after exec_idle; a log stream ends after logs_cap.
  std::chrono::milliseconds exec_idle = std::chrono::minutes(15);
  std::chrono::milliseconds logs_cap = std::chrono::minutes(15);
};

// A created container's id together with the error of its creation or start.
using IdAndError = ContainerIdAndError;

// What a nerdctl command left: standard output, standard error, the run error.
using NerdctlResult = sutils::CmdOutput;

class ContainerdHandler : public DockerService {
 public:
  explicit ContainerdHandler(ContainerdDeps deps);
  ~ContainerdHandler() override;

  void Check() override {}
  // Starts containerd when the system pool is usable. A missing pool, one without
  // devices, or one in another state than ONLINE/DEGRADED: a warning, success, not
  // ready. A failed start: its error (the handler stays not ready).
  Status Init() override;
  // Forgets the connection and ends every shell and log stream, their watchers
  // included, before it returns; containerd keeps running.
  Status Destroy() override;
  void Reload() override;
  Status CheckEnabled() override;
  Status StartDockerService() override;
  Status StopDockerService() override;
  Status RemoveNamespace(const std::string& ns) override;
  // Ends every shell and log stream (their watchers included) before anything else;
  // none opens again until StartDockerService (or Init) succeeds.
  Status ResetDocker() override;

  Result<std::vector<DockerImage>> GetImageList(const OpContext& ctx, const std::vector<std::string>& filters) override;
  Result<DockerImage> GetImage(const OpContext& ctx, const std::string& image, const std::string& tag) override;
  Status PullImage(const OpContext& ctx, const std::string& request_id, const std::string& image,
                   const std::string& tag) override;
  Status CancelPullImage(const OpContext& ctx, const std::string& image, const std::string& tag) override;
  Status RemoveImage(const OpContext& ctx, const std::string& image, const std::string& tag) override;
  Status LoadImage(const OpContext& ctx, const std::string& path) override;

  // Runs nerdctl with `args` under ctx's stop token and the nerdctl limit; the
  // caller turns a failure into an error with the standard-error text.
  NerdctlResult callNerdctlCmd(const OpContext& ctx, std::vector<std::string> args);
  // The pull itself (also started by container creation, without the guard).
  Status pullImage(const OpContext& ctx, const std::string& request_id, const std::string& image,
                   const std::string& tag, const std::string& ref);
  // True while a pull of that key ("<namespace>-<reference>") runs.
  bool Pulling(const std::string& key);

  // ---- containers, shells and log streams
  // Creates a container: its id and the error (both when the container was created
  // and its start failed). When its image is missing the id is empty, the error is
  // "error.docker.image_pulling", and the container is created after a background pull.
  IdAndError CreateContainer(const OpContext& ctx, const CreateContainerParams& p) override;
  Status StartContainer(const OpContext& ctx, const std::string& id) override;
  Status StopContainer(const OpContext& ctx, const std::string& id) override;
  Status RestartContainer(const OpContext& ctx, const std::string& id) override;
  Status PauseContainer(const OpContext& ctx, const std::string& id) override;
  Status ResumeContainer(const OpContext& ctx, const std::string& id) override;
  Status ForceRemoveContainer(const OpContext& ctx, const std::string& id) override;
  Status RemoveContainer(const OpContext& ctx, const std::string& id) override { return ForceRemoveContainer(ctx, id); }
  // The namespace's containers passing the project-type and status filters.
  Result<std::vector<ContainerInfo>> GetContainerList(const OpContext& ctx, const std::string& project_type,
                                                      const std::string& status, bool with_metrics) override;
  Result<ContainerInfo> GetContainerInfo(const OpContext& ctx, const std::string& id, bool with_metrics) override;
  // One container's record as the listing shows it (also used by compose listings).
  Result<ContainerInfo> getContainerInfo(const OpContext& ctx, Runtime& rt, const std::string& id, bool with_metrics);
  // The creation itself (nerdctl create, then the start when asked for).
  IdAndError createContainer(const OpContext& ctx, const CreateContainerParams& p);

  // Shells and log streams, found by the caller's runtime namespace together with the
  // request id: a space never reaches another space's session.
  Result<std::shared_ptr<ExecReader>> OpenContainerExec(const OpContext& ctx, const std::string& request_id,
                                                        const std::string& container_id,
                                                        const std::string& shell) override;
  Result<std::shared_ptr<ExecWriter>> ExecContainer(const OpContext& ctx, const std::string& request_id,
                                                    const std::string& container_id) override;
  Status CloseContainerExec(const OpContext& ctx, const std::string& request_id,
                            const std::string& container_id) override;
  Result<std::shared_ptr<ExecReader>> LogsContainer(const OpContext& ctx, const std::string& request_id,
                                                    const std::string& container_id) override;
  Status CloseLogsContainer(const OpContext& ctx, const std::string& request_id,
                            const std::string& container_id) override;
  // Open shells and log streams of every space (for tests and diagnostics).
  size_t OpenExecSessions();
  size_t OpenLogStreams();
  struct Streams;  // the session tables (handler_exec.cc)
  // ---- networks, registry hosts and compose projects
  Result<std::vector<NetworkInfo>> GetNetworkList() override;
  Status CreateNetwork(const NetworkParams& p) override;
  Status RemoveNetwork(const std::string& name) override;
  Status SetRegistryConfig(const RegistryConfig& c) override;
  Status DeleteRegistryConfig(const std::string& host) override;
  std::vector<RegistryConfig> GetRegistryConfig() override;
  std::vector<ComposeInfo> ComposeList(const OpContext& ctx) override;
  Result<uint64_t> ComposeCreate(const OpContext& ctx, const ComposeParam& p) override;
  Status ComposeRecreate(const OpContext& ctx, uint64_t id) override;
  Status ComposeCancel(const OpContext& ctx, uint64_t id) override;
  Status ComposeStart(const OpContext& ctx, uint64_t id) override;
  Status ComposeStop(const OpContext& ctx, uint64_t id) override;
  Status ComposeRestart(const OpContext& ctx, uint64_t id) override;
  Status ComposeDelete(const OpContext& ctx, uint64_t id, bool clean) override;
  std::optional<std::vector<ContainerInfo>> ComposeContainerList(const OpContext& ctx, uint64_t id) override;
  Result<ComposeLogStream> ComposeLogs(const OpContext& ctx, const std::string& request_id, uint64_t id) override;
  Status ComposeCloseLogs(const OpContext& ctx, const std::string& request_id, uint64_t id) override;
  // The built-in configuration of a registry host in the stored region (none outside
  // region "CN" and for every host but Docker Hub's).
  std::optional<RegistryConfig> genDefaultRegistryHosts(const std::string& host);
  // True while a deployment of the project runs.
  bool Deploying(uint64_t id);
  // Waits until no deployment runs (the handler's deployments run in the background).
  void WaitDeployments();

 private:
  using RuntimePtr = std::shared_ptr<Runtime>;
  // The connection, or an error carrying the not-ready key.
  Result<RuntimePtr> Ready();
  void Forget();
  Status StopUnit(std::optional<std::chrono::milliseconds> limit);
  Result<DockerImage> ToImage(Runtime& rt, const std::string& ns, const RuntimeImage& img);
  void SendPullNotice(const std::string& ns, const std::string& request_id, const std::string& image,
                      const std::string& tag, std::string_view code, std::string progress, std::string_view msg);

  ContainerdDeps deps_;
  std::string socket_;

  std::mutex conn_mu_;  // guards conn_
  RuntimePtr conn_;     // ctrCli: none means not ready

  // pullControl: pull key -> cancel function of the running pull.
  struct PullEntry {
    uint64_t id;
    std::function<void()> cancel;
  };
  std::mutex pull_mu_;
  uint64_t pull_seq_ = 0;
  std::map<std::string, PullEntry> pull_control_;

  // ---- containers, shells and log streams
  std::optional<ContainerMetrics> getContainerMetrics(Runtime& rt, const std::string& ns, const std::string& id);
  void fillContainerStatus(Runtime& rt, const std::string& ns, const RuntimeContainerRecord& rec, ContainerInfo* info);
  Status LifeCycle(const OpContext& ctx, const std::string& verb, const std::string& id, bool drop_sample,
                   bool remove = false);
  std::shared_ptr<Clock> clock_;
  std::mutex stats_mu_;
  std::map<std::string, ContainerStats> stats_;  // "<namespace>/<id>" -> previous sample
  std::shared_ptr<Streams> streams_;
  // Starts `cmd` on a terminal of its own as the log stream of (namespace, request
  // id), replacing and ending an earlier one of that key; the stream ends at the
  // latest after logs_cap. `start_error` begins the error log of a failed start
  // ("<start_error>: <error>"); `ended` is the debug log at the follower's end.
  Result<std::shared_ptr<ExecReader>> FollowLogs(const std::string& ns, const std::string& request_id,
                                                 sutils::Command cmd, std::string_view start_error,
                                                 std::string ended);
  // Background creations (the watchers of shells and log streams are the session
  // tables' own); declared last so that they end before anything they use goes away.
  concurrent::TaskGroup tasks_;
  // ---- compose
  struct ComposeRow;
  Result<ComposeRow> getComposeInfo(const std::string& ns, uint64_t id);
  // Registers the project's deployment (refused while one runs) and starts it.
  Status StartDeploy(const osentity::UserGroupNamespace& owner, const ComposeRow& row, bool down_first, bool start);
  void composeDeploy(osentity::UserGroupNamespace owner, ComposeRow row, bool down_first, bool start,
                     std::stop_token stop);
  std::map<std::string, int> getRunningContainersGroupByProject(const std::string& ns);
  Status composeCommand(const OpContext& ctx, uint64_t id, const std::string& word, ComposeRow* row);
  void SendComposeNotice(const osentity::UserGroupNamespace& owner, uint64_t id, const std::string& name,
                         std::string_view code, std::string output, std::string_view msg);
  // composeControl: project id -> the running deployment's cancel. A second deployment
  // of a project is refused while one runs.
  std::mutex compose_mu_;
  std::condition_variable compose_cv_;
  std::map<uint64_t, std::shared_ptr<std::stop_source>> compose_control_;
  int compose_running_ = 0;
};

// ---- networks, registry hosts and compose projects
inline constexpr std::string_view kCNIConfDir = "/etc/cni/net.d";
inline constexpr std::string_view kCNIPluginDir = "/opt/cni/bin";
inline constexpr std::string_view kRegistryHostsDir = "/etc/containerd/certs.d";
inline constexpr std::string_view kHostsToml = "hosts.toml";
inline constexpr std::string_view kDefaultFlag = "default.flag";
// Docker Hub's registry name: short image references default to it.
inline constexpr std::string_view kDockerHubHost = "docker.io";
// Settings of the installation (environment, filled from "/tarvelle/app/tarvelle.env")
// of the built-in Docker Hub configuration of region "CN": Docker Hub's own endpoint,
// the makers' mirror, its access token (no default: without one the makers' mirror is
// left out) and a public mirror.
inline constexpr std::string_view kHubServerEnv = "TARVELLE_HUB_SERVER";
inline constexpr std::string_view kMakersMirrorEnv = "TARVELLE_HUB_MIRROR";
inline constexpr std::string_view kMirrorTokenEnv = "TARVELLE_HUB_MIRROR_TOKEN";
inline constexpr std::string_view kPublicMirrorEnv = "TARVELLE_HUB_PUBLIC_MIRROR";
inline constexpr std::string_view kMirrorTokenHeader = "x-tvl";
inline constexpr std::string_view kDefaultHubServer = "https://registry-1.docker.io";
inline constexpr std::string_view kDefaultMakersMirror = "https://cr-mirror.tarvelle.com";
inline constexpr std::string_view kDefaultPublicMirror = "https://docker.mirrors.ustc.edu.cn";

inline constexpr std::string_view kComposeFileName = "docker-compose.yaml";
// The label nerdctl's compose mode puts on every container of a project.
inline constexpr std::string_view kComposeProjectLabel = "com.docker.compose.project";
// Trimmed, lower case, blanks as "-".
std::string NormaliseProjectName(std::string_view name);
// "error.docker.volume_invalid" when a bind source really lies in "/home" outside the
// space folder (links followed).
Status CheckComposeBinds(const ComposeProject& project, const std::string& space_dir);
// The status a listing shows for a stored status and the running and total container
// counts; *shown_running gets the running count it shows.
int ListedComposeStatus(int stored, int running, int total, int* shown_running);

// nerdctl's arguments for a new network (the caller checked the parameters).
std::vector<std::string> NetworkCreateArgs(const NetworkParams& p);
// The name as nerdctl accepts it; subnet and IP range as CIDR texts; gateway as an
// address. Error: which value is wrong.
Status CheckNetworkParams(const NetworkParams& p);
// A registry host usable as one folder name: not empty, no "/", not "." or "..".
Status CheckRegistryHost(const std::string& host);
// hosts.toml's text for a configuration (mirrors in ascending byte order of URLs).
std::string EncodeHostsToml(const RegistryConfig& c);
// The record of a hosts.toml text (host and isDefault not filled). Error: no TOML.
Result<RegistryConfig> DecodeHostsToml(const std::string& text);

// The handler behind the container's docker slot, with the built storage,
// notification and SQLite services.
std::shared_ptr<DockerService> NewContainerdHandler(std::shared_ptr<StorageService> storage,
                                                    std::shared_ptr<NotificationService> notify,
                                                    std::shared_ptr<SqliteService> sqlite);

}  // namespace tvl::osservice::docker
