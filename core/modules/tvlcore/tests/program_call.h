// One call to a running program for the program tests: the status and the JSON body
// (discarded when it is not JSON; status 0 when the call itself failed).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/client.h"

namespace tvl::core::tvlcore::testutil {

struct Got {
  int status = 0;
  nlohmann::json json;
};

inline Got Call(web::Client& client, const std::string& base, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  web::ClientRequest req;
  req.method = method;
  req.url = base + target;
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  if (method == "POST") {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  auto r = client.Do(std::move(req));
  if (!r) return {};
  auto all = (*r)->ReadAll();
  return {(*r)->Status(), nlohmann::json::parse(all ? *all : "", nullptr, false)};
}

// A call (a GET unless `method` says otherwise; a JSON body when `body` is not empty)
// whose reply is kept as it came: status, headers and body bytes.
struct RawGot {
  int status = 0;
  web::Headers headers;
  std::string body;
};
inline RawGot CallRaw(web::Client& client, const std::string& base, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& method = "GET", const std::string& body = "") {
  web::ClientRequest req;
  req.method = method;
  req.url = base + target;
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  RawGot out;
  auto r = client.Do(std::move(req));
  if (!r) return out;
  out.status = (*r)->Status();
  out.headers = (*r)->ResponseHeaders();
  out.body = (*r)->ReadAll().value_or("");
  return out;
}

// A POST of a multipart form with one file part: field `field`, file name `filename`.
inline Got CallUpload(web::Client& client, const std::string& base, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& field,
                      const std::string& filename, const std::string& data) {
  const std::string b = "tvlformboundary42";
  web::ClientRequest req;
  req.method = "POST";
  req.url = base + target;
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + b);
  req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
  auto r = client.Do(std::move(req));
  if (!r) return {};
  auto all = (*r)->ReadAll();
  return {(*r)->Status(), nlohmann::json::parse(all ? *all : "", nullptr, false)};
}

// Registers `user` through the core's account routes at `core_base` (the first
// account becomes the owner) and logs it in there on `device`: the token, or "" with
// the reply that failed in `why`.
inline std::string RegisterAndLogin(web::Client& client, const std::string& core_base, const std::string& user,
                                    const std::string& password, const std::string& device, std::string* why) {
  const nlohmann::json account = {{"username", user}, {"password", password}};
  auto reg = Call(client, core_base, "POST", "/tvl/user/register", {}, account.dump());
  if (!reg.json.is_object() || reg.json.value("code", "") != "A00200") {
    *why = "register: " + reg.json.dump();
    return "";
  }
  auto login = Call(client, core_base, "POST", "/tvl/user/login", {{"x-device-id", device}}, account.dump());
  std::string token;
  if (login.json.is_object() && login.json.value("code", "") == "A00200" && login.json["data"].is_object())
    token = login.json["data"].value("token", "");
  if (token.empty()) *why = "login: " + login.json.dump();
  return token;
}

}  // namespace tvl::core::tvlcore::testutil
