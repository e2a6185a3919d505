// The container handler's life cycle, readiness and runtime namespaces.
#include "os/internal/osservice/docker/containerd_handler.h"

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/docker/image_ref.h"

namespace tvl::osservice::docker {

namespace {

constexpr std::string_view kUnit = "containerd";

bool PoolUsable(const std::string& state) { return state == "ONLINE" || state == "DEGRADED"; }

}  // namespace

// The session tables of handler_exec.cc.
std::shared_ptr<ContainerdHandler::Streams> NewStreams();
// Ends every shell and log stream, takes no new one until reopened, and waits until
// their watchers have finished.
void CloseAllStreams(ContainerdHandler::Streams& s);
void ReopenStreams(ContainerdHandler::Streams& s);
void ForgetStreams(ContainerdHandler::Streams& s);

ContainerdHandler::ContainerdHandler(ContainerdDeps deps)
    : deps_(std::move(deps)),
      socket_(deps_.socket.empty() ? sutils::RootPath(kContainerdSocket) : deps_.socket),
      clock_(deps_.clock ? deps_.clock : NewSystemClock()),
      streams_(NewStreams()) {}

ContainerdHandler::~ContainerdHandler() {
  // Deployments run in the background on this handler: cancelled and waited for.
  {
    std::lock_guard lk(compose_mu_);
    for (auto& [id, cancel] : compose_control_) cancel->request_stop();
  }
  WaitDeployments();
  // Shells and log followers end now, and their watchers finish before the handler
  // goes away.
  CloseAllStreams(*streams_);
  tasks_.RequestStop();
  tasks_.Wait();
}

Result<ContainerdHandler::RuntimePtr> ContainerdHandler::Ready() {
  std::lock_guard lk(conn_mu_);
  if (!conn_) return Err(I18nError(codes::kFail, std::string(kDockerServiceNotReady)));
  return conn_;
}

void ContainerdHandler::Forget() {
  std::lock_guard lk(conn_mu_);
  conn_.reset();
}

Status ContainerdHandler::CheckEnabled() {
  if (auto r = Ready(); !r) return Err(r.error());
  return Ok();
}

Status ContainerdHandler::Init() {
  Result<osentity::StoragePoolDO> pool = Err("no storage service");
  if (deps_.storage) pool = deps_.storage->GetStoragePool(true, std::string(osentity::kSysPool));
  if (!pool || pool->Vdevs.empty()) {
    TVL_LOGW("系统存储池未就绪，不启动containerd服务...");
    return Ok();
  }
  if (!PoolUsable(pool->State)) {
    TVL_LOGW("系统存储池不可用，不启动containerd服务...");
    return Ok();
  }
  if (auto st = StartDockerService(); !st) return st;
  {
    std::lock_guard lk(pull_mu_);
    pull_control_.clear();
  }
  return Ok();
}

Status ContainerdHandler::Destroy() {
  Forget();
  // The watchers of shells and log streams would otherwise run on past the service's
  // end (and log while the process exits).
  CloseAllStreams(*streams_);
  return Ok();
}

void ContainerdHandler::Reload() {
  Forget();
  ForgetStreams(*streams_);
  if (auto st = Init(); !st) TVL_LOGE("Unable to init service {}: {}", "docker", st.error().Text());
}

Status ContainerdHandler::StartDockerService() {
  auto c = sutils::WithTimeout(sutils::Cmd("systemctl", {"start", "--system", std::string(kUnit)}), deps_.systemctl_limit);
  if (auto st = sutils::RunCmd(std::move(c)); !st) return st;
  auto rt = ConnectContainerd(socket_, deps_.connect_limit);
  std::lock_guard lk(conn_mu_);
  if (!rt) {
    conn_.reset();
    return Err(rt.error());
  }
  conn_ = std::move(*rt);
  ReopenStreams(*streams_);
  return Ok();
}

Status ContainerdHandler::StopUnit(std::optional<std::chrono::milliseconds> limit) {
  auto c = sutils::Cmd("systemctl", {"stop", "--system", std::string(kUnit)});
  if (limit) c = sutils::WithTimeout(std::move(c), *limit);
  return sutils::RunCmd(std::move(c));
}

Status ContainerdHandler::StopDockerService() {
  Forget();
  return StopUnit(deps_.systemctl_limit);
}

Status ContainerdHandler::RemoveNamespace(const std::string& ns) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  OpContext ctx = GetNamespaceContext(ns);
  auto containers = (*rt)->ListContainers(ctx.ns);
  if (!containers) {
    TVL_LOGE("RemoveNamespace get containers error: {}", containers.error().Text());
    return Err(containers.error());
  }
  TVL_LOGD("namespace [{}] all container num is {}", ctx.ns, containers->size());
  for (const auto& c : *containers) (void)(*rt)->RemoveContainer(ctx.ns, c.id);
  auto images = (*rt)->ListImages(ctx.ns, {});
  if (!images) {
    TVL_LOGE("RemoveNamespace get images error: {}", images.error().Text());
    return Err(images.error());
  }
  TVL_LOGD("namespace [{}] all image num is {}", ctx.ns, images->size());
  for (const auto& img : *images) {
    auto [name, tag] = parseImage(img.name);
    if (auto st = RemoveImage(ctx, name, tag); !st) {
      // A name the removal cannot give back (another registry's short form) goes
      // through the runtime itself, so that the namespace can be emptied.
      (void)(*rt)->DeleteImage(ctx.ns, img.name);
    }
  }
  if (ctx.ns != kDefaultNamespace) (void)(*rt)->DeleteNamespace(ctx.ns);
  return Ok();
}

Status ContainerdHandler::ResetDocker() {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  TVL_LOGD("Reset docker...");
  // Shells and log streams end first (their processes need the daemon to be killed)
  // and no new one opens until the service is started again.
  CloseAllStreams(*streams_);
  auto all = (*rt)->ListNamespaces();
  if (!all) return Err(all.error());
  {
    concurrent::TaskGroup group;
    for (const auto& ns : *all) {
      group.Go([this, ns](std::stop_token) { (void)RemoveNamespace(ns); });
    }
    group.Wait();
  }
  return StopUnit(std::nullopt);
}

NerdctlResult ContainerdHandler::callNerdctlCmd(const OpContext& ctx, std::vector<std::string> args) {
  auto c = sutils::WithTimeout(sutils::Cmd("nerdctl", std::move(args)), deps_.nerdctl_limit);
  c.stop = ctx.stop;
  return sutils::RunCmdWithRes(std::move(c));
}

std::shared_ptr<DockerService> NewContainerdHandler(std::shared_ptr<StorageService> storage,
                                                    std::shared_ptr<NotificationService> notify,
                                                    std::shared_ptr<SqliteService> sqlite) {
  return std::make_shared<ContainerdHandler>(
      ContainerdDeps{.storage = std::move(storage), .notify = std::move(notify), .sqlite = std::move(sqlite)});
}

}  // namespace tvl::osservice::docker
