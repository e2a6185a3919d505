// Benchmark of the app SDK's file-event monitor (built; run by scripts/bench.sh):
//
//   build/bin/bench_sdk [events-a-round] [requesters]
//
// Starts its own nats-server (scripts/nats.sh, free port, temporary root) and a
// stand-in of the OS service's registration route, then sends file events as the OS
// service delivers them (a request on "<app>_event" with the header "eventCode" and a
// FileEvent body, waiting for the reply) from several requesters at once, and prints
// events answered per second and the round trip (p50, p99) of
//  - an SDK app: FileEventMonitor with a no-op handler (each delivery decoded, run on a
//    task of its own, answered with the header "status"), and
//  - the peer: a plain libnats responder on the same subject that answers each request
//    in its message callback with the same header and body,
// alternating rounds of each in the same run, and the SDK's ratio (goal: at least 0.8
// of the peer's events per second).
#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace na = tvl::natsasync;
namespace ab = tvl::sdk::ability;

namespace {

constexpr char kApp[] = "benchapp";

struct Figures {
  double per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failed = 0;
};

// `requesters` threads, each on a connection of its own, send `n` deliveries in all
// and wait for each reply.
Figures Drive(const std::string& url, const std::string& code, int n, int requesters) {
  std::vector<na::Connection> conns;
  for (int i = 0; i < requesters; ++i) conns.push_back(*na::Dial(url, 5s));
  const std::string body =
      R"({"ugn":{"username":"alice","groupname":"alice","namespace":"main"},"srcUfi":"",)"
      R"("ufi":"/ufi/pool/syspool/films/a.mp4","inode":77,"action":1,"withAvatar":false})";
  const na::Headers headers{{"eventCode", code}};
  std::vector<std::vector<int64_t>> lat(requesters);
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int r = 0; r < requesters; ++r) {
    ts.emplace_back([&, r] {
      const int mine = n / requesters + (r < n % requesters ? 1 : 0);
      lat[r].reserve(mine);
      for (int i = 0; i < mine; ++i) {
        auto s = Clock::now();
        auto got = conns[r].Request(std::string(kApp) + "_event", body, headers, 10s);
        if (got.kind != na::RequestOutcome::kReply || got.reply.Header("status") != "1") {
          ++failed;
          continue;
        }
        lat[r].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed.load();
  if (all.empty()) return f;
  f.per_sec = double(all.size()) / secs;
  f.p50_us = double(all[all.size() / 2]) / 1000.0;
  f.p99_us = double(all[all.size() * 99 / 100]) / 1000.0;
  return f;
}

// The peer: a libnats subscription that answers in its callback.
void OnPlain(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  natsMsg* reply = nullptr;
  if (natsMsg_GetReply(m) != nullptr && natsMsg_Create(&reply, natsMsg_GetReply(m), nullptr, "", 0) == NATS_OK) {
    natsMsgHeader_Set(reply, "status", "1");
    natsConnection_PublishMsg(nc, reply);
    natsMsg_Destroy(reply);
  }
  natsMsg_Destroy(m);
}

Figures BenchPlain(const std::string& url, const std::string& code, int n, int requesters) {
  auto conn = *na::Dial(url, 5s);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, conn.Native(), (std::string(kApp) + "_event").c_str(), OnPlain, nullptr);
  natsConnection_FlushTimeout(conn.Native(), 5000);
  auto f = Drive(url, code, n, requesters);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_FlushTimeout(conn.Native(), 5000);
  return f;
}

Figures BenchSdk(const std::string& url, int n, int requesters) {
  auto conn = *na::Dial(url, 5s);
  std::vector<ab::PreferOptions> prefs(1);
  prefs[0].MediaType = "video";
  prefs[0].FileEventType = 1;
  prefs[0].Handler = [](const tvl::sdk::dto::FileEvent&) { return ab::ConsumeResult{ab::kConsumeDone, ""}; };
  auto fem = ab::FileEventMonitor::NewFileEventMonitor(kApp, conn, prefs);
  (void)conn.Flush(5s);
  auto f = Drive(url, prefs[0].ParseToEventCode(kApp), n, requesters);
  fem->Destroy();
  return f;
}

Figures Median(std::vector<Figures> v) {
  auto pick = [&](double Figures::*field) {
    std::vector<double> x;
    for (auto& f : v) x.push_back(f.*field);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  Figures m;
  m.per_sec = pick(&Figures::per_sec);
  m.p50_us = pick(&Figures::p50_us);
  m.p99_us = pick(&Figures::p99_us);
  for (auto& f : v) m.failed += f.failed;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int requesters = argc > 2 ? std::atoi(argv[2]) : 16;
  na::testing::NatsServer server;
  if (!server.Start()) {
    fmt::print("nats-server did not start\n");
    return 1;
  }
  tvl::sdk::testing::AppRoutes os;  // answers the registration
  if (!os.Start()) {
    fmt::print("the registration stand-in did not start\n");
    return 1;
  }
  tvl::sdk::testing::ScopedEnvironment env({{"TARVELLE_OS_LISTEN", os.Address()}});
  tvl::sdk::restclient::InitHttpClient();
  const std::string code = ab::PreferOptions{.MediaType = "video", .FileEventType = 1, .FollowDirs = {},
                                             .ExcludeExts = {}, .Description = {}, .Priority = 0, .Handler = {}}
                               .ParseToEventCode(kApp);
  // Warm both up once, then alternate rounds (the machine's load moves both alike).
  BenchPlain(server.url(), code, 2000, requesters);
  BenchSdk(server.url(), 2000, requesters);
  std::vector<Figures> plains, sdks;
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r) {
    plains.push_back(BenchPlain(server.url(), code, events, requesters));
    sdks.push_back(BenchSdk(server.url(), events, requesters));
  }
  auto plain = Median(plains);
  auto sdk = Median(sdks);
  fmt::print("file events answered, {} a round from {} requesters at once, median of {} rounds\n", events, requesters,
             kRounds);
  fmt::print("  {:<34} {:>12} {:>10} {:>10} {:>8}\n", "", "events/s", "p50 us", "p99 us", "failed");
  fmt::print("  {:<34} {:>12.0f} {:>10.1f} {:>10.1f} {:>8}\n", "SDK app, no-op handler", sdk.per_sec, sdk.p50_us,
             sdk.p99_us, sdk.failed);
  fmt::print("  {:<34} {:>12.0f} {:>10.1f} {:>10.1f} {:>8}\n", "plain libnats responder (peer)", plain.per_sec,
             plain.p50_us, plain.p99_us, plain.failed);
  fmt::print("  SDK/peer: events/s {:.2f} (goal >= 0.8), p99 round trip {:.2f}\n", sdk.per_sec / plain.per_sec,
             sdk.p99_us / plain.p99_us);
  return 0;
}
