// The virtual appliance's network for the camera routes' program tests: the
// appliance's namespace and its local network (scripts/netns.sh), the fake ONVIF camera
// answering from the local network at 192.168.77.1, and the test program moved into
// the appliance's namespace, so that everything it starts afterwards runs there.
//
//   static void SetUpTestSuite() { g_lan.Start("192.168.77.10"); }   // error() says why not
//   static void TearDownTestSuite() { g_lan.Stop(); }
//
// Needs root. One per test program.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/modules/tvlcore/internal/application/nvr/onvif/testing/fake_camera.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::core::nvrapi::testing {

inline constexpr char kLanHost[] = "192.168.77.1";

// Moves the calling thread into the named network namespace.
inline bool EnterNamespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

class Lan {
 public:
  // `appliance_addr` goes onto eth0 ("" leaves the addresses to NetworkManager).
  // `before_enter` runs once both namespaces and the camera are up, before the move.
  template <typename F>
  void Start(const std::string& appliance_addr, F before_enter) {
    if (::geteuid() != 0) return Fail("needs root for the network namespaces");
    auto net = osservice::network::testing::VirtualNetwork::Start();
    if (!net) return Fail(net.error().msg);
    net_ = std::move(*net);
    if (!appliance_addr.empty()) (void)net_->Ip({"addr", "add", appliance_addr + "/24", "dev", "eth0"});
    std::string why;
    cam_ = onvif::testing::FakeCamera::Start(kLanHost, LanName(), true, &why);
    if (!cam_) return Fail("no fake camera in the local network: " + why);
    if (std::string e = before_enter(); !e.empty()) return Fail(e);
    if (!EnterNamespace(net_->name())) Fail("cannot enter the appliance's namespace");
  }
  void Start(const std::string& appliance_addr) {
    Start(appliance_addr, [] { return std::string(); });
  }
  // The camera first, then both namespaces and their root.
  void Stop() {
    cam_.reset();
    net_.reset();
  }

  const std::string& error() const { return error_; }
  onvif::testing::FakeCamera& camera() { return *cam_; }
  osservice::network::testing::VirtualNetwork& net() { return *net_; }
  std::string LanName() const { return net_->name() + "-lan"; }

 private:
  void Fail(std::string why) { error_ = std::move(why); }
  std::unique_ptr<osservice::network::testing::VirtualNetwork> net_;
  std::unique_ptr<onvif::testing::FakeCamera> cam_;
  std::string error_;
};

}  // namespace tvl::core::nvrapi::testing
