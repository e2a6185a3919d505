/*
 * Serves the resource permission routes: it checks each request, asks the permission service and
 * wraps the outcome in a JSON envelope that is sent with HTTP 200 even for refusals. The
 * registration functions bind the routes to one shared Routes object, which keeps no request state
 * and fetches its services through the Deps callbacks while a request is handled. Changing
 * requests pass three gates in order: valid input, administrator, service present. Reading
 * requests skip the administrator gate.
 */
#include "os/cmd/permission/routes_permission.h"

#include "common/osentity/account.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::permissionroutes {

namespace {

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }

// The request context goes along so that the message can be given in the caller's language.
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

// One instance serves all six routes, so anything added here beyond the callbacks would be shared
// between requests.
class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {}

  // The local shared pointer keeps the service alive until fn returns. fn runs at once and is not
  // stored, which is why the handlers may capture their locals by reference. An unset callback and
  // a null service get the same answer.
  template <class F>
  void WithPerms(web::Context& ctx, F&& fn) {
    auto p = d_.permissions ? d_.permissions() : nullptr;
    if (!p) return Reply(ctx, restjson::ErrorResJsonWithMsg("permission service not ready"));
    fn(*p);
  }

  // True when the caller is the administrator; otherwise answers and returns false.
  bool RequireAdmin(web::Context& ctx) {
    // Refusal is the default: a missing user service, an empty name, an unknown user and an
    // ordinary user all end in the same forbidden answer. On false the reply has already been
    // written, so the caller must return without another.
    auto users = d_.users ? d_.users() : nullptr;
    const std::string name = ctx.Username();
    std::optional<osentity::UserInfo> u;
    if (users && !name.empty()) u = users->SearchUser({name, false});
    if (u && u->Admin) return true;
    Reply(ctx, restjson::ErrorResJsonWithError(
                   ctx, I18nError(std::string(codes::kForbidden), std::string(kKeyPermissionDenied))));
    return false;
  }

  void List(web::Context& ctx) {
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(p.ListResourcePermission())));
    });
  }
  // An unknown resource is not an error: the reply is a success whose data is null.
  void Info(web::Context& ctx) {
    const std::string module = ctx.Query("resourceModule"), name = ctx.Query("resourceName");
    if (module.empty() || name.empty()) {
      return Reply(ctx, restjson::ErrorResJson(codes::kParamErr, "参数错误"));
    }
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      auto e = p.GetResourcePermission(module, name);
      ctx.JSON(200, restjson::OkResJson(e ? nlohmann::json(*e) : nlohmann::json(nullptr)));
    });
  }
  void Upsert(web::Context& ctx) {
    // A body that cannot be read within 64 KiB is answered as a parameter error, like malformed
    // JSON.
    auto body = ctx.Body(64 * 1024);
    if (!body) return ParamErr(ctx);
    auto e = jsonrec::Parse<osentity::ResourcePermission>(*body);
    // The parse result is tested first, because the later conditions dereference it. A strategy of
    // 0 is refused, as are empty names.
    if (!e || e->ResourceModule.empty() || e->ResourceName.empty() || e->Strategy == 0) return ParamErr(ctx);
    // Names are stored joined by ","; only valid user names keep the lists intact.
    for (const auto* list : {&e->Blacklist, &e->Whitelist}) {
      for (const auto& n : *list) {
        // Joined into a list, "a,b" would come back as the two names a and b. One bad name refuses
        // the whole request, before anything is stored.
        if (!osentity::ValidateUserName(n)) return ParamErr(ctx);
      }
    }
    // This comes after the input checks, so a malformed request gets the parameter error whoever
    // sends it, and before the service lookup, so others are refused even when the service is
    // absent.
    if (!RequireAdmin(ctx)) return;
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      auto st = p.UpsertResourcePermission(*e);
      if (!st) return Reply(ctx, restjson::ErrorResJsonWithMsg(st.error().msg));
      Reply(ctx, restjson::OkResJson());
    });
  }
  // The resource is named by the query, not by a body, even though this is a POST route.
  void Delete(web::Context& ctx) {
    const std::string module = ctx.Query("resourceModule"), name = ctx.Query("resourceName");
    if (module.empty() || name.empty()) return ParamErr(ctx);
    if (!RequireAdmin(ctx)) return;
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      auto st = p.DeleteResourcePermission(module, name);
      if (!st) return Reply(ctx, restjson::ErrorResJsonWithMsg(st.error().msg));
      Reply(ctx, restjson::OkResJson());
    });
  }
  void Verify(web::Context& ctx) {
    const std::string module = ctx.Query("resourceModule"), name = ctx.Query("resourceName");
    if (module.empty() || name.empty()) return ParamErr(ctx);
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      // The name checked is the caller's own, not a query value. Without an identity it is empty,
      // and it is passed on as such rather than refused.
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(p.VerifyUserPermission(module, name, ctx.Username()))));
    });
  }
  void Users(web::Context& ctx) {
    const std::string module = ctx.Query("resourceModule"), name = ctx.Query("resourceName");
    if (module.empty() || name.empty()) return ParamErr(ctx);
    WithPerms(ctx, [&](osservice::PermissionService& p) {
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(p.GetUsersWithPermission(module, name))));
    });
  }

 private:
  Deps d_;
};

}  // namespace

void RegisterPermissionRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The container lives as long as the process; its slots are read at each request.
  const osservice::TvlService* s = &svc;
  RegisterPermissionRoutesWith(group, Deps{.permissions = [s] { return s->permission; }, .users = [s] { return s->user; }});
}

void RegisterPermissionRoutesWith(web::RouteGroup& group, Deps deps) {
  auto r = std::make_shared<Routes>(std::move(deps));
  // Each handler holds its own copy of the shared pointer, so the Routes object lives as long as a
  // registered handler does, well after this function has returned.
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& c) { ((*r).*fn)(c); }; };
  group.GET("/list", bind(&Routes::List));
  group.GET("/info", bind(&Routes::Info));
  group.POST("/upsert", bind(&Routes::Upsert));
  group.POST("/delete", bind(&Routes::Delete));
  group.GET("/verify", bind(&Routes::Verify));
  group.GET("/users", bind(&Routes::Users));
}

}  // namespace tvl::permissionroutes
