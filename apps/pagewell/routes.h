// The routes of the contacts-sync app, registered on the SDK's web application in
// this order:
//   POST /sync      body: a JSON array of contacts; headers "x-device-id" and
//                   "x-device-name" name the sending device        -> {"adds","updates"}
//   POST /updates   body: one contact whose "id" names the row     -> null
//   POST /delete    body: {"ids":[...]}                            -> null
//   GET  /list      "type", "deviceId", "page", "pageSize"        -> a page of contacts
//   GET  /devices                                                  -> [{"id","name"}]
// Each request's database work is one transaction in the caller's space (the identity
// headers the core's app gateway sets). Replies are the envelope with HTTP 200: a body
// that does not decode answers "A00400" with "error.param_err", a failed transaction
// "A00500" with "error.operation_fail", both in the request's language.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "sdk/ability/fs.h"

namespace tvl::pagewell {

inline constexpr std::string_view kRouteSync = "/sync";
inline constexpr std::string_view kRouteUpdates = "/updates";
inline constexpr std::string_view kRouteDelete = "/delete";
inline constexpr std::string_view kRouteList = "/list";
inline constexpr std::string_view kRouteDevices = "/devices";
inline constexpr std::string_view kHeaderDeviceName = "x-device-name";
// A phone's whole address book, photos included, in one request.
inline constexpr size_t kSyncBodyLimit = 32u << 20;

// Registers the five routes; `fs` gives each request its space.
void addRouter(web::App& server, std::shared_ptr<const sdk::ability::FS> fs);

}  // namespace tvl::pagewell
