// The reset button: a press held for more than five seconds resets the network
// configuration (every NetworkManager connection deleted, the wired interfaces
// connected afresh, NetworkManager restarted). A shorter press does nothing.
//
// The button is polled once a second, through a GPIO line named in the board
// configuration's reset switch (`num`) or, when that is empty, a 32-bit word of
// physical memory at the switch's `register`. Outside programs (nmcli, killall,
// systemctl) run through RunCmd; time goes through the injectable Platform.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/product/board_config.h"
#include "common/sutils/cmd.h"
#include "common/tvlerrors/error.h"

namespace tvl::resetbutton {

// Button states.
inline constexpr int kPressed = 1;
inline constexpr int kReleased = 2;

inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kHoldTime{5};
inline constexpr std::chrono::seconds kRestartRetry{10};
inline constexpr std::string_view kMemDevice = "/dev/mem";
inline constexpr std::string_view kNetworkManagerUnit = "NetworkManager";

// Reads the button once.
using Checker = std::function<int()>;

// A network link as the reset sees it.
struct Link {
  std::string name;
  bool loopback = false;
};

struct Platform {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  // Waits `d`; false at once when `stop` is requested first.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
  // Starts a background task (crashes caught and logged).
  std::function<void(std::function<void()>)> go;
  std::function<Status(sutils::Command)> run;                 // RunCmd
  std::function<sutils::CmdOutput(sutils::Command)> run_res;  // RunCmdWithRes
  // The system's network links; a failure gives none.
  std::function<std::vector<Link>()> links;
};

// RunCmd/RunCmdWithRes, the steady clock, real waits, SafeGo, the kernel's links.
Platform DefaultPlatform();

// The 32-bit little-endian word at physical `address` of `mem_path` ("/dev/mem"
// under the sandbox root), as 8 upper-case hexadecimal digits. Errors:
// "failed to open /dev/mem: …", "mmap failed: …", "address out of mapped range" (also
// when the device is a file shorter than the word's end).
Result<std::string> ReadMemAddr(uint64_t address, const std::string& mem_path);

// The memory-register checker of `sw`: errors "未配置重置按钮地址" for an empty
// register and "invalid address format: …" for one that does not parse ("0x" hex,
// leading "0" octal, else decimal). Pressed when `on` in upper case ends with the
// word's 8 hex digits; released otherwise and whenever the read fails.
Result<Checker> InitMemAddrChecker(const product::Gpio& sw);

// The GPIO checker of the line named `sw.Num` on the host's GPIO chips: low is
// pressed, high released. Error "未找到对应GPIO: <name>" when no chip has the line.
Result<Checker> InitGPIOChecker(const product::Gpio& sw);

// The network reset and its two "already running" marks. One per process
// (Process()); tests make their own.
class NetworkResetter {
 public:
  explicit NetworkResetter(Platform p);
  // Deletes every NetworkManager connection, connects the wired links (names
  // beginning "eth", "en" or "bond", not loopback) and restarts NetworkManager in the
  // background unless a restart loop already runs. Failures are ignored.
  void ResetNetwork();
  // Runs the callback and then the reset in the background, unless a reset already
  // runs; the mark is cleared afterwards, also when either fails. False when one ran.
  bool StartReset(std::function<void()> callback);
  bool ResetRunning() const { return reset_running_.load(); }
  bool RestartRunning() const { return restart_running_.load(); }
  const Platform& platform() const { return p_; }

  static NetworkResetter& Process();

 private:
  void DoRestartNetwork();
  std::string ActiveState();

  Platform p_;
  std::atomic<bool> reset_running_{false};
  std::atomic<bool> restart_running_{false};
};

// The press detector: Poll() is one tick of the watcher.
class Watcher {
 public:
  Watcher(Checker checker, std::function<void()> callback, NetworkResetter& resetter);
  // Reads the button once at `now`; returns true when this poll started a reset.
  bool Poll(Platform::Clock::time_point now);
  // Polls every second until `stop` (the process's life when never stopped).
  void Run(std::stop_token stop = {});

 private:
  Checker checker_;
  std::function<void()> callback_;
  NetworkResetter& resetter_;
  std::optional<Platform::Clock::time_point> press_start_;
};

// Loads the board configuration and starts the watcher in the background; returns
// at once. Without a configuration (log "载入板载配置失败,不执行重置按钮检测") or
// without a usable checker (log "初始化GPIO失败: <error>") the button is not watched.
void RegisterRSTBtnChecker(std::function<void()> callback);
// As RegisterRSTBtnChecker, with a given resetter and stop token (tests, tools).
void RegisterRSTBtnCheckerWith(std::function<void()> callback, NetworkResetter& resetter, std::stop_token stop);

}  // namespace tvl::resetbutton
