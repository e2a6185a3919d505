// The monitoring handler: the local metrics server's client and its supervised processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/internal/osservice/os_service.h"
#include "os/internal/pkg/promrules/rules.h"

namespace tvl::osservice {

namespace monitor {
// The error of a query while the handler has no client of the metrics server.
inline constexpr std::string_view kErrNoClient = "收集器初始化失败";
}  // namespace monitor

class MonitorService : public OSService {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // An instant query evaluated at `at`, with `timeout` passed to the metrics server as
  // the query's time limit (the call itself gives up a little later). Returns the
  // result as the metrics server's HTTP API shows its "result" field. Errors:
  // "收集器初始化失败" without a client, the client's error (transport, time-out, or
  // "<errorType>: <error>" of a rejected query), "无数据返回", "数据类型错误".
  // Any thread.
  virtual Result<std::string> PrometheusQuery(const std::string& query, TimePoint at,
                                              std::chrono::milliseconds timeout) = 0;
  // A range query over [start, end] every `step`; errors as PrometheusQuery.
  virtual Result<std::string> PrometheusRangeQuery(const std::string& query, TimePoint start, TimePoint end,
                                                   std::chrono::milliseconds step,
                                                   std::chrono::milliseconds timeout) = 0;
  // The built-in alert rules, texts in the default language; none until the handler's
  // set-up has built them. Any thread.
  virtual std::optional<std::vector<promrules::Rule>> PrometheusRules() const = 0;
};

}  // namespace tvl::osservice
