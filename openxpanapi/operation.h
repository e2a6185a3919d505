// The steps every operation method shares (used by the service files only).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openxpanapi/client.h"

namespace tvl::openapi::detail {

// An operation as its table row names it.
struct Operation {
  std::string_view key;     // the server key
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // the path with its fixed query
  std::vector<std::string> contentTypes{};
  std::vector<std::string> accepts{};
};

// One required parameter: whether it is set, and its name in the message.
using Required = std::pair<bool, std::string_view>;

// What a call sends besides the operation's own parts.
struct Params {
  QueryParams query{};
  FormParams form{};
  std::vector<formFile> files{};
  // A base URL for this call alone, in place of the operation's server.
  std::optional<std::string> server{};
};

// The operation's raw exchange: server URL, required parameters, request, send, read.
// `out.response` and `out.error` are filled; the body is returned for decoding when the
// call got that far (status below 300).
std::optional<std::string> Exchange(const APIClient& c, const CallContext* ctx, const Operation& op,
                                    std::initializer_list<Required> required, Params p,
                                    std::shared_ptr<APIResponse>& response, std::optional<CallError>& error);

// The whole operation with a decoded result (a model or the body as text).
template <class T>
APIResult<T> Call(const APIClient& c, const CallContext* ctx, const Operation& op,
                  std::initializer_list<Required> required, Params p) {
  APIResult<T> out;
  auto body = Exchange(c, ctx, op, required, std::move(p), out.response, out.error);
  if (!body) return out;
  if (auto st = APIClient::decode(out.result, *body, out.response->HeaderValue("Content-Type")); !st) {
    out.error = CallError::Generic(GenericOpenAPIError(st.error().msg, *body));
  }
  return out;
}

// The whole operation without a result (the caller reads the response).
inline APIResult<std::monostate> CallNoResult(const APIClient& c, const CallContext* ctx, const Operation& op,
                                              std::initializer_list<Required> required, Params p) {
  APIResult<std::monostate> out;
  Exchange(c, ctx, op, required, std::move(p), out.response, out.error);
  return out;
}

// Adds a set parameter to the query or the form.
template <class V>
void Add(std::vector<std::pair<std::string, std::vector<std::string>>>& q, std::string name,
         const std::optional<V>& v) {
  if (v) q.emplace_back(std::move(name), std::vector<std::string>{parameterToString(*v)});
}
template <class V>
void Add(FormParams& f, const std::string& name, const std::optional<V>& v) {
  if (v) f[name].push_back(parameterToString(*v));
}

}  // namespace tvl::openapi::detail

// Defines the setter of a request record: a copy with the member set.
#define TVL_OPENAPI_SETTER(Record, Setter, T, member) \
  Record Record::Setter(T v) const {                  \
    Record r = *this;                                 \
    r.member = std::move(v);                          \
    return r;                                         \
  }
