/*
 * Reads the text form of the directive in two passes. Tokens splits the text into lines of words,
 * dropping comments and blank lines, and ParseDirective then checks the head line, the braces and
 * the sub-directives against that list. The first error ends the reading, and no partial result is
 * returned.
 */
#include "core/modules/tvlwebdav/directive.h"

#include <vector>

#include <fmt/format.h>

namespace tvl::tvlwebdav {
namespace {

constexpr std::string_view kSubdirectives[] = {"id", "gen_username", "gen_password", "username",
                                               "groupname", "namespace", "pufi"};

// The lines of the text, each as its tokens; a quoted token may hold blanks and \".
Result<std::vector<std::vector<std::string>>> Tokens(std::string_view text) {
  // Starts with one empty line so that lines.back() is valid before the first newline.
  std::vector<std::vector<std::string>> lines(1);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      lines.emplace_back();
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"') {
      std::string tok;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        // A backslash escapes a quote or another backslash and is kept as it is before other
        // characters: "a\"b" gives a"b, while "a\tb" keeps its backslash.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          tok.push_back(text[i + 1]);
          i += 2;
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else if (text[i] == '\n') {
          // Quoted text cannot run over a line end; leaving the loop unclosed gives the error
          // below.
          break;
        } else {
          tok.push_back(text[i++]);
        }
      }
      if (!closed) return Err("unterminated quoted text");
      lines.back().push_back(std::move(tok));
    } else {
      // A "#" inside a word does not start a comment: `a#b` is one token.
      size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') ++i;
      lines.back().emplace_back(text.substr(start, i - start));
    }
  }
  // ParseDirective reads l[0] without a check, which relies on no empty line being left.
  std::erase_if(lines, [](const auto& l) { return l.empty(); });
  return lines;
}

std::unexpected<Error> ArgErr(std::string_view after) {
  return Err(fmt::format("wrong argument count or unexpected line ending after '{}'", after));
}

}  // namespace

Result<Directive> ParseDirective(std::string_view text) {
  auto lines = Tokens(text);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty() || (*lines)[0][0] != "tvl_webdav") return Err("not a tvl_webdav directive");
  Directive d;
  d.settings = nlohmann::json{{"handler", "tvl_webdav"}};
  // A copy, because the "{" is taken off it. `tvl_webdav /x {` leaves two tokens, the second being
  // the matcher.
  auto head = (*lines)[0];
  bool open = !head.empty() && head.back() == "{";
  if (open) head.pop_back();
  if (head.size() > 2) return ArgErr(head[1]);
  if (head.size() == 2) d.matcher = head[1];
  if (!open) {
    if (lines->size() > 1) return Err("the tvl_webdav block is not opened with {");
    return d;
  }
  bool closed = false;
  for (size_t i = 1; i < lines->size(); ++i) {
    const auto& l = (*lines)[i];
    if (closed) return Err(fmt::format("unexpected '{}' after the tvl_webdav block", l[0]));
    if (l.size() == 1 && l[0] == "}") {
      closed = true;
      continue;
    }
    const std::string& name = l[0];
    bool known = false;
    for (auto s : kSubdirectives) known = known || name == s;
    if (!known) return Err(fmt::format("unrecognized subdirective {}", name));
    if (l.size() != 2) return ArgErr(name);
    // A repeated name overwrites the earlier value. "handler" is not among the accepted names, so
    // the block cannot replace it.
    d.settings[name] = l[1];
  }
  if (!closed) return Err("the tvl_webdav block is not closed with }");
  return d;
}

}  // namespace tvl::tvlwebdav
