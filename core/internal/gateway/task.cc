/*
 * Carries task and task-type records to the OS service's task store and fetches tasks back by type
 * and status. The writes send the whole record as the JSON body and return the reply as a Status,
 * while the extract folds a failure into an empty list.
 */
#include "core/internal/gateway/task.h"

#include "core/internal/log/log.h"

namespace tvl::core::gateway {
namespace {

tarvehttp::Response Call(std::string_view method, std::string_view route, tarvehttp::Query q = {},
                         std::optional<nlohmann::json> body = {}) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL(std::string(kAreaTask) + std::string(route));
  a.method = std::string(method);
  a.query = std::move(q);
  a.body = std::move(body);
  return tarvehttp::Request(&a);
}

}  // namespace

Status SaveTaskType(const taskcenter::TaskTypeDO& t) { return StatusOf(Call("POST", "/type/save", {}, nlohmann::json(t))); }

Status SaveTask(const taskcenter::TaskDO& t) { return StatusOf(Call("POST", "/save", {}, nlohmann::json(t))); }

Status UpdateTask(const taskcenter::TaskDO& t, bool persistent) {
  return StatusOf(Call("POST", "/update", {{"persistent", {persistent ? "true" : "false"}}}, nlohmann::json(t)));
}

Status PublishTaskStatusChange(const taskcenter::TaskDO& t, int notify_type) {
  return StatusOf(Call("POST", "/status/change", {{"notifyType", {std::to_string(notify_type)}}}, nlohmann::json(t)));
}

std::vector<taskcenter::TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                   int64_t limit) {
  auto r = Call("GET", "/extract",
                {{"taskType", {task_type}}, {"status", {status}}, {"limit", {std::to_string(limit)}}});
  // An empty result can therefore mean a failed call, data that is not a list, or simply no
  // matching task.
  if (!r.Ok() || !r.data.is_array()) return {};
  std::vector<taskcenter::TaskDO> out;
  for (const auto& j : r.data) {
    // Each record is decoded in its own try, so a malformed one is logged and skipped: with a bad
    // second entry out of three, the first and third are still returned in order.
    try {
      out.push_back(j.get<taskcenter::TaskDO>());
    } catch (const std::exception& e) {
      log::Errorf("extract task of {}: {}", task_type, e.what());
    }
  }
  return out;
}

}  // namespace tvl::core::gateway
