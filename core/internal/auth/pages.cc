/*
 * Looks up pages compiled into the program and fills them with values. RenderPage goes through a
 * template once from left to right: EmbeddedPage supplies the text, plain stretches are copied,
 * and each action appends either a partial or an escaped value. Appended text is not scanned
 * again, so braces inside a value or a partial come out as literal text.
 */
#include "core/internal/auth/pages.h"

#include <map>

#include "common/sutils/fileio.h"

namespace tvl::core::auth {

// Defined in the generated source built from html/.
const std::map<std::string, std::string, std::less<>>& EmbeddedHTML();

namespace {

}  // namespace

// Replaces single bytes, so UTF-8 sequences pass through unchanged. Text that is already escaped
// is escaped again: "&lt;" becomes "&amp;lt;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string_view> EmbeddedPage(std::string_view name) {
  const auto& pages = EmbeddedHTML();
  auto it = pages.find("html/" + std::string(name));
  if (it == pages.end()) return Err("open html/" + std::string(name) + ": file does not exist");
  // The view points into the map's own string; nothing is copied.
  return std::string_view(it->second);
}

Result<std::string> RenderPage(std::string_view name, const PageValues& values) {
  auto page = EmbeddedPage(name);
  if (!page) return std::unexpected(page.error());
  std::string_view t = *page;
  std::string out;
  out.reserve(t.size() + 256);
  size_t pos = 0;
  while (true) {
    size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      break;
    }
    out.append(t.substr(pos, open - pos));
    size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return Err("template " + std::string(name) + ": unclosed action");
    std::string_view action = sutils::TrimSpace(t.substr(open + 2, close - open - 2), " \t");
    if (action.starts_with("partial ")) {
      std::string_view arg = sutils::TrimSpace(action.substr(8), " \t");
      // The quotes are optional: partial "x" and partial x name the same file.
      if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
      auto part = EmbeddedPage(arg);
      if (!part) return Err("failed to read partial template: " + part.error().msg);
      out.append(*part);
    } else {
      auto it = values.find(action);
      if (it != values.end()) out += HTMLEscape(it->second);
    }
    pos = close + 2;
  }
  return out;
}

}  // namespace tvl::core::auth
