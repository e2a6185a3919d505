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

}  // namespace tvl::core::tvlcore::testutil
