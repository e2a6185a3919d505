/*
 * Runs one operation up to its raw body: resolve the base URL, check the required parameters,
 * build and send the request, read the answer. Each early return fills the error first, so an
 * absent body comes with an error. The response is stored before its status is judged, so the
 * caller has it beside a status error too.
 */
#include "openxpanapi/operation.h"

namespace tvl::openapi::detail {

std::optional<std::string> Exchange(const APIClient& c, const CallContext* ctx, const Operation& op,
                                    std::initializer_list<Required> required, Params p,
                                    std::shared_ptr<APIResponse>& response, std::optional<CallError>& error) {
  std::string base;
  if (p.server) {
    base = *p.server;
  } else {
    auto url = c.GetConfig().ServerURLWithContext(ctx, op.key);
    if (!url) {
      error = CallError::Generic(GenericOpenAPIError(url.error().msg, ""));
      return std::nullopt;
    }
    base = *url;
  }
  // The first unset entry in list order gives the message, and nothing has been sent yet.
  for (const auto& [set, name] : required) {
    if (!set) {
      error = CallError::Plain(Error(std::string(name) + " is required and must be specified"));
      return std::nullopt;
    }
  }
  HeaderParams headers;
  if (auto ct = selectHeaderContentType(op.contentTypes); !ct.empty()) headers["Content-Type"] = ct;
  if (auto accept = selectHeaderAccept(op.accepts); !accept.empty()) headers["Accept"] = accept;
  auto req = c.prepareRequest(ctx, base + std::string(op.path), std::string(op.method), std::nullopt,
                              std::move(headers), p.query, p.form, p.files);
  if (!req) {
    error = CallError::Plain(req.error());
    return std::nullopt;
  }
  auto res = c.callAPI(*req);
  if (!res) {
    error = CallError::Plain(res.error());
    return std::nullopt;
  }
  response = *res;
  std::string body = response->Body.ReadAll();
  // ReadAll used the body up; the reset lets the caller read it again.
  response->Body.Reset();
  if (response->StatusCode >= 300) {
    error = CallError::Generic(GenericOpenAPIError(response->Status, body));
    return std::nullopt;
  }
  return body;
}

}  // namespace tvl::openapi::detail
