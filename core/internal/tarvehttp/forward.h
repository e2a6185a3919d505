// Forwards of a core request to its route on the OS service.
//
// OSForwardWithContext hands the whole request (method, sorted query, headers as the
// checks left them, streamed body) to the OS path and passes the OS reply back
// unchanged: status, the first value of each reply header, the body as it arrives.
// It rides the web layer's asynchronous proxy: the handler returns at once, no thread
// waits on the OS service, neither body is held whole, and a client that goes away
// ends the OS call. When the OS service cannot be reached the client gets status 200
// with the envelope "A00600" "请求错误，请重试".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/web/context.h"

namespace tvl::core::tarvehttp {

void OSForwardWithContext(web::Context& ctx, std::string_view os_path);
// The same with `body` sent as the JSON body instead of the request's own (the
// request's body, if any, must already have been read).
void OSForwardWithContextAndBody(web::Context& ctx, std::string_view os_path, const nlohmann::json& body);

// The same sent with `method` in place of the request's own (its query kept; sent
// as GET or HEAD it carries no body). For an OS route that takes another method
// than the core route in front of it.
void OSForwardWithMethod(web::Context& ctx, std::string_view os_path, std::string_view method);

// A handler that forwards to os_path (one line of a route table); a `method` that is
// not empty replaces the request's own.
web::Handler Forward(std::string_view os_path, std::string_view method = "");

}  // namespace tvl::core::tarvehttp
