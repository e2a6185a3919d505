/*
 * Gathers probes of the machine and its surroundings: the device serial, the page cache, ICMP
 * reachability and HTTP reachability. GetDeviceSerial tries its sources in a fixed order and
 * returns the first usable one. File paths go through RootPath, while the dmidecode commands are
 * run by RunScriptWithRes. Failures come back as an error, an empty text or false, according to
 * the function.
 */
#include "common/sutils/probe/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"
#include "common/product/board_config.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The second ":"-separated piece, trimmed; nullopt with fewer than two pieces.
std::optional<std::string> SecondField(std::string_view text) {
  // "Serial Number: AB12" gives "AB12" and "a: b: c" gives "b". Nothing after the colon gives an
  // empty text, not nullopt.
  std::string_view t = TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(colon + 1);
  return std::string(TrimSpace(rest.substr(0, rest.find(':'))));
}

// The Internet checksum: big-endian 16-bit words are added, carries folded back in and the sum
// inverted. The words 0800, 0000, 1234 and 0001 add up to 1a35 and give e5ca. The header's
// checksum field must be zero while it is summed.
uint16_t Checksum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

Result<std::string> GetDMISystemSerial() {
  CmdOutput o = RunScriptWithRes("dmidecode -t system | grep Serial");
  // Text on the error stream counts as a failure even when the command reports success.
  if (!o.ok() || !o.err.empty()) {
    if (!o.ok()) concurrent::PlainPrint(o.status.error().Text());
    if (!o.err.empty()) concurrent::PlainPrint(o.err);
    return Err(std::string(kErrCantFindSerial));
  }
  auto field = SecondField(o.out);
  if (!field) {
    concurrent::PlainPrint(kErrCantFindSerial);
    return Err(std::string(kErrCantFindSerial));
  }
  return *field;
}

// The order of the sources decides the identity a device reports, so changing it can change the
// serial of a device in use. An unreadable board configuration gives "" at once.
std::string GetDeviceSerial() {
  auto board = product::LoadConfig();
  if (!board) return "";
  // This brand uses the DMI serial alone; a failure gives "" and does not fall through to the
  // other sources.
  if ((*board)->BrandName == product::kBrandVanterholm) return GetDMISystemSerial().value_or("");
  if (auto s = ReadFile(RootPath(kSerialFile)); s && !s->empty()) return std::string(TrimSpace(*s));
  if (auto u = ReadFile(RootPath(kProductUUIDFile))) {
    std::string_view t = TrimSpace(*u);
    if (!t.empty()) return std::string(t);
  }
  CmdOutput b = RunScriptWithRes("dmidecode -t baseboard | grep 'Serial Number'");
  if (b.ok() && b.err.empty()) {
    if (auto f = SecondField(b.out); f && !f->empty()) return *f;
  }
  std::string cpu = ReadFile(RootPath(kCpuInfoFile)).value_or("");
  // Built once and kept. It needs "serial" in lower case at the start of a line and white space on
  // both sides of the colon; the second group is the value.
  static const std::regex kSerialLine(R"((^|\n)serial\s+:\s+([^\n]*))");
  std::smatch m;
  // Without a serial line the whole text is hashed.
  std::string basis = std::regex_search(cpu, m, kSerialLine) ? m[2].str() : cpu;
  return Md5Hex(basis);
}

// Levels other than 2 and 3 are written as 1. The sync comes first because the kernel drops only
// clean pages, so unwritten data would stay cached. Failures are ignored.
void DropCache(int level) {
  std::string text = level == 2 ? "2" : (level == 3 ? "3" : "1");
  ::sync();
  (void)RunCmd(Cmd("sync"));
  (void)WriteFile(RootPath(kDropCachesFile), text, 0644);
}

// Succeeds when the share of unanswered echo requests, in percent, is at most `max_loss`: two sent
// and one answered is a loss of 50. IPv4 only; a name is resolved first, and that lookup is not
// part of the two-second window.
bool Ping(std::string_view host, double max_loss) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  // Datagram ICMP sockets need net.ipv4.ping_group_range; where that is closed a raw
  // socket (root) does the same, with the IP header in front of each reply.
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return false;
  // A raw socket also receives replies meant for other pings. The stack address tells apart calls
  // running at once in threads of one process.
  const uint16_t ident = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(&addr));

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + std::chrono::seconds(2);
  constexpr int kCount = 3;
  int sent = 0, received = 0;
  bool answered[kCount] = {};
  auto next_send = start;
  while (clock::now() < deadline) {
    auto now = clock::now();
    if (sent < kCount && now >= next_send) {
      icmphdr req{};
      req.type = ICMP_ECHO;
      req.un.echo.sequence = htons(static_cast<uint16_t>(sent + 1));
      // On a datagram socket the kernel fills in the identifier and checksum itself.
      if (raw) {
        req.un.echo.id = htons(ident);
        req.checksum = Checksum(&req, sizeof req);
      }
      if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) break;
      ++sent;
      // Counted from the start, so delays do not add up. After the second request this equals the
      // deadline, and the loop then only waits for replies.
      next_send = start + std::chrono::seconds(sent);
    }
    bool more_to_send = sent < kCount && next_send < deadline;
    // Ends early once each request sent has its reply and no other is due.
    if (!more_to_send && received == sent) break;
    auto wake = more_to_send ? std::min(next_send, deadline) : deadline;
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::max(wait_ms, 0)) <= 0) continue;
    char buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The low four bits of the first byte give the IP header's length in 32-bit words: 0x45 means
    // 5 words, 20 bytes.
    size_t off = raw && n > 0 ? static_cast<size_t>(buf[0] & 0x0f) * 4 : 0;  // IP header
    // Also catches a failed recv: n is -1 and off is 0, and the cast keeps the comparison signed.
    if (n < static_cast<ssize_t>(off + sizeof(icmphdr))) continue;
    auto* rep = reinterpret_cast<icmphdr*>(buf + off);
    if (raw && ntohs(rep->un.echo.id) != ident) continue;
    int seq = ntohs(rep->un.echo.sequence);
    // The range check guards the array index, and `answered` keeps a duplicate reply from counting
    // twice. Pinging this host through a raw socket also delivers the request itself, which the
    // type check rejects.
    if (rep->type == ICMP_ECHOREPLY && seq >= 1 && seq <= sent && !answered[seq - 1]) {
      answered[seq - 1] = true;
      ++received;
    }
  }
  ::close(fd);
  // Nothing could be sent, and the division below needs a nonzero count.
  if (sent == 0) return false;
  double loss = 100.0 * (sent - received) / sent;
  return loss <= max_loss;
}

// Only status 200 counts as reachable. An empty client fails each try, and zero or negative
// `tries` gives false without a call. The pause follows each failure, the last one included.
bool TestURLAccessibleWithClient(const HeadFunc& client, const std::string& url, int tries) {
  for (int n = tries; n > 0; --n) {
    auto status = client ? client(url, std::chrono::seconds(3)) : Result<int>(Err("no client"));
    if (status && *status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    concurrent::PlainPrint("公网探测失败");
  }
  return false;
}

}  // namespace tvl::sutils
