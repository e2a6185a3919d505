// The download list routes with 2,000 downloads in the daemon, beside the same calls
// sent straight to aria2, in one run.
//
//   build/bin/bench_downloads [rounds]      (default 200)
//
// Starts the real aria2 daemon and a private PostgreSQL + PgBouncer, fills the daemon
// with 2,000 waiting (paused) downloads, 2,000 stopped ones (failed) and 5 active ones
// from a loopback file server, and records every download in the table, alternating
// between two spaces. Then, interleaved round by round:
//   - ours: GET "/tvl/download/active", "/waiting", "/stopped" of the download routes,
//     served in process on a loopback listener (the identity headers set by a plain
//     middleware in place of the login check), the caller's half of the entries kept;
//   - aria2: the same "aria2.tellActive", "aria2.tellWaiting" and "aria2.tellStopped"
//     calls, page by page as the routes make them, from a minimal JSON-RPC client on
//     its own websocket.
// Prints p50 and p99 of each side per route and the ratio of the p50s. Goal: the
// routes within 2 times the raw calls (the filtering by space is our cost).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "common/web/ws_client.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/tvlcore/cmd/downloader/downloader.h"
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"
#include "skiff/rpc/testing/aria2d.h"

using namespace tvl;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr char kSecret[] = "5b0c8e2d9a71f3e46c2b";
constexpr int kEach = 2000;

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The minimal peer: one websocket, one request at a time, the reply read back whole.
class RawRpc {
 public:
  explicit RawRpc(const std::string& url) {
    auto c = web::DialWebSocket(url);
    if (c) ws_ = std::move(*c);
  }
  bool ok() const { return ws_ != nullptr; }
  // Sends one call and gives the number of entries of its result.
  size_t Call(const std::string& method, json params) {
    json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!ws_->Send(req.dump(), false)) return 0;
    for (;;) {
      auto m = ws_->Read();
      if (!m) return 0;
      auto j = json::parse(m->data, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id_) return j["result"].size();
    }
  }

 private:
  std::unique_ptr<web::WsConnection> ws_;
  uint64_t id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  log::UseStderr(log::Level::kWarn);
  core::log::Core().SetLevel(core::log::Level::kWarning);
  if (!skiff::rpc::testing::Aria2Installed()) {
    std::fprintf(stderr, "aria2c is not installed\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-downloads-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  auto daemon = skiff::rpc::testing::Aria2Daemon::Start(
      dir + "/daemon", kSecret, 0, {"--max-download-result=10000", "--max-tries=1", "--max-concurrent-downloads=5"});
  if (!daemon) {
    std::fprintf(stderr, "aria2c did not start\n");
    return 1;
  }
  auto db = core::rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false);
  if (!db.pool) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", db::testing::SharedPgError().c_str());
    return 1;
  }
  (void)db.admin->Exec("DELETE FROM tarve_system.tarve_download_task");
  core::aria2::SetPool(db.pool);
  skiff::rpc::testing::FileServer files;
  files.Put("/slow.bin", std::string(64 << 20, 's'));
  files.SetDelay(std::chrono::milliseconds(200));
  auto c = skiff::rpc::New(daemon->WsURL(), kSecret, std::chrono::seconds(10), &core::aria2::Notifier());
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().msg.c_str());
    return 1;
  }
  std::shared_ptr<skiff::rpc::Client> client(std::move(*c));
  core::aria2::SetClientForTest(client);

  // The downloads, and their rows in two spaces.
  std::vector<core::aria2::DownloadTask> rows;
  auto add = [&](const std::string& uri, skiff::rpc::Option o, int i) {
    o["dir"] = dir + "/dl";
    auto gid = client->AddURI({uri}, {o});
    if (!gid) return false;
    core::aria2::DownloadTask r;
    r.Username = r.GroupName = (i % 2) ? "bob" : "ann";
    r.Namespace = "main";
    r.Gid = *gid;
    rows.push_back(std::move(r));
    return true;
  };
  // The failing ones first, so they have all stopped before the slow ones take the
  // daemon's five places.
  for (int i = 0; i < kEach; ++i) add(files.URL("/missing.bin"), {{"out", fmt::format("m{}", i)}}, i);
  for (int i = 0; i < 600; ++i) {
    auto st = client->GetGlobalStat();
    if (st && std::atoi(st->NumStopped.c_str()) >= kEach) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 5; ++i) add(files.URL("/slow.bin"), {{"out", fmt::format("slow{}.bin", i)}}, i);
  for (int i = 0; i < kEach; ++i) add(files.URL("/waiting.bin"), {{"pause", "true"}, {"out", fmt::format("w{}", i)}}, i);
  for (size_t i = 0; i < rows.size(); i += 500) {
    std::vector<core::aria2::DownloadTask> part(rows.begin() + i, rows.begin() + std::min(rows.size(), i + 500));
    if (auto s = core::aria2::CreateDownloadTasks(part); !s) {
      std::fprintf(stderr, "rows: %s\n", s.error().msg.c_str());
      return 1;
    }
  }

  auto app = std::make_shared<web::App>();
  app->Use([](web::Context& ctx) {
    ctx.MutableRequestHeaders().Set("x-username", "ann");
    ctx.MutableRequestHeaders().Set("x-group-name", "ann");
    ctx.MutableRequestHeaders().Set("x-namespace", "main");
    ctx.Next();
  });
  app->GET("/tvl/download/active", core::downloader::TellActive);
  app->GET("/tvl/download/waiting", core::downloader::TellWaiting);
  app->GET("/tvl/download/stopped", core::downloader::TellStopped);
  web::Server srv(app);
  auto port = srv.Listen("127.0.0.1", 0);
  if (!port) return 1;
  srv.Start();
  web::Client http;
  RawRpc raw(daemon->WsURL());
  if (!raw.ok()) return 1;
  const std::string token = std::string("token:") + kSecret;

  struct Route {
    const char* name;
    const char* path;
    const char* method;
    bool paged;
    std::vector<double> ours, peer;
    size_t ours_n = 0, peer_n = 0;
  } routes[] = {{"active", "/tvl/download/active", "aria2.tellActive", false, {}, {}},
                {"waiting", "/tvl/download/waiting", "aria2.tellWaiting", true, {}, {}},
                {"stopped", "/tvl/download/stopped", "aria2.tellStopped", true, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (auto& rt : routes) {
      auto t0 = Clock::now();
      auto got = http.GetJSON("http://127.0.0.1:" + std::to_string(*port) + rt.path);
      rt.ours.push_back(Ms(Clock::now() - t0));
      if (got && got->body.contains("data")) rt.ours_n = got->body["data"].size();
      t0 = Clock::now();
      size_t n = 0;
      if (!rt.paged) {
        n = raw.Call(rt.method, json::array({token}));
      } else {
        for (int64_t off = 0;; off += core::aria2::kPage) {
          size_t k = raw.Call(rt.method, json::array({token, off, core::aria2::kPage}));
          n += k;
          if (static_cast<int64_t>(k) < core::aria2::kPage) break;
        }
      }
      rt.peer.push_back(Ms(Clock::now() - t0));
      rt.peer_n = n;
    }
  }
  std::printf("%-8s %10s %10s %10s %10s %8s %12s\n", "route", "ours p50", "ours p99", "aria2 p50", "aria2 p99",
              "ratio", "entries");
  bool ok = true;
  for (const auto& rt : routes) {
    const double ratio = Pct(rt.ours, 0.5) / std::max(1e-9, Pct(rt.peer, 0.5));
    ok = ok && ratio <= 2.0;
    std::printf("%-8s %8.2fms %8.2fms %8.2fms %8.2fms %7.2fx %5zu of %zu\n", rt.name, Pct(rt.ours, 0.5),
                Pct(rt.ours, 0.99), Pct(rt.peer, 0.5), Pct(rt.peer, 0.99), ratio, rt.ours_n, rt.peer_n);
  }
  std::printf("goal (routes within 2x the raw calls): %s\n", ok ? "met" : "NOT met");
  srv.Shutdown(std::chrono::seconds(2));
  core::aria2::SetClientForTest(nullptr);
  (void)client->Close();
  daemon.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
