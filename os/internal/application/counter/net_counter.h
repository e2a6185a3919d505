// The network counter: once a second, the appliance's total traffic on its wired
// links and the traffic of the last second, pushed to every connected client as
// "server_net_counter" (the throughput display).
//
// And the OS service's handler of "disk_storage_pool_pwd_update": the event tells
// that the administrator's password changed. The new password never travels on the
// bus: the password routes hand it to the storage service's re-keying in process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "os/internal/pkg/netkernel/kernel.h"
#include "os/internal/osservice/notification_service.h"

namespace tvl::application {

inline constexpr std::string_view kEventStoragePoolPwdUpdate = "disk_storage_pool_pwd_update";

struct NetCounterStat {
  int64_t CurrentTime = 0;  // ms
  uint64_t TxTotal = 0;
  uint64_t RxTotal = 0;
  uint64_t TxSpeed = 0;
  uint64_t RxSpeed = 0;
};
void to_json(nlohmann::json& j, const NetCounterStat& s);

// The counter's state between ticks.
class NetCounter {
 public:
  NetCounter(std::shared_ptr<netkernel::NetKernel> kernel, std::function<int64_t()> now_ms);
  // One tick: sums the byte counters of the wired links (thunderbolt included) that
  // have statistics. The speeds are the growth since the previous tick; on the first
  // tick, and for a total that went down (a link gone or reset), they are 0.
  NetCounterStat Tick();

 private:
  std::shared_ptr<netkernel::NetKernel> kernel_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  bool first_ = true;
  uint64_t prev_tx_ = 0, prev_rx_ = 0;
};

// Starts the once-a-second loop on a background task: each tick's notice is pushed
// to everybody (not kept) on a task of its own; the push's result is ignored.
void InitCounter(std::function<std::shared_ptr<osservice::NotificationService>()> notify);

// The handler of "disk_storage_pool_pwd_update". The payload must be a JSON text
// (anything else is logged and returned, so the bus delivers it again); a text that
// is not empty is a password on the bus: it is not used, and the event is done.
Status HandleUpdateStoragePoolPwd(std::string_view payload);

}  // namespace tvl::application
