// A virtual appliance network for tests: a fresh sandbox root, the appliance's
// network namespace made by scripts/netns.sh for that root, and a way to run code
// inside it.
//
//   auto net = VirtualNetwork::Start();           // root scoped, TARVELLE_NETNS set
//   ASSERT_TRUE(net) << net.error().msg;
//   auto text = (*net)->Run([] { return Describe(handler.GetNetworkInfo()); });
//
// Run forks a child that enters the namespace (and a mount namespace of its own with
// that namespace's sysfs on /sys, as `ip netns exec` does), runs the function there and
// hands its text back; the child is killed when it passes the limit. The destructor
// deletes both namespaces and the root. This machine's own network is never touched.
// Needs root. Not thread-safe; one VirtualNetwork per test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sutils/root.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::network::testing {

class VirtualNetwork {
 public:
  static Result<std::unique_ptr<VirtualNetwork>> Start();
  ~VirtualNetwork();
  VirtualNetwork(const VirtualNetwork&) = delete;
  VirtualNetwork& operator=(const VirtualNetwork&) = delete;

  const std::string& root() const { return root_; }
  const std::string& name() const { return name_; }

  // Runs fn inside the namespace in a child process; its returned text, or an error
  // when it threw, crashed or ran past `limit`.
  Result<std::string> Run(const std::function<std::string()>& fn,
                          std::chrono::seconds limit = std::chrono::seconds(90));
  // Runs `ip -n <name> args…` (arranging the namespace's links from outside).
  Status Ip(std::vector<std::string> args);

 private:
  VirtualNetwork() = default;
  std::string root_;
  std::string name_;
  std::string script_;
  std::optional<sutils::ScopedRoot> scoped_root_;
};

}  // namespace tvl::osservice::network::testing
