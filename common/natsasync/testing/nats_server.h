// A real nats-server with JetStream for tests and benchmarks: each instance runs on
// its own free port on 127.0.0.1 with its own store under its own root folder, and is
// always stopped (by PID, through scripts/nats.sh) when the instance goes away, or by a
// watcher process when the test process ends without cleaning up (a crash).
#pragma once

#include <string>

namespace tvl::natsasync::testing {

class NatsServer {
 public:
  // Picks a free port and a fresh temporary root; does not start the server.
  NatsServer();
  // Stops the server and removes the root.
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (again, keeping its store) and waits until it answers; the
  // wait is bounded by the script (10 s). Returns false when it did not come up.
  bool Start();
  // Stops it and waits until it is gone (bounded).
  void Stop();

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string url() const;

 private:
  void StartReaper();

  int port_ = 0;
  std::string root_;
  int reaper_ = -1;  // pid of the watcher
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace tvl::natsasync::testing
