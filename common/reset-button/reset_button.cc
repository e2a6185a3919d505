/*
 * Watches a reset button and, after a long press, deletes the NetworkManager connections and
 * restarts the service. Registration picks a checker, either a memory register or a GPIO line, and
 * a Watcher polls it on a background task. Once the hold time has passed, the Watcher asks
 * NetworkResetter to run the callback and then the reset on another task. Two atomic flags keep a
 * second reset or a second restart loop from starting while one is running. Clock, sleep, tasks,
 * commands and links come through Platform, so they can be replaced.
 */
#include "common/reset-button/reset_button.h"

#include <fcntl.h>
#include <gpiod.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/sleep.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::resetbutton {
namespace {

using std::chrono::milliseconds;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Parses like Go's strconv.ParseUint(s, 0, 64): "0x" hex, "0o"/leading "0" octal,
// "0b" binary, else decimal; "_" separators are not accepted here.
Result<uint64_t> ParseAddress(const std::string& s) {
  // Empty text is refused first because the prefix checks below assume at least one character.
  if (s.empty()) return Err("strconv.ParseUint: parsing \"\": invalid syntax");
  int base = 10;
  std::string_view digits = s;
  // The size must exceed 2, so a bare "0x" is not taken as hex: it falls to the octal branch,
  // where 'x' is an invalid digit. "0xfe" leaves "fe", which gives 15 * 16 + 14 = 254.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Err(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Err(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
    // Letters are decoded for all bases, so this test rejects "08" in octal and "1a" in decimal.
    if (d >= base) return Err(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
    // Tests before multiplying, as the product could wrap. In base 16 with digit 0 the limit is
    // 0x0FFFFFFFFFFFFFFF, so a `v` of 0x1000000000000000 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return Err(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", s));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// getifaddrs lists an interface once per address, so eth0 with an IPv4 and an IPv6 address comes
// up repeatedly; only the first entry of a name is kept. On failure the list is empty.
std::vector<Link> KernelLinks() {
  std::vector<Link> out;
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return out;
  for (auto* p = ifa; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    std::string name = p->ifa_name;
    if (std::any_of(out.begin(), out.end(), [&](const Link& l) { return l.name == name; })) continue;
    out.push_back({name, (p->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(ifa);
  return out;
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.now = [] { return Platform::Clock::now(); };
  p.sleep = concurrent::SleepFor;
  p.go = [](std::function<void()> task) { concurrent::SafeGo(std::move(task)); };
  p.run = [](sutils::Command c) { return sutils::RunCmd(std::move(c)); };
  p.run_res = [](sutils::Command c) { return sutils::RunCmdWithRes(std::move(c)); };
  p.links = KernelLinks;
  return p;
}

// Maps the page that holds the address and returns the 32-bit word there as eight upper-case hex
// digits.
Result<std::string> ReadMemAddr(uint64_t address, const std::string& mem_path) {
  int fd = ::open(mem_path.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("failed to open /dev/mem: open {}: {}", mem_path, std::strerror(errno)));
  long page = ::sysconf(_SC_PAGESIZE);
  uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // mmap needs a page-aligned offset. With 4096-byte pages, address 0x1FFE gives start 0x1000,
  // offset 0xFFE and length 0x1002, which reaches into the next page, so a word across the
  // boundary is mapped in full.
  uint64_t start = address & ~(pageSize - 1);
  uint64_t offset = address - start;
  size_t length = static_cast<size_t>(offset + 4);

  // A plain file (the sandbox's stand-in) shorter than the word would fault on access.
  struct stat st{};
  // Only regular files are measured: a device node reports no useful size and would be refused
  // here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < address + 4) {
    ::close(fd);
    return Err("address out of mapped range");
  }
  void* m = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (m == MAP_FAILED) {
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Err(fmt::format("mmap failed: {}", std::strerror(e)));
  }
  uint8_t b[4];
  std::memcpy(b, static_cast<const uint8_t*>(m) + offset, 4);
  ::munmap(m, length);
  ::close(fd);
  // The lowest byte comes first: bytes 01 00 00 00 give "00000001" whatever the byte order of the
  // host.
  uint32_t word = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                  (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return fmt::format("{:08X}", word);
}

// Address and path are resolved once and captured by value, so the checker does not depend on `sw`
// afterwards. A bad address fails here, not during polling.
Result<Checker> InitMemAddrChecker(const product::Gpio& sw) {
  if (sw.Register.empty()) return Err("未配置重置按钮地址");
  auto addr = ParseAddress(sw.Register);
  if (!addr) return Err(fmt::format("invalid address format: {}", addr.error().msg));
  std::string on = Upper(sw.On);
  std::string mem = sutils::RootPath(kMemDevice);
  uint64_t a = *addr;
  return Checker([on, mem, a]() {
    auto word = ReadMemAddr(a, mem);
    // A failed read counts as released, so it can never trigger a reset.
    if (!word) return kReleased;
    // `on` must end with all eight digits of the word: "0x0000abcd" becomes "0X0000ABCD" and
    // matches "0000ABCD", while a shorter text never matches.
    return std::string_view(on).ends_with(*word) ? kPressed : kReleased;
  });
}

// Finds the line named by `sw.Num` on the first chip that has it. On and Off are not consulted
// here.
Result<Checker> InitGPIOChecker(const product::Gpio& sw) {
  std::string dev = sutils::RootPath("/dev");
  std::error_code ec;
  std::vector<std::string> chips;
  for (std::filesystem::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("gpiochip")) chips.push_back(it->path().string());
  }
  // Directory order is arbitrary; sorting makes the choice repeatable. The order is textual, so
  // gpiochip10 comes before gpiochip2.
  std::sort(chips.begin(), chips.end());
  for (const auto& path : chips) {
    gpiod_chip* chip = ::gpiod_chip_open(path.c_str());
    if (chip == nullptr) continue;
    gpiod_line* line = ::gpiod_chip_find_line(chip, sw.Num.c_str());
    if (line == nullptr) {
      ::gpiod_chip_close(chip);
      continue;
    }
    // A line must be requested before its value can be read. If the request fails the search ends,
    // without trying the remaining chips.
    if (::gpiod_line_request_both_edges_events(line, "tarvelle-reset-button") != 0) {
      int e = errno;
      ::gpiod_chip_close(chip);
      return Err(fmt::format("request line {}: {}", sw.Num, std::strerror(e)));
    }
    // The chip stays open for the watcher's life (the process's).
    std::shared_ptr<gpiod_chip> holder(chip, [](gpiod_chip* c) { ::gpiod_chip_close(c); });
    // `line` belongs to the chip, so the checker holds both; the chip closes when the last copy of
    // the checker goes.
    return Checker([holder, line]() {
      int v = ::gpiod_line_get_value(line);
      return v == 0 ? kPressed : kReleased;  // low is pressed; a failed read counts as released
    });
  }
  return Err("未找到对应GPIO: " + sw.Num);
}

// Functions left empty are filled from the defaults, so a caller may replace just some of them.
NetworkResetter::NetworkResetter(Platform p) : p_(std::move(p)) {
  Platform def = DefaultPlatform();
  if (!p_.now) p_.now = def.now;
  if (!p_.sleep) p_.sleep = def.sleep;
  if (!p_.go) p_.go = def.go;
  if (!p_.run) p_.run = def.run;
  if (!p_.run_res) p_.run_res = def.run_res;
  if (!p_.links) p_.links = def.links;
}

NetworkResetter& NetworkResetter::Process() {
  // Never destroyed: the watcher and a restart loop may run until the process ends.
  static NetworkResetter* r = new NetworkResetter(DefaultPlatform());
  return *r;
}

// Returns false when a reset is already running, and the callback is then dropped. The task
// captures `this`, so the resetter must outlive it.
bool NetworkResetter::StartReset(std::function<void()> callback) {
  if (reset_running_.exchange(true)) return false;
  p_.go([this, callback = std::move(callback)] {
    // The destructor clears the flag even if the callback throws; otherwise no later reset could
    // start.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{reset_running_};
    if (callback) callback();
    ResetNetwork();
  });
  return true;
}

void NetworkResetter::ResetNetwork() {
  concurrent::PlainPrint("执行网络重置");
  sutils::CmdOutput res = p_.run_res(sutils::Cmd("nmcli", {"-f", "UUID", "-t", "connection", "show"}));
  // A failed listing counts as no connections: nothing is deleted, but the links are still
  // connected and the service restarted.
  std::string out = res.ok() ? res.out : std::string();
  if (!out.empty()) {
    size_t pos = 0;
    for (;;) {
      // Splits at newlines, and the piece after the last one ends the loop: "a\nb" gives "a", then
      // "b".
      size_t nl = out.find('\n', pos);
      std::string piece = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      concurrent::PlainPrintf("清理网卡{}", piece);
      (void)p_.run(sutils::Cmd("nmcli", {"connection", "delete", std::string(sutils::TrimSpace(piece))}));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  for (const auto& l : p_.links()) {
    if (l.loopback) continue;
    if (l.name.starts_with("eth") || l.name.starts_with("en") || l.name.starts_with("bond")) {
      (void)p_.run(sutils::Cmd("nmcli", {"dev", "connect", l.name}));
    }
  }
  DoRestartNetwork();
}

// Gives "" when the query fails, which the restart loop treats like a stopped service.
std::string NetworkResetter::ActiveState() {
  auto r = p_.run_res(sutils::Cmd("systemctl", {"show", "-p", "ActiveState", "--value", std::string(kNetworkManagerUnit)}));
  if (!r.ok()) return {};
  return std::string(sutils::TrimSpace(r.out));
}

// Returns without waiting for the restart, so the reset flag may clear while this loop still runs;
// that is why the loop has its own flag.
void NetworkResetter::DoRestartNetwork() {
  (void)p_.run(sutils::Cmd("killall", {"dhclient"}));
  if (restart_running_.exchange(true)) return;
  p_.go([this] {
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{restart_running_};
    auto restart = [this] { (void)p_.run(sutils::Cmd("systemctl", {"restart", std::string(kNetworkManagerUnit)})); };
    restart();
    for (;;) {
      std::string state = ActiveState();
      if (state == "active") break;
      p_.sleep(std::chrono::duration_cast<milliseconds>(kRestartRetry), {});
      // "activating" is left time to finish, since another restart would interrupt it. Other
      // states, including "", trigger a new restart after the pause. There is no limit on
      // attempts.
      if (state != "activating") restart();
    }
    concurrent::PlainPrint("网络重启完成");
  });
}

Watcher::Watcher(Checker checker, std::function<void()> callback, NetworkResetter& resetter)
    : checker_(std::move(checker)), callback_(std::move(callback)), resetter_(resetter) {}

// Called once per tick with the current time. Returns true only when this call started a reset.
bool Watcher::Poll(Platform::Clock::time_point now) {
  if (checker_() != kPressed) {
    // One released reading discards the time held so far, so the press must be seen on every poll.
    press_start_.reset();
    return false;
  }
  if (!press_start_) press_start_ = now;
  if (now - *press_start_ <= kHoldTime) return false;
  concurrent::PlainPrint("正在执行重置网络操作");
  // Starts the count afresh: a button that stays down must be held for the full time again before
  // the next request.
  press_start_.reset();
  return resetter_.StartReset(callback_);
}

// Blocks until `stop` is requested. The reading logged first does not count towards a press.
void Watcher::Run(std::stop_token stop) {
  const Platform& p = resetter_.platform();
  concurrent::PlainPrintf("开启GPIO轮询监听: 原始值: {}", checker_());
  auto next = p.now() + kPollInterval;
  for (;;) {
    auto now = p.now();
    if (next > now && !p.sleep(std::chrono::duration_cast<milliseconds>(next - now), stop)) return;
    if (stop.stop_requested()) return;
    now = p.now();
    next += kPollInterval;
    // If a tick due at 10 intervals is handled at 13.5, `next` would be 11, already past; it moves
    // to 14.5 instead of firing a burst of late polls.
    if (next <= now) next = now + kPollInterval;  // missed ticks are dropped
    Poll(now);
  }
}

// The configuration is read on the calling thread, the checker is set up on the task. `resetter`
// is held by reference and must outlive that task.
void RegisterRSTBtnCheckerWith(std::function<void()> callback, NetworkResetter& resetter, std::stop_token stop) {
  auto board = product::LoadConfig();
  if (!board) {
    concurrent::PlainPrint("载入板载配置失败,不执行重置按钮检测");
    return;
  }
  product::Gpio sw = (*board)->ResetBtn;
  resetter.platform().go([sw, callback = std::move(callback), &resetter, stop]() mutable {
    // A line name takes precedence over a register. The built-in board record has neither, so it
    // ends in the logged error below and nothing is watched.
    auto checker = sw.Num.empty() ? InitMemAddrChecker(sw) : InitGPIOChecker(sw);
    if (!checker) {
      concurrent::PlainPrintf("初始化GPIO失败: {}", checker.error().msg);
      return;
    }
    Watcher w(std::move(*checker), std::move(callback), resetter);
    w.Run(stop);
  });
}

void RegisterRSTBtnChecker(std::function<void()> callback) {
  // An empty stop token can never be triggered, so this watcher runs until the process ends, which
  // Process() allows for by never destroying its resetter.
  RegisterRSTBtnCheckerWith(std::move(callback), NetworkResetter::Process(), {});
}

}  // namespace tvl::resetbutton
