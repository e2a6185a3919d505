/*
 * Turns LED requests into register writes through memtool or, on the WZ4 board, into writes to two
 * kernel LED entries. A request for a labelled LED takes that label's lock, cancels a running
 * blink, switches both elements off and then applies the new state. Blink loops go through
 * StartTasks, which stores a stop source under a key and counts running tasks so that the
 * destructor can wait for them. Blink codes first take over the kernel triggers, then loop over
 * binary digits until cancelled or counted out. The process-wide handler is swapped and read under
 * one mutex.
 */
#include "common/led/led.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/sleep.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::led {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFastPeriod{100};
constexpr milliseconds kSlowPeriod{500};
constexpr milliseconds kCancelSettle{500};  // lets a cancelled blink write its last value
constexpr milliseconds kReleaseSettle{1000};
constexpr milliseconds kCodeTick{500};
// On-time for a 0 digit of a blink code; a 1 digit uses kLongOn, and kBlinkGap follows either.
constexpr milliseconds kShortOn{100};
constexpr milliseconds kLongOn{300};
constexpr milliseconds kBlinkGap{50};
constexpr std::string_view kWZ4TaskKey = "WZ4";
constexpr std::string_view kMemtool = "memtool";
constexpr std::string_view kMemtoolWrite = "mw";

// A ticker as the blink loops use it: ticks every period from its start; at most one
// missed tick waits to be taken, the rest are dropped.
class Ticker {
 public:
  Ticker(const Platform& p, milliseconds period) : p_(p), period_(period), next_(p.now() + period) {}
  // Waits for the next tick; false when `stop` was requested first.
  bool Wait(std::stop_token stop) {
    // Checked before looking for an overdue tick, so a cancelled loop ends here even when a tick
    // is already waiting.
    if (stop.stop_requested()) return false;
    auto now = p_.now();
    if (next_ > now) {
      if (!p_.sleep(std::chrono::duration_cast<milliseconds>(next_ - now), stop)) return false;
      // Advances from the planned time, not from the current one, so that late wake-ups do not add
      // up.
      next_ += period_;
      return true;
    }
    // A tick is waiting; the ones after it were dropped.
    auto behind = (now - next_) / period_ + 1;
    // Jumps past the dropped ticks to the first one still ahead. With a period of 100, next_ at
    // 300 and now at 550, behind is 250 / 100 + 1 = 3 and next_ becomes 600.
    next_ += period_ * behind;
    return true;
  }

 private:
  const Platform& p_;
  milliseconds period_;
  Platform::Clock::time_point next_;
};

std::string KernelLedEntry(int n, std::string_view entry) {
  return sutils::RootPath(std::string(kKernelLedDir) + std::to_string(n) + "/" + std::string(entry));
}

Status WriteEntry(const std::string& path, std::string_view value) {
  // Kernel attribute files exist already: no creation, truncate like a sysfs store.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) != value.size()) return Err("write " + path + ": " + std::strerror(e));
  return Ok();
}

Result<std::string> ReadEntry(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Err("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit of ss but not the bad bit of in, so it is returned as an empty
  // string, not as an error.
  if (in.bad()) return Err("read " + path);
  return ss.str();
}

// The trigger entry names "none" as the active trigger: the kernel lists every trigger
// with the active one in brackets. The sandbox's plain stand-in file holds only the
// last value written, which is accepted as well.
bool TriggerIsNone(const std::string& content) {
  // "none [sata1] disk-activity" has no bracketed none and is not equal to "none" either, so it
  // gives false.
  if (content.find("[none]") != std::string::npos) return true;
  std::string_view t = content;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t == "none";
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.memtool = [](const std::vector<std::string>& args) {
    (void)sutils::RunCmd(sutils::Cmd(std::string(kMemtool), args));
  };
  p.now = [] { return Platform::Clock::now(); };
  p.sleep = concurrent::SleepFor;
  p.go = [](std::function<void()> task) { concurrent::SafeGo(std::move(task)); };
  p.write_entry = [](const std::string& path, std::string_view value) { return WriteEntry(path, value); };
  return p;
}

Result<std::vector<int>> BlinkDigits(int64_t code) {
  if (code < 0) return Err(fmt::format("invalid blink code {}: not a base-2 number", code));
  std::vector<int> digits;
  // Takes the lowest bit and inserts it at the front, which leaves the highest bit first: 5 builds
  // {1}, {0, 1}, {1, 0, 1}.
  for (uint64_t v = static_cast<uint64_t>(code); v != 0; v >>= 1) digits.insert(digits.begin(), static_cast<int>(v & 1));
  return digits;
}

Handler::Handler(std::shared_ptr<const product::MainBoard> board, Platform platform)
    : board_(std::move(board)), platform_(std::move(platform)) {
  Platform def = DefaultPlatform();
  // Members left empty by the caller get the default, so the rest of the class calls them without
  // checking.
  if (!platform_.memtool) platform_.memtool = def.memtool;
  if (!platform_.now) platform_.now = def.now;
  if (!platform_.sleep) platform_.sleep = def.sleep;
  if (!platform_.go) platform_.go = def.go;
  if (!platform_.write_entry) platform_.write_entry = def.write_entry;
  if (board_) {
    for (const auto& l : board_->Leds) leds_[l.Label] = l;  // a later entry replaces
    if (board_->BrandName == product::kBrandVanterholm) driver_ = kDriverEC;
  }
}

Handler::~Handler() {
  std::unique_lock lk(tasks_mu_);
  for (auto& [k, s] : cancels_) s.request_stop();
  cancels_.clear();
  // Tasks hold a raw `this`, so the members must outlive them. The wait releases tasks_mu_, which
  // a finishing task needs in order to lower running_.
  running_cv_.wait(lk, [this] { return running_ == 0; });
}

bool Handler::IsWZ4() const { return board_ && board_->Name == kBoardWZ4; }

std::shared_ptr<std::mutex> Handler::LabelLock(const std::string& label) {
  std::lock_guard lk(locks_mu_);
  // Entries are never erased, so requests for one label keep sharing one mutex. A label without an
  // LED gets an entry too.
  auto& m = label_locks_[label];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Handler::StartTasks(const std::string& key, std::vector<std::function<void(std::stop_token)>> tasks) {
  std::stop_source src;
  {
    std::lock_guard lk(tasks_mu_);
    // The stored copy shares its stop state with src, so request_stop in CancelTask reaches the
    // tokens handed to the tasks below.
    cancels_[key] = src;
    // Counted before the tasks are launched; otherwise the destructor could see zero while a task
    // is still waiting to start.
    running_ += static_cast<int>(tasks.size());
  }
  for (auto& task : tasks) {
    platform_.go([this, task = std::move(task), token = src.get_token()] {
      // Lowers the count when the task returns or throws. Notifying under the lock keeps the
      // destructor from finishing its wait, and so from destroying running_cv_, during notify_all.
      struct Done {
        Handler* h;
        ~Done() {
          std::lock_guard lk(h->tasks_mu_);
          --h->running_;
          h->running_cv_.notify_all();
        }
      } done{this};
      task(token);
    });
  }
}

// True means that an entry existed, not that its task is still running: a LoopBlink that reached
// its count leaves its entry behind until it is cancelled here.
bool Handler::CancelTask(const std::string& key) {
  std::lock_guard lk(tasks_mu_);
  auto it = cancels_.find(key);
  if (it == cancels_.end()) return false;
  it->second.request_stop();
  cancels_.erase(it);
  return true;
}

void Handler::ControlRegister(const std::string& reg, const std::string& value) {
  if (driver_ != kDriverMemory) return;
  platform_.memtool({std::string(kMemtoolWrite), reg, value});
}

void Handler::BlinkLED(std::stop_token stop, product::Gpio sw, milliseconds period) {
  ControlRegister(sw.Register, sw.On);
  Ticker ticker(platform_, period);
  for (;;) {
    // In the first round the tick and the sleep below add up to two periods of light. Later the
    // tick is already overdue after the off and on phases, so Wait returns at once and the phases
    // last one period each.
    if (!ticker.Wait(stop)) break;
    if (!platform_.sleep(period, stop)) break;
    ControlRegister(sw.Register, sw.Off);
    if (!platform_.sleep(period, stop)) break;
    ControlRegister(sw.Register, sw.On);
  }
  // Reached on each way out of the loop, so a cancelled blink ends dark. This write can come after
  // the cancel request, which is why RegisterControlLED waits after cancelling.
  ControlRegister(sw.Register, sw.Off);
}

void Handler::RegisterControlLED(const std::string& label, const std::vector<int>& colors, int state) {
  auto lock = LabelLock(label);
  std::lock_guard lk(*lock);
  auto it = leds_.find(label);
  if (it == leds_.end()) return;
  const product::Led& led = it->second;

  // Without the wait, the last Off of the old loop could land after the new On and darken the LED.
  // The empty token keeps the wait from being cut short, and further requests for this label queue
  // behind the lock meanwhile.
  if (CancelTask(label)) platform_.sleep(kCancelSettle, {});

  // Both elements go off whatever colours were asked for, so a colour from the previous state does
  // not stay lit.
  ControlRegister(led.Blue.Register, led.Blue.Off);
  ControlRegister(led.Red.Register, led.Red.Off);
  if (state == kStatePowerOff) return;

  std::vector<product::Gpio> switches;
  bool blue = false, red = false;
  // Keeps the first mention of a colour and its order: {kRed, kRed, 7} collects Red, then Blue.
  for (int c : colors) {
    if (c == kRed) {
      if (!red) switches.push_back(led.Red);
      red = true;
    } else {
      if (!blue) switches.push_back(led.Blue);
      blue = true;
    }
  }

  switch (state) {
    case kStateOn:
      for (const auto& s : switches) ControlRegister(s.Register, s.On);
      return;
    case kStateOff:
      for (const auto& s : switches) ControlRegister(s.Register, s.Off);
      return;
    case kStateBlinkFast:
    case kStateBlinkSlow: {
      milliseconds period = state == kStateBlinkFast ? kFastPeriod : kSlowPeriod;
      // One cancel for the whole LED; one blinking loop per collected switch.
      std::vector<std::function<void(std::stop_token)>> tasks;
      for (const auto& sw : switches) {
        // The switch is captured by value because the loop outlives the local vector.
        tasks.push_back([this, sw, period](std::stop_token stop) { BlinkLED(stop, sw, period); });
      }
      StartTasks(label, std::move(tasks));
      return;
    }
    default:
      std::printf("Unknown state for LED %s\n", label.c_str());
      std::fflush(stdout);
  }
}

void Handler::StatusLed(const std::vector<int>& colors, int state) {
  if (!board_ || IsWZ4()) return;
  // A board with neither label ends in RegisterControlLED, which returns on an unknown label.
  std::string label(leds_.count(std::string(kLabelSystem)) ? kLabelSystem : kLabelNetwork);
  RegisterControlLED(label, colors, state);
}

void Handler::StatusNormal() { StatusLed({kBlue}, kStateOn); }
void Handler::StatusDegraded() { StatusLed({kRed, kBlue}, kStateOn); }
void Handler::StatusAbnormal() { StatusLed({kRed}, kStateBlinkSlow); }
void Handler::StatusUnregister() { StatusLed({kRed}, kStateOn); }
void Handler::StatusConnecting() { StatusLed({kBlue}, kStateBlinkSlow); }
void Handler::StatusUpdating() { StatusLed({kBlue}, kStateBlinkFast); }

void Handler::StatusNetworkNormalWan() {
  if (!board_) return;
  if (IsWZ4()) return ReleaseLeds();
  RegisterControlLED(std::string(kLabelNetwork), {kBlue}, kStateOn);
}

void Handler::StatusNetworkNormalLan() {
  if (!board_) return;
  if (IsWZ4()) return ReleaseLeds();
  RegisterControlLED(std::string(kLabelNetwork), {kBlue}, kStateBlinkSlow);
}

void Handler::StatusNetworkAbnormal() {
  if (!board_) return;
  // Code 2 has the digits 1 and 0: a 300 ms flash, then a 100 ms flash, repeated until ReleaseLeds
  // cancels it.
  if (IsWZ4()) {
    (void)WZ4BlinkInfo(2, 0);
    return;
  }
  RegisterControlLED(std::string(kLabelNetwork), {kRed}, kStateBlinkSlow);
}

void Handler::BlockSetLED(const LEDBlockType& blockType, const std::string& id, const std::vector<int>& colors,
                          int state) {
  if (!board_ || id.empty() || IsWZ4()) return;
  RegisterControlLED(blockType + ":" + id, colors, state);
}

void Handler::BlockPowerOffAll() {
  if (!board_ || IsWZ4()) return;
  // leds_ is filled in the constructor and not changed afterwards, so it is walked without a lock.
  // A bay that was blinking adds its own settle wait.
  for (const auto& [label, led] : leds_) {
    if (label.starts_with(kBlockHctl) || label.starts_with(kBlockNvme)) RegisterControlLED(label, {}, kStatePowerOff);
  }
}

void Handler::WriteBoth(std::string_view entry, std::string_view value) {
  (void)platform_.write_entry(KernelLedEntry(1, entry), value);
  (void)platform_.write_entry(KernelLedEntry(2, entry), value);
}

bool Handler::IsLedHijacked() {
  for (int n : {1, 2}) {
    auto c = ReadEntry(KernelLedEntry(n, "trigger"));
    // The answer comes from the trigger files, not from a member. An unreadable entry counts as
    // not taken over, and both LEDs must show none.
    if (!c || !TriggerIsNone(*c)) return false;
  }
  return true;
}

Status Handler::HijackLeds() {
  if (IsLedHijacked()) return Ok();
  // Both triggers are written before either result is checked, so a failure on the first LED does
  // not skip the second.
  auto a = platform_.write_entry(KernelLedEntry(1, "trigger"), "none");
  auto b = platform_.write_entry(KernelLedEntry(2, "trigger"), "none");
  if (!a) return a;
  if (!b) return b;
  concurrent::PlainPrint("劫持LED");
  return Ok();
}

void Handler::ReleaseLeds() {
  if (!IsLedHijacked()) return;
  CancelTask(std::string(kWZ4TaskKey));
  // LoopBlink notices a cancel between rounds, not inside one. A round of code 2 takes 350 + 150 =
  // 500 ms, so it finishes within this wait, before the triggers go back to the kernel.
  platform_.sleep(kReleaseSettle, {});
  (void)platform_.write_entry(KernelLedEntry(1, "trigger"), "sata1");
  (void)platform_.write_entry(KernelLedEntry(2, "trigger"), "sata2");
  concurrent::PlainPrint("释放LED");
}

Status Handler::WZ4BlinkInfo(int64_t code, int count) {
  // The none trigger also marks a code as being shown, so a repeated call returns Ok and starts no
  // second loop. It stays set after a counted code ends; ReleaseLeds must run before another code
  // can start.
  if (IsLedHijacked()) return Ok();
  if (auto st = HijackLeds(); !st) return st;
  auto digits = BlinkDigits(code);
  if (!digits) return Err(digits.error());
  StartTasks(std::string(kWZ4TaskKey),
             {[this, d = std::move(*digits), count](std::stop_token stop) { LoopBlink(stop, d, count); }});
  return Ok();
}

void Handler::LoopBlink(std::stop_token stop, std::vector<int> digits, int count) {
  concurrent::PlainPrint("开始LED闪烁");
  Ticker ticker(platform_, kCodeTick);
  int shown = 0;
  for (;;) {
    if (!ticker.Wait(stop)) {
      concurrent::PlainPrint("停止LED闪烁,上下文已停止");
      return;
    }
    for (int d : digits) {
      WriteBoth("brightness", "1");
      // The empty token lets a started round run to its end, so the brightness is left at 0.
      platform_.sleep(d == 0 ? kShortOn : kLongOn, {});
      WriteBoth("brightness", "0");
      platform_.sleep(kBlinkGap, {});
    }
    ++shown;
    if (count >= 1 && shown >= count) {
      concurrent::PlainPrintf("停止LED闪烁,闪烁次数达到上限{}", count);
      return;
    }
  }
}

namespace {

// The process-wide handler is never destroyed at exit: its blink tasks may still log
// while other statics are being torn down. A handler replaced by a later InitHandler is
// destroyed (its tasks cancelled and awaited).
std::mutex g_handler_mu;
Handler* g_handler = nullptr;
int g_ec_port_fd = -1;

// Call with g_handler_mu held. Deleting the old handler blocks until its tasks end and invalidates
// references that GetHandler gave out earlier.
void Install(Handler* h) {
  Handler* old = g_handler;
  g_handler = h;
  delete old;
}

}  // namespace

Status InitHandlerWith(Platform platform) {
  auto board = product::LoadConfig();
  std::lock_guard lk(g_handler_mu);
  if (!board) {
    concurrent::PlainPrintf("载入板载配置失败: {}", board.error().msg);
    Install(new Handler(nullptr, std::move(platform)));
    return Err(board.error());
  }
  Install(new Handler(*board, std::move(platform)));
  // The port is opened once per process; after a failed open the descriptor stays negative and a
  // later call tries again. A failure is logged but does not change the returned status.
  if ((*board)->BrandName == product::kBrandVanterholm && g_ec_port_fd < 0) {
    std::string port = sutils::RootPath(kECPortPath);
    g_ec_port_fd = ::open(port.c_str(), O_RDWR | O_CLOEXEC);
    if (g_ec_port_fd < 0) {
      concurrent::PlainPrint(std::string("初始化失败:open ") + port + ": " + std::strerror(errno));
    } else {
      concurrent::PlainPrint("EC初始化成功");
    }
  }
  return Ok();
}

Status InitHandler() { return InitHandlerWith(DefaultPlatform()); }

Handler& GetHandler() {
  std::lock_guard lk(g_handler_mu);
  if (g_handler == nullptr) g_handler = new Handler(nullptr, DefaultPlatform());
  return *g_handler;
}

}  // namespace tvl::led
