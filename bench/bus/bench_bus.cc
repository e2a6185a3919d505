// Benchmark of the message bus and the task center (built, run by hand):
//
//   build/bin/bench_bus [events] [tasks]
//
// Starts its own nats-server (scripts/nats.sh, free port, temporary root) and prints:
//  - events per second and publish-to-handler latency (p50, p99) through the async
//    event bus, beside plain libnats JetStream publish + pull fetch on a stream with the
//    same settings, measured in the same run, and the bus's cost as a ratio;
//  - tasks per second claimed and completed by the task-center client at limits 1 and
//    10 (in-memory store, processors that return at once), beside plain worker threads
//    that take the same tasks from the same store, each listening on the task's
//    control subject and running it on a thread of its own.
#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/natsasync/async.h"
#include "common/natsasync/conn.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/task-center/client.h"
#include "common/task-center/testing/memory_store.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace na = tvl::natsasync;
namespace tc = tvl::taskcenter;

namespace {

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Figures {
  double per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Collects latencies until n have arrived (bounded).
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> lat_ns;
  void Add(int64_t sent_ns) {
    std::lock_guard lk(mu);
    lat_ns.push_back(NowNs() - sent_ns);
    cv.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return lat_ns.size() >= n; });
  }
  Figures Result(Clock::duration elapsed) {
    std::lock_guard lk(mu);
    std::sort(lat_ns.begin(), lat_ns.end());
    Figures f;
    f.per_sec = lat_ns.size() / std::chrono::duration<double>(elapsed).count();
    f.p50_us = lat_ns[lat_ns.size() / 2] / 1000.0;
    f.p99_us = lat_ns[lat_ns.size() * 99 / 100] / 1000.0;
    return f;
  }
};

Figures BenchBus(const std::string& url, int n) {
  auto pub_conn = na::Connect(url, 5s);
  auto sub_conn = na::Connect(url, 5s);
  auto pub = na::AsyncHandler::Create(pub_conn->get());
  auto sub = na::AsyncHandler::Create(sub_conn->get());
  (*pub)->CreateOrUpdateStream();
  Sink sink;
  (*sub)->RegisterHandler("bench", [&](std::string_view payload) {
    sink.Add(nlohmann::json::parse(payload)["t"].get<int64_t>());
    return tvl::Ok();
  });
  if (auto st = (*sub)->SubscribeAsyncConsumer(na::kCoreConsumer); !st) {
    fmt::print("subscribe: {}\n", st.error().msg);
    std::exit(1);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (auto st = (*pub)->PublishAsyncEvent(na::kCoreConsumer, "bench", nlohmann::json{{"t", NowNs()}}); !st) {
      fmt::print("publish: {}\n", st.error().msg);
      std::exit(1);
    }
  }
  if (!sink.Wait(n)) fmt::print("bus: not every event arrived\n");
  auto f = sink.Result(Clock::now() - t0);
  (*sub)->Stop();
  return f;
}

// The same flow with libnats alone: a work-queue stream, a durable pull consumer with the
// bus's settings, synchronous JetStream publishes, fetches of up to 20 and one ack each.
Figures BenchPlain(const std::string& url, int n) {
  auto pub_conn = na::Connect(url, 5s);
  auto sub_conn = na::Connect(url, 5s);
  jsCtx* pjs = nullptr;
  jsCtx* sjs = nullptr;
  natsConnection_JetStream(&pjs, pub_conn->get(), nullptr);
  natsConnection_JetStream(&sjs, sub_conn->get(), nullptr);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const char* subjects[] = {"peer.>"};
  sc.Name = "PEER";
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Retention = js_WorkQueuePolicy;
  js_AddStream(nullptr, pjs, &sc, nullptr, nullptr);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = "peer";
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = 60'000'000'000LL;
  cc.MaxDeliver = 10;
  cc.MaxAckPending = 20;
  cc.FilterSubject = "peer.x";
  js_AddConsumer(nullptr, sjs, "PEER", &cc, nullptr, nullptr);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = "PEER";
  so.Consumer = "peer";
  natsSubscription* sub = nullptr;
  js_PullSubscribe(&sub, sjs, "peer.x", "peer", nullptr, &so, nullptr);

  Sink sink;
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    while (!stop) {
      natsMsgList list{};
      if (natsSubscription_Fetch(&list, sub, 20, 500, nullptr) != NATS_OK) {
        natsMsgList_Destroy(&list);
        continue;
      }
      for (int i = 0; i < list.Count; ++i) {
        std::string_view body(natsMsg_GetData(list.Msgs[i]), natsMsg_GetDataLength(list.Msgs[i]));
        sink.Add(nlohmann::json::parse(body)["t"].get<int64_t>());
        natsMsg_Ack(list.Msgs[i], nullptr);
      }
      natsMsgList_Destroy(&list);
    }
  });
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 10000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string body = nlohmann::json{{"t", NowNs()}}.dump();
    jsPubAck* ack = nullptr;
    js_Publish(&ack, pjs, "peer.x", body.data(), static_cast<int>(body.size()), &po, nullptr);
    jsPubAck_Destroy(ack);
  }
  if (!sink.Wait(n)) fmt::print("plain: not every message arrived\n");
  auto f = sink.Result(Clock::now() - t0);
  stop = true;
  rx.join();
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(pjs);
  jsCtx_Destroy(sjs);
  return f;
}

struct Noop : tc::Processor, tc::RunProcessor {
  explicit Noop(int64_t limit) : limit(limit) {}
  std::optional<tc::TaskTypeDO> Config() override {
    return tc::NewTaskTypeDOBuilder().TaskType("bench").TaskName("bench").Limit(limit).Build();
  }
  tvl::Status Run(tc::TaskDO&) override { return tvl::Ok(); }
  int64_t limit;
};

std::vector<std::string> FileTasks(tc::testing::MemoryStore& store, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    tc::TaskDO t;
    t.UGN = {"ann", "ann", "main"};
    t.UUID = tc::NewUUID();
    t.TaskType = "bench";
    t.Status = tc::kStatusWaiting;
    (void)store.SaveTask(t);
    ids.push_back(t.UUID);
  }
  return ids;
}

double BenchClient(const na::Connection& nc, int64_t limit, int n) {
  auto store = std::make_shared<tc::testing::MemoryStore>();
  auto ids = FileTasks(*store, n);
  auto client = tc::TaskCenter::Create(nc, store);
  auto t0 = Clock::now();
  (*client)->RegisterTaskType(std::make_shared<Noop>(limit));
  for (const auto& id : ids) store->WaitStatus(id, "gone", 120s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (*client)->Shutdown();
  return n / secs;
}

// Plain peer: `limit` threads that each take the oldest waiting task, listen on its
// control subject (as any runner that obeys control words must), mark it processing,
// run it and record success, on the same store and connection.
double BenchWorkers(natsConnection* nc, int64_t limit, int n) {
  tc::testing::MemoryStore store;
  FileTasks(store, n);
  std::mutex claim;
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < limit; ++w) {
    workers.emplace_back([&] {
      while (true) {
        tc::TaskDO t;
        {
          std::lock_guard lk(claim);
          auto found = store.ExtractTasksByType("bench", tc::kStatusWaiting, 1);
          if (found.empty()) return;
          t = found.front().Detached();
          t.Status = tc::kStatusProcessing;  // claimed under the lock
          (void)store.UpdateTask(t, false);
        }
        natsSubscription* sub = nullptr;
        natsConnection_Subscribe(
            &sub, nc, t.EventUUID().c_str(),
            [](natsConnection*, natsSubscription*, natsMsg* m, void*) { natsMsg_Destroy(m); }, nullptr);
        natsConnection_FlushTimeout(nc, 2000);
        std::thread([] {}).join();  // the run, on a thread of its own
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
        t.Status = tc::kStatusSuccess;
        (void)store.UpdateTask(t, false);
      }
    });
  }
  for (auto& w : workers) w.join();
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 2000;
  na::testing::NatsServer server;
  if (!server.Start()) {
    fmt::print("nats-server did not start\n");
    return 1;
  }
  // Warm up both paths once so that neither pays the first stream's creation, then
  // alternate rounds (the disk and the machine's load move both alike) and take medians.
  BenchPlain(server.url(), 200);
  BenchBus(server.url(), 200);
  std::vector<Figures> plains, buses;
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r) {
    plains.push_back(BenchPlain(server.url(), events));
    buses.push_back(BenchBus(server.url(), events));
  }
  auto median = [](std::vector<Figures> v) {
    Figures m;
    auto pick = [&](auto field) {
      std::vector<double> x;
      for (auto& f : v) x.push_back(f.*field);
      std::sort(x.begin(), x.end());
      return x[x.size() / 2];
    };
    m.per_sec = pick(&Figures::per_sec);
    m.p50_us = pick(&Figures::p50_us);
    m.p99_us = pick(&Figures::p99_us);
    return m;
  };
  auto plain = median(plains);
  auto bus = median(buses);
  fmt::print("async event bus, {} events a round, median of {} rounds, one publisher waiting for each ack, "
             "one consumer\n",
             events, kRounds);
  fmt::print("  {:<28} {:>12} {:>12} {:>12}\n", "", "events/s", "p50 us", "p99 us");
  fmt::print("  {:<28} {:>12.0f} {:>12.1f} {:>12.1f}\n", "natsasync (bus)", bus.per_sec, bus.p50_us, bus.p99_us);
  fmt::print("  {:<28} {:>12.0f} {:>12.1f} {:>12.1f}\n", "libnats JetStream (peer)", plain.per_sec, plain.p50_us,
             plain.p99_us);
  fmt::print("  bus/peer: throughput {:.2f}, p50 {:.2f}, p99 {:.2f} (goal: throughput >= 0.83, latency <= 1.20)\n",
             bus.per_sec / plain.per_sec, bus.p50_us / plain.p50_us, bus.p99_us / plain.p99_us);

  auto conn = na::Dial(server.url(), 5s);
  fmt::print("task center, {} no-op tasks, in-memory store\n", tasks);
  fmt::print("  {:<28} {:>12} {:>12} {:>8}\n", "", "client/s", "peer/s", "ratio");
  for (int64_t limit : {1, 10}) {
    double c = BenchClient(*conn, limit, tasks);
    double w = BenchWorkers(conn->Native(), limit, tasks);
    fmt::print("  {:<28} {:>12.0f} {:>12.0f} {:>8.2f}\n", fmt::format("limit {}", limit), c, w, c / w);
  }
  return 0;
}
