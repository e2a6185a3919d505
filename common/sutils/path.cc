/*
 * Works on path text alone. CleanPath splits at slashes and keeps a stack of parts, which JoinPath
 * and the containment tests build on. IsSubDir makes both sides absolute and clean before it
 * compares them, so different spellings of one path agree.
 */
#include "common/sutils/path.h"

namespace tvl::sutils {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps the ".." it cannot resolve, a rooted one drops it: "a/../../b" gives
      // "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (std::string_view part : parts) {
    // An empty first part must not add a slash, which would turn a relative path into an absolute
    // one.
    if (part.empty()) continue;
    if (any) s += '/';
    s += part;
    any = true;
  }
  if (!any) return "";
  return CleanPath(s);
}

namespace {
std::string AbsClean(std::string_view p) { return CleanPath("/" + std::string(p)); }
}  // namespace

bool IsSubDir(std::string_view parent, std::string_view child) {
  std::string p = AbsClean(parent);
  std::string c = AbsClean(child);
  if (p == "/" || p == c) return true;
  // The slash test keeps /data1 from counting as below /data.
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

bool HasSubDir(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < paths.size(); ++j) {
      // Containment has a direction, so both orders of a pair are tried; a position is not
      // compared with itself.
      if (i != j && IsSubDir(paths[i], paths[j])) return true;
    }
  }
  return false;
}

}  // namespace tvl::sutils
