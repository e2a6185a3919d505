/*
 * Finds the MIME type for a file-name extension in one table held in memory. The first lookup
 * builds it from the built-in entries and then the system file, whose entries replace built-in
 * ones with the same extension; later lookups share the result.
 */
#include "common/mime/ext.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace tvl::mime {
namespace {

constexpr std::string_view kSystemTable = "/etc/mime.types";

std::unordered_map<std::string, std::string> Load() {
  std::unordered_map<std::string, std::string> t = {
      {".avif", "image/avif"},      {".css", "text/css"},          {".gif", "image/gif"},
      {".htm", "text/html"},        {".html", "text/html"},        {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},       {".js", "text/javascript"},    {".json", "application/json"},
      {".mjs", "text/javascript"},  {".pdf", "application/pdf"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml"},
  };
  std::ifstream in{std::string(kSystemTable)};
  std::string line;
  // If the file cannot be opened, the loop ends at once and the built-in entries stand alone. A
  // line "image/jpeg jpeg jpg" sets both ".jpeg" and ".jpg"; a type without extensions adds
  // nothing.
  while (std::getline(in, line)) {
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) t["." + ext] = type;
  }
  // Runs after the merge so that types from both sources get the charset.
  for (auto& [ext, type] : t) {
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
  }
  return t;
}

const std::unordered_map<std::string, std::string>& Table() {
  // Never destroyed, so lookups from static destructors still work.
  static const auto* t = new std::unordered_map<std::string, std::string>(Load());  // kept until exit
  return *t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const auto& t = Table();
  if (auto it = t.find(std::string(ext)); it != t.end()) return it->second;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto it = t.find(lower); it != t.end()) return it->second;
  return "";
}

std::string ExtOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  // "a/b.tar.gz" gives ".gz", ".profile" gives ".profile", and "dir.d/file" gives "".
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

}  // namespace tvl::mime
