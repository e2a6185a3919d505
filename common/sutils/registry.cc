/*
 * Works out which registry to use: the environment variable wins when set and not empty, else the
 * region file decides, read anew on each call so that a SetRegistry shows at the next one.
 */
#include "common/sutils/registry.h"

#include <cstdlib>
#include <filesystem>

#include "common/sutils/registry_file.h"
#include "common/sutils/root.h"

namespace tvl::sutils {

std::string GetRegistryUrl() {
  const char* env = std::getenv(std::string(kRegistryURLEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return GetRegistry().Region.Name.Address();
}

std::string URLHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (char c : url.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part, so one inside a password does not cut the host:
  // "u:p@q@reg:5000" gives "reg:5000", port kept.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c))) return {};
  }
  return std::string(authority);
}

std::string GetRegistryHost() { return URLHost(GetRegistryUrl()); }

RegistryRegionConf GetRegistry() {
  auto text = ReadWholeFile(RootPath(kRegistryRegionFile));
  // A missing, unreadable or malformed file gives the default record, and callers cannot tell
  // these apart.
  if (!text) return {};
  auto conf = jsonrec::Parse<RegistryRegionConf>(*text);
  if (!conf) return {};
  return *conf;
}

Status SetRegistry(RegistryRegionConf conf, bool manual) {
  std::error_code ec;
  std::filesystem::create_directories(RootPath(kRegistryRegionDir), ec);  // a failure shows at the write
  // The argument overrides whatever IsManual the caller's record held.
  conf.IsManual = manual;
  std::string text;
  try {
    text = jsonrec::Dump(conf);
  } catch (const std::exception& e) {  // invalid UTF-8 in a text
    return Err(std::string("json: ") + e.what());
  }
  return ReplaceFileAtomically(RootPath(kRegistryRegionFile), text, 0644);
}

}  // namespace tvl::sutils
