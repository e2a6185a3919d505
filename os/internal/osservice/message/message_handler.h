// MessageHandler: the OS service's message bus.
//
// It starts the systemd unit "nats-server", waits until the server accepts
// connections, opens the service's one connection and JetStream context, sets up the
// async event bus on it (stream and the "tarvelleOSConsumer" consumer) and offers
// publishing to the other handlers. Connection and context are set once during Init
// (main thread) and then shared; the message client serialises its own writes.
//
// From Init until Destroy or ResetNats a watcher keeps the server running: while the
// connection is down it reads the unit's state, starts the unit again when its
// process died ("failed"; a unit stopped on purpose, "dead", is left so), restarts one
// that runs but has not let the client back in for a while, and logs the loss and the
// recovery. The client reconnects by itself once the server answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "os/internal/osservice/message_service.h"

namespace tvl::osservice {

inline constexpr char kNatsUnit[] = "nats-server";
inline constexpr char kNatsURL[] = "nats://127.0.0.1:4222";
inline constexpr char kNatsStoreDir[] = "/userdata/tarvelle/nats/jetstream";
inline constexpr char kUnitRunning[] = "running";
// The sub-state of a unit whose process died without a stop.
inline constexpr char kUnitFailed[] = "failed";

// Runs `systemctl` with the arguments; gives its standard output, or an error whose
// text is its error output.
using SystemctlFn = std::function<tvl::Result<std::string>(const std::vector<std::string>& args)>;
tvl::Result<std::string> RunSystemctl(const std::vector<std::string>& args);

class MessageHandler : public MessageService {
 public:
  struct Options {
    // The server's URL; "" takes nats://127.0.0.1:$NATS_PORT (4222 when unset).
    std::string url;
    std::chrono::milliseconds poll_pause{200};
    // Upper bound of the wait for the server to accept connections.
    std::chrono::milliseconds ready_deadline{30000};
    std::chrono::milliseconds publish_timeout{10000};
    SystemctlFn systemctl = RunSystemctl;
    natsasync::Options bus;  // settings of the async event bus
    // How often the watcher looks at the connection; how long a server whose unit
    // runs may keep the client out before the unit is restarted.
    std::chrono::milliseconds watch_interval{1000};
    std::chrono::milliseconds stale_after{30000};
  };
  MessageHandler();
  explicit MessageHandler(Options opts);
  ~MessageHandler() override;

  void Check() override {}
  Status Init() override;
  Status Destroy() override;

  natsasync::Connection GetNatsConn() override;
  natsasync::JetStream GetJetStream() override;
  std::shared_ptr<natsasync::AsyncHandler> GetAsyncBus() override { return bus_; }
  Status Publish(const std::string& subject, const nlohmann::json& value) override;
  Result<natsasync::PubAck> JetStreamPublish(const std::string& subject, const std::string& data) override;
  Status JetStreamPublishAsync(const std::string& subject, const std::string& data) override;
  // Closes the connection, stops the unit and, when that worked, deletes the store
  // directory. It does not start the unit again.
  Status ResetNats() override;

 private:
  tvl::Result<std::string> SubState();
  void Close();
  void StartWatch();
  void StopWatch();
  void Watch(std::stop_token st);

  Options opts_;
  natsasync::Connection nc_;
  natsasync::JetStream js_;
  std::shared_ptr<natsasync::AsyncHandler> bus_;
  std::mutex watch_mu_;
  std::jthread watcher_;
};

}  // namespace tvl::osservice
