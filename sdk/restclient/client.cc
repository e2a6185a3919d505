/*
 * Sends the SDK's HTTP calls and hands the raw reply to the header's templates for decoding. A
 * call takes a snapshot of the shared State, builds headers, body and target once, then loops over
 * attempts until a reply, a failure or the deadline ends it. One stop source per call joins the
 * Watchdog thread, an enclosing scope and the web client, so a stop from either side ends the
 * wait. Settings and identity change by publishing a new State, so a call under way keeps the one
 * it started with.
 */
#include "sdk/restclient/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/sleep.h"
#include "common/sutils/escape.h"
#include "common/web/cancel.h"
#include "common/web/client.h"
#include "sdk/internal/gateway/gateway.h"
#include "sdk/restclient/address.h"

namespace tvl::sdk::restclient {
namespace {

using Clock = std::chrono::steady_clock;

// Ends calls at their deadlines: one thread for the process, stopping each armed
// call's stop source when its time comes.
class Watchdog {
 public:
  static Watchdog& Get() {
    // Never deleted: the detached thread would otherwise use a destroyed object while the process
    // shuts down.
    static Watchdog* w = new Watchdog();  // its thread runs until the process ends
    return *w;
  }
  uint64_t Arm(Clock::time_point at, std::stop_source stop) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    uint64_t id = next_++;
    armed_.emplace(id, Entry{at, std::move(stop)});
    queue_.emplace(at, id);
    cv_.notify_one();
    return id;
  }
  // An id that has already fired is gone from armed_, so disarming it does nothing.
  void Disarm(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = armed_.find(id);
    if (it == armed_.end()) return;
    // Calls may share a deadline, so the id is looked for among the equal keys; erasing by time
    // alone would drop other calls' entries.
    auto range = queue_.equal_range(it->second.at);
    for (auto q = range.first; q != range.second; ++q) {
      if (q->second == id) {
        queue_.erase(q);
        break;
      }
    }
    armed_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::stop_source stop;
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin()->first;
      if (Clock::now() < first) {
        // Arm's notify also ends this wait, and the loop then looks at the front again, so a newly
        // armed earlier deadline is not slept past.
        cv_.wait_until(lk, first);
        continue;
      }
      uint64_t id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      auto it = armed_.find(id);
      if (it == armed_.end()) continue;
      std::stop_source stop = std::move(it->second.stop);
      armed_.erase(it);
      // request_stop runs the registered stop callbacks on this thread. With mu_ held, one that
      // called Arm or Disarm would deadlock, and a slow one would hold up other calls.
      lk.unlock();
      stop.request_stop();  // ends the call's wait on its own thread
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 1;
  // armed_ finds a call by id, queue_ by time. Both change together under mu_, so an armed call
  // has one entry in each.
  std::map<uint64_t, Entry> armed_;
  std::multimap<Clock::time_point, uint64_t> queue_;
};

// Not changed once stored in g_state: writers build a new one under g_init_mu, and readers load it
// without the lock.
struct State {
  std::shared_ptr<web::Client> client;
  ClientSettings settings;
  gateway::AppIdentity identity;
};

std::mutex g_init_mu;
std::atomic<std::shared_ptr<const State>> g_state;

std::shared_ptr<const State> Current() {
  if (auto s = g_state.load()) return s;
  std::lock_guard lk(g_init_mu);
  // Looked at again under the lock, as another thread may have created the state since the first
  // load.
  if (auto s = g_state.load()) return s;
  auto s = std::make_shared<State>();
  s->client = std::make_shared<web::Client>();
  s->settings = SettingsFromEnvironment();
  g_state.store(s);
  return s;
}

double RandomUnit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The wait before retry number `n` (0 for the first): from the first wait towards the
// longest, doubling, with jitter within that range.
std::chrono::milliseconds Backoff(const ClientSettings& s, int n) {
  // With the defaults, n = 0 gives a cap of 1000 ms and exactly that wait; n = 1 gives a cap of
  // 2000 ms, and a jitter of 0.5 waits 1500 ms. The limit of 20 keeps the shift from overflowing.
  auto cap = s.retry_wait * (int64_t{1} << std::min(n, 20));
  cap = std::min(cap, s.retry_max_wait);
  if (cap <= s.retry_wait) return s.retry_wait;
  double j = s.jitter ? std::clamp(s.jitter(), 0.0, 1.0) : RandomUnit();
  return s.retry_wait + std::chrono::milliseconds(static_cast<int64_t>(double((cap - s.retry_wait).count()) * j));
}

bool UnderCore(const std::string& url) {
  const std::string core = GetCoreServiceURL();
  if (!url.starts_with(core)) return false;
  // The prefix must end at a path or query boundary: a URL going on as "/tvl2" is not the core's
  // and must not get the app's identity headers.
  return url.size() == core.size() || url[core.size()] == '/' || url[core.size()] == '?';
}

bool JSONType(std::string_view content_type) {
  std::string t(content_type.substr(0, content_type.find(';')));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  // Parameters are cut off above, so "application/json; charset=utf-8" counts; the size check
  // refuses a bare "+json".
  return t == "application/json" || t == "text/json" || (t.size() > 5 && t.ends_with("+json"));
}

std::string WithQuery(const std::string& url, const Query& query) {
  if (query.empty()) return url;
  std::string out = url;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : query) {
    out += sep;
    out += sutils::QueryEscape(k);
    out += '=';
    out += sutils::QueryEscape(v);
    sep = '&';
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text ("60s"), overflow, zero and negative numbers all give none, so the caller keeps
  // its default.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

ClientSettings SettingsFromEnvironment() {
  ClientSettings s;
  if (auto v = Getenv(kEnvTimeout)) {
    if (auto secs = Number<int64_t>(*v)) s.deadline = std::chrono::seconds(*secs);
  }
  if (auto v = Getenv(kEnvMaxBody)) {
    if (auto bytes = Number<size_t>(*v)) s.max_body = *bytes;
  }
  return s;
}

void InitHttpClient() { InitHttpClient(SettingsFromEnvironment()); }

void InitHttpClient(ClientSettings settings) {
  std::lock_guard lk(g_init_mu);
  auto s = std::make_shared<State>();
  s->client = std::make_shared<web::Client>();
  s->settings = std::move(settings);
  // The identity survives a change of settings, so the two set-up calls may come in either order.
  if (auto old = g_state.load()) s->identity = old->identity;
  g_state.store(s);
}

void SetAppIdentity(std::string app_code, std::string credential) {
  // Makes sure a state exists to copy below. It must come before the lock, because Current may
  // take the same non-recursive mutex.
  auto cur = Current();
  std::lock_guard lk(g_init_mu);
  auto s = std::make_shared<State>(*g_state.load());
  s->identity = gateway::AppIdentity{std::move(app_code), std::move(credential)};
  g_state.store(s);
}

namespace detail {

Result<Raw> Call(std::string_view method, const dto::UserGroupNamespace* space, const std::string& url,
                 const Query& query, const std::optional<nlohmann::json>& body, const std::string_view* raw_body) {
  auto state = Current();
  const ClientSettings& set = state->settings;
  web::Headers headers;
  headers.Set("Accept", "application/json");
  for (auto& [k, v] : UnderCore(url) ? gateway::CoreHeaders(state->identity, space) : gateway::OSHeaders(space)) {
    headers.Set(k, v);
  }
  std::string payload;
  if (body) {
    payload = body->dump();
    headers.Set("Content-Type", "application/json");
  } else if (raw_body != nullptr) {
    payload = std::string(*raw_body);
    headers.Set("Content-Type", "application/octet-stream");
  }
  const std::string target = WithQuery(url, query);

  // The call's deadline, and the stop of an enclosing scope (a request whose client
  // went away) passed on.
  const auto deadline = Clock::now() + set.deadline;
  std::stop_source stop;
  // Registered before the new scope below, while Current() still gives the enclosing one. If that
  // has already stopped, the callback runs at once.
  std::stop_callback outer(web::ClientStopScope::Current(), [&stop] { stop.request_stop(); });
  const uint64_t armed = Watchdog::Get().Arm(deadline, stop);
  // Disarms on every way out, so a finished call leaves no entry waiting for its deadline.
  struct Disarm {
    uint64_t id;
    ~Disarm() { Watchdog::Get().Disarm(id); }
  } disarm{armed};
  web::ClientStopScope scope(stop.get_token());
  auto failure = [&](const Error& e) -> Result<Raw> {
    // A stop by the watchdog reaches here as an ordinary client error; the clock tells that the
    // deadline passed. 60000 ms reads "60s", 1500 ms reads "1500ms".
    if (Clock::now() >= deadline) {
      const auto ms = set.deadline.count();
      return Err(ms % 1000 == 0 ? fmt::format("request timed out after {}s", ms / 1000)
                                : fmt::format("request timed out after {}ms", ms));
    }
    return std::unexpected(e);
  };

  for (int attempt = 0;; ++attempt) {
    web::ClientRequest req;
    req.method = std::string(method);
    req.url = target;
    req.headers = headers;
    req.body = payload;
    // The watchdog ends the call at the deadline; the client's own limit comes later.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    req.read_timeout = std::max(left, std::chrono::milliseconds(1)) + std::chrono::seconds(1);
    auto res = state->client->Do(std::move(req));
    if (!res) return failure(res.error());
    Raw raw;
    raw.status = (*res)->Status();
    // With max_retries 2, attempts 0 and 1 may be repeated; a third 500 falls through and is
    // returned without a body.
    if (raw.status == 500 && attempt < set.max_retries) {
      res->reset();  // the body is not wanted: the connection closes
      auto wait = Backoff(set, attempt);
      // The 500 reply itself is returned, not a timeout, so the decoder gives an empty envelope.
      if (Clock::now() + wait >= deadline) return raw;  // no time for another try
      if (set.sleep) {
        set.sleep(wait);
      } else if (!concurrent::SleepFor(wait, stop.get_token())) {
        return raw;
      }
      continue;
    }
    raw.json = raw.status >= 200 && raw.status <= 299 && JSONType((*res)->ResponseHeaders().Get("Content-Type"));
    if (!raw.json) return raw;
    auto text = (*res)->ReadAll(set.max_body);
    if (!text) return failure(text.error());
    raw.body = std::move(*text);
    return raw;
  }
}

}  // namespace detail
}  // namespace tvl::sdk::restclient
