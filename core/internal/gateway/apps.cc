#include "core/internal/gateway/apps.h"

#include "core/internal/gateway/files.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/log/log.h"

namespace tvl::core::gateway {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

tarvehttp::Response Call(std::string_view area, std::string_view suffix, std::string_view method,
                         const osentity::UserGroupNamespace* ugn = nullptr, tarvehttp::Query query = {},
                         std::optional<nlohmann::json> body = std::nullopt) {
  tarvehttp::RequestArgs a;
  a.ugn = ugn;
  a.url = tarvehttp::OSURL(std::string(area) + std::string(suffix));
  a.method = std::string(method);
  a.query = std::move(query);
  a.body = std::move(body);
  return tarvehttp::Request(&a);
}

template <class T>
std::vector<T> Quiet(const tarvehttp::Response& r) {
  auto v = DataOf<std::vector<T>>(r);
  return v ? std::move(*v) : std::vector<T>{};
}

}  // namespace

Result<osentity::AppInfo> GetAppInfoByUser(std::string_view app_code) {
  return DataOf<osentity::AppInfo>(Call(kAreaApp, "/info/by/user", "GET", nullptr, {{"appCode", {std::string(app_code)}}}));
}

Result<std::vector<osentity::AppInfo>> GetInstalledAppList(const osentity::UserGroupNamespace& ugn) {
  return DataOf<std::vector<osentity::AppInfo>>(Call(kAreaApp, "/installed/list", "GET", &ugn));
}

std::vector<osentity::AppInfo> GetPresetAppList() {
  return Quiet<osentity::AppInfo>(Call(kAreaApp, "/preset/list", "GET"));
}

std::vector<osentity::AppInfo> GetNormalAppList() {
  return Quiet<osentity::AppInfo>(Call(kAreaApp, "/normal/list", "GET"));
}

Status AddAppUser(const std::vector<osentity::AppUserInfo>& users) {
  nlohmann::json body = nlohmann::json::array();
  for (const auto& u : users) body.push_back(u);
  return StatusOf(Call(kAreaApp, "/user/add", "POST", nullptr, {}, std::move(body)));
}

Status InstallApp(const osentity::UserGroupNamespace& ugn, std::string_view app_code) {
  return StatusOf(Call(kAreaApp, "/install", "POST", &ugn, {{"appCode", {std::string(app_code)}}}));
}

Status UpdateApp(const osentity::UserGroupNamespace& ugn, std::string_view app_code) {
  return StatusOf(Call(kAreaApp, "/update", "POST", &ugn, {{"appCode", {std::string(app_code)}}}));
}

std::vector<osentity::AppMessageRobotInfo> GetAppMessageRobotInfo(
    const osentity::UserGroupNamespace& ugn, const std::optional<osentity::GetMessageRobotParam>& filter) {
  tarvehttp::Query q;
  if (filter) {
    std::string codes;
    for (const auto& c : filter->AppCodes) codes += (codes.empty() ? "" : ",") + c;
    q["appCodes"] = {codes};
    q["robotCode"] = {filter->RobotCode};
  }
  auto r = Call(kAreaApp, "/robot/info", "GET", &ugn, std::move(q));
  if (!r.Ok() || r.data.is_null()) return {};
  return Quiet<osentity::AppMessageRobotInfo>(r);
}

Status SystemNotify(std::string_view type, std::string_view title, std::string_view content,
                    std::string_view biz_func, std::string_view biz_args) {
  try {
    osentity::NotifyData n;
    n.Source = std::string(osentity::kNoticeSourceSystem);
    n.Type = std::string(type);
    n.Title = std::string(title);
    n.Content = std::string(content);
    n.BizFunc = std::string(biz_func);
    n.BizArgs = std::string(biz_args);
    osentity::CommonNotify c;
    c.EventName = std::string(osentity::kEventServerNotice);
    c.Payload = jsonrec::ToJson(n);
    c.Persist = true;
    return PublishToAll(c);
  } catch (const std::exception& e) {
    log::Errorf("SystemNotify: {}", e.what());
    return Ok();
  }
}

Status SaveTaskType(const taskcenter::TaskTypeDO& t) {
  return StatusOf(Call(kAreaTask, "/type/save", "POST", nullptr, {}, nlohmann::json(t)));
}

Status SaveTask(const taskcenter::TaskDO& t) {
  return StatusOf(Call(kAreaTask, "/save", "POST", nullptr, {}, nlohmann::json(t)));
}

Status UpdateTask(const taskcenter::TaskDO& t, bool persistent) {
  return StatusOf(Call(kAreaTask, "/update", "POST", nullptr, {{"persistent", {Bool(persistent)}}}, nlohmann::json(t)));
}

Result<bool> ClaimTask(const taskcenter::TaskDO& t) {
  auto r = Call(kAreaTask, "/claim", "POST", nullptr, {}, nlohmann::json(t));
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (!r.data.is_boolean()) {
    return Err(Error("decode reply data: want a boolean", std::string(tarvehttp::kCodeRequestErr)));
  }
  return r.data.get<bool>();
}

Result<int64_t> InterruptTasks(const std::vector<std::string>& task_types, int64_t before_ms) {
  nlohmann::json body{{"taskTypes", task_types}};
  if (before_ms > 0) body["before"] = before_ms;
  auto r = Call(kAreaTask, "/interrupt", "POST", nullptr, {}, std::move(body));
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (!r.data.is_number_integer()) return Err(Error("decode reply data: want a number"));
  return r.data.get<int64_t>();
}

Status PublishTaskStatusChange(const taskcenter::TaskDO& t, int notify_type) {
  return StatusOf(Call(kAreaTask, "/status/change", "POST", nullptr, {{"notifyType", {std::to_string(notify_type)}}},
                       nlohmann::json(t)));
}

std::vector<taskcenter::TaskDO> ExtractTasksByType(std::string_view task_type, std::string_view status, int limit) {
  auto r = Call(kAreaTask, "/extract", "GET", nullptr,
                {{"taskType", {std::string(task_type)}}, {"status", {std::string(status)}}, {"limit", {std::to_string(limit)}}});
  if (!r.Ok() || !r.data.is_array()) return {};
  // One record that does not decode is logged and skipped; the others still run.
  std::vector<taskcenter::TaskDO> out;
  for (const auto& j : r.data) {
    try {
      out.push_back(j.get<taskcenter::TaskDO>());
    } catch (const std::exception& e) {
      log::Errorf("extract task of {}: {}", task_type, e.what());
    }
  }
  return out;
}

}  // namespace tvl::core::gateway
