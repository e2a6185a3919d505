// The app SDK's reply envelope {"code","data","msg"} and paging records, with the same
// JSON keys as the system's (common/restjson). No key is ever omitted: "data" is null
// when absent. "A00200" is the only success code; the SDK itself answers "A00600" for
// an unreachable peer and "A00500" for its own route failures.
//
//   tvl::sdk::restjson::Response<AppRegisterInfo> r = ...;        // from a reply
//   ctx.JSON(200, tvl::sdk::restjson::OkResJson(nlohmann::json{{"n", 1}}));
//   auto page = tvl::sdk::restjson::NewPaginationFromContext(ctx); // page >= 1
//
// Plain values; every function is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"

namespace tvl::sdk::restjson {

template <class T = nlohmann::json>
struct Response {
  std::string Code;
  std::optional<T> Data;
  std::string Msg;

  bool IsSuccess() const { return Code == codes::kSuccess; }
  bool operator==(const Response&) const = default;
};

template <class T>
void to_json(nlohmann::json& j, const Response<T>& r) {
  j = nlohmann::json::object();
  j["code"] = r.Code;
  j["data"] = r.Data ? nlohmann::json(*r.Data) : nlohmann::json(nullptr);
  j["msg"] = r.Msg;
}

// Missing keys stay empty; a key of the wrong type, or data that does not decode into
// T, throws nlohmann's exception (the REST client turns it into its failure).
template <class T>
void from_json(const nlohmann::json& j, Response<T>& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the envelope is not an object", &j);
  r.Code = j.contains("code") ? j.at("code").get<std::string>() : std::string();
  r.Msg = j.contains("msg") ? j.at("msg").get<std::string>() : std::string();
  auto it = j.find("data");
  if (it != j.end() && !it->is_null()) {
    r.Data = it->template get<T>();
  } else {
    r.Data.reset();
  }
}

// Page and page size of a list request.
struct Pagination {
  int64_t Page = 1;
  int64_t PageSize = 10;
  bool operator==(const Pagination&) const = default;
};
void to_json(nlohmann::json& j, const Pagination& p);
void from_json(const nlohmann::json& j, Pagination& p);

// The data of a list reply: the pagination's keys at the top level, "total" and
// "data" (any value).
struct PagingData {
  Pagination Paging;
  int64_t Total = 0;
  nlohmann::json Data;
  bool operator==(const PagingData&) const = default;
};
void to_json(nlohmann::json& j, const PagingData& p);
void from_json(const nlohmann::json& j, PagingData& p);

// "page" from the URL parameter "page" (default 1; 0 or below, or not a number, 1),
// "pageSize" from "pageSize" (default 10; any number as given, without a bound).
template <class Ctx>
  requires requires(const Ctx& c) {
    c.HasQuery(std::string_view());
    c.Query(std::string_view());
  }
Pagination NewPaginationFromContext(const Ctx& ctx) {
  auto p = tvl::restjson::NewPaginationFromContext(ctx);
  return Pagination{p.Page, p.PageSize};
}

// "A00200", the data, "ok".
template <class T>
Response<T> OkResJson(T data) {
  return Response<T>{std::string(codes::kSuccess), std::move(data), std::string(codes::kMsgOK)};
}
// A reply without data.
Response<> ErrorResJson(std::string_view code, std::string_view msg);
// "A00500", no data, the message.
Response<> ErrorResJsonWithMsg(std::string_view msg);

}  // namespace tvl::sdk::restjson
