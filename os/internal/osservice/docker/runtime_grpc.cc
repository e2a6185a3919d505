// containerd's API over gRPC on the daemon's unix socket.
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/namespaces/v1/namespace.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h"
#include "common/concurrent/blocking.h"
#include "os/internal/osservice/docker/runtime.h"

namespace tvl::osservice::docker {

namespace {

namespace ctrs = containerd::services::containers::v1;
namespace content = containerd::services::content::v1;
namespace images = containerd::services::images::v1;
namespace nsapi = containerd::services::namespaces::v1;
namespace tasks = containerd::services::tasks::v1;
namespace version = containerd::services::version::v1;

// Error keeps only text here, so this prefix is what marks a missing object. CallError, GetImage
// and TaskMetrics put it first and IsNotFound looks for it at the start; wrapping such an error in
// other text would hide the mark.
constexpr std::string_view kNotFoundPrefix = "not found: ";
// Applies to each gRPC call, not to a whole method: ImageSize and RemoveContainer make several
// calls and can take longer in total.
constexpr auto kCallLimit = std::chrono::seconds(30);
// Manifests and indexes are small JSON documents; anything bigger is not one.
constexpr int64_t kManifestLimit = 4 << 20;

// NOT_FOUND is the one status code that callers can still tell apart afterwards. The number of
// another code shows up only when the daemon sent no text, as in "rpc error: code = 14".
Error CallError(const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) return Error(std::string(kNotFoundPrefix) + st.error_message());
  return Error(st.error_message().empty() ? fmt::format("rpc error: code = {}", static_cast<int>(st.error_code()))
                                          : st.error_message());
}

// Drops what is below a millisecond: 2 s and 345678901 ns give 2000 + 345 = 2345. A time that was
// not sent reads as 0.
int64_t Millis(const google::protobuf::Timestamp& t) { return t.seconds() * 1000 + t.nanos() / 1000000; }

RuntimeImage FromProto(const images::Image& i) {
  RuntimeImage r;
  r.name = i.name();
  r.target_digest = i.target().digest();
  r.target_media_type = i.target().media_type();
  r.target_size = i.target().size();
  r.created_ms = Millis(i.created_at());
  r.updated_ms = Millis(i.updated_at());
  return r;
}

// Tells ImageSize whether the target lists manifests per platform, in the OCI or the Docker
// format, or is itself a manifest.
bool IsIndex(std::string_view media) {
  return media == "application/vnd.oci.image.index.v1+json" ||
         media == "application/vnd.docker.distribution.manifest.list.v2+json";
}

// Implements Runtime with one stub per containerd service, all on the same channel. Calls share
// nothing but the stubs, which gRPC allows many threads to use at once; context, request and
// response are local to each call. Most methods fill a request and hand it to Unary, which adds
// namespace and deadline and turns a failed status into an Error.
class GrpcRuntime final : public Runtime {
 public:
  explicit GrpcRuntime(std::shared_ptr<grpc::Channel> ch)
      : ch_(ch),
        ns_(nsapi::Namespaces::NewStub(ch)),
        ctrs_(ctrs::Containers::NewStub(ch)),
        tasks_(tasks::Tasks::NewStub(ch)),
        images_(images::Images::NewStub(ch)),
        content_(content::Content::NewStub(ch)),
        version_(version::Version::NewStub(ch)) {}

  Result<std::string> Version() override {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    // Set directly rather than through In, because the version belongs to no namespace and the
    // call needs no namespace metadata.
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    version::VersionResponse resp;
    auto st = version_->Version(&ctx, google::protobuf::Empty(), &resp);
    if (!st.ok()) return Err(CallError(st));
    return resp.version();
  }

  Result<std::vector<std::string>> ListNamespaces() override {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    nsapi::ListNamespacesResponse resp;
    auto st = ns_->List(&ctx, nsapi::ListNamespacesRequest(), &resp);
    if (!st.ok()) return Err(CallError(st));
    std::vector<std::string> out;
    for (const auto& n : resp.namespaces()) out.push_back(n.name());
    return out;
  }

  Status DeleteNamespace(const std::string& ns) override {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    // The namespace to delete travels in the request, so there is no namespace metadata here
    // either. containerd refuses to delete a namespace that still holds objects.
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    nsapi::DeleteNamespaceRequest req;
    req.set_name(ns);
    google::protobuf::Empty resp;
    auto st = ns_->Delete(&ctx, req, &resp);
    if (!st.ok()) return Err(CallError(st));
    return Ok();
  }

  Result<std::vector<RuntimeContainer>> ListContainers(const std::string& ns) override {
    ctrs::ListContainersRequest req;
    // The lambda is generic because Unary owns the context and the response and passes pointers to
    // them; `req` is captured by reference and lives until the call is over.
    auto resp = Unary<ctrs::ListContainersResponse>(ns, [&](auto* c, auto* r) { return ctrs_->List(c, req, r); });
    if (!resp) return Err(resp.error());
    std::vector<RuntimeContainer> out;
    for (const auto& c : resp->containers()) out.push_back({c.id(), c.image()});
    return out;
  }

  Status RemoveContainer(const std::string& ns, const std::string& id) override {
    concurrent::ScopedBlocking blocking;
    {
      // A running task is killed and deleted first; "no task" is the common case.
      grpc::ClientContext ctx;
      In(ctx, ns);
      tasks::KillRequest kill;
      kill.set_container_id(id);
      kill.set_signal(SIGKILL);
      // Signals every process of the task, not only its first one, so exec processes end as well.
      kill.set_all(true);
      google::protobuf::Empty none;
      if (tasks_->Kill(&ctx, kill, &none).ok()) {
        // The kill returns before the processes are gone, and a task that is not stopped cannot be
        // deleted, so the delete is retried. Fifty tries with 100 ms between them wait about 5 s,
        // plus the time of the calls. If they all fail, the container delete below still runs and
        // its result is what the caller gets.
        for (int i = 0; i < 50; ++i) {
          // A ClientContext serves a single call, so each try needs a new one with its own
          // deadline.
          grpc::ClientContext dctx;
          In(dctx, ns);
          tasks::DeleteTaskRequest del;
          del.set_container_id(id);
          tasks::DeleteResponse dresp;
          auto st = tasks_->Delete(&dctx, del, &dresp);
          // NOT_FOUND means that the task is already gone, which is as good as a successful
          // delete.
          if (st.ok() || st.error_code() == grpc::StatusCode::NOT_FOUND) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not stopped yet
        }
      }
    }
    grpc::ClientContext ctx;
    In(ctx, ns);
    ctrs::DeleteContainerRequest req;
    req.set_id(id);
    google::protobuf::Empty resp;
    auto st = ctrs_->Delete(&ctx, req, &resp);
    if (!st.ok()) return Err(CallError(st));
    return Ok();
  }

  Result<std::vector<RuntimeImage>> ListImages(const std::string& ns, const std::vector<std::string>& filters) override {
    images::ListImagesRequest req;
    // containerd returns images that match at least one of the filters; with none, it returns all
    // of them.
    for (const auto& f : filters) req.add_filters(f);
    auto resp =
        Unary<images::ListImagesResponse>(ns, [&](auto* c, auto* r) { return images_->List(c, req, r); });
    if (!resp) return Err(resp.error());
    std::vector<RuntimeImage> out;
    for (const auto& i : resp->images()) out.push_back(FromProto(i));
    return out;
  }

  Result<RuntimeImage> GetImage(const std::string& ns, const std::string& ref) override {
    images::GetImageRequest req;
    req.set_name(ref);
    auto resp = Unary<images::GetImageResponse>(ns, [&](auto* c, auto* r) { return images_->Get(c, req, r); });
    if (!resp) return Err(resp.error());
    // A reply without an image is reported with the prefix too, so that IsNotFound holds for it as
    // for a NOT_FOUND status.
    if (!resp->has_image()) return Err(std::string(kNotFoundPrefix) + "image \"" + ref + "\"");
    return FromProto(resp->image());
  }

  // Adds up the sizes written in the descriptors, so only the index and the manifest are
  // downloaded, not the layers. For example, an index of 1000 bytes, a manifest of 500, a config
  // of 2000 and layers of 30000 and 40000 give 73500. When the target is a manifest itself, the
  // index step is skipped and its own size is the starting value.
  Result<int64_t> ImageSize(const std::string& ns, const RuntimeImage& img) override {
    int64_t total = img.target_size;
    std::string digest = img.target_digest;
    std::string media = img.target_media_type;
    if (IsIndex(media)) {
      auto idx = ReadJson(ns, digest);
      if (!idx) return Err(idx.error());
      const nlohmann::json* pick = nullptr;
      for (const auto& m : (*idx)["manifests"]) {
        // An entry without a platform gets an empty object, matches nothing and is passed over.
        const auto& p = m.value("platform", nlohmann::json::object());
        if (p.value("os", "") == "linux" && p.value("architecture", "") == "amd64") {
          // Points into `idx`, so it may be used only inside this block. The first linux/amd64
          // entry wins.
          pick = &m;
          break;
        }
      }
      // No manifest for the platform: the size of the index alone is the answer, not an error.
      if (!pick) return total;
      digest = pick->value("digest", "");
      total += pick->value("size", int64_t{0});
    }
    // `digest` is now the platform's manifest, or still the target when that was no index.
    auto man = ReadJson(ns, digest);
    if (!man) return Err(man.error());
    total += (*man)["config"].value("size", int64_t{0});
    for (const auto& l : (*man)["layers"]) total += l.value("size", int64_t{0});
    return total;
  }

  Status DeleteImage(const std::string& ns, const std::string& ref) override {
    images::DeleteImageRequest req;
    req.set_name(ref);
    req.set_sync(true);  // its content is collected before the call returns
    return Done(Unary<google::protobuf::Empty>(ns, [&](auto* c, auto* r) { return images_->Delete(c, req, r); }));
  }

  // ---- containers, tasks and exec processes
  Result<RuntimeContainerRecord> GetContainer(const std::string& ns, const std::string& id) override {
    ctrs::GetContainerRequest req;
    req.set_id(id);
    auto resp = Unary<ctrs::GetContainerResponse>(ns, [&](auto* c, auto* r) { return ctrs_->Get(c, req, r); });
    if (!resp) return Err(resp.error());
    const auto& c = resp->container();
    RuntimeContainerRecord r;
    r.id = c.id();
    r.image = c.image();
    for (const auto& [k, v] : c.labels()) r.labels[k] = v;
    // The spec arrives as a typed message whose value bytes are the JSON text; they are handed on
    // without parsing.
    r.spec = c.spec().value();
    r.created_ms = Millis(c.created_at());
    r.updated_ms = Millis(c.updated_at());
    return r;
  }

  // ---- compose projects
  Result<std::vector<LabeledContainer>> ListLabeledContainers(const std::string& ns,
                                                              const std::string& filter) override {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    In(ctx, ns);
    ctrs::ListContainersRequest req;
    // An empty filter string is left out of the request, so that the daemon lists all containers.
    if (!filter.empty()) req.add_filters(filter);
    ctrs::ListContainersResponse resp;
    auto st = ctrs_->List(&ctx, req, &resp);
    if (!st.ok()) return Err(CallError(st));
    std::vector<LabeledContainer> out;
    for (const auto& c : resp.containers()) {
      // Copies the labels out of the response, which ends with this function, into a map ordered
      // by key.
      out.push_back({c.id(), std::map<std::string, std::string>(c.labels().begin(), c.labels().end())});
    }
    return out;
  }

  Result<std::string> TaskStatus(const std::string& ns, const std::string& id) override {
    auto t = GetTask(ns, id);
    // Passes the error on unchanged, so IsNotFound still works for a container without a task.
    if (!t) return Err(t.error());
    return t->status;
  }

  Result<RuntimeTask> GetTask(const std::string& ns, const std::string& id) override {
    tasks::GetRequest req;
    req.set_container_id(id);
    auto resp = Unary<tasks::GetResponse>(ns, [&](auto* c, auto* r) { return tasks_->Get(c, req, r); });
    if (!resp) return Err(resp.error());
    const auto& p = resp->process();
    RuntimeTask t;
    switch (p.status()) {
      case containerd::v1::types::CREATED: t.status = "created"; break;
      case containerd::v1::types::RUNNING: t.status = "running"; break;
      case containerd::v1::types::STOPPED: t.status = "stopped"; break;
      case containerd::v1::types::PAUSED: t.status = "paused"; break;
      case containerd::v1::types::PAUSING: t.status = "pausing"; break;
      // Covers the protocol's own unknown state and any value that this switch does not name.
      default: t.status = "unknown"; break;
    }
    t.pid = p.pid();
    t.exit_status = p.exit_status();
    // A task that has not exited carries the zero time (year 1), whose nanoseconds do
    // not fit in 64 bits: every time before 1970 or past 2262 reads as "not exited".
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
    const int64_t secs = p.exited_at().seconds();
    // The limit is 9223372036 - 1 seconds; the second taken off leaves room for the nanoseconds,
    // so the sum cannot overflow. 5 s and 7 ns give 5000000007, while the negative seconds of the
    // zero time give 0.
    t.exited_at_ns = secs <= 0 || secs > kMaxSeconds ? 0 : secs * 1000000000LL + p.exited_at().nanos();
    return t;
  }

  Result<RuntimeMetric> TaskMetrics(const std::string& ns, const std::string& id) override {
    tasks::MetricsRequest req;
    req.add_filters("id==" + id);
    auto resp = Unary<tasks::MetricsResponse>(ns, [&](auto* c, auto* r) { return tasks_->Metrics(c, req, r); });
    if (!resp) return Err(resp.error());
    for (const auto& m : resp->metrics()) {
      // The id is compared again, so the result belongs to this task whatever else the reply
      // holds. An empty reply falls through to the not-found error below.
      if (m.id() == id) return RuntimeMetric{m.data().type_url(), m.data().value()};
    }
    return Err(std::string(kNotFoundPrefix) + "no metrics for task " + id);
  }

  // First step of an exec process: this registers it under exec_id, StartExec runs it, WaitExec
  // gives its exit status and DeleteExec removes it. The later calls must use the same namespace,
  // container id and exec_id.
  Status Exec(const std::string& ns, const std::string& id, const RuntimeExec& e) override {
    tasks::ExecProcessRequest req;
    req.set_container_id(id);
    req.set_exec_id(e.exec_id);
    req.set_stdin(e.stdin_path);
    req.set_stdout(e.stdout_path);
    req.set_stderr(e.stderr_path);
    req.set_terminal(e.terminal);
    // Tells containerd how to read the bytes that follow: a process description of the OCI runtime
    // specification in JSON.
    req.mutable_spec()->set_type_url("types.containerd.io/opencontainers/runtime-spec/1/Process");
    req.mutable_spec()->set_value(e.process_spec);
    return Done(Unary<google::protobuf::Empty>(ns, [&](auto* c, auto* r) { return tasks_->Exec(c, req, r); }));
  }

  Result<uint32_t> StartExec(const std::string& ns, const std::string& id, const std::string& exec_id) override {
    tasks::StartRequest req;
    req.set_container_id(id);
    // The exec id selects the exec process; without it the request would be about the container's
    // own task. The same holds for the wait, kill, close and delete requests below.
    req.set_exec_id(exec_id);
    auto resp = Unary<tasks::StartResponse>(ns, [&](auto* c, auto* r) { return tasks_->Start(c, req, r); });
    if (!resp) return Err(resp.error());
    return resp->pid();
  }

  Result<uint32_t> WaitExec(const std::string& ns, const std::string& id, const std::string& exec_id) override {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    // Adds the metadata itself instead of calling In, which would also set the 30 s deadline and
    // cut off a process that runs longer. The call therefore returns only when the process exits
    // or the call fails.
    ctx.AddMetadata("containerd-namespace", ns.empty() ? std::string(kDefaultNamespace) : ns);
    tasks::WaitRequest req;
    req.set_container_id(id);
    req.set_exec_id(exec_id);
    tasks::WaitResponse resp;
    auto st = tasks_->Wait(&ctx, req, &resp);
    if (!st.ok()) return Err(CallError(st));
    return resp.exit_status();
  }

  Status KillExec(const std::string& ns, const std::string& id, const std::string& exec_id, int signal) override {
    tasks::KillRequest req;
    req.set_container_id(id);
    req.set_exec_id(exec_id);
    // Unlike RemoveContainer, this leaves the "all" field unset, so the signal goes to this one
    // process. Success means that the signal was sent, not that the process has ended.
    req.set_signal(static_cast<uint32_t>(signal));
    return Done(Unary<google::protobuf::Empty>(ns, [&](auto* c, auto* r) { return tasks_->Kill(c, req, r); }));
  }

  Status CloseExecStdin(const std::string& ns, const std::string& id, const std::string& exec_id) override {
    tasks::CloseIORequest req;
    req.set_container_id(id);
    req.set_exec_id(exec_id);
    req.set_stdin(true);
    return Done(Unary<google::protobuf::Empty>(ns, [&](auto* c, auto* r) { return tasks_->CloseIO(c, req, r); }));
  }

  Status DeleteExec(const std::string& ns, const std::string& id, const std::string& exec_id) override {
    tasks::DeleteProcessRequest req;
    req.set_container_id(id);
    req.set_exec_id(exec_id);
    // The response also carries the exit status, which Done drops; callers that need it get it
    // from WaitExec.
    return Done(Unary<tasks::DeleteResponse>(ns, [&](auto* c, auto* r) { return tasks_->DeleteProcess(c, req, r); }));
  }

 private:
  // Must run once on a fresh context before its call starts: AddMetadata adds an entry and does
  // not replace an earlier one. The deadline is a fixed point in time, counted from here. An empty
  // namespace means "default".
  static void In(grpc::ClientContext& ctx, const std::string& ns) {
    ctx.AddMetadata("containerd-namespace", ns.empty() ? std::string(kDefaultNamespace) : ns);
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  }

  // One unary call in namespace `ns` within the call limit: `call(context, response)`.
  template <class Resp, class Call>
  static Result<Resp> Unary(const std::string& ns, Call&& call) {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    In(ctx, ns);
    Resp resp;
    // The call blocks, so the context and the response on this stack frame outlive it.
    auto st = call(&ctx, &resp);
    if (!st.ok()) return Err(CallError(st));
    return resp;
  }
  // Reduces a result to success or its error, for calls whose response has nothing the caller
  // needs.
  template <class Resp>
  static Status Done(const Result<Resp>& r) {
    if (!r) return Err(r.error());
    return Ok();
  }

  // Fetches a blob by digest as a stream of chunks and parses it as a JSON object. The one
  // deadline set by In covers the whole stream, not each chunk.
  Result<nlohmann::json> ReadJson(const std::string& ns, const std::string& digest) {
    concurrent::ScopedBlocking blocking;
    grpc::ClientContext ctx;
    In(ctx, ns);
    content::ReadContentRequest req;
    req.set_digest(digest);
    auto reader = content_->Read(&ctx, req);
    std::string data;
    content::ReadContentResponse chunk;
    while (reader->Read(&chunk)) {
      data += chunk.data();
      // Checked after each chunk is added, so memory use stays within the limit plus one chunk,
      // whatever size the blob has.
      if (static_cast<int64_t>(data.size()) > kManifestLimit) {
        // The stream is cancelled first so that Finish does not wait for the rest of the data; its
        // status is then of no interest, because the size error is returned.
        ctx.TryCancel();
        (void)reader->Finish();
        return Err(fmt::format("content {} is too large for a manifest", digest));
      }
    }
    // Read returns false both at the end and on a failure; only the status from Finish tells a
    // complete blob from a broken-off one.
    auto st = reader->Finish();
    if (!st.ok()) return Err(CallError(st));
    auto j = nlohmann::json::parse(data, nullptr, false);
    // ImageSize looks up members by key, which throws on JSON values of other kinds, so anything
    // but an object is turned into an error here.
    if (j.is_discarded() || !j.is_object()) return Err(fmt::format("content {} is not a manifest", digest));
    return j;
  }

  std::shared_ptr<grpc::Channel> ch_;
  std::unique_ptr<nsapi::Namespaces::Stub> ns_;
  std::unique_ptr<ctrs::Containers::Stub> ctrs_;
  std::unique_ptr<tasks::Tasks::Stub> tasks_;
  std::unique_ptr<images::Images::Stub> images_;
  std::unique_ptr<content::Content::Stub> content_;
  std::unique_ptr<version::Version::Stub> version_;
};

}  // namespace

// Goes by the text alone, so it holds for errors made by CallError or with the same prefix.
bool IsNotFound(const Error& e) { return e.msg.starts_with(kNotFoundPrefix); }

// Waits for the channel to connect, then makes one real call before handing the runtime out, so a
// caller never gets a runtime whose daemon has not answered.
Result<std::unique_ptr<Runtime>> ConnectContainerd(const std::string& socket_path, std::chrono::milliseconds limit) {
  concurrent::ScopedBlocking blocking;
  grpc::ChannelArguments args;
  // 16 MiB, above gRPC's default of 4 MiB for received messages, which a long list of containers
  // with labels and specs could exceed.
  args.SetMaxReceiveMessageSize(16 << 20);
  // A connection of its own: with gRPC's process-wide pool a new channel could ride
  // the transport of a daemon that was just stopped (still seen as ready until its
  // close is polled) and fail its first call with a broken pipe.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + limit)) {
    return Err(fmt::format("failed to dial \"{}\": context deadline exceeded", socket_path));
  }
  auto rt = std::make_unique<GrpcRuntime>(ch);
  // A connected socket does not yet show that containerd's API answers; the version call does, and
  // its error is returned as it is.
  if (auto v = rt->Version(); !v) return Err(v.error());
  return std::unique_ptr<Runtime>(std::move(rt));
}

}  // namespace tvl::osservice::docker
