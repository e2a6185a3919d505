/*
 * Adds up the kernel's byte counters of the wired links once a second, derives the speeds from the
 * previous totals and pushes the result to the clients. InitCounter owns the endless loop and
 * calls Tick, which keeps the previous totals under a lock; each result then goes out on a
 * separate task. The password event's handler is independent of this and only judges its payload.
 */
#include "os/internal/application/counter/net_counter.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "os/internal/pkg/netkernel/kernel.h"

namespace tvl::application {
namespace {

// The whole text must be one decimal number: "12x", a trailing newline or a value above 64 bits
// gives nullopt, not a partial number.
std::optional<uint64_t> Counter(netkernel::NetKernel& k, const std::string& link, const char* attr) {
  auto text = k.SysAttr(link, std::string("statistics/") + attr);
  if (!text) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

void to_json(nlohmann::json& j, const NetCounterStat& s) {
  j = nlohmann::json{{"currentTime", s.CurrentTime},
                     {"txTotal", s.TxTotal},
                     {"rxTotal", s.RxTotal},
                     {"txSpeed", s.TxSpeed},
                     {"rxSpeed", s.RxSpeed}};
}

NetCounter::NetCounter(std::shared_ptr<netkernel::NetKernel> kernel, std::function<int64_t()> now_ms)
    : kernel_(std::move(kernel)), now_(std::move(now_ms)) {}

NetCounterStat NetCounter::Tick() {
  NetCounterStat s;
  for (const auto& link : netkernel::GetWireNetworkInterfaces(*kernel_, /*thunderbolt=*/true)) {
    auto tx = Counter(*kernel_, link.name, "tx_bytes");
    auto rx = Counter(*kernel_, link.name, "rx_bytes");
    // A link counts in both totals or in neither, so one unreadable counter drops it from both.
    if (!tx || !rx) continue;  // no statistics
    s.TxTotal += *tx;
    s.RxTotal += *rx;
  }
  std::lock_guard l(mu_);
  if (!first_) {
    // The totals are unsigned, so a smaller new total would wrap to a huge speed without this
    // test. The growth is not divided by the elapsed time: it is a speed per second only because
    // the loop ticks each second.
    s.TxSpeed = s.TxTotal >= prev_tx_ ? s.TxTotal - prev_tx_ : 0;
    s.RxSpeed = s.RxTotal >= prev_rx_ ? s.RxTotal - prev_rx_ : 0;
  }
  first_ = false;
  prev_tx_ = s.TxTotal;
  prev_rx_ = s.RxTotal;
  s.CurrentTime = now_();
  return s;
}

void InitCounter(std::function<std::shared_ptr<osservice::NotificationService>()> notify) {
  concurrent::SafeGo([notify = std::move(notify)] {
    TVL_LOGD("开始网络速率监控");
    auto counter = std::make_shared<NetCounter>(std::make_shared<netkernel::RtnlKernel>(), [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Advancing from the previous deadline, not from the current time, keeps the cost of a tick
      // from adding up as drift.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      NetCounterStat s = counter->Tick();
      concurrent::SafeGo([notify, s] {
        // Asked for on each tick, so a service that becomes available later is picked up; until
        // then the ticks are dropped.
        auto n = notify ? notify() : nullptr;
        if (!n) return;
        nlohmann::json payload;
        to_json(payload, s);
        (void)n->PublishToAll(
            osentity::CommonNotify{std::string(osentity::kEventServerNetCounter), std::move(payload), false});
      });
    }
  });
}

Status HandleUpdateStoragePoolPwd(std::string_view payload) {
  // With exceptions turned off, bad input, an empty payload included, comes back as a discarded
  // value.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_string()) {
    std::string err = j.is_discarded() ? "not JSON" : "not a JSON text";
    TVL_LOGE("async HandleUpdateStoragePoolPwd error: {}", err);
    return Err(err);
  }
  TVL_LOGI("更新存储池秘钥...");
  if (!j.get<std::string>().empty()) {
    // An old sender put the password on the bus: it is not used from there.
    TVL_LOGW("disk_storage_pool_pwd_update: a secret in the event is ignored; the pools are re-keyed in process");
  }
  return Ok();
}

}  // namespace tvl::application
