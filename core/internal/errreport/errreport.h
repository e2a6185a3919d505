// The core server's error-reporting client: the least a DSN-based error tracker needs.
//
//   errreport::Init(std::getenv("TVL_CORE_ERROR_DSN"));  // empty: nothing is ever sent
//   ...
//   errreport::Flush(std::chrono::seconds(2));           // at a clean end, bounded
//
// The DSN is an installation setting of the form
//   <scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>
// with scheme "http" or "https". Events are JSON objects posted one by one to
//   <scheme>://<host>[:<port>][/<path>]/api/<project id>/store/
// with the public key in the tracker's authentication header. A client made from an
// empty DSN is disabled: it queues nothing and opens no connection. The core itself
// reports no events; the client is there for the installations that configure it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/tvlerrors/error.h"

namespace tvl::core::errreport {

inline constexpr std::string_view kAuthHeader = "X-Sentry-Auth";
inline constexpr int kProtocolVersion = 7;

// A parsed DSN.
struct DSN {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // the user part before any ":"
  std::string host;        // host, with ":port" when the DSN has one
  std::string path;        // "" or "/a/b" (the part between host and project id)
  std::string project_id;  // decimal digits

  // Where events are posted.
  std::string StoreURL() const;
  // The value of kAuthHeader for a client named `client`.
  std::string AuthValue(std::string_view client) const;
};

// Errors: "invalid DSN: <why>" for a scheme other than http/https, a missing key,
// host or project id, or a project id that is not all digits.
Result<DSN> ParseDSN(std::string_view text);

// One event's JSON text: event_id (32 lower-case hex digits), timestamp (UTC,
// RFC 3339), level, platform "native", logger "tarvellecore", message, release.
std::string EventJSON(std::string_view level, std::string_view message, std::string_view release);

class Client {
 public:
  struct Options {
    std::string release = "tarvellecore@0.1.0";
    size_t max_queue = 100;                               // events beyond are dropped
    std::chrono::milliseconds request_timeout{5000};      // one post, connect included
  };

  // Empty `dsn`: a disabled client. A DSN that does not parse: ParseDSN's error.
  static Result<std::unique_ptr<Client>> New(std::string_view dsn, Options opts);
  static Result<std::unique_ptr<Client>> New(std::string_view dsn) { return New(dsn, Options{}); }
  // Ends the sender after the post under way; events still queued are dropped.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const { return enabled_; }

  // Queues one event for the sender thread. False when disabled or the queue is full.
  // Thread-safe.
  bool CaptureMessage(std::string_view level, std::string_view message);

  // Waits until every queued event has been posted (answered or failed), at most
  // `timeout`. True when nothing is left. Thread-safe.
  bool Flush(std::chrono::milliseconds timeout);

  // Posts that ended, and those the tracker answered with a 2xx status.
  size_t Sent() const;
  size_t Accepted() const;

 private:
  Client(DSN dsn, Options opts, bool enabled);
  void Run(std::stop_token st);
  bool Post(const std::string& body);

  DSN dsn_;
  Options opts_;
  bool enabled_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  size_t in_flight_ = 0;
  size_t sent_ = 0, accepted_ = 0;
  std::jthread sender_;
};

// The process-wide client. Init replaces it (an unparsable DSN leaves a disabled one
// and returns the error); before Init, Global() is a disabled client.
Status Init(std::string_view dsn);
Client& Global();
// Global().Flush(timeout).
bool Flush(std::chrono::milliseconds timeout);

}  // namespace tvl::core::errreport
