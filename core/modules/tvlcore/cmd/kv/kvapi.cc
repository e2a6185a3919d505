/*
 * Answers the web requests that put, delete, get and list key-value entries in the caller's user
 * or group space. Each operation has one shared implementation with two entry points: a plain one,
 * and one for apps that first requires the request's app code to match the app header. The
 * handlers take their fields from the query, a put also from its JSON body, call the store and
 * wrap the result in the common reply. A helper that refuses a request has already answered it, so
 * its caller must return without sending again.
 */
#include "core/modules/tvlcore/cmd/kv/kvapi.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::kvapi {
namespace {

struct KVBody {
  std::string AppCode, Type, Key, Value;
};

using reply::OkData;
using reply::ParamErr;
using reply::Send;

// Plain errors of the store: "A00500" with their text.
void Fail(web::Context& ctx, const Error& e) { Send(ctx, restjson::ErrorResJsonWithMsg(e.msg)); }

osentity::UserGroupNamespace Space(const web::Context& ctx) {
  return osentity::NewUserGroupNamespaceFromContext(ctx);
}

// Only the app the gate has proven may name its own code (false: refused, answered).
bool OwnCode(web::Context& ctx, const std::string& app_code) {
  if (app_code == ctx.Header(appcred::kHeaderAppCode)) return true;
  ParamErr(ctx);
  return false;
}

// The body's four texts; a body that is not an object of texts leaves all empty.
KVBody DecodeBody(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  // An unreadable body is not an error by itself; PutFields then takes the four texts from the
  // query.
  if (j.is_discarded() || !j.is_object()) return {};
  KVBody b;
  // The two arrays run in parallel, so a new field needs an entry at the same place in both and a
  // higher loop limit.
  std::string* fields[] = {&b.AppCode, &b.Type, &b.Key, &b.Value};
  const char* names[] = {"appCode", "type", "key", "value"};
  for (int i = 0; i < 4; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end() || it->is_null()) continue;
    // One wrong kind discards the texts already copied too: {"appCode":"a","key":5} leaves appCode
    // empty as well.
    if (!it->is_string()) return {};
    *fields[i] = it->get<std::string>();
  }
  return b;
}

// The put's fields, or nullopt when the body is too large (answered).
std::optional<KVBody> PutFields(web::Context& ctx) {
  auto body = ctx.BodyView(kMaxBody);
  if (!body) {
    ParamErr(ctx);
    return std::nullopt;
  }
  KVBody b = DecodeBody(*body);
  // The body wins and the query fills what is empty. An empty text counts as missing, so
  // {"value":""} with ?value=x stores "x".
  if (b.AppCode.empty()) b.AppCode = ctx.Query("appCode");
  if (b.Type.empty()) b.Type = ctx.Query("type");
  if (b.Key.empty()) b.Key = ctx.Query("key");
  if (b.Value.empty()) b.Value = ctx.Query("value");
  return b;
}

void Put(web::Context& ctx, bool app) {
  auto b = PutFields(ctx);
  if (!b) return;
  // Checked after the merge, so a code from the query is held to the same rule as one from the
  // body.
  if (app && !OwnCode(ctx, b->AppCode)) return;
  if (auto st = kv::PutKV(Space(ctx), b->AppCode, b->Type, b->Key, b->Value); !st) return Fail(ctx, st.error());
  Send(ctx, restjson::OkResJson());
}

void Delete(web::Context& ctx, bool app) {
  const std::string code = ctx.Query("appCode");
  if (app && !OwnCode(ctx, code)) return;
  if (auto st = kv::DeleteKV(Space(ctx), code, ctx.Query("type"), ctx.Query("key")); !st) {
    return Fail(ctx, st.error());
  }
  Send(ctx, restjson::OkResJson());
}

// The store reports a missing entry only by its text, so this comparison depends on that exact
// message.
bool IsNotFound(const Error& e) { return e.msg == kv::kErrNotFound; }

void Get(web::Context& ctx, bool app) {
  const std::string code = ctx.Query("appCode");
  if (app && !OwnCode(ctx, code)) return;
  auto row = kv::GetKVRaw(Space(ctx), code, ctx.Query("type"), ctx.Query("key"));
  if (!row) {
    // A missing entry is a success without data, not an error.
    if (IsNotFound(row.error())) return Send(ctx, restjson::OkResJson());
    return Fail(ctx, row.error());
  }
  OkData(ctx, kv::KV::Def().ToJson(*row));
}

void List(web::Context& ctx, bool app) {
  const std::string code = ctx.Query("appCode");
  // Without a code the list is refused before the store is asked; the type may stay empty.
  if (code.empty()) return ParamErr(ctx);
  if (app && !OwnCode(ctx, code)) return;
  auto rows = kv::GetAllKV(Space(ctx), code, ctx.Query("type"));
  if (!rows) {
    if (IsNotFound(rows.error())) return Send(ctx, restjson::OkResJson());
    return Fail(ctx, rows.error());
  }
  // Starts as an array, so zero rows give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) list.push_back(kv::KV::Def().ToJson(r));
  OkData(ctx, std::move(list));
}

}  // namespace

void PutKV(web::Context& ctx) { Put(ctx, false); }
void DeleteKV(web::Context& ctx) { Delete(ctx, false); }
void GetKV(web::Context& ctx) { Get(ctx, false); }
void GetKVList(web::Context& ctx) { List(ctx, false); }

// The true turns on the OwnCode check; the app routes must be bound to these four and not to the
// plain ones.
void AppPutKV(web::Context& ctx) { Put(ctx, true); }
void AppDeleteKV(web::Context& ctx) { Delete(ctx, true); }
void AppGetKV(web::Context& ctx) { Get(ctx, true); }
void AppGetKVList(web::Context& ctx) { List(ctx, true); }

}  // namespace tvl::core::kvapi
