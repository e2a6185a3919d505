// Shell sessions in containers through the websocket hub, beside containerd's own
// client reading the same output from the same containers, in one run.
//
//   build/bin/bench_containers [sessions] [containers] [KiB]     (default 50, 10, 4096)
//
// A sandbox root with the real containerd (through the systemctl stand-in), the
// container handler, the real hub and the nine "docker." methods registered on it.
// `containers` busybox containers print a line every 0.1 s. Then:
//   - memory and threads per open session: `sessions` websocket clients (one device
//     each) open a shell each through "docker.OpenContainerExec", spread over the
//     containers; the growth of this process's heap in use (all malloc arenas), of its
//     resident size and of its thread count from before the first open to all opened
//     (the clients were connected before), divided by `sessions`;
//   - bytes per second per stream: every session types, at once, a command that
//     prints `KiB` KiB and exits; a client counts the output bytes of its
//     "docker.ExecContainer" messages until the session's end notice;
//   - the peer: `ctr task exec -t` (containerd's own client) runs the same command
//     in the same containers, `sessions` of them at once, each on a terminal of its
//     own read by this process until its end.
// Goals: at least half of ctr's bytes per second per stream, less than 1 MiB of
// memory per open session.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/pty.h"
#include "common/sutils/root.h"
#include "os/internal/application/ws/docker.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/testing/online_pool.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

using namespace tvl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using osservice::testing::HubClient;
namespace docker = osservice::docker;

namespace {

using OnlinePool = osservice::fakes::OnlinePool;

struct Sample {
  size_t heap = 0, rss = 0, threads = 0;
};

Sample Now() {
  Sample s;
  struct mallinfo2 m = mallinfo2();
  s.heap = m.uordblks + m.hblkhd;
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  s.rss = resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task", ec)) ++s.threads;
  return s;
}

std::string Req(std::string_view method, const std::string& rid, json params) {
  return json{{"eventName", "client_business_operation"},
              {"payload", {{"method", method}, {"requestId", rid}, {"params", std::move(params)}}}}
      .dump();
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_containers: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const int containers = argc > 2 ? std::atoi(argv[2]) : 10;
  const long kib = argc > 3 ? std::atol(argv[3]) : 4096;
  if (sessions <= 0 || containers <= 0 || kib <= 0) return Fail("usage: bench_containers [sessions] [containers] [KiB]");
  spdlog::set_level(spdlog::level::warn);
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  if (!src) return Fail("TARVELLE_SOURCE_DIR is not set (scripts/bench.sh sets it)");

  std::string t = (fs::temp_directory_path() / "tvl-bench-ctr-XXXXXX").string();
  const std::string root = mkdtemp(t.data());
  int rc = 0;
  {
    sutils::ScopedRoot scoped(root);
    auto cleanup = [&] { (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), 60s)); };
    if (!sutils::RunCmd(sutils::Cmd("simctl", {"init"})) ||
        !sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"start", "--system", "containerd"}), 30s))) {
      cleanup();
      return Fail("containerd did not start");
    }
    const std::string archive = root + "/busybox.tar";
    if (!sutils::RunCmd(sutils::Cmd(std::string(src) + "/platform/sim/mkimage", {archive, "docker.io/library/busybox:latest"}))) {
      cleanup();
      return Fail("mkimage failed");
    }
    auto sqlite = std::make_shared<osservice::Sqlite3Handler>();
    (void)sqlite->Init();
    auto users = std::make_shared<osservice::testing::TokenUsers>(std::vector<std::string>{"alice"});
    auto hub = std::make_unique<osservice::testing::HubFixture>(root, users);
    auto notify =
        std::make_shared<osservice::NotifyHandler>(users, sqlite, hub->hub, [] { return osconst::kModeNormal; });
    docker::ContainerdDeps d;
    d.storage = std::make_shared<OnlinePool>();
    d.notify = notify;
    d.sqlite = sqlite;
    auto handler = std::make_shared<docker::ContainerdHandler>(std::move(d));
    if (hub->port == 0 || !handler->Init() || !handler->CheckEnabled()) {
      cleanup();
      return Fail("hub or container handler did not come up");
    }
    application::ws::Register(handler, *hub->hub);
    const auto ctx = osservice::GetNamespaceContext("alice-main");
    (void)handler->LoadImage(ctx, archive);
    std::vector<std::string> ids;
    for (int i = 0; i < containers; ++i) {
      osentity::CreateContainerParams p;
      p.Params.Name = fmt::format("printer{}", i);
      p.Params.ImageName = "busybox";
      p.Params.TagName = "latest";
      p.Params.Commands = {"sh", "-c", "trap 'exit 0' TERM; while :; do echo tick; sleep 0.1; done"};
      p.Params.StartAfterCreate = true;
      auto [id, st] = handler->CreateContainer(ctx, p);
      if (!st) {
        rc = Fail("container: " + st.error().Text());
        break;
      }
      ids.push_back(id);
    }
    std::vector<std::unique_ptr<HubClient>> clients;
    for (int i = 0; rc == 0 && i < sessions; ++i) {
      clients.push_back(hub->Join("alice", "alice", "main", fmt::format("dev{}", i)));
      if (!clients.back()) rc = Fail("a client did not connect");
    }
    const std::string cmd = fmt::format("/bin/busybox head -c {} /dev/zero | /bin/busybox tr '\\0' x", kib * 1024);

    if (rc == 0) {
      // ---- memory and threads per open session
      const Sample before = Now();
      for (int i = 0; i < sessions; ++i) {
        (void)clients[i]->Send(Req("docker.OpenContainerExec", fmt::format("s{}", i),
                                   {{"containerId", ids[i % containers]}, {"shell", ""}}));
      }
      for (int i = 0; i < sessions && rc == 0; ++i) {
        for (;;) {
          auto m = clients[i]->Recv(60s);
          if (!m) {
            rc = Fail("a shell did not open");
            break;
          }
          auto j = json::parse(*m, nullptr, false);
          if (j["payload"]["method"] == "docker.OpenContainerExec") {
            if (j["payload"]["response"]["code"] != "A00200") rc = Fail("open: " + j.dump());
            break;
          }
        }
      }
      std::this_thread::sleep_for(500ms);  // the shells' prompts have arrived
      const Sample opened = Now();

      // ---- bytes per second per stream through the hub
      std::vector<double> ours(sessions, 0.0);
      std::vector<std::thread> readers;
      std::atomic<int> failed{0};
      for (int i = 0; rc == 0 && i < sessions; ++i) {
        readers.emplace_back([&, i] {
          HubClient& c = *clients[i];
          const std::string rid = fmt::format("s{}", i);
          // drain the prompt first, then time the command
          while (c.Recv(200ms)) {
          }
          const auto start = std::chrono::steady_clock::now();
          (void)c.Send(Req("docker.ExecContainer", rid, {{"containerId", ids[i % containers]}, {"cmd", cmd + "; exit\n"}}));
          size_t bytes = 0;
          for (;;) {
            auto m = c.Recv(120s);
            if (!m) {
              ++failed;
              return;
            }
            auto j = json::parse(*m, nullptr, false);
            const auto& p = j["payload"];
            if (p["method"] == "docker.ExecContainer" && p["requestId"] == rid) {
              bytes += p["response"]["data"]["output"].get<std::string>().size();
            } else if (p["method"] == "docker.CloseContainerExec" && p["requestId"] == rid) {
              break;
            }
          }
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          ours[i] = static_cast<double>(bytes) / secs;
        });
      }
      for (auto& r : readers) r.join();
      if (failed > 0) rc = Fail(fmt::format("{} sessions did not end", failed.load()));

      // ---- the peer: ctr task exec -t on terminals of its own
      std::vector<double> peer(sessions, 0.0);
      std::vector<std::thread> execs;
      const std::string sock = sutils::RootPath(docker::kContainerdSocket);
      for (int i = 0; rc == 0 && i < sessions; ++i) {
        execs.emplace_back([&, i] {
          auto p = sutils::StartOnPty(
              sutils::Cmd("ctr", {"--address", sock, "--namespace", "alice-main", "task", "exec", "-t", "--exec-id",
                                  fmt::format("peer{}", i), ids[i % containers], "sh", "-c", cmd}),
              0, 100);
          if (!p) {
            ++failed;
            return;
          }
          const auto start = std::chrono::steady_clock::now();
          size_t bytes = 0;
          char buf[4096];
          for (ssize_t n; (n = (*p)->Read(buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(n);
          (void)(*p)->Wait();
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          peer[i] = static_cast<double>(bytes) / secs;
        });
      }
      for (auto& e : execs) e.join();
      if (failed > 0) rc = Fail("ctr task exec failed");

      if (rc == 0) {
        const double per_heap = static_cast<double>(opened.heap - std::min(opened.heap, before.heap)) / sessions;
        const double per_rss = static_cast<double>(opened.rss - std::min(opened.rss, before.rss)) / sessions;
        const double per_threads = static_cast<double>(opened.threads - std::min(opened.threads, before.threads)) / sessions;
        const double a = Mean(ours), b = Mean(peer);
        std::printf("%d shell sessions in %d containers, %ld KiB each\n", sessions, containers, kib);
        std::printf("  through the hub:   %10.0f bytes/s per stream (%.1f MiB/s in all)\n", a,
                    a * sessions / (1 << 20));
        std::printf("  ctr task exec -t:  %10.0f bytes/s per stream (%.1f MiB/s in all)\n", b,
                    b * sessions / (1 << 20));
        std::printf("  ratio hub / ctr:   %10.2f (goal >= 0.5)\n", b > 0 ? a / b : 0.0);
        std::printf("  per open session:  heap %.0f KiB, resident %.0f KiB (goal < 1024 KiB), threads %.2f\n",
                    per_heap / 1024, per_rss / 1024, per_threads);
      }
    }
    clients.clear();
    (void)handler->ResetDocker();
    handler.reset();
    hub.reset();
    (void)sqlite->Destroy();
    cleanup();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
