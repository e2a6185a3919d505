// A run of the self-test: every ordered pair of ready storages, eight copy cases
// each, through the core server's own copy route; every copy compared with the
// source's check list and removed again.
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/db/handle.h"
#include "common/random/random.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/web/client.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/bench_internal.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/bench_log.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"

namespace tvl::stratafs::sfsbench {
namespace {

// Longest accepted line of the check list in bytes, its newline included.
constexpr size_t kMaxLine = 65'536;
constexpr std::string_view kCancelled = "cancelled";

// The default argument is evaluated at the call, so passing `at` on makes the log show the
// caller's line rather than this helper's.
void LogDebug(std::string_view msg, std::source_location at = std::source_location::current()) {
  Log().Log(BenchLevel::kDebug, msg, at);
}
void LogError(std::string_view msg, std::source_location at = std::source_location::current()) {
  Log().Log(BenchLevel::kError, msg, at);
}

std::string Tag(const vfs::VFS& v) { return fmt::format("[{}][{}]", v.Configs().StorageType, v.Configs().UUID); }

// An absolute path leaves a double slash after the UUID, so the joined text goes through
// CleanPath.
std::string UFIOf(const vfs::VFS& v, std::string_view path) {
  return sutils::CleanPath("/ufi/" + v.Configs().StorageType + "/" + v.Configs().UUID + "/" + std::string(path));
}

// One copy case: its request body and where each source's copy must land.
struct CopyCase {
  int index = 0;
  std::vector<std::string> src_paths;
  std::string dest_path;
  std::string task_uuid;
  std::vector<std::pair<std::string, std::string>> check;  // source path -> copy path
  // The task UUID is chosen on this side and sent along, which lets WaitTaskFinish() look the task
  // up without reading anything from the reply.
  nlohmann::json Body(const vfs::VFS& src, const vfs::VFS& dst, const std::string& ns) const {
    nlohmann::json srcs = nlohmann::json::array();
    for (const auto& p : src_paths) srcs.push_back(UFIOf(src, p));
    return {{"srcUFIs", srcs}, {"destUFI", UFIOf(dst, dest_path)}, {"destNamespace", ns},
            {"preferRename", false}, {"taskUUID", task_uuid}};
  }
  std::string Text(const vfs::VFS& src, const vfs::VFS& dst, const std::string& ns) const {
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [p, q] : check) c[p] = q;
    return fmt::format("{} index={} check={}", Body(src, dst, ns).dump(), index, c.dump());
  }
};

// The eight cases into the run folder `base` of the destination.
std::vector<CopyCase> Cases(const std::string& base) {
  const std::string t(kTestDir), f1 = t + "/f1", f2 = t + "/f2", d1 = t + "/d1", d2 = t + "/d2";
  const std::string dest = base + std::string(kDestDir);
  // Puts the last part of `src` under `dir`: "/run" and "/t/f1" give "/run/f1".
  auto at = [](const std::string& dir, const std::string& src) { return dir + src.substr(src.rfind('/')); };
  // Cases 1 and 2 name the target file itself as the destination, the others the folder that
  // receives the sources. Odd cases go to the run folder, even ones to kDestDir below it.
  std::vector<CopyCase> cases = {
      {1, {f1}, at(base, f1), "", {{f1, at(base, f1)}}},
      {2, {f1}, at(dest, f1), "", {{f1, at(dest, f1)}}},
      {3, {f1, f2}, base, "", {{f1, at(base, f1)}, {f2, at(base, f2)}}},
      {4, {f1, f2}, dest, "", {{f1, at(dest, f1)}, {f2, at(dest, f2)}}},
      {5, {d1}, base, "", {{d1, at(base, d1)}}},
      {6, {d1}, dest, "", {{d1, at(dest, d1)}}},
      {7, {d1, d2}, base, "", {{d1, at(base, d1)}, {d2, at(base, d2)}}},
      {8, {d1, d2}, dest, "", {{d1, at(dest, d1)}, {d2, at(dest, d2)}}},
  };
  // Each case needs its own UUID, as it is the key by which the status of its task is found.
  for (auto& c : cases) c.task_uuid = random::NewUUID();
  return cases;
}

// Waits `d` unless stopped first; false when stopped.
bool Pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate stays false, so the wait ends by the timeout or by the stop request, which wakes
  // it at once. Nothing else uses the mutex or the condition variable.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Result<nlohmann::json> DefaultRequest(const Settings& s, const std::string& method, const std::string& path,
                                      const nlohmann::json& body, const web::Headers& headers) {
  web::ClientRequest req;
  req.method = method;
  req.url = s.core_url + path;
  req.headers = headers;
  req.headers.Set("Content-Type", "application/json");
  // A null body sends no content at all instead of the text "null".
  if (!body.is_null()) req.body = body.dump();
  auto r = core::tarvehttp::SharedClient().Do(std::move(req));
  if (!r) return std::unexpected(r.error());
  auto j = (*r)->JSON(1 << 20);
  if (!j) return std::unexpected(j.error());
  return *j;
}

Result<std::string> DefaultTaskStatus(const std::string& uuid) {
  std::string status;
  auto st = core::rdb::DefaultPool().ExecSys([&](db::Handle& h) -> Status {
    auto rows = h.Query("SELECT id, status FROM " + db::QuoteIdent("tarve_task") +
                            " WHERE uuid = ? ORDER BY id LIMIT 1",
                        {uuid});
    if (!rows) return std::unexpected(rows.error());
    // With no matching row the status stays empty and the call still succeeds; WaitTaskFinish()
    // treats that as a failure. Of several rows the one with the lowest id counts.
    if (rows->Size() > 0 && rows->Int(0, 0) != 0) status = rows->Text(0, 1);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return status;
}

// Carries one run from start to end on the calling thread. Run() sets src_ and check_list_,
// DoCommonCopy() sets dst_, and the methods below rely on them. The arguments are kept by
// reference and must outlive the object.
class Tester {
 public:
  Tester(const RunArgs& a, std::stop_token stop) : a_(a), stop_(stop), env_(CurrentEnv()), s_(CurrentSettings()) {
    if (!env_.request) {
      // The settings are copied into the function, so it does not depend on this object.
      env_.request = [s = s_](const std::string& m, const std::string& p, const nlohmann::json& b,
                              const web::Headers& h) { return DefaultRequest(s, m, p, b, h); };
    }
    if (!env_.task_status) env_.task_status = DefaultTaskStatus;
    run_id_ = random::NewUUID();
  }

  Status Run() {
    LogDebug(fmt::format("开始执行测试,共计[{}]个文件系统", a_.storages.size()));
    for (const auto& src : a_.storages) {
      src_ = src.get();
      LogDebug(Tag(*src_) + "开始测试");
      LogDebug(Tag(*src_) + "开始载入CheckList");
      // Read once per source and used for all its destinations; the MD5 values of the source are
      // not computed again.
      auto list = LoadCheckList(*src_);
      if (!list) {
        LogDebug(Tag(*src_) + "载入CheckList失败: " + list.error().msg);
        return std::unexpected(list.error());
      }
      check_list_ = std::move(*list);
      LogDebug(Tag(*src_) + "载入CheckList成功");
      LogDebug(Tag(*src_) + "开始复制测试");
      if (auto st = DoCommonCopy(); !st) {
        LogDebug(Tag(*src_) + "复制测试失败: " + st.error().msg);
        return st;
      }
      LogDebug(Tag(*src_) + "复制测试成功");
    }
    return Ok();
  }

 private:
  Status DoCommonCopy() {
    // The source is among the destinations too, so copies within one storage are tested. Two
    // storages make four pairs and 32 copies.
    for (const auto& dst : a_.storages) {
      dst_ = dst.get();
      LogDebug(fmt::format("{}复制到{}", Tag(*src_), Tag(*dst_)));
      // The run's own folder on the destination: made new here, removed whole at the
      // end of the pair, so that nothing the run did not make is ever touched.
      const std::string base = std::string(kRunRoot) + "/" + run_id_;
      if (auto st = dst_->Backend()->MkdirAll(kRunRoot, 0755); !st) return st;
      // Mkdir, so that a folder already there under this name is normally an error. The same run
      // id serves each pair, which works because the folder is removed when a pair ends.
      if (auto st = dst_->Backend()->Mkdir(base, 0755); !st) return st;
      // The result is kept until the folder is removed, so a failed or cancelled case is cleaned
      // up as well.
      auto st = CopyInto(base);
      (void)dst_->Backend()->RemoveAll(base);
      (void)dst_->Backend()->Remove(kRunRoot);  // only when empty
      if (!st) return st;
    }
    return Ok();
  }

  Status CopyInto(const std::string& base) {
    if (auto st = dst_->Backend()->MkdirAll(base + std::string(kDestDir), 0755); !st) return st;
    for (const auto& c : Cases(base)) {
      // A stop takes effect between cases and during the wait for a task, not in the middle of a
      // comparison.
      if (stop_.stop_requested()) return Err(std::string(kCancelled));
      LogDebug(fmt::format("测试COPY[{}]-执行请求", c.index));
      // The order is fixed: a successful reply means that the task was accepted, its end is seen
      // through the status, and only then are the copies complete enough to compare.
      if (auto r = DoRequest("POST", std::string(kCopyRoute), c.Body(*src_, *dst_, a_.space.Namespace)); !r) {
        LogError("[SFS-TEST]复制任务开启失败: " + c.Text(*src_, *dst_, a_.space.Namespace));
        return std::unexpected(r.error());
      }
      LogDebug(fmt::format("测试COPY[{}]-等待完成", c.index));
      if (auto st = WaitTaskFinish(c.task_uuid); !st) {
        LogError("[SFS-TEST]复制任务执行失败: " + c.task_uuid);
        return st;
      }
      LogDebug(fmt::format("测试COPY[{}]-校验MD5", c.index));
      if (auto st = DoCheckMD5s(c.check); !st) {
        LogError("[SFS-TEST]复制任务校验失败: " + c.task_uuid);
        return st;
      }
    }
    return Ok();
  }

  Result<nlohmann::json> DoRequest(const std::string& method, const std::string& path, const nlohmann::json& body) {
    // The request carries the identity of the user who started the run, so the copy route handles
    // it as that user's own.
    web::Headers h;
    h.Set("x-username", a_.space.Username);
    h.Set("x-group-name", a_.space.GroupName);
    h.Set("x-namespace", a_.space.Namespace);
    h.Set("x-token", a_.token);
    h.Set("x-device-id", a_.device_id);
    auto r = env_.request(method, path, body, h);
    if (!r) return std::unexpected(r.error());
    if (!r->is_object()) return Err("reply is not an envelope");
    // Any code but success becomes an error with the envelope's message, whatever the transport
    // reported.
    if (r->value("code", "") != codes::kSuccess) return Err(r->value("msg", ""));
    return r;
  }

  Status WaitTaskFinish(const std::string& uuid) {
    // The steady clock keeps a change of the system time from shortening or lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() + s_.task_wait;
    for (;;) {
      // The pause comes before the first query, which gives the task time to appear; a task
      // without a status after it ends the run.
      if (!Pause(stop_, s_.poll)) return Err(std::string(kCancelled));
      auto status = env_.task_status(uuid);
      std::string got = status ? *status : "";
      if (got.empty()) return Err(std::string(kErrTaskGet));
      if (got == "paused" || got == "failed" || got == "cancel") return Err(std::string(kErrTaskStatus));
      if (got == "success") return Ok();
      // Tested after the status, so a task found finished at the last query still passes, and even
      // a wait of zero asks once. Any status not named above, such as one for a running task,
      // leads here.
      if (std::chrono::steady_clock::now() >= deadline) return Err(std::string(kErrTaskWait));
    }
  }

  Status DoCheckMD5s(const std::vector<std::pair<std::string, std::string>>& check) {
    Status result = Ok();
    for (const auto& [p, q] : check) {
      auto st = vfs::Stat(src_->Backend(), p);
      if (!st) {
        result = std::unexpected(st.error());
        break;
      }
      if (st->IsDir) {
        result = vfs::WalkDir(src_->Backend(), p,
                              [&, p = p, q = q](const std::string& x, const fs::TvlDirEntry*, const Error* err)
                                  -> vfs::WalkResult {
                                if (err) return std::unexpected(*err);
                                std::string rel;
                                // Turns a source path into the path of its copy: with p "/t/d1"
                                // and q "/run/d1", "/t/d1/d1f" gives "d1f" and so "/run/d1/d1f".
                                // The folder itself gives ".".
                                if (x == p) {
                                  rel = ".";
                                } else if (x.starts_with(p + "/")) {
                                  rel = x.substr(p.size() + 1);
                                } else {
                                  return std::unexpected(Error("[SFS-TEST]获取文件信息失败: " + x));
                                }
                                if (auto c = DoCheckMD5(x, sutils::JoinPath({q, rel})); !c) {
                                  return std::unexpected(c.error());
                                }
                                return vfs::WalkAction::kContinue;
                              });
      } else {
        result = DoCheckMD5(p, q);
      }
      if (!result) break;
    }
    LogDebug("清理测试数据");
    // Runs after a failed comparison too. Later cases land on the same paths, for example 1 and 3
    // both on f1 in the run folder, and a leftover copy could pass for a new one.
    for (const auto& [p, q] : check) (void)dst_->Backend()->RemoveAll(q);
    return result;
  }

  Status DoCheckMD5(const std::string& x, const std::string& y) {
    // Keyed by the source path exactly as the check list has it. Folders are looked up too: both
    // sides give "0", so the test shows that the copy is also a folder.
    auto want = check_list_.find(x);
    if (want == check_list_.end()) return Err("[SFS-TEST]未获取到源文件MD5: " + x);
    auto got = CalculateMD5(*dst_, y);
    if (!got) {
      LogDebug(fmt::format("校验MD5[{}]-[{}]: 失败,获取MD5失败", x, y));
      return Err("[SFS-TEST]目的文件MD5计算失败: " + y);
    }
    if (*got == want->second) {
      LogDebug(fmt::format("校验MD5[{}]-[{}]: 通过", x, y));
      return Ok();
    }
    LogDebug(fmt::format("校验MD5[{}]-[{}]: 失败,[{}]!=[{}]", x, y, want->second, *got));
    return Err(fmt::format("[SFS-TEST]MD5校验失败: [{}]-[{}]", x, y));
  }

  const RunArgs& a_;
  std::stop_token stop_;
  Env env_;
  Settings s_;
  std::string run_id_;
  vfs::VFS* src_ = nullptr;
  vfs::VFS* dst_ = nullptr;
  std::map<std::string, std::string> check_list_;
};

// The runs started by DoTest; each ends by itself, WaitRuns joins them.
struct RunThread {
  std::jthread thread;
  // Set as the last step of the thread, so joining a run that is done takes hardly any time.
  std::atomic<bool> done{false};
};
// Guards the list of runs. The threads themselves do not take it, so joining one while holding it
// cannot deadlock.
std::mutex runs_mu;
std::list<std::shared_ptr<RunThread>>& Runs() {
  static auto* r = new std::list<std::shared_ptr<RunThread>>();
  return *r;
}

}  // namespace

Result<std::map<std::string, std::string>> LoadCheckList(vfs::VFS& v) {
  auto f = v.Backend()->Open(kCheckList);
  if (!f) return std::unexpected(f.error());
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**f};
  std::map<std::string, std::string> out;
  std::string pending;
  // Splits at the first space: "/t/f1 abc" gives the key "/t/f1" and the value "abc". A line
  // without a space, a blank one included, fails the whole load, and a repeated path keeps its
  // last value.
  auto take = [&](std::string line) -> Status {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sp = line.find(' ');
    if (sp == std::string::npos) return Err(std::string(kErrLineFormat));
    out[line.substr(0, sp)] = line.substr(sp + 1);
    return Ok();
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n && !fs::IsEOF(n.error())) return Err("failed to read the checksum list: " + n.error().msg);
    if (!n || *n == 0) break;
    // A read may end inside a line, so the rest stays in `pending` until the next read brings its
    // newline.
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The newline counts: 65,535 characters pass and 65,536 do not. The test after the loop
      // applies the same limit to an unfinished line, which also bounds the memory used.
      if (nl - start + 1 > kMaxLine) return Err("failed to read the checksum list: line too long");
      if (auto st = take(pending.substr(start, nl - start)); !st) return std::unexpected(st.error());
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) return Err("failed to read the checksum list: line too long");
  }
  // The last line may lack its newline.
  if (!pending.empty()) {
    if (auto st = take(pending); !st) return std::unexpected(st.error());
  }
  return out;
}

Status RunTest(const RunArgs& args, std::stop_token stop) {
  Tester t(args, stop);
  return t.Run();
}

void DoTest(web::Context& ctx) {
  RunArgs args;
  // Token and device id are copied because the run goes on after the reply and sends them with
  // each copy request.
  args.token = ctx.Header("x-token");
  args.device_id = ctx.Header("x-device-id");
  if (args.token.empty()) return ReplyMsg(ctx, codes::kFail, kErrNoToken);
  if (args.device_id.empty()) return ReplyMsg(ctx, codes::kFail, kErrNoDevice);
  args.space = sfsapi::Owner(ctx);
  args.storages = DoGetCurrentReadyFS(args.space);
  if (args.storages.empty()) return ReplyMsg(ctx, codes::kFail, kErrNoReady);
  // On the heap because a BusyGuard can be neither copied nor moved, while the hold on the space
  // must pass to the thread.
  auto busy = std::make_unique<BusyGuard>(args.space);
  if (!busy->Held()) return ReplyMsg(ctx, codes::kFail, kErrBusy);
  auto run = std::make_shared<RunThread>();
  {
    std::lock_guard lk(runs_mu);
    // Removing a finished run joins its thread in the jthread destructor, so the list does not
    // grow with each test.
    Runs().remove_if([](const auto& r) { return r->done.load(); });
    // The thread gets a plain pointer, since the list keeps the object alive. Were it a shared
    // one, the last reference could go inside the thread, which would then join itself.
    run->thread = std::jthread([run_ptr = run.get(), args = std::move(args), busy = std::move(busy)](
                                   std::stop_token stop) mutable {
      try {
        if (auto st = RunTest(args, stop); !st) LogError("测试失败: " + st.error().msg);
      } catch (...) {
        concurrent::ReportCrash(std::current_exception());
      }
      // The space is freed before the run counts as done, so whoever has joined the run can start
      // another at once.
      busy.reset();
      run_ptr->done = true;
    });
    // Starting and listing happen under one lock, so WaitRuns() cannot miss a run that has already
    // started.
    Runs().push_back(run);
  }
  sfsapi::OkData(ctx, nullptr);
}

void WaitRuns(bool cancel) {
  std::list<std::shared_ptr<RunThread>> runs;
  {
    std::lock_guard lk(runs_mu);
    // The list is taken out so that the joins, which may last as long as a run, happen without the
    // lock. Runs started after this point are not waited for.
    runs.swap(Runs());
  }
  for (auto& r : runs) {
    // Without `cancel` each run is left to finish; with it, a run ends at its next pause or case
    // and removes its folder first.
    if (cancel) r->thread.request_stop();
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace tvl::stratafs::sfsbench
