// A throw-away appliance root for the container tests: the real containerd started
// through the systemctl stand-in, test images built with the image maker, optionally a
// local docker-registry (directly, or behind the gate that can hold layer downloads),
// SQLite, the real push hub and the notice handler on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::osservice::testing {

// A path in the source tree.
std::string Src(const std::string& rel);

// Polls `f` every 50 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program that runs until its owner goes away (its group is killed then).
class Daemon {
 public:
  explicit Daemon(sutils::Command c) {
    c.stop = stop_.get_token();
    thread_ = std::thread([c = std::move(c)]() mutable { (void)sutils::RunCmd(std::move(c)); });
  }
  ~Daemon() {
    stop_.request_stop();
    thread_.join();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  std::stop_source stop_;
  std::thread thread_;
};

// An image built as <root>/<name>.tar under "docker.io/library/<name>:latest"; `extra`
// are the image maker's options (layers, padding).
struct TestImage {
  std::string name;
  std::vector<std::string> extra;
};

struct DockerApplianceOptions {
  std::string prefix = "tvl-docker";  // of the temporary root's folder name
  enum class Registry { kNone, kDirect, kGated } registry = Registry::kNone;
  // Built into the root; with a registry also pushed there (and removed from the
  // daemon again, since content is shared between namespaces and would never be
  // downloaded by a pull).
  std::vector<TestImage> images = {{"busybox", {}}};
  std::vector<std::string> users = {"alice", "bob", "carol"};
  // Empty the whole runtime before the daemon stops: tasks' shims would outlive it.
  bool reset_at_end = false;
};

class DockerAppliance {
 public:
  explicit DockerAppliance(DockerApplianceOptions o);
  virtual ~DockerAppliance();
  DockerAppliance(const DockerAppliance&) = delete;
  DockerAppliance& operator=(const DockerAppliance&) = delete;

  // ctr against the appliance's daemon.
  Status Ctr(const std::string& ns, std::vector<std::string> args);
  // The id of the container nerdctl named so ("" when there is none).
  std::string IdOf(const std::string& ns, const std::string& name);

  // The container handler on this appliance's notices and SQLite.
  std::unique_ptr<docker::ContainerdHandler> Handler(std::shared_ptr<StorageService> pool, docker::ContainerdDeps d = {}) {
    d.storage = std::move(pool);
    d.notify = notify;
    d.sqlite = sqlite;
    return std::make_unique<docker::ContainerdHandler>(std::move(d));
  }

  std::string root, hold, archive;
  std::string mirror;  // the registry's address, when one runs
  std::string gate;    // the gate's address, when one runs
  bool ready = false;
  std::shared_ptr<Sqlite3Handler> sqlite;
  std::shared_ptr<TokenUsers> users;
  std::unique_ptr<HubFixture> hub;
  std::shared_ptr<NotifyHandler> notify;

 private:
  bool reset_at_end_;
  std::unique_ptr<sutils::ScopedRoot> scoped_;
  std::unique_ptr<Daemon> registry_, gate_;
};

}  // namespace tvl::osservice::testing
