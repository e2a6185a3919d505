/*
 * Asks systemd for a transient scope holding a process, then builds CPU-limited child groups by
 * writing control files beneath it. InitMainCgroup drives the sequence: ScopeName picks the unit
 * name, StartTransientScope makes the bus call, and only after success is UnlimitedCPU set, which
 * the child groups need as their parent path. A failed scope is printed and a failed child group
 * ends the loop silently, so callers learn the outcome from which handles are filled.
 */
#include "core/internal/cgroups/cgroups.h"

#include <openssl/evp.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/sutils/root.h"

namespace tvl::core::cgroups {
namespace {

constexpr uint64_t kBusTimeoutUs = 10'000'000;

// Writes `value` to an existing kernel file (no create, no truncate dance).
Status WriteControl(const std::string& path, const std::string& value) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  bool ok = std::fwrite(value.data(), 1, value.size(), f) == value.size();
  // Saved at once because fclose below may overwrite errno.
  int err = errno;
  // A short value usually sits in the stdio buffer until fclose flushes it, so a kernel refusal
  // often shows up only here. An earlier fwrite error keeps its own errno.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Err(fmt::format("write {}: {}", path, std::strerror(err)));
  return Ok();
}

// Releases whatever StartTransientScope had obtained when it returns, at any step. The fields
// start out null, which the sd-bus release functions accept, and the messages go before the bus
// they belong to.
struct BusGuard {
  sd_bus* bus = nullptr;
  sd_bus_message* msg = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusGuard() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(msg);
    sd_bus_flush_close_unref(bus);
  }
};

}  // namespace

std::string SystemBusAddress() {
  // A variable that is set but empty counts as unset.
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  return "unix:path=" + sutils::RootPath(kSystemBusSocket);
}

Status StartTransientScope(std::string_view name, std::string_view slice, uint32_t pid) {
  BusGuard g;
  // sd-bus calls return a negative errno value, hence the sign change for strerror.
  auto fail = [](std::string_view what, int r) { return Err(fmt::format("{}: {}", what, std::strerror(-r))); };
  int r = sd_bus_new(&g.bus);
  if (r < 0) return fail("Failed to allocate bus", r);
  std::string address = SystemBusAddress();
  if ((r = sd_bus_set_address(g.bus, address.c_str())) < 0) return fail("Failed to set bus address", r);
  // Must be set before the start: it makes the connection register with a bus daemon instead of
  // treating the other end as a direct peer.
  sd_bus_set_bus_client(g.bus, 1);
  if ((r = sd_bus_start(g.bus)) < 0) return fail("Failed to connect to bus", r);
  r = sd_bus_message_new_method_call(g.bus, &g.msg, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "StartTransientUnit");
  if (r < 0) return fail("Failed to create bus message", r);
  // A string_view need not end in a null byte, which the "s" arguments below require.
  std::string n(name), s(slice);
  // "fail" is the job mode: systemd refuses the request if it conflicts with a queued job. From
  // here each step runs only if the one before succeeded, so r holds the first error when it is
  // checked.
  r = sd_bus_message_append(g.msg, "ss", n.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(g.msg, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "Slice", "s", s.c_str());
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "DefaultDependencies", "b", 0);
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "CPUAccounting", "b", 1);
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "MemoryAccounting", "b", 1);
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "IOAccounting", "b", 1);
  // An array argument is given as its length followed by its elements: one PID here.
  if (r >= 0) r = sd_bus_message_append(g.msg, "(sv)", "PIDs", "au", 1, pid);
  if (r >= 0) r = sd_bus_message_close_container(g.msg);
  // The method's signature ends with an array of auxiliary units, which must be present even when
  // empty.
  if (r >= 0) r = sd_bus_message_append(g.msg, "a(sa(sv))", 0);
  if (r < 0) return fail("Failed to build bus message", r);
  r = sd_bus_call(g.bus, g.msg, kBusTimeoutUs, &g.error, &g.reply);
  if (r < 0) {
    // The manager's own error name and text say more than an errno, so they are preferred when the
    // reply carries them.
    if (sd_bus_error_is_set(&g.error)) return Err(fmt::format("{}: {}", g.error.name, g.error.message ? g.error.message : ""));
    return fail("Failed to start transient scope unit", r);
  }
  return Ok();
}

std::string ScopeName() {
  std::string root = sutils::RootPrefix();
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now, so "/tmp/a" and "/tmp/a/" give one name, and a root of "/"
  // counts as none.
  if (root.empty()) return std::string(kScopeName);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(root.data(), root.size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 5) return std::string(kScopeName);
  return fmt::format("tvl-{:02x}{:02x}{:02x}{:02x}{:02x}.scope", md[0], md[1], md[2], md[3], md[4]);
}

void TVLCgroup::InitMainCgroup(int pid) {
  const std::string scope = ScopeName();
  if (auto st = StartTransientScope(scope, kSliceName, static_cast<uint32_t>(pid)); !st) {
    std::fwrite(st.error().msg.data(), 1, st.error().msg.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // The path is composed from the slice and unit names, not asked of systemd, for example
  // "/sys/fs/cgroup/system.slice/tvl.scope" without a sandbox root.
  UnlimitedCPU = CgroupHandle{sutils::RootPath(kCgroupRoot) + "/" + std::string(kSliceName) + "/" + scope};
  AddChildren();
}

void TVLCgroup::AddChildren() {
  // Matched to kChildren by index: entry 1, "tvl-50", fills Limit50PercentCPU. Both lists must
  // keep the same order and length.
  std::optional<CgroupHandle>* fields[] = {&Limit25PercentCPU, &Limit50PercentCPU, &Limit75PercentCPU,
                                           &Limit100PercentCPU};
  for (size_t i = 0; i < std::size(kChildren); ++i) {
    auto h = AddChildCgroupByCPULimit(kChildren[i].name, kChildren[i].quota_us, kChildren[i].period_us,
                                      kChildren[i].weight);
    if (!h) return;
    *fields[i] = std::move(*h);
  }
}

Result<CgroupHandle> TVLCgroup::AddChildCgroupByCPULimit(std::string_view name, uint64_t quota, uint64_t period,
                                                         uint64_t weight) {
  namespace fs = std::filesystem;
  if (!UnlimitedCPU) return Err("cgroup scope not created");
  // The name becomes a single path component, so anything that could lead out of the scope's
  // directory is refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return Err(fmt::format("bad cgroup name \"{}\"", name));
  std::string dir = UnlimitedCPU->path + "/" + std::string(name);
  std::error_code ec;
  // An existing directory is no error, so a group already there is reused and its values are
  // written again.
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  // cpu.max takes the quota and period in microseconds: "25000 100000" allows 25 ms of CPU time in
  // every 100 ms, a quarter of one CPU.
  for (auto [file, value] : {std::pair<std::string, std::string>{"cpu.weight", std::to_string(weight)},
                             std::pair<std::string, std::string>{"cpu.max", fmt::format("{} {}", quota, period)}}) {
    if (auto st = WriteControl(dir + "/" + file, value); !st) {
      fs::remove_all(dir, ec);
      return Err(st.error());
    }
  }
  // On failure here the group exists with its limits, yet the caller gets an error, so AddChildren
  // leaves that handle empty and stops.
  if (auto st = WriteControl(dir + "/cgroup.type", "threaded"); !st) return Err(st.error());
  return CgroupHandle{dir};
}

TVLCgroup& Global() {
  static TVLCgroup cg;
  return cg;
}

}  // namespace tvl::core::cgroups
