// One request to the core in a share route test and its envelope, read whole.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/client.h"

namespace tvl::core::sharefs::testing {

struct EnvelopeReply {
  std::string code, msg;
  nlohmann::json data;
  std::string body;
};

// Sends `req` and splits the answer's envelope ("<no answer>" as the code when none came).
inline EnvelopeReply Exchange(web::Client& client, web::ClientRequest req) {
  auto r = client.Do(std::move(req));
  if (!r) return {"<no answer>", "", nullptr, ""};
  auto all = (*r)->ReadAll();
  EnvelopeReply out{"", "", nullptr, all ? *all : ""};
  auto j = nlohmann::json::parse(out.body, nullptr, false);
  if (j.is_object()) {
    out.code = j.value("code", "");
    out.msg = j.value("msg", "");
    out.data = j.value("data", nlohmann::json());
  }
  return out;
}

}  // namespace tvl::core::sharefs::testing
