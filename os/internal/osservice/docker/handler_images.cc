// The image half of the container handler: listing, pulls with live progress,
// cancelling, removal and loading archives.
#include <fmt/format.h>

#include <future>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/sutils/pty.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/image_ref.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice::docker {

namespace {

// Looks images up over the runtime connection and hands pulling, removing and loading to nerdctl.
// During a pull the calling thread waits for nerdctl to exit while a reader task forwards its
// terminal output as notices, so PullImage returns only when the pull is over. `pull_control_`,
// guarded by `pull_mu_`, has one entry per namespace and image reference: it turns away a second
// pull of the same image and gives CancelPullImage the function that stops the first.
constexpr std::string_view kPullMethod = "docker.PullImage";
// The terminal nerdctl draws its pull progress on.
constexpr unsigned short kPullRows = 0;
constexpr unsigned short kPullCols = 100;

// What nerdctl wrote to its error output comes first. The status error is read only when the
// result failed, as an Ok status has none to give.
Error NerdctlError(const NerdctlResult& r) {
  if (!r.err.empty()) return Error(r.err);
  return r.ok() ? Error("nerdctl failed") : r.status.error();
}

}  // namespace

Result<DockerImage> ContainerdHandler::ToImage(Runtime& rt, const std::string& ns, const RuntimeImage& img) {
  DockerImage out;
  auto size = rt.ImageSize(ns, img);
  // An unknown size is reported as 0, so one image that cannot be measured does not fail a whole
  // listing.
  out.Size = size ? *size : 0;
  auto [name, tag] = parseImage(img.name);
  out.ImageName = std::move(name);
  out.TagName = std::move(tag);
  out.CreatedAt = img.created_ms;
  out.UpdatedAt = img.updated_ms;
  return out;
}

Result<std::vector<DockerImage>> ContainerdHandler::GetImageList(const OpContext& ctx,
                                                                 const std::vector<std::string>& filters) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  auto list = (*rt)->ListImages(ctx.ns, filters);
  if (!list) return Err(list.error());
  std::vector<DockerImage> out;
  out.reserve(list->size());
  // The result is dereferenced unchecked, which holds only as long as ToImage has no error return.
  for (const auto& img : *list) out.push_back(*ToImage(**rt, ctx.ns, img));
  return out;
}

Result<DockerImage> ContainerdHandler::GetImage(const OpContext& ctx, const std::string& image, const std::string& tag) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  auto img = (*rt)->GetImage(ctx.ns, generateImageRef(image, tag));
  if (!img) return Err(I18nError(codes::kFail, std::string(kDockerImageNotExist)));
  return ToImage(**rt, ctx.ns, *img);
}

Status ContainerdHandler::PullImage(const OpContext& ctx, const std::string& request_id, const std::string& image,
                                    const std::string& tag) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  const std::string ref = generateImageRef(image, tag);
  // An image that is already present ends the call with Ok and without any notice.
  if ((*rt)->GetImage(ctx.ns, ref)) return Ok();
  return pullImage(ctx, request_id, image, tag, ref);
}

// Expects the key in the form pullImage builds. It turns false as soon as a pull is cancelled,
// even while its process is still ending.
bool ContainerdHandler::Pulling(const std::string& key) {
  std::lock_guard lk(pull_mu_);
  return pull_control_.contains(key);
}

void ContainerdHandler::SendPullNotice(const std::string& ns, const std::string& request_id, const std::string& image,
                                       const std::string& tag, std::string_view code, std::string progress,
                                       std::string_view msg) {
  if (!deps_.notify) return;
  PullImageData data{image, tag, std::move(progress)};
  osentity::BusinessOpResult res{std::string(kPullMethod), request_id,
                                 {{"code", code}, {"data", jsonrec::ToJson(data)}, {"msg", msg}}};
  osentity::CommonNotify n{std::string(osentity::kEventServerBusinessOperation), jsonrec::ToJson(res), false};
  // A failed notice is only logged, so a pull does not depend on anyone receiving its progress.
  if (auto st = deps_.notify->PublishToUGN(getUGNByCtrNamespace(ns), n); !st) {
    TVL_LOGD("pull notice: {}", st.error().Text());
  }
}

Status ContainerdHandler::pullImage(const OpContext& ctx, const std::string& request_id, const std::string& image,
                                    const std::string& tag, const std::string& ref) {
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  // For namespace "web" and reference "docker.io/library/nginx:1.25" the key is
  // "web-docker.io/library/nginx:1.25". CancelPullImage builds the same string and must be changed
  // together with this.
  const std::string key = ns + "-" + ref;
  // Shared because CancelPullImage may take the cancel function out of the table and call it after
  // this pull has returned.
  auto cancel = std::make_shared<std::stop_source>();
  uint64_t id = 0;
  {
    std::lock_guard lk(pull_mu_);
    // Say pull 3 is cancelled and pull 4 takes the same key: when 3 finally returns, its guard
    // finds id 4 and leaves the entry in place.
    id = ++pull_seq_;
    // the busy check and the registration are one step
    if (!pull_control_.try_emplace(key, PullEntry{id, [cancel] { cancel->request_stop(); }}).second) {
      return Err(I18nError(codes::kFail, std::string(kDockerImagePulling)));
    }
  }
  struct Unregister {
    ContainerdHandler* h;
    const std::string& key;
    uint64_t id;
    std::stop_source& cancel;
    ~Unregister() {
      cancel.request_stop();
      std::lock_guard lk(h->pull_mu_);
      // a cancel may have removed this pull's key and a new pull taken it since
      if (auto it = h->pull_control_.find(key); it != h->pull_control_.end() && it->second.id == id) {
        h->pull_control_.erase(it);
      }
    }
  } unregister{this, key, id, *cancel};
  // The caller's own cancellation reaches the pull too.
  std::stop_callback follow(ctx.stop, [cancel] { cancel->request_stop(); });

  auto cmd = sutils::Cmd("nerdctl", {"--namespace=" + ns, "pull", ref});
  // A cancel request, the caller's own stop and the guard all reach the process through this one
  // token.
  cmd.stop = cancel->get_token();
  auto started = sutils::StartOnPty(std::move(cmd), kPullRows, kPullCols);
  if (!started) {
    TVL_LOGE("PullImage start pty error: {}", started.error().Text());
    return Err(started.error());
  }
  std::shared_ptr<sutils::PtyProcess> pty = std::move(*started);

  // One reader sends every chunk of terminal output, in order, as one notice.
  auto done = std::make_shared<std::promise<void>>();
  // The reader task uses `this`, so both ways out below wait for this future before they return.
  std::future<void> reader_done = done->get_future();
  concurrent::SafeGo([this, pty, done, ns, request_id, image, tag] {
    // Signals from a destructor, so the waiting thread is released however the task ends. It is
    // declared before the buffer and so runs after the buffer is gone.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{done};
    osutils::PooledBuffer buf;
    // A chunk is whatever one read returned and may cut a line or an escape sequence in two; a
    // receiver has to join the pieces in order. The loop ends on 0 or an error.
    for (ssize_t n; (n = pty->Read(buf.data(), buf.size())) > 0;) {
      SendPullNotice(ns, request_id, image, tag, codes::kInProgress, std::string(buf.data(), static_cast<size_t>(n)), "");
    }
  });

  Status st = pty->Wait();
  if (!st) {
    TVL_LOGD("拉取镜像错误: {}", st.error().Text());
    {
      // The connection pointer is copied under the lock and used after it, so removing what the
      // failed pull may have left does not hold up others needing `conn_mu_`. Without a connection
      // the removal is skipped.
      std::unique_lock lk(conn_mu_);
      RuntimePtr rt = conn_;
      lk.unlock();
      if (rt) (void)rt->DeleteImage(ns, ref);
    }
    SendPullNotice(ns, request_id, image, tag, codes::kFail, fmt::format("Pull image error: {}", st.error().Text()), "");
    pty->Close();
    reader_done.wait();
    return st;
  }
  // Waiting first puts the success notice after the last piece of progress.
  reader_done.wait();
  SendPullNotice(ns, request_id, image, tag, codes::kSuccess, fmt::format("Successfully pulled {} image", ref), "ok");
  pty->Close();
  return Ok();
}

Status ContainerdHandler::CancelPullImage(const OpContext& ctx, const std::string& image, const std::string& tag) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  const std::string key = ns + "-" + generateImageRef(image, tag);
  std::function<void()> cancel;
  {
    std::lock_guard lk(pull_mu_);
    auto it = pull_control_.find(key);
    if (it == pull_control_.end()) return Err("the image not pulling");
    // Taking the function out together with its entry means a second cancel gets "the image not
    // pulling", and a new pull of the image may start at once. It is called after the lock is
    // released because request_stop runs the registered stop callbacks on this thread.
    cancel = std::move(it->second.cancel);
    pull_control_.erase(it);
  }
  cancel();
  return Ok();
}

Status ContainerdHandler::RemoveImage(const OpContext& ctx, const std::string& image, const std::string& tag) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  const std::string ref = generateImageRef(image, tag);
  if (auto containers = (*rt)->ListContainers(ns)) {
    for (const auto& c : *containers) {
      if (c.image.empty()) continue;
      // The container's image name is resolved through the runtime, and the name that comes back
      // is compared with the full reference. A container whose image can no longer be found does
      // not block the removal.
      auto used = (*rt)->GetImage(ns, c.image);
      if (used && used->name == ref) return Err(I18nError(codes::kFail, std::string(kDockerImageUsing)));
    }
  }
  // nerdctl gets the name as the caller gave it, for example "nginx:1.25", not the generated
  // reference used for the check above.
  auto r = callNerdctlCmd(ctx, {"rmi", "--namespace=" + ns, image + ":" + tag});
  if (!r.ok()) return Err(NerdctlError(r));
  return Ok();
}

Status ContainerdHandler::LoadImage(const OpContext& ctx, const std::string& path) {
  auto rt = Ready();
  if (!rt) return Err(rt.error());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  auto c = sutils::WithTimeout(sutils::Cmd("nerdctl", {"load", "--namespace=" + ns, "-i", path}), deps_.load_limit);
  // Two things can cut the load short: the time limit set above and the caller's own stop.
  c.stop = ctx.stop;
  auto r = sutils::RunCmdWithRes(std::move(c));
  if (!r.ok()) return Err(NerdctlError(r));
  return Ok();
}

}  // namespace tvl::osservice::docker
