// Cgroup v2 metrics and the byte counters of a container's network links.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "github.com/containerd/cgroups/v2/stats/metrics.pb.h"
#include "common/concurrent/blocking.h"
#include "os/internal/osservice/docker/containers.h"

namespace tvl::osservice::docker {

namespace {
constexpr std::string_view kV2Type = "io.containerd.cgroups.v2.Metrics";
}

Result<CgroupSample> DecodeV2Metrics(std::string_view type_url, std::string_view value) {
  // Accepts the bare type name or one behind a "prefix/". The first test takes equal strings, so
  // in the second the text is longer than the type name and the index of the character before it
  // is in range.
  const bool v2 = type_url == kV2Type || (type_url.ends_with(kV2Type) && type_url[type_url.size() - kV2Type.size() - 1] == '/');
  if (!v2) return Err(fmt::format("metrics of type {} are not cgroup v2 metrics", type_url));
  io::containerd::cgroups::v2::Metrics m;
  // Fields that are absent from the message read as zero, so a group without, say, pids data gives
  // 0 and not an error.
  if (!m.ParseFromArray(value.data(), static_cast<int>(value.size()))) return Err("cannot decode cgroup v2 metrics");
  CgroupSample s;
  s.cpu_usage_usec = m.cpu().usage_usec();
  s.memory_usage = m.memory().usage();
  s.memory_limit = m.memory().usage_limit();
  s.inactive_file = m.memory().inactive_file();
  s.pids_current = m.pids().current();
  for (const auto& e : m.io().usage()) {
    // There is one entry per block device, and the sums run over all of them. Bytes count only
    // when the device also reports operations in that direction.
    if (e.rios() != 0) s.block_read += e.rbytes();
    if (e.wios() != 0) s.block_write += e.wbytes();
  }
  return s;
}

// Works in two steps: a helper thread lists the links and their flags inside the namespace, then
// the counters come from the process's "/proc" file, and both are matched by name. The links that
// are up and not loopback are returned.
Result<std::vector<LinkCounters>> ReadNetnsLinks(uint32_t pid) {
  concurrent::ScopedBlocking blocking;
  const std::string ns_path = fmt::format("/proc/{}/ns/net", pid);
  // Opened before the thread starts and closed only after the join, since the thread uses the
  // descriptor through its reference capture.
  int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return Err(fmt::format("open {}: {}", ns_path, std::strerror(errno)));
  struct Link {
    std::string name;
    unsigned flags;
  };
  // Holds an error until the thread replaces it with its own error or the list. The join below
  // orders that write before the read, so no lock is needed.
  Result<std::vector<Link>> links = Err("not read");
  // setns changes the namespace of the calling thread only: a thread of its own
  // enters the container's namespace and ends there.
  std::thread t([&] {
    if (::setns(nsfd, CLONE_NEWNET) != 0) {
      links = Err(fmt::format("setns {}: {}", ns_path, std::strerror(errno)));
      return;
    }
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
      links = Err(fmt::format("list links in netns {}: {}", ns_path, std::strerror(errno)));
      return;
    }
    std::vector<Link> out;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      // getifaddrs gives an entry for every address of a link; the AF_PACKET one appears once per
      // link, even without an IP address. ifa_addr can be null and is tested first.
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) out.push_back({a->ifa_name, a->ifa_flags});
    }
    ::freeifaddrs(all);
    links = std::move(out);
  });
  t.join();
  ::close(nsfd);
  if (!links) return Err(links.error());

  // 64-bit counters of the namespace's devices.
  std::map<std::string, std::pair<uint64_t, uint64_t>> counters;
  // This path shows the devices of that process's network namespace, so the calling thread can
  // read it without entering the namespace.
  std::ifstream dev(fmt::format("/proc/{}/net/dev", pid));
  std::string line;
  for (int n = 0; std::getline(dev, line); ++n) {
    // The first two lines are column headings.
    if (n < 2) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are padded on the left for alignment; without the trim "  eth0" would not match the
    // link name "eth0".
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream in(line.substr(colon + 1));
    uint64_t f[16] = {};
    for (auto& v : f) in >> v;
    // Eight receive columns come before eight transmit columns, each group starting with bytes:
    // column 0 is bytes received and column 8 bytes sent.
    counters[name] = {f[0], f[8]};
  }
  std::vector<LinkCounters> out;
  for (const auto& l : *links) {
    auto it = counters.find(l.name);
    // The lookup runs before the filter, so even a link that would be skipped below fails the call
    // when it has no counters.
    if (it == counters.end()) {
      return Err(fmt::format("failed to retrieve the statistics for {} in netns {}: {}", l.name, ns_path,
                             "link not found"));
    }
    if (!(l.flags & IFF_UP) || (l.flags & IFF_LOOPBACK) || l.name.starts_with("lo")) continue;
    out.push_back({l.name, it->second.first, it->second.second});
  }
  return out;
}

}  // namespace tvl::osservice::docker
