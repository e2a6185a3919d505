/*
 * Makes the typed calls to the OS service and holds the settings and the client they share.
 * Request takes a finished URL and builds its headers from the caller's identity; OSInvoke takes a
 * path, which OSURL joins to the base URL, and headers as given. Both then go through
 * DoRequestWithStruct, which encodes query and body, sends, and decodes the envelope. The settings
 * must be in place before calls run side by side, since they are read without a lock.
 */
#include "core/internal/tarvehttp/request.h"

#include <cctype>
#include <memory>

#include "common/sutils/escape.h"
#include "common/web/context.h"
#include "core/internal/log/log.h"

namespace tvl::core::tarvehttp {
namespace {

OSSettings& Settings() {
  // Kept until the process ends: background tasks may still call the OS service while
  // the process exits, after the static objects are destroyed.
  static auto* s = new OSSettings();
  return *s;
}

void FormEscape(std::string& out, std::string_view s) { out += sutils::FormEscape(s); }

bool IsBodylessMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

Response RequestErr(std::string_view why) {
  log::Errorf("doRequestWithStruct err: {}", why);
  return Response{std::string(kCodeRequestErr), nullptr, std::string(kMsgRequestErr)};
}

// Sends one call and decodes its envelope by the rules of the typed calls.
Response DoRequestWithStruct(const std::string& method, std::string url, const Query& query, web::Headers headers,
                             const std::optional<nlohmann::json>& body) {
  // A URL that already has a query is extended with "&": "/a?x=1" and the query y=2 give
  // "/a?x=1&y=2".
  if (std::string q = EncodeQuery(query); !q.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + q;
  web::ClientRequest req;
  req.method = method;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.read_timeout = GetOSSettings().deadline;
  // A body given with GET, HEAD or OPTIONS is dropped without an error. For other methods a
  // content type set by the caller is kept; only a missing or blank one is filled in by the kind
  // of body.
  if (body && !IsBodylessMethod(method)) {
    std::string ct = req.headers.Get("Content-Type");
    if (ct.find_first_not_of(" \t") == std::string::npos) {
      if (body->is_string()) {
        req.headers.Set("Content-Type", "text/plain; charset=utf-8");
      } else {
        req.headers.Set("Content-Type", "application/json");
        ct = "application/json";
      }
    }
    // A string body goes out as its raw text, without JSON quotes, whatever the content type. Any
    // other value can only be written as JSON, so under a type such as "text/plain" the call is
    // refused before it is sent.
    if (body->is_string()) {
      req.body = body->get<std::string>();
    } else if (IsJSONType(ct)) {
      req.body = body->dump();
    } else {
      return RequestErr("a record body under content type " + ct);
    }
  }
  auto resp = SharedClient().Do(std::move(req));
  if (!resp) return RequestErr(resp.error().Text());
  auto& r = **resp;
  const int status = r.Status();
  // The body is read before status and type are looked at, so a reply that breaks off is an error
  // even where its content would have been ignored.
  auto raw = r.ReadAll();
  if (!raw) return RequestErr(raw.error().Text());
  if (status == 204 || !IsJSONType(r.ResponseHeaders().Get("Content-Type"))) return Response{};
  // An error status that carries an envelope is passed on as that envelope, so the
  // OS service's code and message reach the caller; one without an envelope gives
  // the empty envelope.
  const bool ok_status = status >= 200 && status <= 299;
  try {
    auto j = nlohmann::json::parse(*raw);
    // A body that is no envelope counts as an error only under a 2xx status; under a 500, say, it
    // gives the empty envelope and no error line.
    if (!j.is_object()) return ok_status ? RequestErr("reply is not an envelope") : Response{};
    Response out;
    if (auto it = j.find("code"); it != j.end() && it->is_string()) out.code = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end()) out.data = *it;
    if (auto it = j.find("msg"); it != j.end() && it->is_string()) out.msg = it->get<std::string>();
    return out;
  } catch (const std::exception& e) {
    return ok_status ? RequestErr(e.what()) : Response{};
  }
}

}  // namespace

void SetOSSettings(OSSettings s) { Settings() = std::move(s); }
const OSSettings& GetOSSettings() { return Settings(); }

web::Client& SharedClient() {
  static web::Client* c = new web::Client();  // used until the process ends
  return *c;
}

// Works segment by segment: empty ones and "." are skipped, ".." drops the segment kept last.
// "os//a/../b/" keeps os, then a, loses a, keeps b and gives "/os/b". A ".." with nothing left to
// drop is ignored, so the result cannot climb above "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that the segment after the last slash is looked at too; i
  // then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string OSURL(std::string_view path) { return GetOSSettings().base_url + CleanPath(path); }

// The map gives the order of the names, the vector that of the values: a → {1, 2} and b → {3}
// become "a=1&a=2&b=3". A name with an empty value list leaves no trace.
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vals] : q) {
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      FormEscape(out, k);
      out += '=';
      FormEscape(out, v);
    }
  }
  return out;
}

// Case, parameters and surrounding blanks don't matter: "Application/Problem+JSON; charset=utf-8"
// is cut to "application/problem+json", whose subtype contains "json". An empty type is not JSON.
bool IsJSONType(std::string_view ct) {
  std::string s;
  for (char c : ct) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view v = s;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string_view sub;
  if (v.starts_with("application/")) sub = v.substr(12);
  else if (v.starts_with("text/")) sub = v.substr(5);
  else return false;
  return sub.find("json") != std::string_view::npos;
}

Response Request(const RequestArgs* args) {
  if (!args || args->method.empty()) return Response{std::string(kCodeEmptyRequest), nullptr, std::string(kMsgEmptyRequest)};
  web::Headers h;
  h.Set("Accept", "application/json");
  h.Set("Accept-Language", args->language);
  if (!args->pool_name.empty()) h.Set(web::kHeaderPoolName, args->pool_name);
  // With an owner given, the three headers are set together, even where a field is empty; without
  // one none is sent.
  if (args->ugn) {
    h.Set(web::kHeaderUsername, args->ugn->Username);
    h.Set(web::kHeaderGroupName, args->ugn->GroupName);
    h.Set(web::kHeaderNamespace, args->ugn->Namespace);
  }
  return DoRequestWithStruct(args->method, args->url, args->query, std::move(h), args->body);
}

Response OSInvoke(const OSInvokeArgs& args) {
  web::Headers h;
  for (const auto& [k, v] : args.headers.Fields()) {
    // Repeated names are folded into one header in their order: two fields "X-A" with 1 and 2 are
    // sent as "X-A: 1, 2".
    if (auto* have = h.Find(k)) {
      std::string joined = *have + ", " + v;
      h.Set(k, joined);
    } else {
      h.Add(k, v);
    }
  }
  return DoRequestWithStruct(args.method, OSURL(args.path), args.query, std::move(h), args.body);
}

}  // namespace tvl::core::tarvehttp
