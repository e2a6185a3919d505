// Compose projects: one row per project in docker.db, the compose file in the pool
// storage of the owning space, and nerdctl's compose mode for every step of a
// project's life. Deployments run in the background and push their terminal output
// to the space's clients.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>

#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"
#include "common/db/handle.h"
#include "os/internal/pkg/utils/links.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/sutils/fileio.h"
#include "common/sutils/path.h"
#include "common/sutils/pty.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/osservice/docker/compose_loader.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/image_ref.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice::docker {

// Keeps compose projects as database rows and runs nerdctl's compose mode on their files. Creating
// writes and checks the file, inserts the row and calls StartDeploy, whose background task runs
// composeDeploy and streams its terminal output as notices; recreating takes the same path with a
// take-down first. Start, stop, restart and delete run in the caller's thread through
// composeCommand and touch the row only after nerdctl succeeded. compose_mu_ guards the table of
// running deployments and their count, on which cancelling and WaitDeployments depend. Listings
// weigh the stored status against the containers the runtime reports as running.
struct ContainerdHandler::ComposeRow : sqlitemodel::DockerCompose {};

namespace {

namespace fs = std::filesystem;
using Row = sqlitemodel::DockerCompose;

constexpr std::string_view kComposeMethod = "docker.ComposeCreate";
constexpr std::string_view kCanceledByUser = "Canceled by user";
constexpr std::string_view kStoppedByUser = "Stopped by user";
constexpr unsigned short kDeployRows = 0;
constexpr unsigned short kDeployCols = 100;

Error NotReady() { return I18nError(codes::kFail, std::string(kDockerServiceNotReady)); }
Error Keyed(std::string_view key) { return I18nError(codes::kFail, std::string(key)); }

std::string StderrText(const NerdctlResult& r) { return std::string(sutils::TrimSpace(r.err)); }

// A storage id or path of a UFI as a part that cannot lead out of the space.
std::string Rooted(std::string_view part) {
  // The leading "/" gives ".." nothing to climb above: "../../etc" cleans to "/etc" and comes back
  // as "etc". An empty part, or one that cleans to the root, comes back empty.
  std::string c = sutils::CleanPath("/" + std::string(part));
  return c == "/" ? std::string() : c.substr(1);
}

// The file of a stored compose-file UFI: the space's pool prefix and the path.
Result<std::string> ComposeFileOf(const osentity::UserGroupNamespace& owner, const std::string& ufi_text) {
  // Both halves pass through Rooted before they are joined, so ".." in a stored UFI cannot climb
  // above the prefix. A UFI that does not parse returns its error and no path is built.
  auto u = ufi::NewUFIFromSerialize(ufi_text);
  if (!u) return Err(u.error());
  return sutils::JoinPath({owner.GetRealPrefix(Rooted(u->UUID)), Rooted(u->FullPath)});
}

std::vector<std::string> ComposeArgs(const std::string& ns, const std::string& file, const std::string& project,
                                     std::initializer_list<std::string_view> words) {
  // The options come before the subcommand: words {"down", "-v"} end as compose --namespace=ns -f
  // file -p project down -v. An empty word list leaves the subcommand for the caller to append, as
  // composeCommand does.
  std::vector<std::string> args = {"compose", "--namespace=" + ns, "-f", sutils::RootPath(file), "-p", project};
  for (auto w : words) args.emplace_back(w);
  return args;
}

Status UpdateRow(SqliteService& db, uint64_t id, int status, const std::string& err_msg,
                 std::optional<int64_t> created_at) {
  // The creation time is rewritten only when a value is given, which composeDeploy does after a
  // take-down; updated_at moves every time. An id that matches no row is not an error here, only a
  // failed statement is.
  return db.ExecWrite(kDBDocker, [&](db::Handle& h) -> Status {
    const int64_t now = db::NowMillis();
    Result<int64_t> r = created_at
        ? h.Exec(R"(UPDATE "tarve_docker_compose" SET "status" = ?, "err_msg" = ?, "created_at" = ?, "updated_at" = ? WHERE "id" = ?)",
                 {int64_t{status}, err_msg, *created_at, now, static_cast<int64_t>(id)})
        : h.Exec(R"(UPDATE "tarve_docker_compose" SET "status" = ?, "err_msg" = ?, "updated_at" = ? WHERE "id" = ?)",
                 {int64_t{status}, err_msg, now, static_cast<int64_t>(id)});
    if (!r) return Err(r.error());
    return Ok();
  });
}

}  // namespace

// " My App " becomes "my-app"; two inner spaces become two hyphens. A name of blanks alone comes
// back empty, which ComposeCreate refuses.
std::string NormaliseProjectName(std::string_view name) {
  std::string s(sutils::TrimSpace(name));
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

Status CheckComposeBinds(const ComposeProject& project, const std::string& space_dir) {
  // The space is resolved as well as each source: comparing a resolved source with an unresolved
  // space would refuse valid binds whenever the space itself is reached through a link.
  const std::string space = osutils::ResolveApplianceLinks(space_dir);
  for (const auto& svc : project.services) {
    for (const auto& v : svc.volumes) {
      if (v.type != "bind") continue;
      // a link inside the space may lead anywhere: judge where the source really is
      const std::string src = osutils::ResolveApplianceLinks(v.source);
      // Only sources under kHomeRoot are compared with the space, and the first one that lies
      // outside it refuses the whole project.
      if (sutils::IsSubDir(osentity::kHomeRoot, src) && !sutils::IsSubDir(space, src)) {
        TVL_LOGW("compose bind source {} ({}) is outside the space {}", v.source, src, space_dir);
        return Err(Keyed(kDockerVolumeInvalid));
      }
    }
  }
  return Ok();
}

void ContainerdHandler::SendComposeNotice(const osentity::UserGroupNamespace& owner, uint64_t id,
                                          const std::string& name, std::string_view code, std::string output,
                                          std::string_view msg) {
  // Without a notifier this does nothing, and a failed publish is only logged, so a deployment's
  // outcome does not depend on whether clients hear of it.
  if (!deps_.notify) return;
  ComposeOutput data{id, name, std::move(output)};
  osentity::BusinessOpResult res{std::string(kComposeMethod), "",
                                 {{"code", code}, {"data", jsonrec::ToJson(data)}, {"msg", msg}}};
  osentity::CommonNotify n{std::string(osentity::kEventServerBusinessOperation), jsonrec::ToJson(res), false};
  if (auto st = deps_.notify->PublishToUGN(owner, n); !st) TVL_LOGD("compose notice: {}", st.error().Text());
}

// The namespace is part of the query, so another space's project looks the same as one that does
// not exist. A missing database, a failed read and an absent row all give that same error.
Result<ContainerdHandler::ComposeRow> ContainerdHandler::getComposeInfo(const std::string& ns, uint64_t id) {
  if (!deps_.sqlite) return Err(Keyed(kDockerProjectNotExist));
  std::optional<ComposeRow> found;
  auto st = deps_.sqlite->ExecRead(kDBDocker, [&](db::Handle& h) -> Status {
    auto r = db::First(h, Row::Def(), R"(WHERE "id" = ? AND "namespace" = ?)", {static_cast<int64_t>(id), ns});
    if (!r) return Err(r.error());
    if (*r) found = ComposeRow{std::move(**r)};
    return Ok();
  });
  if (!st || !found) return Err(Keyed(kDockerProjectNotExist));
  return std::move(*found);
}

// True from the registration in StartDeploy until the background task unregisters, which includes
// a cancelled deployment that is still winding down.
bool ContainerdHandler::Deploying(uint64_t id) {
  std::lock_guard lk(compose_mu_);
  return compose_control_.contains(id);
}

void ContainerdHandler::WaitDeployments() {
  std::unique_lock lk(compose_mu_);
  // This waits without cancelling anything. A deployment started in the meantime raises the count
  // again and prolongs the wait.
  compose_cv_.wait(lk, [this] { return compose_running_ == 0; });
}

// Returns the new row's id once the background deployment is registered, not when it has finished;
// the outcome arrives later through the row's status and the notices.
Result<uint64_t> ContainerdHandler::ComposeCreate(const OpContext& ctx, const ComposeParam& p) {
  if (!Ready()) return Err(NotReady());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  const osentity::UserGroupNamespace owner = getUGNByCtrNamespace(ns);
  const std::string space = owner.GetNamespacePrefix();
  auto dir_ufi = ufi::NewUFIFromSerialize(p.UFI);
  if (!dir_ufi) return Err(dir_ufi.error());
  const std::string project_dir = sutils::JoinPath({space, Rooted(dir_ufi->UUID), Rooted(dir_ufi->FullPath)});
  const std::string name = NormaliseProjectName(p.ProjectName);
  if (name.empty()) return Err(Keyed(kCommonParamErr));

  std::string content = p.ConfigContent;
  // A given ConfigUFI wins over ConfigContent: the inline text is replaced by the content of the
  // file.
  if (!p.ConfigUFI.empty()) {
    auto cu = ufi::NewUFIFromSerialize(p.ConfigUFI);
    if (!cu) return Err(cu.error());
    const std::string src = sutils::JoinPath({space, Rooted(cu->UUID), Rooted(cu->FullPath)});
    // the file to copy must really be inside the space
    if (!sutils::IsSubDir(osutils::ResolveApplianceLinks(space), osutils::ResolveApplianceLinks(src))) return Err(Keyed(kCommonParamErr));
    auto text = sutils::ReadFile(sutils::RootPath(src));
    if (!text) return Err(Keyed(kCommonParamErr));
    content = std::move(*text);
  }
  // the project folder must not lead out of the space through a link
  if (!sutils::IsSubDir(osutils::ResolveApplianceLinks(space), osutils::ResolveApplianceLinks(project_dir))) {
    return Err(Keyed(kCommonParamErr));
  }
  osutils::EnsureDirExist(sutils::RootPath(project_dir), 0755);
  const std::string file = sutils::JoinPath({project_dir, kComposeFileName});
  if (auto st = sutils::WriteFileAtomic(sutils::RootPath(file), content, 0664); !st) return Err(st.error());

  auto project = LoadCompose(content, project_dir);
  if (!project) {
    TVL_LOGE("ComposeCreata err: {}", project.error().Text());
    return Err(Keyed(kDockerProjectContentErr));
  }
  // This stands before the insert, so a project with a refused bind gets no row and is not
  // deployed.
  if (auto st = CheckComposeBinds(*project, space); !st) return Err(st.error());

  ComposeRow row;
  row.Namespace = ns;
  row.ProjectName = name;
  row.Status = kComposeCreated;
  // The row keeps the UFI of the compose file, not of the project folder; ComposeFileOf turns it
  // back into a path for every later command.
  row.UFI = sutils::CleanPath(p.UFI + "/" + std::string(kComposeFileName));
  // This counts services, not containers, and ListedComposeStatus measures the running containers
  // against it: three services with two running containers show as partial.
  row.TotalContainers = static_cast<int16_t>(project->services.size());
  row.CustomData = p.CustomData;
  if (!deps_.sqlite) return Err(Keyed(kDockerProjectNameExist));
  // The insert has to leave the new id in the row, because StartDeploy registers the deployment
  // under row.ID and the caller receives it. Whatever makes the insert fail, the client is told
  // kDockerProjectNameExist and the cause goes to the log.
  auto st = deps_.sqlite->ExecWrite(kDBDocker, [&](db::Handle& h) -> Status {
    return db::Insert(h, Row::Def(), static_cast<Row&>(row));
  });
  if (!st) {
    TVL_LOGW("compose insert {}: {}", name, st.error().Text());
    return Err(Keyed(kDockerProjectNameExist));
  }
  if (auto start = StartDeploy(owner, row, false, p.StartAfterCreate); !start) return Err(start.error());
  return row.ID;
}

Status ContainerdHandler::StartDeploy(const osentity::UserGroupNamespace& owner, const ComposeRow& row,
                                      bool down_first, bool start) {
  // The stop source is shared between the table, where ComposeCancel finds it, and the background
  // task, so it outlives whichever lets go first.
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lk(compose_mu_);
    // one deployment of a project at a time: a second one would take over the first
    // one's cancel and leave it running out of reach
    if (!compose_control_.try_emplace(row.ID, cancel).second) {
      return Err(fmt::format("project {} is being deployed", row.ProjectName));
    }
    // The count rises under the same lock as the registration and before the task is launched, so
    // WaitDeployments cannot see zero while a deployment is about to begin.
    ++compose_running_;
  }
  // Owner and row are captured as copies because the caller's objects may be gone by the time the
  // task runs. The handler itself is captured as a bare pointer and must stay alive until
  // WaitDeployments returns.
  concurrent::SafeGo([this, owner, row, down_first, start, cancel] {
    // The cleanup sits in a destructor so that each return path of composeDeploy, early ones
    // included, frees the project for its next deployment and lowers the count.
    struct Unregister {
      ContainerdHandler* h;
      uint64_t id;
      std::shared_ptr<std::stop_source> cancel;
      ~Unregister() {
        cancel->request_stop();
        std::lock_guard lk(h->compose_mu_);
        // Comparing the pointer makes sure the task erases its own entry and not one registered by
        // somebody else under the same id.
        if (auto it = h->compose_control_.find(id); it != h->compose_control_.end() && it->second == cancel) {
          h->compose_control_.erase(it);
        }
        --h->compose_running_;
        // Notified with the lock still held: a waiter cannot leave WaitDeployments, and perhaps
        // destroy the handler, before this last use of the condition variable is over.
        h->compose_cv_.notify_all();
      }
    } unregister{this, row.ID, cancel};
    composeDeploy(owner, row, down_first, start, cancel->get_token());
  });
  return Ok();
}

void ContainerdHandler::composeDeploy(osentity::UserGroupNamespace owner, ComposeRow row, bool down_first, bool start,
                                      std::stop_token stop) {
  auto file = ComposeFileOf(owner, row.UFI.value_or(""));
  if (!file) {
    TVL_LOGE("composeDeploy pty error: {}", file.error().Text());
    return;
  }
  const std::string& ns = row.Namespace;
  // With -v the project's volumes are removed too, so a recreated project starts with fresh ones.
  // The result is dropped on purpose of going on: a failed take-down does not prevent the deploy
  // command below.
  if (down_first) (void)callNerdctlCmd(OpContext{ns, stop}, ComposeArgs(ns, *file, row.ProjectName, {"down", "-v"}));

  // "up -d" creates and starts the containers in the background; "create" leaves them created but
  // not running.
  auto cmd = sutils::Cmd("nerdctl", ComposeArgs(ns, *file, row.ProjectName,
                                                start ? std::initializer_list<std::string_view>{"up", "-d"}
                                                      : std::initializer_list<std::string_view>{"create"}));
  // This token ties the program to ComposeCancel, which requests the stop on the same source.
  cmd.stop = stop;
  // a deployment cancelled during its down step never starts its deploy command
  auto started = stop.stop_requested() ? Result<std::unique_ptr<sutils::PtyProcess>>(Err("context canceled"))
                                       : sutils::StartOnPty(std::move(cmd), kDeployRows, kDeployCols);
  if (!started) {
    TVL_LOGE("composeDeploy pty error: {}", started.error().Text());
    return;
  }
  // The reader task below shares the terminal with this function, so either may finish first
  // without leaving the other a dead object.
  std::shared_ptr<sutils::PtyProcess> pty = std::move(*started);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> reader_done = done->get_future();
  // The terminal is drained in a separate task while this one waits for the exit. Without a
  // reader, a program with much output could fill the terminal's buffer and block before it ends.
  concurrent::SafeGo([this, pty, done, owner, id = row.ID, name = row.ProjectName] {
    // The promise is fulfilled by a destructor, so the waits on reader_done are released however
    // the reading loop is left.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{done};
    osutils::PooledBuffer buf;
    // Each piece goes out as soon as it is read and may end in the middle of a line. Zero or a
    // negative result ends the loop.
    for (ssize_t n; (n = pty->Read(buf.data(), buf.size())) > 0;) {
      SendComposeNotice(owner, id, name, codes::kInProgress, std::string(buf.data(), static_cast<size_t>(n)), "");
    }
  });
  // Only a recreated project gets a new creation time, taken after the take-down and stored
  // whether the deployment then succeeds or fails.
  std::optional<int64_t> created_at;
  if (down_first) created_at = db::NowMillis();
  Status st = pty->Wait();
  // the output read so far goes out before the final notice; a program that left
  // the terminal open to a child of its own does not hold the outcome back
  (void)reader_done.wait_for(std::chrono::seconds(5));
  if (!st) {
    // Killing the program makes Wait report an ordinary failure, so the stop request decides the
    // wording. The same text goes into the notice and the row.
    const std::string text = stop.stop_requested() ? std::string(kCanceledByUser) : st.error().Text();
    SendComposeNotice(owner, row.ID, row.ProjectName, codes::kFail, text, "");
    if (deps_.sqlite) (void)UpdateRow(*deps_.sqlite, row.ID, kComposeFailed, text, created_at);
    TVL_LOGE("composeDeploy err: {}", text);
  } else {
    SendComposeNotice(owner, row.ID, row.ProjectName, codes::kSuccess,
                      fmt::format("\n{} project: {}", start ? "Successfully deployed" : "Successfully created",
                                  row.ProjectName),
                      "ok");
    // A started project is recorded as running, a merely created one as created, and the empty
    // message clears the text of an earlier failure.
    if (deps_.sqlite) {
      (void)UpdateRow(*deps_.sqlite, row.ID, start ? kComposeRunning : kComposeCreated, "", created_at);
    }
  }
  // The order matters: closing the terminal releases a reader still blocked in Read, and only then
  // can the wait end. The wait also keeps the reader, which uses this handler, within the span
  // that WaitDeployments covers.
  pty->Close();
  reader_done.wait();
}

Status ContainerdHandler::ComposeRecreate(const OpContext& ctx, uint64_t id) {
  if (!Ready()) return Err(NotReady());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  auto row = getComposeInfo(ns, id);
  if (!row) return Err(row.error());
  // The flags ask for a take-down first and a start afterwards, whatever status the row has. The
  // call returns once the work is registered, and fails if the project is already being deployed.
  return StartDeploy(getUGNByCtrNamespace(ns), *row, true, true);
}

Status ContainerdHandler::ComposeCancel(const OpContext& ctx, uint64_t id) {
  if (!Ready()) return Err(NotReady());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  // Taking a shared pointer lets the lock go before the database is read, and keeps the source
  // valid if the deployment ends in between.
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lk(compose_mu_);
    if (auto it = compose_control_.find(id); it != compose_control_.end()) cancel = it->second;
  }
  // The table is keyed by id alone, so the row lookup checks that the project belongs to the
  // caller's namespace. With nothing to cancel, or a project of another space, the call still
  // returns Ok.
  if (cancel && getComposeInfo(ns, id)) cancel->request_stop();
  return Ok();
}

// Runs one compose subcommand and waits for it. The row is handed out as soon as it is found,
// before nerdctl runs, so it is filled even when the command then fails.
Status ContainerdHandler::composeCommand(const OpContext& ctx, uint64_t id, const std::string& word,
                                         ComposeRow* row) {
  if (!Ready()) return Err(NotReady());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  auto found = getComposeInfo(ns, id);
  if (!found) return Err(found.error());
  *row = std::move(*found);
  auto file = ComposeFileOf(getUGNByCtrNamespace(ns), row->UFI.value_or(""));
  if (!file) return Err(file.error());
  std::vector<std::string> args = ComposeArgs(ns, *file, row->ProjectName, {});
  // A take-down always removes the volumes as well; the other words are passed on unchanged.
  if (word == "down") {
    args.insert(args.end(), {"down", "-v"});
  } else {
    args.push_back(word);
  }
  auto r = callNerdctlCmd(OpContext{ns, ctx.stop}, std::move(args));
  // What nerdctl wrote to its error stream explains more than the status does, so it is preferred;
  // the status error serves when that text is blank.
  if (!r.ok()) return Err(StderrText(r).empty() ? r.status.error() : Error(StderrText(r)));
  return Ok();
}

Status ContainerdHandler::ComposeStart(const OpContext& ctx, uint64_t id) {
  ComposeRow row;
  if (auto st = composeCommand(ctx, id, "start", &row); !st) return st;
  // The database pointer needs no check: without one, getComposeInfo inside composeCommand would
  // already have failed. The empty message clears an earlier failure or "Stopped by user".
  return UpdateRow(*deps_.sqlite, id, kComposeRunning, "", std::nullopt);
}

Status ContainerdHandler::ComposeRestart(const OpContext& ctx, uint64_t id) {
  ComposeRow row;
  if (auto st = composeCommand(ctx, id, "restart", &row); !st) return st;
  return UpdateRow(*deps_.sqlite, id, kComposeRunning, "", std::nullopt);
}

Status ContainerdHandler::ComposeStop(const OpContext& ctx, uint64_t id) {
  ComposeRow row;
  // a stop that did not happen is not recorded: the row keeps its status
  if (auto st = composeCommand(ctx, id, "stop", &row); !st) {
    TVL_LOGW("ComposeStop err: {}", st.error().Text());
    return st;
  }
  // The reason is kept in the error message column, where ComposeList hands it out as ErrMsg until
  // a later start, restart or deployment clears it.
  return UpdateRow(*deps_.sqlite, id, kComposeStopped, std::string(kStoppedByUser), std::nullopt);
}

// The order is take-down, files, row: nerdctl still needs the compose file to take the project
// down, and the row is what leads to that file.
Status ContainerdHandler::ComposeDelete(const OpContext& ctx, uint64_t id, bool clean) {
  ComposeRow row;
  // a failed take-down keeps the row, so that no container is left without its project
  if (auto st = composeCommand(ctx, id, "down", &row); !st) {
    TVL_LOGW("ComposeDelete err: {}", st.error().Text());
    return st;
  }
  if (clean) {
    // only the file this system wrote goes, and the folder only when nothing else is
    // left in it (never the pool's own folder of the space): the user chose it
    auto u = ufi::NewUFIFromSerialize(row.UFI.value_or(""));
    // The namespace comes from the row because the context's may be empty, in which case
    // composeCommand used the default one.
    auto file = ComposeFileOf(getUGNByCtrNamespace(row.Namespace), row.UFI.value_or(""));
    if (u && file) {
      const std::string host = sutils::RootPath(*file);
      std::error_code ec;
      // A file that is already gone is not an error for fs::remove. Any other failure is logged
      // and the row is deleted all the same.
      fs::remove(host, ec);
      if (ec) TVL_LOGW("ComposeDelete remove {}: {}", host, ec.message());
      // For "web/app.yml" the parent is "web", so the folder is tried; for "app.yml" the parent is
      // the root, Rooted gives an empty string and the folder stays. fs::remove fails on a folder
      // that is not empty, which is the wanted result, so its error is ignored.
      if (!Rooted(sutils::CleanPath(u->FullPath + "/..")).empty()) fs::remove(fs::path(host).parent_path(), ec);
    }
  }
  // The id alone is enough here, since composeCommand has already matched it with the namespace.
  return deps_.sqlite->ExecWrite(kDBDocker, [&](db::Handle& h) -> Status {
    auto r = db::Delete(h, Row::Def(), R"(WHERE "id" = ?)", {static_cast<int64_t>(id)});
    if (!r) return Err(r.error());
    return Ok();
  });
}

std::map<std::string, int> ContainerdHandler::getRunningContainersGroupByProject(const std::string& ns) {
  std::map<std::string, int> out;
  std::shared_ptr<Runtime> rt;
  {
    // The connection is copied under the lock and used outside it, so slow runtime calls do not
    // hold up others and the runtime object stays alive meanwhile.
    std::lock_guard lk(conn_mu_);
    rt = conn_;
  }
  if (!rt) return out;
  auto list = rt->ListLabeledContainers(ns, "");
  if (!list) return out;
  for (const auto& c : *list) {
    auto it = c.labels.find(std::string(kComposeProjectLabel));
    if (it == c.labels.end() || it->second.empty()) continue;
    auto status = rt->TaskStatus(ns, c.id);
    // Only tasks that are "running" count; a paused container does not, nor one whose status
    // cannot be read.
    if (status && *status == "running") ++out[it->second];
  }
  return out;
}

// Does not require the runtime: without a connection the rows are still listed, with no running
// containers. A failed database read gives an empty list, not an error.
std::vector<ComposeInfo> ContainerdHandler::ComposeList(const OpContext& ctx) {
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  std::vector<Row> rows;
  if (deps_.sqlite) {
    auto st = deps_.sqlite->ExecRead(kDBDocker, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, Row::Def(), R"(WHERE "namespace" = ?)", {ns});
      if (!r) return Err(r.error());
      rows = std::move(*r);
      return Ok();
    });
    if (!st) rows.clear();
  }
  const auto running = getRunningContainersGroupByProject(ns);
  std::vector<ComposeInfo> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    ComposeInfo i;
    i.ProjectId = r.ID;
    i.ProjectName = r.ProjectName;
    i.UFI = r.UFI.value_or("");
    i.TotalContainers = r.TotalContainers;
    i.ErrMsg = r.ErrMsg;
    i.CustomData = r.CustomData;
    i.CreatedAt = r.CreatedAt;
    i.UpdatedAt = r.UpdatedAt;
    // Running containers are matched to rows by project name, and a project missing from the map
    // counts as zero.
    i.Status = ListedComposeStatus(r.Status, running.contains(r.ProjectName) ? running.at(r.ProjectName) : 0,
                                   r.TotalContainers, &i.RunningContainers);
    out.push_back(std::move(i));
  }
  return out;
}

int ListedComposeStatus(int stored, int running, int total, int* shown_running) {
  // Created and failed are kept whatever is running, and the shown count is forced to zero. The
  // other stored values are replaced by what is observed: with a total of 3, 0 running gives
  // stopped, 2 partial, 3 or more running.
  if (stored == kComposeCreated || stored == kComposeFailed) {
    *shown_running = 0;
    return stored;
  }
  *shown_running = running;
  if (running == 0) return kComposeStopped;
  if (running < total) return kComposePartial;
  return kComposeRunning;
}

// No value means the runtime could not be asked; an empty list means the project is unknown or has
// no containers.
std::optional<std::vector<ContainerInfo>> ContainerdHandler::ComposeContainerList(const OpContext& ctx, uint64_t id) {
  auto rt = Ready();
  if (!rt) return std::nullopt;
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  auto row = getComposeInfo(ns, id);
  if (!row) return std::vector<ContainerInfo>{};
  // The project's containers are picked by their label here: the project name never
  // becomes part of a runtime filter expression.
  auto list = (*rt)->ListLabeledContainers(ns, "");
  if (!list) {
    TVL_LOGE("ComposeContainerList err: {}", list.error().Text());
    return std::nullopt;
  }
  std::vector<ContainerInfo> out;
  const OpContext in_ns{ns, ctx.stop};
  for (const auto& c : *list) {
    auto it = c.labels.find(std::string(kComposeProjectLabel));
    if (it == c.labels.end() || it->second != row->ProjectName) continue;
    // Metrics are requested for each container, and a single container that cannot be read gives
    // up the whole list.
    auto info = getContainerInfo(in_ns, **rt, c.id, true);
    if (!info) return std::nullopt;
    out.push_back(std::move(*info));
  }
  return out;
}

Result<ComposeLogStream> ContainerdHandler::ComposeLogs(const OpContext& ctx, const std::string& request_id,
                                                       uint64_t id) {
  if (!Ready()) return Err(NotReady());
  const std::string ns = ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns;
  auto row = getComposeInfo(ns, id);
  if (!row) return Err(row.error());
  const std::string ufi = row->UFI.value_or("");
  auto file = ComposeFileOf(getUGNByCtrNamespace(ns), ufi);
  if (!file) return Err(file.error());
  // "logs -f" keeps following, so the stream lasts until the containers' logs end or it is closed;
  // request_id is the name by which ComposeCloseLogs finds it.
  auto reader = FollowLogs(ns, request_id, sutils::Cmd("nerdctl", ComposeArgs(ns, *file, row->ProjectName, {"logs", "-f"})),
                           "ComposeLogs start pty error", fmt::format("查看compose日志结束：ufi:[{}]", ufi));
  if (!reader) return Err(reader.error());
  return ComposeLogStream{std::move(*reader), row->ProjectName};
}

Status ContainerdHandler::ComposeCloseLogs(const OpContext& ctx, const std::string& request_id, uint64_t) {
  // compose and container log streams share one table: either close ends either
  return CloseLogsContainer(ctx, request_id, "");
}

}  // namespace tvl::osservice::docker
