// Doubles of the network handler's seams, shared by the network tests: a kernel with
// links and addresses set by hand, and a runner that records every command and
// answers from a script.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/internal/osservice/network/kernel.h"
#include "os/internal/osservice/network/runner.h"

namespace tvl::osservice::network::testing {

class FakeKernel : public NetKernel {
 public:
  std::vector<Link> links;
  std::map<int, std::vector<Addr>> addrs;  // by link index, both families
  std::map<int, std::vector<Route>> routes;
  std::map<std::string, std::string> sys;  // "<name>/<attr>" -> content
  bool fail = false;

  Result<std::vector<Link>> Links() override {
    if (fail) return Err("netlink: Operation not permitted");
    return links;
  }
  Result<std::vector<Addr>> Addrs(int index, int family) override {
    std::vector<Addr> out;
    for (const auto& a : addrs[index]) {
      if (a.family == family) out.push_back(a);
    }
    return out;
  }
  Result<std::vector<Route>> Routes4(int index) override { return routes[index]; }
  std::optional<std::string> SysAttr(const std::string& name, const std::string& attr) override {
    auto it = sys.find(name + "/" + attr);
    if (it == sys.end()) return std::nullopt;
    return it->second;
  }

  // A link with the given name, index and hardware address bytes.
  Link& AddLink(int index, const std::string& name, std::string hw = "", uint32_t flags = 1 /*IFF_UP*/) {
    Link l;
    l.index = index;
    l.name = name;
    l.hw_addr = std::move(hw);
    l.flags = flags;
    l.mtu = 1500;
    links.push_back(l);
    return links.back();
  }
  void AddV4(int index, std::string raw4, int prefix) {
    Addr a;
    a.family = AF_INET;
    a.index = index;
    a.addr = std::move(raw4);
    a.prefix_len = prefix;
    addrs[index].push_back(a);
  }
};

// Answers: an entry for the exact command line (program and arguments joined by
// blanks) gives its output or, when `fails`, its error text. Anything else succeeds
// with empty output. Every call is recorded in order.
class ScriptedRunner : public Runner {
 public:
  struct Answer {
    std::string out;
    bool fails = false;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  // Runs before each call is answered (to move a clock, or to block).
  std::function<void(const Call&)> before;

  Status Run(const Call& c) override {
    auto a = Answer_(c);
    if (a.fails) return Err(a.out);
    return {};
  }
  Result<std::string> Output(const Call& c) override {
    auto a = Answer_(c);
    if (a.fails) return Err(a.out);
    return a.out;
  }

 private:
  Answer Answer_(const Call& c) {
    if (before) before(c);
    std::lock_guard lock(mu_);
    calls.push_back(c.String());
    limits.push_back(c.limit);
    auto it = answers.find(c.String());
    return it == answers.end() ? Answer{} : it->second;
  }
  std::mutex mu_;
};

}  // namespace tvl::osservice::network::testing
