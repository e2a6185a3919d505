/*
 * Parses an error tracker's DSN and posts events to it from one background thread per enabled
 * client. CaptureMessage builds the JSON on the caller's thread and queues it; Run takes one event
 * at a time, posts it without holding the lock, counts the result and wakes any waiting Flush. The
 * queue, the in-flight count and the totals are all guarded by mu_. Init swaps the process-wide
 * client held in Slot, which Global and the free Flush use.
 */
#include "core/internal/errreport/errreport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/random/random.h"

namespace tvl::core::errreport {
namespace {

std::unexpected<Error> Invalid(std::string_view why) { return Err(fmt::format("invalid DSN: {}", why)); }

// Reporting the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without a callback, the response body would go to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string DSN::StoreURL() const { return fmt::format("{}://{}{}/api/{}/store/", scheme, host, path, project_id); }

std::string DSN::AuthValue(std::string_view client) const {
  return fmt::format("Sentry sentry_version={}, sentry_client={}, sentry_key={}", kProtocolVersion, client,
                     public_key);
}

Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return Invalid("no scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return Invalid("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return Invalid("no public key");
  std::string_view user = rest.substr(0, at);
  // Without a ':' find returns npos and the whole user part is the key. Anything after the ':' is
  // dropped.
  d.public_key = std::string(user.substr(0, user.find(':')));
  if (d.public_key.empty()) return Invalid("no public key");
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return Invalid("no host");
  if (slash == std::string_view::npos) return Invalid("no project id");
  std::string_view path = rest.substr(slash);  // "/.../<project>"
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/a/b/42" splits into path "/a/b" and project "42". If only slashes followed the host, path is
  // empty by now, rfind gives npos, and last + 1 wraps to 0, so project_id comes out empty and is
  // refused below.
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return Invalid("no project id");
  // all_of accepts an empty string, so the emptiness check has to come first. The unsigned char
  // parameter matters because isdigit is undefined for negative values.
  if (!std::all_of(d.project_id.begin(), d.project_id.end(), [](unsigned char c) { return std::isdigit(c); }))
    return Invalid("project id is not a number");
  // Nothing that could end the URL's authority or start a query may slip in.
  for (std::string_view part : {std::string_view(d.host), std::string_view(d.path), std::string_view(d.public_key)}) {
    // The key also goes into a request header, where a line break would begin another header. A
    // second '@' in the DSN ends up in the host or path and is caught here too.
    if (part.find_first_of("?#@ \t\r\n\\") != std::string_view::npos)
      return Invalid("unexpected character");
  }
  return d;
}

std::string EventJSON(std::string_view level, std::string_view message, std::string_view release) {
  std::string id = random::NewUUID();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  nlohmann::json ev = {{"event_id", id},
                       {"timestamp", NowRFC3339()},
                       {"level", level},
                       {"platform", "native"},
                       {"logger", "tarvellecore"},
                       {"message", {{"formatted", message}}},
                       {"release", release}};
  // With the replace handler, invalid UTF-8 in a message becomes the replacement character; the
  // default handler would throw.
  return ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Client::Client(DSN dsn, Options opts, bool enabled) : dsn_(std::move(dsn)), opts_(std::move(opts)), enabled_(enabled) {
  // sender_ is the last member declared, so everything Run touches is already constructed when the
  // thread starts.
  if (enabled_) sender_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Client::~Client() {
  if (sender_.joinable()) {
    // The stop request also wakes a sender waiting on cv_. The join may last as long as the post
    // under way, which request_timeout bounds.
    sender_.request_stop();
    sender_.join();
  }
}

Result<std::unique_ptr<Client>> Client::New(std::string_view dsn, Options opts) {
  if (dsn.empty()) return std::unique_ptr<Client>(new Client(DSN{}, std::move(opts), false));
  auto d = ParseDSN(dsn);
  if (!d) return std::unexpected(d.error());
  return std::unique_ptr<Client>(new Client(std::move(*d), std::move(opts), true));
}

bool Client::CaptureMessage(std::string_view level, std::string_view message) {
  if (!enabled_) return false;
  std::string body = EventJSON(level, message, opts_.release);
  {
    std::lock_guard lk(mu_);
    // When full, the new event is dropped and the older ones stay. The event being posted has left
    // the queue, so with a limit of 100 there can be 101 unfinished.
    if (queue_.size() >= opts_.max_queue) return false;
    queue_.push_back(std::move(body));
  }
  // The sender and Flush callers wait on the same variable; notify_one might wake only a Flush
  // caller and leave the sender asleep.
  cv_.notify_all();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // An empty queue is not enough, since Run removes an event before posting it. A disabled client
  // has neither, so this returns true at once.
  return cv_.wait_for(lk, timeout, [this] { return queue_.empty() && in_flight_ == 0; });
}

size_t Client::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

size_t Client::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

void Client::Run(std::stop_token st) {
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [this] { return !queue_.empty(); });
      // Checked before taking an event, so a stop wins even when the queue still holds some.
      if (st.stop_requested()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so Flush cannot see an empty queue with nothing in
      // flight while this event is unsent.
      ++in_flight_;
    }
    bool ok = false;
    try {
      ok = Post(body);
    } catch (...) {
      ok = false;
    }
    {
      std::lock_guard lk(mu_);
      --in_flight_;
      ++sent_;
      if (ok) ++accepted_;
    }
    cv_.notify_all();
  }
}

bool Client::Post(const std::string& body) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  std::string url = dsn_.StoreURL();
  std::string auth = fmt::format("{}: {}", kAuthHeader, dsn_.AuthValue(opts_.release));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must live until the transfer ends; Run's
  // local string does. The header list likewise is freed only after the transfer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  // Keeps libcurl from using signals for timeouts, which matters in a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // libcurl reports an HTTP error such as 404 as CURLE_OK, so the status is checked as well. Such
  // a post counts in Sent but not in Accepted.
  return rc == CURLE_OK && status >= 200 && status < 300;
}

namespace {
std::unique_ptr<Client>& Slot() {
  // The pointer is never deleted, so no static destructor removes the client while other exit code
  // may still use it. Dereferencing the result is sound because an empty DSN cannot fail to parse.
  static auto* slot = new std::unique_ptr<Client>(std::move(*Client::New("")));  // used until exit
  return *slot;
}
}  // namespace

Status Init(std::string_view dsn) {
  auto c = Client::New(dsn);
  if (!c) {
    // A bad DSN also replaces a client that was working before, so reporting is then off.
    Slot() = std::move(*Client::New(""));
    return std::unexpected(c.error());
  }
  // The assignment destroys the previous client and waits for its sender, so a reference taken
  // from Global() must not be kept across Init.
  Slot() = std::move(*c);
  return Ok();
}

Client& Global() { return *Slot(); }

bool Flush(std::chrono::milliseconds timeout) { return Global().Flush(timeout); }

}  // namespace tvl::core::errreport
