// Reading a route listing (FormatRoutes, the programs' "--print-routes") back, for the
// tests that hold a program's listing against the routes it answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/app.h"

namespace tvl::web::testing {

// The routes of a listing; a line that is not one fails the test and is skipped.
inline std::vector<RouteInfo> ParseRouteListing(const std::string& text) {
  std::vector<RouteInfo> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    const size_t colon = f.size() >= 4 ? f[3].rfind(':') : std::string::npos;
    EXPECT_TRUE((f.size() == 4 || f.size() == 5) && colon != std::string::npos) << line;
    if ((f.size() != 4 && f.size() != 5) || colon == std::string::npos) continue;
    RouteInfo r;
    r.method = f[0];
    r.path = f[1];
    if (f[2] != "-") {
      std::istringstream cs(f[2]);
      for (std::string c; std::getline(cs, c, ',');) r.checks.push_back(c);
    }
    r.file = f[3].substr(0, colon);
    r.line = static_cast<unsigned>(std::stoul(f[3].substr(colon + 1)));
    if (f.size() == 5) r.handler = f[4];
    out.push_back(std::move(r));
  }
  return out;
}

// A target that a pattern matches: every parameter and catch-all a plain segment.
inline std::string TargetOf(std::string_view pattern) {
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    size_t next = pattern.find('/', at + 1);
    std::string_view seg = pattern.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (!seg.empty()) out += "/" + ((seg[0] == ':' || seg[0] == '*') ? std::string("x1") : std::string(seg));
    if (next == std::string_view::npos) break;
    at = next;
  }
  return out.empty() ? "/" : out;
}

// The number of lines of a file below the source tree (TARVELLE_SOURCE_DIR); 0 when
// it cannot be read.
inline size_t SourceLines(const std::string& file) {
  const char* source = std::getenv("TARVELLE_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/" + file);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace tvl::web::testing
