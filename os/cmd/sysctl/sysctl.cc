/*
 * Picks a tier from the installed memory and writes the common parameters, then the tier's, one
 * `sysctl` call at a time. The tier is also the column index into the value table and the log
 * texts, which ties both to the order of the enum. The resume file, the emptied configuration file
 * and the ZFS cap are handled around these calls. The route reuses the same setter for one
 * parameter at run time.
 */
#include "os/cmd/sysctl/sysctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "common/log/log.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"

namespace tvl::sysctl {

namespace {

struct TierRow {
  const char* name;
  const char* values[4];  // low, middle, high, flagship
};

// The columns follow the order of Tier, whose number is the index: 8 GiB is kMiddle, 1, so
// net.core.rmem_max becomes 1048576. In each column the last number of tcp_rmem and tcp_wmem
// equals the matching core maximum, so change them together.
constexpr TierRow kTierRows[] = {
    {"vm.swappiness", {"5", "1", "1", "1"}},
    {"vm.vfs_cache_pressure", {"50", "70", "90", "100"}},
    {"vm.min_free_kbytes", {"32768", "65536", "131072", "196608"}},
    {"net.core.rmem_max", {"212992", "1048576", "4194304", "8388608"}},
    {"net.core.wmem_max", {"212992", "1048576", "4194304", "8388608"}},
    {"net.core.rmem_default", {"65536", "262144", "524288", "1048576"}},
    {"net.core.wmem_default", {"65536", "262144", "524288", "1048576"}},
    {"net.core.somaxconn", {"4096", "4096", "8192", "16384"}},
    {"net.core.optmem_max", {"65536", "131072", "262144", "1048576"}},
    {"net.core.netdev_max_backlog", {"1000", "2048", "4096", "8192"}},
    {"net.core.netdev_budget", {"300", "600", "900", "1200"}},
    {"net.ipv4.tcp_rmem", {"4096 65536 212992", "4096 262144 1048576", "4096 524288 4194304", "4096 1048576 8388608"}},
    {"net.ipv4.tcp_wmem", {"4096 65536 212992", "4096 262144 1048576", "4096 524288 4194304", "4096 1048576 8388608"}},
    {"net.ipv4.tcp_max_syn_backlog", {"512", "1024", "16384", "32768"}},
    {"net.ipv4.tcp_max_tw_buckets", {"16384", "32768", "100000", "300000"}},
    {"net.ipv4.ipfrag_low_thresh", {"3145728", "8388608", "33554432", "67108864"}},
    {"net.ipv4.ipfrag_high_thresh", {"4194304", "12582912", "41943040", "75497472"}},
};

constexpr const char* kTierLog[] = {"配置低端设备内核参数......", "配置中端设备内核参数......",
                                    "配置高端设备内核参数......", "配置旗舰设备内核参数......"};

// Name and value travel as one argument, so a value with spaces such as "4096 65536 212992" needs
// no quoting. A parameter the kernel refuses does not stop the following ones.
void SetParam(const std::string& name, const std::string& value) {
  (void)sutils::RunCmd(sutils::Cmd("sysctl", {"-w", name + "=" + value}));
}

}  // namespace

// A limit belongs to the tier above it: exactly 4 GiB is middle. 20 GiB passes none of the three
// tests and falls through to high.
Tier TierOf(uint64_t m) {
  if (m < 4 * kGiB) return Tier::kLow;
  if (m < 16 * kGiB) return Tier::kMiddle;
  if (m >= 32 * kGiB) return Tier::kFlagship;
  return Tier::kHigh;
}

// These are written before the tier's values, so a name put in both lists would end with the
// tier's value.
Params CommonParams() {
  return {
      {"fs.file-max", "9223372036854775807"},
      {"net.ipv4.tcp_fin_timeout", "20"},
      {"net.ipv4.conf.all.accept_redirects", "0"},
      {"net.ipv4.conf.all.accept_source_route", "0"},
      {"net.ipv4.conf.all.send_redirects", "0"},
      {"net.ipv4.tcp_mtu_probing", "1"},
      {"net.ipv4.conf.all.forwarding", "1"},
      {"net.ipv4.ping_group_range", "0 2147483647"},
      {"net.core.default_qdisc", "fq"},
      {"net.ipv4.tcp_congestion_control", "bbr"},
      // The services' own ports lie in the kernel's ephemeral range: an outgoing
      // connection must never take one of them before its service binds it.
      {"net.ipv4.ip_local_reserved_ports", "40000,40051,40080,40100,40101,40110,40443"},
  };
}

Params TierParams(Tier t) {
  Params out;
  for (const auto& row : kTierRows) out.emplace_back(row.name, row.values[static_cast<int>(t)]);
  return out;
}

void InitSysctlWithMemory(uint64_t total) {
  (void)sutils::WriteFileAtomic(sutils::RootPath(kResumeFile), "RESUME=none", 0644);
  const std::string conf = sutils::RootPath(kSysctlConf);
  struct stat st {};
  // Only a file with content is emptied, so an empty one keeps its modification time, and a
  // missing one is not created.
  if (::stat(conf.c_str(), &st) == 0 && st.st_size > 0) {
    int fd = ::open(conf.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  const Tier tier = TierOf(total);
  TVL_LOGI("{}", kTierLog[static_cast<int>(tier)]);
  for (const auto& [k, v] : CommonParams()) SetParam(k, v);
  for (const auto& [k, v] : TierParams(tier)) SetParam(k, v);
  // The cache cap is written only where the ZFS module is loaded (its folder exists).
  const std::string arc = sutils::RootPath(kZfsArcMax);
  // Without O_CREAT a missing file stays missing. The cap is a quarter of the memory: 8 GiB gives
  // 2147483648.
  int fd = ::open(arc.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    const std::string v = std::to_string(total / 4);
    (void)!::write(fd, v.data(), v.size());
    ::close(fd);
  }
}

void InitSysctl() {
  struct sysinfo si {};
  uint64_t total = 0;
  // The kernel counts memory in units of mem_unit bytes, so the product is taken in 64 bits. If
  // the call fails, the total stays 0 and the low tier is used.
  if (::sysinfo(&si) == 0) total = uint64_t(si.totalram) * si.mem_unit;
  InitSysctlWithMemory(total);
}

void RegisterSysctlRoutes(web::RouteGroup& group, std::function<bool(const std::string&)> is_admin) {
  group.POST(kRouteCongestion, [is_admin](web::Context& ctx) {
    // Without a check function nobody is let through.
    if (!is_admin || !is_admin(ctx.Username())) {
      ctx.JSON(200, restjson::ErrorResJsonWithError(
                        ctx, I18nError(std::string(codes::kForbidden), "error.fs.permission_denied")));
      return;
    }
    // The comparison is exact, so "Cubic" selects bbr, and no text from the request reaches the
    // command. The choice lasts until the next start-up tuning, which sets bbr again.
    const std::string algo = ctx.Query("mode") == "cubic" ? "cubic" : "bbr";
    SetParam("net.ipv4.tcp_congestion_control", algo);
    ctx.JSON(200, restjson::OkResJson());
  });
}

}  // namespace tvl::sysctl
