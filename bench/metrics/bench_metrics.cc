// The metric routes beside Prometheus's own HTTP API, in one run.
//
//   build/bin/bench_metrics [requests]        (default 400 of each kind)
//
// Starts the real node exporter and Prometheus (Debian's, linked into a sandbox root
// as the appliance has it) through the monitoring handler on free loopback ports,
// waits until the exporter has been scraped a few times, then serves the routes of
// "/os/prometheus" on 127.0.0.1 and sends, one after the other over one keep-alive
// client, the same node-exporter expressions both to the route and straight to
// Prometheus's "/api/v1/query" and "/api/v1/query_range". Prints p50 and p99 of each
// and the ratio, and the floor of any route (one exchange that answers at once).
// Goal: the routes within 1.2 times the direct calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/context.h"
#include "common/web/server.h"
#include "os/cmd/prometheus/routes_prometheus.h"
#include "os/internal/osservice/monitor/monitor_handler.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mon = tvl::osservice::monitor;
using Clock = std::chrono::steady_clock;

int FreePort() {
  tvl::web::Server probe(std::make_shared<tvl::web::App>());
  auto p = probe.Listen("127.0.0.1", 0);
  int port = p.value_or(0);
  probe.Shutdown(1s);
  return port;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Figures {
  double p50 = 0, p99 = 0;
  int failures = 0;
};

Figures Measure(tvl::web::Client& c, const std::vector<std::string>& urls, int n) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < n; ++i) {
    const std::string& url = urls[i % urls.size()];
    auto t0 = Clock::now();
    tvl::web::ClientRequest req;
    req.url = url;
    auto r = c.Do(std::move(req));
    bool ok = r && (*r)->Status() == 200;
    if (r) (void)(*r)->ReadAll();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++f.failures;
  }
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

void Print(const char* what, const Figures& route, const Figures& direct) {
  std::printf("%-12s route p50 %.3f ms p99 %.3f ms | prometheus p50 %.3f ms p99 %.3f ms | ratio p50 %.2f p99 %.2f%s\n",
              what, route.p50, route.p99, direct.p50, direct.p99, route.p50 / direct.p50, route.p99 / direct.p99,
              route.failures + direct.failures ? " (failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 400;
  spdlog::set_level(spdlog::level::warn);
  char tmpl[] = "/tmp/tvl-bench-metrics-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  int status = 0;
  {
    tvl::sutils::ScopedRoot scoped(root);
    fs::create_directories(root + "/tarvelle/app/prometheus");
    fs::create_symlink("/usr/bin/prometheus", root + std::string(mon::kProgramPath));
    fs::create_directory_symlink("/etc/prometheus/consoles", root + std::string(mon::kConsolesPath));
    fs::create_directory_symlink("/etc/prometheus/console_libraries", root + std::string(mon::kConsoleLibrariesPath));
    const std::string node = "127.0.0.1:" + std::to_string(FreePort());
    ::setenv("TARVELLE_NODE_EXPORTER_LISTEN", node.c_str(), 1);
    std::string sim = std::string(std::getenv("TARVELLE_SOURCE_DIR") ? std::getenv("TARVELLE_SOURCE_DIR") : ".") +
                      "/platform/sim";
    ::setenv("PATH", (sim + ":" + std::getenv("PATH")).c_str(), 1);

    tvl::daemon::Supervisor sup(tvl::daemon::Supervisor::Config{.run_health_check = false});
    mon::MonitorConfig cfg;
    cfg.targets.prometheus = "127.0.0.1:" + std::to_string(FreePort());
    cfg.targets.node_exporter = node;
    cfg.targets.os_api = "127.0.0.1:" + std::to_string(FreePort());
    cfg.targets.core_admin = "127.0.0.1:" + std::to_string(FreePort());
    cfg.supervisor = &sup;
    cfg.poll_interval = 100ms;
    const std::string prom = cfg.targets.prometheus;
    auto handler = std::make_shared<mon::MonitorHandler>(std::move(cfg));
    (void)handler->Init();

    auto app = std::make_shared<tvl::web::App>();
    tvl::prometheusroutes::RegisterPrometheusRoutesWith(app->Group("/os/prometheus"), [handler] { return handler; });
    // The floor of any route: one exchange through the web layer that answers at once.
    app->Root().GET("/bare", [](tvl::web::Context& ctx) {
      ctx.JSON(200, nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}});
    });
    tvl::web::Server server(app);
    int port = server.Listen("127.0.0.1", 0).value_or(0);
    server.Start();

    // Enough samples for the range queries: the exporter is scraped every 5 s.
    tvl::web::Client c;
    const std::string probe = "http://" + prom + "/api/v1/query?query=" + Escape("count(up{job=\"node-exporter\"})");
    auto deadline = Clock::now() + 60s;
    bool up = false;
    while (Clock::now() < deadline && !up) {
      auto r = c.GetJSON(probe);
      up = r && r->body.contains("data") && !r->body["data"]["result"].empty();
      if (!up) std::this_thread::sleep_for(200ms);
    }
    if (!up) {
      std::fprintf(stderr, "bench_metrics: Prometheus did not scrape node-exporter within 60 s\n");
      status = 1;
    } else {
      std::this_thread::sleep_for(16s);
      const std::vector<std::string> exprs = {
          R"(100 - (avg by (instance) (irate(node_cpu_seconds_total{mode="idle"}[1m])) * 100))",
          "node_memory_MemAvailable_bytes / node_memory_MemTotal_bytes",
          R"(node_filesystem_free_bytes{mountpoint="/"})",
          "rate(node_network_receive_bytes_total[1m])",
      };
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      const std::string route = "http://127.0.0.1:" + std::to_string(port) + "/os/prometheus";
      std::vector<std::string> rq, dq, rr, dr;
      for (const auto& e : exprs) {
        rq.push_back(route + "/query?query=" + Escape(e) + "&ts=" + std::to_string(now_ms));
        dq.push_back("http://" + prom + "/api/v1/query?query=" + Escape(e) +
                     fmt::format("&time={}.{:03}&timeout=5000ms", now_ms / 1000, now_ms % 1000));
        rr.push_back(route + "/range/query?query=" + Escape(e) + "&start=" + std::to_string(now_ms - 15000) +
                     "&end=" + std::to_string(now_ms) + "&step=1");
        dr.push_back("http://" + prom + "/api/v1/query_range?query=" + Escape(e) +
                     fmt::format("&start={}.{:03}&end={}.{:03}&step=1.000&timeout=5000ms", (now_ms - 15000) / 1000,
                                 (now_ms - 15000) % 1000, now_ms / 1000, now_ms % 1000));
      }
      // Warm both paths, then alternate rounds so that both see the same load.
      (void)Measure(c, rq, 20);
      (void)Measure(c, dq, 20);
      auto q_route = Measure(c, rq, n), q_direct = Measure(c, dq, n);
      auto r_route = Measure(c, rr, n), r_direct = Measure(c, dr, n);
      auto bare = Measure(c, {"http://127.0.0.1:" + std::to_string(port) + "/bare"}, n);
      std::printf("metric routes beside Prometheus's HTTP API, %d requests each, one keep-alive client\n", n);
      Print("query", q_route, q_direct);
      Print("range query", r_route, r_direct);
      std::printf("bare route   p50 %.3f ms p99 %.3f ms (one exchange through the web layer, no work)\n", bare.p50,
                  bare.p99);
    }
    server.Shutdown(2s);
    (void)handler->Destroy();
    handler.reset();
    (void)sup.StopAll();
    (void)tvl::sutils::RunCmd(tvl::sutils::WithTimeout(tvl::sutils::Cmd("simctl", {"stop-all"}), 30s));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
