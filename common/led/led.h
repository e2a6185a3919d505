// Status LEDs: the system LED, the network LED and one LED per disk bay, each with a
// blue and a red element, driven as the board configuration describes them.
//
// Two drivers write the switches: the memory-register driver (1, the default) runs
// `memtool mw <register> <value>`; the embedded-controller driver (2, boards of the
// brand "VANTERHOLM") holds "/dev/port" open and writes nothing. The board "WZ4" has
// no configured LEDs but two kernel LEDs ("/sys/class/leds/sata1" and "sata2") that the
// handler takes over to flash blink codes.
//
// One Handler per process (InitHandler / GetHandler). Requests for one LED are
// serialised by the LED's own lock; different LEDs run in parallel; blink tasks run
// in the background until a later request on the same LED cancels them. Failures of
// memtool and of the kernel-LED writes are ignored. Time (periods, waits) goes through
// the injectable Platform so that tests run on a virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/product/board_config.h"
#include "common/tvlerrors/error.h"

namespace tvl::led {

// Colours; every value other than kRed is taken as blue.
inline constexpr int kBlue = 1;
inline constexpr int kRed = 2;

// LED states.
inline constexpr int kStateOn = 0;         // the chosen colours steadily on
inline constexpr int kStateOff = 1;        // the chosen colours off
inline constexpr int kStateBlinkFast = 2;  // period 100 ms
inline constexpr int kStateBlinkSlow = 3;  // period 500 ms
inline constexpr int kStatePowerOff = 4;   // the whole LED off

// Kinds of bay LEDs; a bay LED is labelled "<kind>:<id>".
using LEDBlockType = std::string;
inline constexpr std::string_view kBlockHctl = "hctl";
inline constexpr std::string_view kBlockNvme = "nvme";

inline constexpr std::string_view kLabelSystem = "system";
inline constexpr std::string_view kLabelNetwork = "network";
inline constexpr std::string_view kBoardWZ4 = "WZ4";
inline constexpr std::string_view kECPortPath = "/dev/port";
inline constexpr std::string_view kKernelLedDir = "/sys/class/leds/sata";  // + 1 or 2

// Drivers.
inline constexpr int kDriverMemory = 1;
inline constexpr int kDriverEC = 2;

// What the handler needs from the machine. Every member has a working default.
struct Platform {
  using Clock = std::chrono::steady_clock;
  // Runs `memtool` with these arguments; the result is ignored by the handler.
  std::function<void(const std::vector<std::string>& args)> memtool;
  // The current time.
  std::function<Clock::time_point()> now;
  // Waits `d`; returns false at once when `stop` is requested first. A default token
  // (never stopped) waits the whole time.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
  // Starts a background task (crashes caught and logged).
  std::function<void(std::function<void()>)> go;
  // Writes `value` into an existing kernel attribute file (a host path).
  std::function<Status(const std::string& path, std::string_view value)> write_entry;
};

// memtool through RunCmd, the steady clock, real waits, SafeGo, plain file writes.
Platform DefaultPlatform();

// The base-2 digits of a blink code, most significant first, without leading zeros;
// code 0 gives no digits; a negative code is an error.
Result<std::vector<int>> BlinkDigits(int64_t code);

class Handler {
 public:
  // `board` may be null (configuration not loaded): every operation then does nothing.
  // The brand "VANTERHOLM" selects driver 2, any other driver 1.
  Handler(std::shared_ptr<const product::MainBoard> board, Platform platform);
  // Cancels every blink task and waits until all have ended.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The mode and pool states, on the "system" LED (the "network" LED when the board
  // has no "system" LED). Nothing on the "WZ4" board.
  void StatusNormal();      // blue on
  void StatusDegraded();    // red and blue on
  void StatusAbnormal();    // red slow blink
  void StatusUnregister();  // red on
  void StatusConnecting();  // blue slow blink
  void StatusUpdating();    // blue fast blink
  // The network LED. On the "WZ4" board: ReleaseLeds, ReleaseLeds, blink code 2.
  void StatusNetworkNormalWan();  // blue on
  void StatusNetworkNormalLan();  // blue slow blink
  void StatusNetworkAbnormal();   // red slow blink

  // The LED labelled "<blockType>:<id>"; nothing for an empty id or on "WZ4".
  void BlockSetLED(const LEDBlockType& blockType, const std::string& id, const std::vector<int>& colors, int state);
  // Every LED labelled "hctl…" or "nvme…" gets state 4. Nothing on "WZ4".
  void BlockPowerOffAll();

  // Kernel LEDs of the "WZ4" board.
  Status HijackLeds();
  void ReleaseLeds();
  bool IsLedHijacked();
  // Shows `code` in base 2 on both kernel LEDs, `count` times (less than 1: without
  // end). Does nothing while the LEDs are already taken over.
  Status WZ4BlinkInfo(int64_t code, int count);

  int Driver() const { return driver_; }
  bool IsWZ4() const;
  const std::shared_ptr<const product::MainBoard>& Board() const { return board_; }

 private:
  void StatusLed(const std::vector<int>& colors, int state);
  void RegisterControlLED(const std::string& label, const std::vector<int>& colors, int state);
  void ControlRegister(const std::string& reg, const std::string& value);
  void BlinkLED(std::stop_token stop, product::Gpio sw, std::chrono::milliseconds period);
  void LoopBlink(std::stop_token stop, std::vector<int> digits, int count);
  void WriteBoth(std::string_view entry, std::string_view value);
  // Starts one task per item of `tasks` under one cancel registered as `key`,
  // replacing (not cancelling) any entry.
  void StartTasks(const std::string& key, std::vector<std::function<void(std::stop_token)>> tasks);
  // Removes and cancels the task under `key`; true when there was one.
  bool CancelTask(const std::string& key);
  std::shared_ptr<std::mutex> LabelLock(const std::string& label);

  std::shared_ptr<const product::MainBoard> board_;
  std::map<std::string, product::Led> leds_;
  Platform platform_;
  int driver_ = kDriverMemory;

  std::mutex tasks_mu_;
  std::map<std::string, std::stop_source> cancels_;
  std::condition_variable running_cv_;
  int running_ = 0;

  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> label_locks_;
};

// Builds the process-wide handler from the board configuration. On a configuration
// error logs "载入板载配置失败: <error>", keeps a handler without LEDs and returns the
// error. Brand "VANTERHOLM": opens "/dev/port" (kept for the process), logs the
// outcome and chooses driver 2. Call once at program start, before other threads use
// GetHandler.
Status InitHandler();
// As InitHandler, with a given platform (tests, tools).
Status InitHandlerWith(Platform platform);

// The process-wide handler; a handler without LEDs before InitHandler ran.
Handler& GetHandler();

}  // namespace tvl::led
