// The envelopes at the edge of a program: a path it does not serve, a known path
// asked with another method, and a "msg" that would reach the client as a catalogue
// key instead of its text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/restjson/restjson.h"

namespace tvl::restjson {

// A path whose routes are all of other methods (HTTP status 405 with "Allow").
inline constexpr std::string_view kCodeMethodNotAllowed = "A00405";
inline constexpr std::string_view kKeyMethodNotAllowed = "error.common.method_not_allowed";

// A path without a route, or a file to send that is not there (HTTP status 404):
// "A00404", no data, "not found".
Response<> NotFoundResJson();

// Some errors reach a reply as their own text, and the text of an i18n error is its
// key: a client must never see one. The reply `value` with its "msg" replaced by
// `tr(msg)` when it is an envelope (an object with a "code" and a text "msg") whose
// msg is a key of the process's catalogues (in any language); nullopt when it needs
// no change (no catalogues, "ok", any other text). The key's arguments are not known
// here: its text is filled with none. Thread-safe.
std::optional<nlohmann::json> WithTranslatedMsg(const nlohmann::json& value,
                                                const std::function<std::string(std::string_view key)>& tr);

}  // namespace tvl::restjson
