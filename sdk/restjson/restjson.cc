/*
 * Converts the paging records to and from JSON and builds the replies without data; a missing key
 * decodes to 0 or null, while a number key of the wrong type throws.
 */
#include "sdk/restjson/restjson.h"

namespace tvl::sdk::restjson {

void to_json(nlohmann::json& j, const Pagination& p) { j = {{"page", p.Page}, {"pageSize", p.PageSize}}; }

// A missing key gives 0, not the struct's defaults of 1 and 10.
void from_json(const nlohmann::json& j, Pagination& p) {
  p.Page = j.contains("page") ? j.at("page").get<int64_t>() : 0;
  p.PageSize = j.contains("pageSize") ? j.at("pageSize").get<int64_t>() : 0;
}

void to_json(nlohmann::json& j, const PagingData& p) {
  j = {{"page", p.Paging.Page}, {"pageSize", p.Paging.PageSize}, {"total", p.Total}, {"data", p.Data}};
}

void from_json(const nlohmann::json& j, PagingData& p) {
  // The paging keys lie beside "total", so the whole object is passed on.
  from_json(j, p.Paging);
  p.Total = j.contains("total") ? j.at("total").get<int64_t>() : 0;
  p.Data = j.contains("data") ? j.at("data") : nlohmann::json();
}

Response<> ErrorResJson(std::string_view code, std::string_view msg) {
  return Response<>{std::string(code), std::nullopt, std::string(msg)};
}

Response<> ErrorResJsonWithMsg(std::string_view msg) { return ErrorResJson(codes::kFail, msg); }

}  // namespace tvl::sdk::restjson
