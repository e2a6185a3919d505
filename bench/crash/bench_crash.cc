// The reliability check of the file service: the core server is killed with SIGKILL
// at a random point of each of many uploads, copies and moves, started again as its
// supervisor starts it, and each operation resumed as a client would resume it (an
// upload from the size that reached the disk, a copy or move task retried once the
// started core has marked it interrupted). Then every file is compared with its
// source: files lost (at neither place), corrupt (a copy that differs), half-moved (a
// moved file still at its source) or half-written (right after a kill, a file under
// its target's name that is not whole) are counted. Goal: none. Operations whose
// resumed task did not end in success are counted apart (a move whose files had all
// moved before the kill fails its retry, as its sources are gone), and so are tasks
// that the started core left "processing", with a line each on standard error.
//
//   build/bin/bench_crash [operations] [seed]     (default 100 operations)
//
// Real here: the tarvellecore program, its task-center client on a private
// nats-server, and the OS service's task store on a private PostgreSQL; the OS
// service's other routes answer as a healthy service would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sutils/testing/ports.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "os/cmd/task/routes_task.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

nlohmann::json Envelope(nlohmann::json data) { return {{"code", "A00200"}, {"data", std::move(data)}, {"msg", "ok"}}; }

// The OS service: the task routes on the real store, a token check that knows one
// user, and a plain success for the rest.
class OSService {
 public:
  explicit OSService(tvl::taskstore::testing::StoreEnv& env) {
    app_ = std::make_shared<tvl::web::App>();
    tvl::cmd::task::RegisterTaskRoutesWith(app_->Group("/os").Group(tvl::cmd::task::kGroupTask),
                                           [&env] { return env.store; });
    app_->SetNotFound([](tvl::web::Context& c) {
      const std::string& p = c.Path();
      (void)c.Body();
      nlohmann::json reply = Envelope(nullptr);
      if (p == "/os/user/token/validate") {
        reply = Envelope({{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}});
      } else if (p == "/os/disk/pool/label") {
        reply = Envelope("System pool");
      } else if (p == "/os/disk/pool/list") {
        reply = Envelope(nlohmann::json::array());
      } else if (p == "/os/fs/file/infos") {
        reply = Envelope({{"total", 0}, {"data", nlohmann::json::array()}});
      } else if (p == "/os/fs/file/info/by/inode") {
        reply = {{"code", "A00500"}, {"data", nullptr}, {"msg", "record not found"}};
      }
      c.JSON(200, reply);
    });
    server_ = std::make_unique<tvl::web::Server>(app_);
    auto port = server_->Listen("127.0.0.1", 0);
    port_ = port ? *port : 0;
    server_->Start();
  }
  ~OSService() { server_->Shutdown(2000ms); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::shared_ptr<tvl::web::App> app_;
  std::unique_ptr<tvl::web::Server> server_;
  int port_ = 0;
};

// The core server program, started as the run script starts it.
class Core {
 public:
  Core(stdfs::path root, std::string os_base, int nats_port)
      : root_(std::move(root)), os_(std::move(os_base)), nats_(nats_port), http_(tvl::sutils::testing::FreeServerPort()) {}
  ~Core() { Kill(); }

  bool Start() {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = build ? std::string(build) + "/bin/tarvellecore"
                            : (stdfs::read_symlink("/proc/self/exe").parent_path() / "tarvellecore").string();
    std::vector<std::string> argv_s{bin, "run"}, env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("TVL_CORE_") || kv.starts_with("NATS_PORT=")) continue;
      env_s.push_back(kv);
    }
    auto port = [] { return std::to_string(tvl::sutils::testing::FreeServerPort()); };
    env_s.push_back("TARVELLE_ROOT=" + root_.string());
    env_s.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
    env_s.push_back("TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http_));
    env_s.push_back("TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + port());
    env_s.push_back("TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + port());
    env_s.push_back("TVL_CORE_RELAY_LISTEN=127.0.0.1:" + port());
    env_s.push_back("TVL_CORE_SFTP_LISTEN=127.0.0.1:" + port());
    env_s.push_back("TVL_CORE_OS_URL=" + os_);
    env_s.push_back("NATS_PORT=" + std::to_string(nats_));
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      tvl::web::ClientRequest req;
      req.method = "HEAD";
      req.url = Url("/tvl/status/ready");
      if (auto r = client_.Do(std::move(req)); r && (*r)->Status() == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Kill() {
    pid_t p = pid_.exchange(-1);
    if (p <= 0) return;
    ::kill(p, SIGKILL);
    int st;
    ::waitpid(p, &st, 0);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  // A logged-in request; the envelope, or null when no reply came.
  nlohmann::json Call(const std::string& path, std::string body = "", tvl::web::BodySource source = nullptr) {
    tvl::web::ClientRequest req;
    req.method = "POST";
    req.url = Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    req.body_source = std::move(source);
    tvl::web::Client c;  // one per call: a killed server leaves no pooled connection behind
    auto r = c.Do(std::move(req));
    if (!r) return nullptr;
    auto all = (*r)->ReadAll();
    return nlohmann::json::parse(all ? *all : "", nullptr, false);
  }

 private:
  stdfs::path root_;
  std::string os_;
  int nats_;
  int http_;
  std::atomic<pid_t> pid_{-1};
  tvl::web::Client client_;
};

std::string Bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

std::string ReadAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Counts {
  int ops = 0, uploads = 0, copies = 0, moves = 0, killed_mid = 0;
  int lost = 0, corrupt = 0, half_moved = 0, half_written = 0, unfinished = 0, left_processing = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int operations = argc > 1 ? std::atoi(argv[1]) : 100;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261218;
  std::mt19937_64 rng(seed);

  tvl::taskstore::testing::StoreEnv env;
  if (auto st = env.Open(); !st) {
    std::fprintf(stderr, "bench_crash: %s\n", st.error().msg.c_str());
    return 1;
  }
  char t[] = "/tmp/bench-crash.XXXXXX";
  const stdfs::path root = ::mkdtemp(t);
  const stdfs::path pool = root / "home/alice/main/syspool";
  stdfs::create_directories(pool / "up");
  stdfs::create_directories(pool / "src");
  stdfs::create_directories(pool / "dst");
  stdfs::create_directories(pool / "moved");
  OSService os(env);
  Core core(root, os.Base(), env.nats.port());
  if (!core.Start()) {
    std::fprintf(stderr, "bench_crash: the core server did not start (see %s)\n", (root / "core.log").c_str());
    return 1;
  }
  const tvl::osentity::UserGroupNamespace owner{"alice", "alice", "main"};
  Counts n;
  const auto begun = Clock::now();

  auto restart = [&] {
    core.Kill();
    if (!core.Start()) {
      std::fprintf(stderr, "bench_crash: the core server did not start again\n");
      std::exit(1);
    }
  };
  auto killer = [&](std::chrono::milliseconds after) {
    return std::jthread([&core, after](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, st, after, [] { return false; })) core.Kill();
    });
  };
  // Waits (bounded) for a task to end; retries it after a kill as a user would. The
  // started core marks what its killed run left "processing" as interrupted (failed)
  // by itself; a task it leaves so is counted and not retried.
  auto finish_task = [&](const std::string& uuid, const std::string& path, const nlohmann::json& body) -> bool {
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto row = env.Row(uuid);
      if (row && row->Status == "processing" && attempt == 0) {
        // The started core settles it as it connects to the bus; give it that time.
        for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && row && row->Status == "processing";) {
          std::this_thread::sleep_for(20ms);
          row = env.Row(uuid);
        }
        if (row && row->Status == "processing") {
          ++n.left_processing;
          std::fprintf(stderr, "task %s left processing by the started core\n", uuid.c_str());
          return false;
        }
      }
      if (!row) {
        // The request never reached the task center: sent again.
        core.Call(path, body.dump());
      } else if (row->Status == "failed") {
        (void)env.store->RetryTask(row->UGN, uuid);
      }
      for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        auto r = env.Row(uuid);
        if (r && r->Status == "success") return true;
        if (r && (r->Status == "failed" || r->Status == "cancel")) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  };

  for (int i = 0; i < operations; ++i) {
    ++n.ops;
    const int kind = i % 3;
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng));
    if (kind == 0) {
      ++n.uploads;
      const std::string data = Bytes(rng, std::uniform_int_distribution<size_t>(1 << 20, 6 << 20)(rng));
      const std::string name = "u" + std::to_string(i) + ".bin";
      const std::string target = "/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/up/" + name;
      size_t sent = 0;
      auto source = [&](char* buf, size_t want) -> tvl::Result<size_t> {
        if (sent >= data.size()) return size_t{0};
        size_t k = std::min<size_t>({want, 64 << 10, data.size() - sent});
        std::memcpy(buf, data.data() + sent, k);
        sent += k;
        std::this_thread::sleep_for(1ms);
        return k;
      };
      bool done;
      {
        auto k = killer(delay);
        auto r = core.Call(target, "", source);
        done = r.is_object() && r.value("code", "") == "A00200";
      }
      if (!done) ++n.killed_mid;
      restart();
      if (!done) {
        // Resumed from the size that reached the disk.
        std::error_code ec;
        auto have = stdfs::exists(pool / "up" / name) ? stdfs::file_size(pool / "up" / name, ec) : 0;
        if (have > data.size()) have = 0;
        std::string rest = data.substr(have);
        auto r = core.Call(have > 0 ? target + "&offset=" + std::to_string(have) : target, rest);
        if (!r.is_object() || r.value("code", "") != "A00200") {
          ++n.unfinished;
          std::fprintf(stderr, "upload %d not resumed: %s\n", i, r.dump().c_str());
        }
      }
      if (!stdfs::exists(pool / "up" / name)) {
        ++n.lost;
      } else if (ReadAll(pool / "up" / name) != data) {
        ++n.corrupt;
      }
      continue;
    }
    // A folder of four files, copied into "/dst" or moved into "/moved".
    const bool move = kind == 2;
    move ? ++n.moves : ++n.copies;
    const std::string name = (move ? "m" : "c") + std::to_string(i);
    std::map<std::string, std::string> files;
    stdfs::create_directories(pool / "src" / name / "sub");
    for (const char* f : {"a.bin", "b.bin", "sub/c.bin", "sub/d.bin"}) {
      files[f] = Bytes(rng, std::uniform_int_distribution<size_t>(256 << 10, 2 << 20)(rng));
      std::ofstream(pool / "src" / name / f, std::ios::binary) << files[f];
    }
    const std::string uuid = "crash-" + std::to_string(seed) + "-" + std::to_string(i);
    const std::string path = move ? "/tvl/v2/fs/rename" : "/tvl/v2/fs/copy";
    nlohmann::json body = {{"srcUFIs", {"/ufi/pool-raw/syspool/src/" + name}},
                           {"destUFI", std::string("/ufi/pool-raw/syspool/") + (move ? "moved" : "dst")},
                           {"destNamespace", "main"},
                           {"taskUUID", uuid}};
    {
      auto k = killer(delay);
      core.Call(path, body.dump());
      k.join();
    }
    auto row = env.Row(uuid);
    if (!row || row->Status != "success") ++n.killed_mid;
    // Before the core starts again: whatever lies under a target's name is whole.
    core.Kill();
    for (const auto& [f, want] : files) {
      const stdfs::path at = pool / (move ? "moved" : "dst") / name / f;
      if (stdfs::exists(at) && ReadAll(at) != want) {
        ++n.half_written;
        std::fprintf(stderr, "%s %d: %s half written after the kill\n", move ? "move" : "copy", i, f.c_str());
      }
    }
    restart();
    if (!finish_task(uuid, path, body)) {
      ++n.unfinished;
      auto last = env.Row(uuid);
      std::fprintf(stderr, "%s %d not finished: %s %s\n", move ? "move" : "copy", i,
                   last ? last->Status.c_str() : "no task", last ? last->ErrMsg.c_str() : "");
    }
    const stdfs::path to = pool / (move ? "moved" : "dst") / name;
    for (const auto& [f, want] : files) {
      const bool at_src = stdfs::exists(pool / "src" / name / f);
      const bool at_dst = stdfs::exists(to / f);
      if (!at_dst && !at_src) {
        ++n.lost;
      } else if (at_dst && ReadAll(to / f) != want) {
        ++n.corrupt;
      } else if (at_src && ReadAll(pool / "src" / name / f) != want) {
        ++n.corrupt;
      } else if (move && at_src) {
        ++n.half_moved;
      } else if (!move && !at_dst) {
        ++n.lost;
      }
    }
  }
  core.Kill();
  const double secs = std::chrono::duration<double>(Clock::now() - begun).count();
  std::printf("operations %d (uploads %d, copies %d, moves %d), killed mid-operation %d, in %.1f s\n", n.ops,
              n.uploads, n.copies, n.moves, n.killed_mid, secs);
  std::printf("files lost %d, corrupt %d, half-moved %d, half-written after a kill %d (goal: none); tasks left "
              "processing by the started core %d (goal: none); resumed operations that did not end in success %d "
              "(their files judged above)\n",
              n.lost, n.corrupt, n.half_moved, n.half_written, n.left_processing, n.unfinished);
  std::error_code ec;
  if (n.lost + n.corrupt + n.half_moved + n.half_written + n.left_processing == 0) stdfs::remove_all(root, ec);
  else std::printf("kept for a look: %s\n", root.c_str());
  return 0;
}
