// The reply envelope {"code","data","msg"} of every local HTTP API, and paging.
//
// Failures are told by the code (codes in common/tvlerrors/codes.h), never by the HTTP
// status. "data" is null when absent, never omitted. All types are plain values; the
// helpers are thread-safe (translation reads the process's i18n controller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/codes.h"
#include "common/tvlerrors/error.h"

namespace tvl::restjson {

template <class T = nlohmann::json>
struct Response {
  std::string Code;
  std::optional<T> Data;
  std::string Msg;

  bool IsSuccess() const { return Code == codes::kSuccess; }
};

template <class T>
void to_json(nlohmann::json& j, const Response<T>& r) {
  j = nlohmann::json::object();
  j["code"] = r.Code;
  j["data"] = r.Data ? nlohmann::json(*r.Data) : nlohmann::json(nullptr);
  j["msg"] = r.Msg;
}

template <class T>
void from_json(const nlohmann::json& j, Response<T>& r) {
  r.Code = j.value("code", "");
  r.Msg = j.value("msg", "");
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

// One page of a list: the pagination keys (when attached), "total" and "data".
template <class T>
struct PagingData {
  std::optional<restjson::Pagination> Pagination;
  int64_t Total = 0;
  std::vector<T> Data;
};

template <class T>
void to_json(nlohmann::json& j, const PagingData<T>& p) {
  j = nlohmann::json::object();
  if (p.Pagination) {
    j["page"] = p.Pagination->Page;
    j["pageSize"] = p.Pagination->PageSize;
  }
  j["total"] = p.Total;
  j["data"] = p.Data;
}

template <class T>
void from_json(const nlohmann::json& j, PagingData<T>& p) {
  if (j.contains("page") || j.contains("pageSize")) {
    p.Pagination = restjson::Pagination{j.value("page", int64_t{0}), j.value("pageSize", int64_t{0})};
  }
  p.Total = j.value("total", int64_t{0});
  auto it = j.find("data");
  if (it != j.end() && it->is_array()) p.Data = it->template get<std::vector<T>>();
}

// Success: code "A00200", the data, "ok".
template <class T>
Response<T> OkResJson(T data) {
  return Response<T>{std::string(codes::kSuccess), std::move(data), std::string(codes::kMsgOK)};
}
// Success without data.
Response<> OkResJson();

// A reply without data.
Response<> ErrorResJson(std::string_view code, std::string_view msg);
// Code "A00500", no data, the message.
Response<> ErrorResJsonWithMsg(std::string_view msg);
// The reply for an error in language `lang`: an i18n error (also wrapped) answers with
// its code and its key translated with its arguments; any other error with "A00500"
// and its own text. Without an i18n controller the key itself is the message.
Response<> ErrorResJsonWithError(std::string_view lang, const Error& err);

// Any request type with Language() (the web layer's Context).
template <class Ctx>
  requires requires(Ctx& c) { c.Language(); }
Response<> ErrorResJsonWithError(Ctx& ctx, const Error& err) {
  return ErrorResJsonWithError(std::string_view(ctx.Language()), err);
}

// Paging from the query values of "page" and "pageSize" (nullopt: parameter absent).
// page: missing, not a number, 0 or negative -> 1. pageSize: missing or not a number
// -> 10; any number, 0 and negatives included, as given.
Pagination NewPagination(std::optional<std::string_view> page, std::optional<std::string_view> page_size);

// Any request type with HasQuery/Query (the web layer's Context).
template <class Ctx>
  requires requires(const Ctx& c) {
    c.HasQuery(std::string_view());
    c.Query(std::string_view());
  }
Pagination NewPaginationFromContext(const Ctx& ctx) {
  std::optional<std::string> page, size;
  if (ctx.HasQuery("page")) page = ctx.Query("page");
  if (ctx.HasQuery("pageSize")) size = ctx.Query("pageSize");
  return NewPagination(page ? std::optional<std::string_view>(*page) : std::nullopt,
                       size ? std::optional<std::string_view>(*size) : std::nullopt);
}

}  // namespace tvl::restjson
