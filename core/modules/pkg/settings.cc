#include "core/modules/pkg/settings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/listen.h"

namespace tvl::core::pkg {

Result<std::pair<std::string, int>> ParseListen(std::string_view addr) {
  auto a = web::ParseListenAddress(addr);
  if (!a) return Err(a.error());
  return std::pair<std::string, int>{a->host, a->port};
}

Result<std::string> LoadOrCreateAesKey() {
  namespace fs = std::filesystem;
  std::string path = sutils::RootPath(kAesKeyFile);
  if (auto text = sutils::ReadFile(path); text) {
    std::string k(sutils::TrimSpace(*text));
    if (!k.empty()) return k;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Err("generate request key: no randomness");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string key(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  if (auto st = sutils::MkdirAll(fs::path(path).parent_path().string(), 0700); !st) return Err(st.error());
  if (auto st = sutils::WriteFileAtomic(path, key, 0600); !st) return Err(st.error());
  return key;
}

Result<HostSettings> LoadHostSettings() {
  HostSettings s;
  auto env = [](std::string_view name, std::string& out) -> Status {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return Ok();
    if (auto p = ParseListen(v); !p) return Err(std::string(name) + ": " + p.error().msg);
    out = v;
    return Ok();
  };
  for (auto [name, field] : {std::pair{kEnvHttpListen, &s.http_listen}, std::pair{kEnvHttpsListen, &s.https_listen},
                             std::pair{kEnvAdminListen, &s.admin_listen}, std::pair{kEnvRelayListen, &s.relay_listen}}) {
    if (auto st = env(name, *field); !st) return Err(st.error());
  }
  auto key = LoadOrCreateAesKey();
  if (!key) return Err(key.error());
  s.aes_key_base64 = *key;
  return s;
}

}  // namespace tvl::core::pkg
