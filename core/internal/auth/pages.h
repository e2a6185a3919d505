// The provider's two pages, built into the program from html/, and the small template
// renderer that fills them.
//
//   auto html = auth::RenderPage("login.html", {{"client_id", id}, {"state", state}});
//
// Template syntax: "{{name}}" is replaced by the value of that name, escaped for HTML
// (text and quoted attribute values alike); a name without a value renders empty.
// "{{partial "file"}}" inserts the embedded file "html/<file>" as it is, without
// escaping. Thread-safe; the page set is read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::core::auth {

inline constexpr std::string_view kPageLogin = "login.html";
inline constexpr std::string_view kPageAuth = "auth.html";

using PageValues = std::map<std::string, std::string, std::less<>>;

// The embedded file "html/<name>"; an error when there is none.
Result<std::string_view> EmbeddedPage(std::string_view name);

// The page filled with the values. Errors: an unknown page, a failing partial
// ("failed to read partial template: ..."), an unclosed "{{".
Result<std::string> RenderPage(std::string_view name, const PageValues& values);

// Text escaped for HTML: & < > " ' replaced by entities.
std::string HTMLEscape(std::string_view s);

}  // namespace tvl::core::auth
