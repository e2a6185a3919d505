/*
 * Builds reply envelopes and reads paging values. The error helpers end in ErrorResJson; an i18n
 * error is first translated through the process's controller.
 */
#include "common/restjson/restjson.h"

#include <charconv>

#include "common/localize/localize.h"

namespace tvl::restjson {
namespace {

// A whole decimal integer (optional sign), like a strict integer parse.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a leading minus but no plus, so "+7" loses its sign here and gives 7.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover text ("2x") and values beyond 64 bits both count as no number.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Response<> OkResJson() { return Response<>{std::string(codes::kSuccess), std::nullopt, std::string(codes::kMsgOK)}; }

Response<> ErrorResJson(std::string_view code, std::string_view msg) {
  return Response<>{std::string(code), std::nullopt, std::string(msg)};
}

Response<> ErrorResJsonWithMsg(std::string_view msg) { return ErrorResJson(codes::kFail, msg); }

Response<> ErrorResJsonWithError(std::string_view lang, const Error& err) {
  if (!err.IsI18n()) return ErrorResJson(codes::kFail, err.msg);
  std::string msg = localize::Controller ? localize::Controller->Tr(lang, err.i18n_key, err.args) : err.i18n_key;
  return ErrorResJson(err.ReplyCode(), msg);
}

Pagination NewPagination(std::optional<std::string_view> page, std::optional<std::string_view> page_size) {
  Pagination p;
  if (page) {
    // A rejected page leaves the default of 1 in place, while the size below is taken even when
    // negative.
    if (auto v = ParseInt(*page); v && *v > 0) p.Page = *v;
  }
  if (page_size) {
    if (auto v = ParseInt(*page_size)) p.PageSize = *v;
  }
  return p;
}

}  // namespace tvl::restjson
