/*
 * Posts commands to the update service over HTTP and turns its answers into results. Every command
 * goes through Request, which builds the URL, sends it and reduces whatever comes back to a Reply.
 * Callers then get that Reply as it is, or a Status or UpdateCheck made from it. The process-wide
 * handler is a shared pointer behind a mutex, so it can be replaced while others still use the old
 * one.
 */
#include "common/kuputils/kuputils.h"
#include "common/sutils/escape.h"
#include "common/tvlerrors/codes.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tvl::kuputils {
namespace {

// Guards the pointer only. Commands run on a caller's copy outside the lock, so a slow request
// does not hold up InitKupUtils or Handler.
std::mutex g_mu;
std::shared_ptr<const KupHandler> g_handler;

// Only msg survives in the error; a caller that needs the code must work with the Reply itself.
Status FromReply(const Reply& r) {
  if (r.Ok()) return Ok();
  return Err(r.msg);
}

Result<UpdateCheck> CheckFromReply(const Reply& r) {
  if (!r.Ok()) return Err(r.msg);
  try {
    // Success without data counts as a check with default values, that is, no update, and not as
    // an error.
    if (r.data.is_null()) return UpdateCheck{};
    return r.data.get<UpdateCheck>();
  } catch (const std::exception& e) {
    return Err(std::string("update check answer: ") + e.what());
  }
}

}  // namespace

void to_json(nlohmann::json& j, const UpdateCheck& v) {
  j = {{"updateFlag", v.UpdateFlag},       {"updateSize", v.UpdateSize},     {"localVersion", v.LocalVersion},
       {"localBuild", v.LocalBuild},       {"latestVersion", v.LatestVersion}, {"latestBuild", v.LatestBuild},
       {"updateMsg", v.UpdateMsg},         {"kupNeedUpdate", v.KupNeedUpdate}, {"status", v.Status}};
}

// A missing or null key leaves the member as it was, and unknown keys are ignored. A value of the
// wrong type throws, which CheckFromReply turns into an error.
void from_json(const nlohmann::json& j, UpdateCheck& v) {
  auto get = [&](const char* k, auto& out) {
    auto it = j.find(k);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("updateFlag", v.UpdateFlag);
  get("updateSize", v.UpdateSize);
  get("localVersion", v.LocalVersion);
  get("localBuild", v.LocalBuild);
  get("latestVersion", v.LatestVersion);
  get("latestBuild", v.LatestBuild);
  get("updateMsg", v.UpdateMsg);
  get("kupNeedUpdate", v.KupNeedUpdate);
  get("status", v.Status);
}

std::string QueryEscape(std::string_view s) { return sutils::QueryEscape(s); }

KupHandler::KupHandler(std::shared_ptr<web::Client> client) : KupHandler(std::move(client), Options{}) {}

KupHandler::KupHandler(std::shared_ptr<web::Client> client, Options opts)
    : client_(std::move(client)), opts_(std::move(opts)) {
  // Ensures sleep can be called, since PreDownload uses it without a check.
  if (!opts_.sleep) opts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Evaluated for each request, so a change of the environment variable applies from the next
// command on, unless the options fix an address. A variable set to empty text counts as unset.
std::string KupHandler::Address() const {
  if (!opts_.address.empty()) return opts_.address;
  if (const char* v = std::getenv(kAddressEnv); v != nullptr && *v != '\0') return v;
  return kDefaultAddress;
}

Reply KupHandler::Request(const std::string& user, const std::string& command, Query query) const {
  // Must come first: the handler that Handler() creates on its own has a null client.
  if (!client_) return {std::string(codes::kUnreachable), nullptr, "http client not init"};
  // Removing the caller's entries before appending keeps "username" single and last, so the acting
  // user comes from the user argument alone.
  std::erase_if(query, [](const auto& kv) { return kv.first == "username"; });
  query.emplace_back("username", user.empty() ? "init" : user);
  std::string url = "http://" + Address() + "/" + command;
  // The first pair gets '?', later ones '&'. AppCheck("ann", "photos") ends in
  // "app/update/check?appName=photos&username=ann".
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep + QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  web::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Accept", "application/json");
  auto resp = client_->Do(std::move(req));
  if (!resp) return {std::string(codes::kUnreachable), nullptr, resp.error().msg};
  const int status = (*resp)->Status();
  auto body = (*resp)->JSON();
  // The empty code makes Ok() false, so an unusable answer counts as a failure, but without any
  // text to show.
  if (status < 200 || status >= 300 || !body || !body->is_object()) return {};
  Reply r;
  // A code or msg that is not a string is left empty, so a numeric code also reads as a failure.
  if (auto it = body->find("code"); it != body->end() && it->is_string()) r.code = *it;
  if (auto it = body->find("data"); it != body->end()) r.data = *it;
  if (auto it = body->find("msg"); it != body->end() && it->is_string()) r.msg = *it;
  return r;
}

Status KupHandler::RestartTarvelle() const {
  // The service's msg is dropped here: every failure gives the same text.
  if (!Request("", "restart").Ok()) return Err("restart failed");
  return Ok();
}

Result<UpdateCheck> KupHandler::AppCheck(const std::string& user, const std::string& app_name) const {
  return CheckFromReply(Request(user, "app/update/check", {{"appName", app_name}}));
}

Status KupHandler::AppExecUpdate(const std::string& user, const std::string& app_name) const {
  return FromReply(Request(user, "app/exec/update", {{"appName", app_name}}));
}

Result<UpdateCheck> KupHandler::CheckModules(const std::string& user, const std::string& update_type) const {
  return CheckFromReply(Request(user, "tarvelle/update/check", {{"type", update_type}}));
}

// Blocks the calling thread while it retries. Only "upgrade" is repeated; the download command is
// sent once, and its answer is returned even when it is a failure.
Reply KupHandler::PreDownload(const std::string& user, const std::string& update_type, bool auto_download) const {
  std::string last;
  for (int i = 0; i < kPreDownloadTries; ++i) {
    Reply up = Request(user, "upgrade");
    if (up.Ok()) {
      return Request(user, "tarvelle/pre/download",
                     {{"type", update_type}, {"autoDownload", auto_download ? "true" : "false"}});
    }
    // Each failed try overwrites the text, so the caller sees the reason of the last one.
    last = up.msg;
    opts_.sleep(kPreDownloadPause);
  }
  return {std::string(codes::kFail), nullptr, last};
}

Reply KupHandler::PreDownloadPause(const std::string& user) const {
  return Request(user, "tarvelle/pre/download/pause");
}

Reply KupHandler::PreDownloadCancel(const std::string& user) const {
  return Request(user, "tarvelle/pre/download/cancel");
}

Reply KupHandler::ExecUpdate(const std::string& user, const std::string& update_type) const {
  return Request(user, "tarvelle/exec/update", {{"type", update_type}});
}

Status KupHandler::ManualDownloadRootFS(const std::string& user, const std::string& url,
                                        const std::string& renew) const {
  return FromReply(Request(user, "tarvelle/manual/pre/download", {{"url", url}, {"renew", renew}}));
}

Status KupHandler::ManualExecUpgradeRootFS(const std::string& user) const {
  return FromReply(Request(user, "tarvelle/manual/exec/update"));
}

void InitKupUtils(std::shared_ptr<web::Client> client) { InitKupUtils(std::move(client), KupHandler::Options{}); }

void InitKupUtils(std::shared_ptr<web::Client> client, KupHandler::Options opts) {
  // Built before the lock is taken, which is then held only for the swap.
  auto h = std::make_shared<const KupHandler>(std::move(client), std::move(opts));
  std::lock_guard lk(g_mu);
  g_handler = std::move(h);
}

std::shared_ptr<const KupHandler> Handler() {
  std::lock_guard lk(g_mu);
  // Creates a handler without a client on first use, so callers never get null. A pointer fetched
  // before InitKupUtils keeps that handler, so call Handler() again afterwards.
  if (!g_handler) g_handler = std::make_shared<const KupHandler>(nullptr);
  return g_handler;
}

}  // namespace tvl::kuputils
