/*
 * Resolves the registry address and keeps the region choice as JSON in one file. The address comes
 * from the environment first, else from the stored record, which is read from disk again on each
 * call.
 */
#include "common/osentity/registry.h"

#include <cstdlib>
#include <filesystem>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/url.h"

namespace tvl::osentity {

std::string GetRegistryUrl() {
  const char* env = std::getenv(std::string(kRegistryURLEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return GetRegistry().Region.Name.Address();
}

std::string GetRegistryHost() { return sutils::URLHost(GetRegistryUrl()); }

RegistryRegionConf GetRegistry() {
  auto text = sutils::ReadFile(sutils::RootPath(kRegistryRegionFile));
  if (!text) return {};
  auto conf = jsonrec::Parse<RegistryRegionConf>(*text);
  // The empty record has an empty region name, which Address() maps to the default registry host.
  if (!conf) return {};
  return *conf;
}

Status SetRegistry(RegistryRegionConf conf, bool manual) {
  std::error_code ec;
  std::filesystem::create_directories(sutils::RootPath(kRegistryRegionDir), ec);  // a failure shows at the write
  // The argument replaces whatever flag the caller's record carries.
  conf.IsManual = manual;
  std::string text;
  try {
    text = jsonrec::Dump(conf);
  } catch (const std::exception& e) {  // invalid UTF-8 in a text
    return Err(std::string("json: ") + e.what());
  }
  return sutils::WriteFileAtomic(sutils::RootPath(kRegistryRegionFile), text, 0644);
}

}  // namespace tvl::osentity
