/*
 * Translates requests on the task routes into calls on the task store and wraps each result in an
 * envelope. Where a handler requires a body, an owner or a query value, it checks them first and
 * answers a parameter error without reaching the store. WithStore then fetches the store for that
 * one request, and the handler answers with the store's error or its result. One Routes object is
 * shared by the registered closures, which keep it alive, and its only state is the function that
 * supplies the store.
 */
#include "os/cmd/task/routes_task.h"

#include "os/internal/application/application.h"

#include <charconv>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/task-center/task.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::cmd::task {

namespace {

using taskstore::TaskCenterApp;
using UGN = osentity::UserGroupNamespace;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }

void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

void Fail(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Fail(ctx, st.error());
  Reply(ctx, restjson::OkResJson());
}

// An absent key and an unreadable value both give the default: with def false, "force=T" is true
// but "force=yes" is false.
bool QueryBool(const web::Context& ctx, std::string_view key, bool def) {
  if (!ctx.HasQuery(key)) return def;
  return ParseTruth(ctx.Query(key)).value_or(def);
}

// The whole value must be one decimal number: "-5" is read, while "", "12x", "+5" and a number
// beyond 64 bits give the default instead of an error.
int64_t QueryInt(const web::Context& ctx, std::string_view key, int64_t def) {
  std::string s = ctx.Query(key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return def;
  return v;
}

// The caller's validated owner triple, or nothing (the route answers a param error).
std::optional<UGN> Owner(web::Context& ctx) {
  UGN u = osentity::NewUserGroupNamespaceFromContext([&](std::string_view name) { return ctx.Header(name); });
  if (!osentity::ValidateUserGroupNamespace(u)) return std::nullopt;
  return u;
}

// A body record; a task's owner triple, when present, must pass the validator.
template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  Result<T> rec;
  // Only a task carries an owner. A triple equal to the default one counts as absent and passes;
  // one that is filled in but invalid rejects the whole body.
  if constexpr (std::is_same_v<T, taskcenter::TaskDO>) {
    rec = taskcenter::ParseTaskDO(*body);
    if (rec && !(rec->UGN == UGN{}) && !osentity::ValidateUserGroupNamespace(rec->UGN)) return std::nullopt;
  } else {
    rec = taskcenter::ParseTaskTypeDO(*body);
  }
  // The parser's reason is dropped here, since callers answer the same parameter error for each
  // empty result.
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

class Routes {
 public:
  explicit Routes(std::function<std::shared_ptr<TaskCenterApp>()> store) : store_(std::move(store)) {}

  // Runs fn with the store, or answers that it is not ready.
  template <class F>
  void WithStore(web::Context& ctx, F&& fn) {
    // The store is asked for at each request, so one that starts after registration is picked up.
    // The local pointer also keeps it alive until fn returns. An empty function is handled like a
    // null store.
    auto s = store_ ? store_() : nullptr;
    if (!s) return Reply(ctx, restjson::ErrorResJsonWithMsg("task store not ready"));
    fn(*s);
  }

  void TypeSave(web::Context& ctx) {
    auto t = Body<taskcenter::TaskTypeDO>(ctx);
    if (!t) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.SaveTaskType(*t)); });
  }
  void Save(web::Context& ctx) {
    auto t = Body<taskcenter::TaskDO>(ctx);
    if (!t) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.SaveTask(*t)); });
  }
  void Update(web::Context& ctx) {
    auto t = Body<taskcenter::TaskDO>(ctx);
    if (!t) return ParamErr(ctx);
    const bool persistent = QueryBool(ctx, "persistent", false);
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.UpdateTask(*t, persistent)); });
  }
  void Claim(web::Context& ctx) {
    auto t = Body<taskcenter::TaskDO>(ctx);
    if (!t) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) {
      // There are two levels of outcome: a store failure is answered as an error, while a claim
      // that was lost is a success whose data is false.
      auto won = s.ClaimTask(*t);
      if (!won) return Fail(ctx, won.error());
      ctx.JSON(200, restjson::OkResJson(*won));
    });
  }
  void StatusChange(web::Context& ctx) {
    auto t = Body<taskcenter::TaskDO>(ctx);
    if (!t) return ParamErr(ctx);
    // A missing or unreadable notifyType falls back to NotifyUGN rather than refusing the request.
    const int notify = static_cast<int>(QueryInt(ctx, "notifyType", taskcenter::NotifyUGN));
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.PublishTaskStatusChange(*t, notify)); });
  }
  void Extract(web::Context& ctx) {
    WithStore(ctx, [&](TaskCenterApp& s) {
      // No owner is read from the headers, so the selection does not depend on who calls. An
      // absent type or status is passed on as an empty string, and an absent limit as 0.
      auto tasks = s.ExtractTasksByType(ctx.Query("taskType"), ctx.Query("status"), QueryInt(ctx, "limit", 0));
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(tasks)));
    });
  }
  void List(web::Context& ctx) {
    auto owner = Owner(ctx);
    if (!owner) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) {
      auto page = restjson::NewPaginationFromContext(ctx);
      auto listed =
          s.ListTask(*owner, ctx.Query("taskType"), ctx.Query("status"), QueryBool(ctx, "deleted", false), page);
      if (!listed) return Fail(ctx, listed.error());
      restjson::PagingData<taskcenter::TaskDO> data;
      // The reply repeats the page that was used next to the total and the rows, so a client can
      // work out how many pages remain.
      data.Pagination = page;
      data.Total = listed->first;
      data.Data = std::move(listed->second);
      ctx.JSON(200, restjson::OkResJson(std::move(data)));
    });
  }
  void TypeList(web::Context& ctx) {
    WithStore(ctx, [&](TaskCenterApp& s) {
      auto types = s.ListTaskType();
      if (!types) return Fail(ctx, types.error());
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(*types)));
    });
  }
  // The body {"taskTypes": [...], "before": ms}: the processing tasks of those types
  // (last changed before "before", when given) become failed ("执行中断"); data the count.
  void Interrupt(web::Context& ctx) {
    // Everything in the body is checked before the store is called, so a bad entry at the end of
    // the list cannot leave the earlier types already changed.
    auto body = ctx.ReadJSON();
    if (!body || !body->is_object()) return ParamErr(ctx);
    auto it = body->find("taskTypes");
    if (it == body->end() || !it->is_array() || it->empty()) return ParamErr(ctx);
    std::vector<std::string> types;
    for (const auto& t : *it) {
      // One entry that is not a string, or is empty, refuses the whole request; skipping it would
      // hide the mistake from the caller.
      if (!t.is_string() || t.get_ref<const std::string&>().empty()) return ParamErr(ctx);
      types.push_back(t.get<std::string>());
    }
    // 0 stands for no time limit, so sending "before": 0 is the same as leaving it out. A negative
    // number, 1.5 or "1700" in quotes is a parameter error.
    int64_t before = 0;
    if (auto b = body->find("before"); b != body->end()) {
      if (!b->is_number_integer() || b->get<int64_t>() < 0) return ParamErr(ctx);
      before = b->get<int64_t>();
    }
    WithStore(ctx, [&](TaskCenterApp& s) {
      auto n = s.HandleInterruptTaskOf(types, before);
      if (!n) return Fail(ctx, n.error());
      ctx.JSON(200, restjson::OkResJson(*n));
    });
  }

  using UuidOp = Status (TaskCenterApp::*)(const UGN&, const std::string&);
  // Builds the handler shared by pause, resume, cancel and retry, which differ only in the store
  // method called. It holds a bare this, so the Routes object must outlive the handler.
  web::Handler ByUuid(UuidOp op) {
    return [this, op](web::Context& ctx) {
      auto owner = Owner(ctx);
      std::string uuid = ctx.Query("uuid");
      if (uuid.empty() || !owner) return ParamErr(ctx);
      WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, (s.*op)(*owner, uuid)); });
    };
  }
  void Remove(web::Context& ctx) {
    auto owner = Owner(ctx);
    std::string uuid = ctx.Query("uuid");
    if (uuid.empty() || !owner) return ParamErr(ctx);
    // Anything that is not clearly true leaves force off, so a mistyped value cannot turn it on.
    const bool force = QueryBool(ctx, "force", false);
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.RemoveTask(*owner, uuid, force)); });
  }
  void Clear(web::Context& ctx) {
    auto owner = Owner(ctx);
    std::string type = ctx.Query("taskType");
    std::string status = ctx.Query("status");
    // Type and status are both required here, unlike in List, so a request that forgot a filter is
    // refused instead of clearing with an empty one.
    if (!owner || type.empty() || status.empty()) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) { Answer(ctx, s.ClearTask(*owner, type, status)); });
  }
  void Exist(web::Context& ctx) {
    auto owner = Owner(ctx);
    std::string uuid = ctx.Query("uuid");
    if (uuid.empty() || !owner) return ParamErr(ctx);
    WithStore(ctx, [&](TaskCenterApp& s) {
      // A failed lookup is answered as an error and is not reported as a task that does not exist.
      auto found = s.ExistTask(*owner, uuid);
      if (!found) return Fail(ctx, found.error());
      ctx.JSON(200, restjson::OkResJson(*found));
    });
  }

 private:
  std::function<std::shared_ptr<TaskCenterApp>()> store_;
};

}  // namespace

// Matches exact spellings, so "tRUE" and "yes" give nothing. Keeping nothing apart from false is
// what lets QueryBool fall back to its default.
std::optional<bool> ParseTruth(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

void RegisterTaskRoutesWith(web::RouteGroup& g, std::function<std::shared_ptr<TaskCenterApp>()> store) {
  auto r = std::make_shared<Routes>(std::move(store));
  // Each bound closure holds its own copy of r, so Routes lives as long as a route that uses it.
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); }; };
  g.POST(kRouteTypeSave, bind(&Routes::TypeSave));
  g.POST(kRouteSave, bind(&Routes::Save));
  g.POST(kRouteUpdate, bind(&Routes::Update));
  g.POST(kRouteStatusChange, bind(&Routes::StatusChange));
  g.POST(kRouteClaim, bind(&Routes::Claim));
  g.POST(kRouteInterrupt, bind(&Routes::Interrupt));
  g.GET(kRouteExtract, bind(&Routes::Extract));
  g.GET(kRouteList, bind(&Routes::List));
  g.GET(kRouteTypeList, bind(&Routes::TypeList));
  // The handler is built and run within each request while the closure holds r, which keeps the
  // bare this inside ByUuid valid.
  g.POST(kRoutePause, [r](web::Context& ctx) { r->ByUuid(&TaskCenterApp::PauseTask)(ctx); });
  g.POST(kRouteResume, [r](web::Context& ctx) { r->ByUuid(&TaskCenterApp::ResumeTask)(ctx); });
  g.POST(kRouteCancel, [r](web::Context& ctx) { r->ByUuid(&TaskCenterApp::CancelTask)(ctx); });
  g.POST(kRouteRetry, [r](web::Context& ctx) { r->ByUuid(&TaskCenterApp::RetryTask)(ctx); });
  g.POST(kRouteRemove, bind(&Routes::Remove));
  g.POST(kRouteClear, bind(&Routes::Clear));
  g.GET(kRouteExist, bind(&Routes::Exist));
}

void RegisterTaskRoutes(web::RouteGroup& group, const osservice::TvlService&, const application::Application& app) {
  // Only the address of app is kept, so the application must outlive the routes. TaskStore is
  // called per request because the store may not exist yet at registration.
  RegisterTaskRoutesWith(group, [a = &app] { return a->TaskStore(); });
}

}  // namespace tvl::cmd::task
