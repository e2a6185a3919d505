/*
 * Brings up the NATS unit through systemctl, connects to it and keeps an eye on the link. Init
 * starts the unit, dials until the server answers, takes a JetStream context, ensures the stream
 * and its OS consumer, and only then starts the watch thread. That thread compares the connection
 * with the unit's state and starts or restarts the unit; it never dials, so recovery shows when
 * nc_ reports itself connected again. The thread reads nc_ without a lock, so StopWatch must come
 * before Close.
 */
#include "os/internal/osservice/message/message_handler.h"

#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/sleep.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osservice {

namespace {

constexpr std::chrono::seconds kSystemctlQueryLimit{10};
constexpr std::chrono::seconds kSystemctlChangeLimit{60};

std::string DefaultURL() {
  const char* port = std::getenv("NATS_PORT");
  if (port == nullptr || *port == '\0') return kNatsURL;
  return std::string("nats://127.0.0.1:") + port;
}

}  // namespace

// Only "show" gets the short limit, as starting or stopping a unit may take longer. On failure the
// trimmed stderr is the error text, and the command's status is used when stderr is empty.
tvl::Result<std::string> RunSystemctl(const std::vector<std::string>& args) {
  // Bounded: a systemctl that hangs must not hold the service's start-up for ever.
  const auto limit = !args.empty() && args[0] == "show" ? kSystemctlQueryLimit : kSystemctlChangeLimit;
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("systemctl", args), limit));
  if (res.ok()) return res.out;
  if (!res.err.empty()) return tvl::Err(std::string(sutils::TrimRight(res.err, " \r\n")));
  return tvl::Err(res.status.error());
}

MessageHandler::MessageHandler() : MessageHandler(Options{}) {}

// Fills in what the caller left out. A systemctl function given in the options replaces the real
// command everywhere in this class.
MessageHandler::MessageHandler(Options opts) : opts_(std::move(opts)) {
  if (opts_.url.empty()) opts_.url = DefaultURL();
  if (!opts_.systemctl) opts_.systemctl = RunSystemctl;
}

MessageHandler::~MessageHandler() {
  StopWatch();
  Close();
}

// `--value` prints the bare state and a line end. The trim is needed for the exact comparison with
// kUnitRunning and kUnitFailed.
tvl::Result<std::string> MessageHandler::SubState() {
  auto r = opts_.systemctl({"show", "--property=SubState", "--value", kNatsUnit});
  if (!r) return tvl::Err(r.error());
  return std::string(sutils::TrimRight(*r, " \r\n"));
}

Status MessageHandler::Init() {
  if (auto r = opts_.systemctl({"start", kNatsUnit}); !r) return tvl::Err(r.error());
  const auto until = std::chrono::steady_clock::now() + opts_.ready_deadline;
  while (true) {
    auto sub = SubState();
    std::string state = sub ? *sub : "";
    // Any other state ends the start-up at once, without using up the deadline. A failed query
    // counts as an empty state and ends it too.
    if (state != kUnitRunning) return tvl::Err("nats start err: " + state);
    // One short attempt a round; the unit's state is read again between attempts.
    auto c = natsasync::Dial(opts_.url, std::chrono::milliseconds(0));
    if (c && c->Connected()) {
      nc_ = std::move(*c);
      break;
    }
    // Checked after the attempt, so even a zero deadline gets one try.
    if (std::chrono::steady_clock::now() >= until) {
      // Bounded: a running unit that never accepts connections fails the start-up.
      return tvl::Err("nats start err: server at " + opts_.url + " not ready: " + (c ? "not connected" : c.error().msg));
    }
    TVL_LOGD("wait nats connection ready...");
    std::this_thread::sleep_for(opts_.poll_pause);
  }
  // Its error is not examined: the handler then has no context.
  if (auto js = nc_.JetStream()) js_ = std::move(*js);
  TVL_LOGI("nats connection ready!");

  auto holder = natsasync::InitHolder(nc_.Native(), opts_.bus);
  if (holder) {
    bus_ = *holder;
    bus_->CreateOrUpdateStream();
    // A failed subscription is only logged; Init still succeeds and publishing works without the
    // consumer.
    if (auto st = bus_->SubscribeAsyncConsumer(natsasync::kOSConsumer); !st) {
      TVL_LOGE("subscribe {}: {}", natsasync::kOSConsumer, st.error().msg);
    }
  } else {
    // No OS consumer then, but the stream is still ensured for the other processes.
    auto tmp = natsasync::AsyncHandler::Create(nc_.Native(), opts_.bus);
    if (tmp) (*tmp)->CreateOrUpdateStream();
  }
  StartWatch();
  return tvl::Ok();
}

void MessageHandler::StartWatch() {
  std::lock_guard lk(watch_mu_);
  if (watcher_.joinable()) return;
  // An exception that left the thread function would terminate the process, so it is caught and
  // reported here.
  watcher_ = std::jthread([this](std::stop_token st) {
    try {
      Watch(st);
    } catch (...) {
      concurrent::ReportCrash(std::current_exception());
    }
  });
}

void MessageHandler::StopWatch() {
  std::jthread w;
  {
    std::lock_guard lk(watch_mu_);
    // Moved out under the lock and joined outside it, so the mutex isn't held during the wait. A
    // second call finds no thread and returns.
    w = std::move(watcher_);
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
}

void MessageHandler::Watch(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  bool lost = false;
  bool stopped_logged = false;
  Clock::time_point down_since{};
  // Sleeps first, so the first check comes one interval after the start. A stop request ends the
  // loop here.
  while (concurrent::SleepFor(opts_.watch_interval, st)) {
    if (nc_.Connected()) {
      if (lost) TVL_LOGI("NATS服务已恢复");
      lost = stopped_logged = false;
      continue;
    }
    const auto now = Clock::now();
    if (!lost) {
      lost = true;
      // Counted from the round that noticed the loss. With a stale_after of 60 s, a running unit
      // is restarted in the first round at least 60 s later.
      down_since = now;
      TVL_LOGW("NATS连接已断开");
    }
    auto sub = SubState();
    const std::string state = sub ? *sub : "";
    if (state == kUnitFailed) {
      // Its process died (killed, crashed): started again through the unit.
      TVL_LOGE("检测到NATS服务异常停止, 将进行重启恢复");
      if (auto r = opts_.systemctl({"start", kNatsUnit}); !r) TVL_LOGE("nats start err: {}", r.error().msg);
      down_since = Clock::now();
    } else if (state != kUnitRunning) {
      // Stopped on purpose (the update tool's reset, the hibernation): left so.
      if (!stopped_logged) TVL_LOGW("NATS服务已停止 ({}), 不重启", state.empty() ? "unknown" : state);
      stopped_logged = true;
    } else if (now - down_since >= opts_.stale_after) {
      // Running, yet the client has been kept out all this time: the server is stuck.
      TVL_LOGE("NATS服务运行中但无法连接, 将重启");
      if (auto r = opts_.systemctl({"restart", kNatsUnit}); !r) TVL_LOGE("nats restart err: {}", r.error().msg);
      // The clock starts anew whether or not the restart worked, so the server gets another full
      // stale_after before the next one.
      down_since = Clock::now();
    }
  }
}

void MessageHandler::Close() {
  // The bus was built on nc_'s native handle, so it stops before the connection is dropped. bus_
  // stays set, so Stop runs again when the destructor follows Destroy.
  if (bus_) bus_->Stop();
  js_ = {};
  nc_ = {};
}

Status MessageHandler::Destroy() {
  StopWatch();
  Close();
  return tvl::Ok();
}

natsasync::Connection MessageHandler::GetNatsConn() { return nc_; }
natsasync::JetStream MessageHandler::GetJetStream() { return js_; }

Status MessageHandler::Publish(const std::string& subject, const nlohmann::json& value) {
  std::string bytes;
  try {
    // dump() throws on strings that aren't valid UTF-8; that becomes an error and nothing is sent.
    bytes = value.dump();
  } catch (const std::exception& e) {
    TVL_LOGE("Publish json marshal err: {}", e.what());
    return tvl::Err(e.what());
  }
  return nc_.Publish(subject, bytes);
}

Result<natsasync::PubAck> MessageHandler::JetStreamPublish(const std::string& subject, const std::string& data) {
  return js_.Publish(subject, data, opts_.publish_timeout);
}

Status MessageHandler::JetStreamPublishAsync(const std::string& subject, const std::string& data) {
  return js_.PublishAsync(subject, data);
}

Status MessageHandler::ResetNats() {
  // The unit stays stopped: nothing starts it again behind the reset.
  StopWatch();
  Close();
  if (auto r = opts_.systemctl({"stop", kNatsUnit}); !r) return tvl::Err(r.error());
  std::error_code ec;
  // Reached only once the stop has succeeded, so files aren't pulled from under a running server.
  // A store that doesn't exist is no error for remove_all.
  std::filesystem::remove_all(sutils::RootPath(kNatsStoreDir), ec);
  if (ec) return tvl::Err(ec.message());
  return tvl::Ok();
}

}  // namespace tvl::osservice
