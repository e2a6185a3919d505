// One request to a server of device routes, as the login check leaves it (its
// "x-username" set when a user is named), for the device route tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/web/client.h"

namespace tvl::core::device::testing {

struct Got {
  int status = 0;
  web::Headers headers;
  std::string body;
  nlohmann::json json;  // discarded when the body is not JSON
  std::string Code() const { return json.is_object() ? json.value("code", "") : ""; }
  std::string Msg() const { return json.is_object() ? json.value("msg", "") : ""; }
};

struct CallArgs {
  std::string method, target, body;
  std::string host = "127.0.0.1";
  std::string lang = "en-US";
  std::string user;  // "x-username"; none when empty
  std::string content_type = "application/json";
};

// Status 0 when the call itself failed.
inline Got CallRoute(web::Client& client, int port, const CallArgs& a) {
  web::ClientRequest req;
  req.method = a.method;
  req.url = "http://" + a.host + ":" + std::to_string(port) + a.target;
  req.headers.Set("Accept-Language", a.lang);
  if (!a.user.empty()) req.headers.Set("x-username", a.user);
  if (a.method == "POST") {
    req.headers.Set("Content-Type", a.content_type);
    req.body = a.body;
  }
  auto r = client.Do(std::move(req));
  if (!r) return {};
  auto all = (*r)->ReadAll();
  Got g{(*r)->Status(), (*r)->ResponseHeaders(), all ? *all : "", nullptr};
  g.json = nlohmann::json::parse(g.body, nullptr, false);
  return g;
}

}  // namespace tvl::core::device::testing
