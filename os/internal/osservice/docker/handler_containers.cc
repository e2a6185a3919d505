// The container half of the container handler: creation from a form of options,
// the life-cycle commands, and the listing with status, message and metrics.
#include <fmt/format.h>

#include <filesystem>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/image_ref.h"

namespace tvl::osservice::docker {

namespace {

// Creates containers and drives their life cycle through nerdctl commands, but reads their state
// from the runtime connection. CreateContainer acts at once when the image is present and
// otherwise pulls it in a background task first; the life-cycle methods differ only in the
// arguments they give LifeCycle. Both the list and the single lookup build their records in
// getContainerInfo, from labels, spec, task state and optional metrics. stats_, guarded by
// stats_mu_, holds the last sample per namespace and id, which the rates are computed against.
Error CmdError(const NerdctlResult& r) {
  if (!r.err.empty()) return Error(r.err);
  // A successful result carries no error to take, so a caller that rejects one anyway gets a fixed
  // text.
  return r.ok() ? Error("nerdctl failed") : r.status.error();
}

std::string Ns(const OpContext& ctx) { return ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns; }

// JSON keys of the port label matched without regard to letter case.
std::optional<std::vector<PortMapping>> PortsFromLabel(const std::string& text) {
  // Parsing runs with exceptions off, so a malformed label yields a discarded value. The field
  // then stays unset and the container is still listed.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<PortMapping> out;
  for (const auto& e : j) {
    // One entry that is not an object discards the whole list, so a partial set of ports is not
    // shown.
    if (!e.is_object()) return std::nullopt;
    PortMapping p;
    for (const auto& [k, v] : e.items()) {
      std::string key;
      for (char c : k) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A known key with a value of another type is skipped like an unknown key, and the field
      // keeps its default.
      if (key == "hostip" && v.is_string()) p.HostIP = v.get<std::string>();
      if (key == "hostport" && v.is_number_integer()) p.HostPort = v.get<int32_t>();
      if (key == "containerport" && v.is_number_integer()) p.ContainerPort = v.get<int32_t>();
      if (key == "protocol" && v.is_string()) p.Protocol = v.get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::vector<std::string>> NetworksFromLabel(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // An empty array gives an empty list, which stays distinct from the missing value that stands
  // for an unreadable label.
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

IdAndError ContainerdHandler::CreateContainer(const OpContext& ctx, const CreateContainerParams& p) {
  auto rt = Ready();
  if (!rt) return {"", Err(rt.error())};
  const std::string ref = generateImageRef(p.Params.ImageName, p.Params.TagName);
  if ((*rt)->GetImage(Ns(ctx), ref)) return createContainer(ctx, p);
  // The request is captured by value because the task outlives this call. The caller gets an empty
  // id and kDockerImagePulling at once, which here means work in progress; the later creation's
  // own result is dropped.
  tasks_.Go([this, ctx, p, ref](std::stop_token) {
    if (pullImage(ctx, "", p.Params.ImageName, p.Params.TagName, ref)) (void)createContainer(ctx, p);
  });
  return {"", Err(I18nError(codes::kFail, std::string(kDockerImagePulling)))};
}

IdAndError ContainerdHandler::createContainer(const OpContext& ctx, const CreateContainerParams& p) {
  // The error code overload keeps exists from throwing. A path that cannot be examined counts as
  // absent, and its device entry is left out of the arguments.
  auto args = BuildCreateArgs(Ns(ctx), p, [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  });
  auto r = callNerdctlCmd(ctx, std::move(args));
  if (!r.ok()) return {"", Err(CmdError(r))};
  std::string id = IdFromOutput(std::move(r.out));
  // A failed start leaves the container created: its id goes back with the error.
  if (p.Params.StartAfterCreate) return {id, StartContainer(ctx, id)};
  return {id, Ok()};
}

// Builds and runs one command of the form verb, namespace, flags, id. For a removal that is rm
// --namespace=ns -v -f id, which also removes the container's anonymous volumes and does not
// require it to be stopped.
Status ContainerdHandler::LifeCycle(const OpContext& ctx, const std::string& verb, const std::string& id,
                                    bool drop_sample, bool remove) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  std::vector<std::string> args = {verb, "--namespace=" + Ns(ctx)};
  if (remove) {
    args.emplace_back("-v");
    args.emplace_back("-f");
  }
  args.push_back(id);
  auto r = callNerdctlCmd(ctx, std::move(args));
  if (!r.ok()) return Err(CmdError(r));
  // Reached only after nerdctl succeeded. A sample from before a stop or restart would be compared
  // with counters that begin again at zero, so it is forgotten and the next reading starts without
  // rates. The key must have the form getContainerMetrics uses.
  if (drop_sample) {
    std::lock_guard lk(stats_mu_);
    stats_.erase(Ns(ctx) + "/" + id);
  }
  return Ok();
}

// A start keeps the sample, as does a resume; stop, restart, pause and removal drop it.
Status ContainerdHandler::StartContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "start", id, false);
}
Status ContainerdHandler::StopContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "stop", id, true);
}
Status ContainerdHandler::RestartContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "restart", id, true);
}
Status ContainerdHandler::PauseContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "pause", id, true);
}
Status ContainerdHandler::ResumeContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "unpause", id, false);
}
Status ContainerdHandler::ForceRemoveContainer(const OpContext& ctx, const std::string& id) {
  return LifeCycle(ctx, "rm", id, true, true);
}

Result<std::vector<ContainerInfo>> ContainerdHandler::GetContainerList(const OpContext& ctx,
                                                                       const std::string& project_type,
                                                                       const std::string& status, bool with_metrics) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  auto list = (*rt)->ListContainers(Ns(ctx));
  if (!list) return Err(list.error());
  std::vector<ContainerInfo> out;
  for (const auto& c : *list) {
    // The filter needs the derived status, so the full record is built before it is applied,
    // metrics included. One container that cannot be read fails the whole list.
    auto info = getContainerInfo(ctx, **rt, c.id, with_metrics);
    if (!info) return Err(info.error());
    if (ListFilter(*info, project_type, status)) out.push_back(std::move(*info));
  }
  return out;
}

Result<ContainerInfo> ContainerdHandler::GetContainerInfo(const OpContext& ctx, const std::string& id,
                                                         bool with_metrics) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  return getContainerInfo(ctx, **rt, id, with_metrics);
}

Result<ContainerInfo> ContainerdHandler::getContainerInfo(const OpContext& ctx, Runtime& rt, const std::string& id,
                                                         bool with_metrics) {
  const std::string ns = Ns(ctx);
  auto rec = rt.GetContainer(ns, id);
  if (!rec) {
    TVL_LOGE("Get container [{}] info failed: {}", id, rec.error().Text());
    return Err(rec.error());
  }
  ContainerInfo info;
  // The labels are optional: a missing one leaves its field unset and is not an error.
  if (auto it = rec->labels.find(std::string(kLabelNetworks)); it != rec->labels.end()) {
    info.Networks = NetworksFromLabel(it->second);
  }
  if (auto it = rec->labels.find(std::string(kLabelPorts)); it != rec->labels.end()) {
    info.Ports = PortsFromLabel(it->second);
  }
  if (auto it = rec->labels.find(std::string(kLabelCustomData)); it != rec->labels.end()) {
    // Any valid JSON is accepted here, not just an array as for networks and ports.
    auto j = nlohmann::json::parse(it->second, nullptr, false);
    if (!j.is_discarded()) info.CustomData = std::move(j);
  }
  // Unlike a bad label, a spec that does not parse to an object fails the call, because the mounts
  // are read from it.
  auto spec = nlohmann::json::parse(rec->spec, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) {
    TVL_LOGE("Get container [{}] spec failed: {}", id, "the OCI runtime configuration does not parse");
    return Err(fmt::format("container {}: the OCI runtime configuration does not parse", id));
  }
  // Only mounts of type "none" are reported. Mounts stays unset, not empty, when there are none of
  // them.
  for (const auto& m : spec.value("mounts", nlohmann::json::array())) {
    if (!m.is_object() || m.value("type", "") != "none") continue;
    if (!info.Mounts) info.Mounts.emplace();
    info.Mounts->push_back({m.value("source", ""), m.value("destination", "")});
  }
  // Metrics are best effort: when they cannot be had the field is empty and the rest of the record
  // is still returned.
  if (with_metrics) info.Metrics = getContainerMetrics(rt, ns, id);
  info.ID = rec->id;
  if (auto it = rec->labels.find(std::string(kLabelName)); it != rec->labels.end()) info.Name = it->second;
  info.ImageName = rec->image;
  if (auto it = rec->labels.find(std::string(kLabelComposeProject)); it != rec->labels.end()) {
    info.ComposeProject = it->second;
  }
  info.CreatedAt = rec->created_ms;
  info.UpdatedAt = rec->updated_ms;
  fillContainerStatus(rt, ns, *rec, &info);
  return info;
}

void ContainerdHandler::fillContainerStatus(Runtime& rt, const std::string& ns, const RuntimeContainerRecord& rec,
                                            ContainerInfo* info) {
  TaskView view;
  auto task = rt.GetTask(ns, rec.id);
  if (!task) {
    // A container without a task is an ordinary state and is kept apart from a lookup that failed,
    // so that DeriveStatus can tell the two.
    view.kind = IsNotFound(task.error()) ? TaskView::Kind::kNoTask : TaskView::Kind::kLookupFailed;
  } else {
    view.kind = TaskView::Kind::kFound;
    view.status = task->status;
    view.exit_status = task->exit_status;
    // The exit time comes as nanoseconds since the epoch, while system_clock may tick more
    // coarsely, hence the explicit conversion to its own duration and back.
    const auto exited = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(task->exited_at_ns)));
    view.since_exit = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - exited);
  }
  auto [status, message] = DeriveStatus(view, rec.labels);
  info->Status = std::move(status);
  info->Message = std::move(message);
}

std::optional<ContainerMetrics> ContainerdHandler::getContainerMetrics(Runtime& rt, const std::string& ns,
                                                                      const std::string& id) {
  auto task = rt.GetTask(ns, id);
  // Without a live process there is no network namespace to read, so a zero pid ends here. This
  // and every later failure give no value instead of an error.
  if (!task || task->pid == 0) return std::nullopt;
  auto raw = rt.TaskMetrics(ns, id);
  if (!raw) return std::nullopt;
  auto sample = DecodeV2Metrics(raw->type_url, raw->value);
  if (!sample) {
    TVL_LOGD("container [{}] metrics: {}", id, sample.error().Text());
    return std::nullopt;
  }
  auto links = ReadNetnsLinks(task->pid);
  if (!links) {
    TVL_LOGD("container [{}] metrics: {}", id, links.error().Text());
    return std::nullopt;
  }
  // The counters of all links are added up, so the figures cover the container as a whole and not
  // one interface.
  uint64_t rx = 0, tx = 0;
  for (const auto& l : *links) {
    rx += l.rx;
    tx += l.tx;
  }
  const std::string key = ns + "/" + id;
  std::optional<ContainerStats> prev;
  {
    // The lock covers only the copy; the computation runs without it, on a private previous
    // sample. With none stored, ComputeMetrics gives no rates.
    std::lock_guard lk(stats_mu_);
    if (auto it = stats_.find(key); it != stats_.end()) prev = it->second;
  }
  ContainerStats next;
  auto m = ComputeMetrics(*sample, rx, tx, clock_->Now(), prev, &next);
  std::lock_guard lk(stats_mu_);
  // The new sample replaces the old one on each reading, from a list or a single lookup alike, so
  // rates span the time since the last reading by any caller.
  stats_[key] = next;
  return m;
}

}  // namespace tvl::osservice::docker
