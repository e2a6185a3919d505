/*
 * Builds the values the core server starts from out of environment variables and a key file.
 * LoadHostSettings works in layers: the defaults of HostSettings, then the listen host for the two
 * client listeners, then a listener's own variable, and last the request key. LoadSftpListen
 * follows the same precedence for one address but returns it parsed. Errors about a variable begin
 * with its name, and an empty variable counts as unset.
 */
#include "core/modules/pkg/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/listen.h"

namespace tvl::core::pkg {

Result<std::pair<std::string, int>> ParseListen(std::string_view addr) {
  auto a = web::ParseListenAddress(addr);
  if (!a) return Err(a.error());
  return std::pair<std::string, int>{a->host, a->port};
}

namespace {

// An IP address as the host part of a listen address ("127.0.0.1", "[::1]"), from an
// address with or without the brackets of IPv6.
Result<std::string> ListenHost(std::string_view text) {
  std::string bare(text.size() >= 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, bare.c_str(), buf) == 1) return bare;
  // The brackets go back on so that a ":port" appended later stays apart from the address's own
  // colons: "::1" and "[::1]" both give "[::1]".
  if (::inet_pton(AF_INET6, bare.c_str(), buf) == 1) return "[" + bare + "]";
  return Err(fmt::format("\"{}\" is not an IP address", text));
}

}  // namespace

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
  // 32 bytes encode to 44 Base64 characters plus a closing NUL, so 64 bytes are enough; n is 44
  // and leaves the NUL out of the key.
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string key(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  if (auto st = sutils::MkdirAll(fs::path(path).parent_path().string(), 0700); !st) return Err(st.error());
  if (auto st = sutils::WriteFileAtomic(path, key, 0600); !st) return Err(st.error());
  return key;
}

Result<std::pair<std::string, int>> LoadSftpListen() {
  std::string addr = ":2022";
  if (const char* v = std::getenv(std::string(kEnvSftpListen).c_str()); v != nullptr && *v != '\0') {
    addr = v;
  } else if (const char* h = std::getenv(std::string(kEnvListenHost).c_str()); h != nullptr && *h != '\0') {
    auto host = ListenHost(h);
    if (!host) return Err(std::string(kEnvListenHost) + ": " + host.error().msg);
    addr = *host + ":2022";
  }
  auto p = ParseListen(addr);
  if (!p) return Err(std::string(kEnvSftpListen) + ": " + p.error().msg);
  return p;
}

Result<HostSettings> LoadHostSettings() {
  HostSettings s;
  auto env = [](std::string_view name, std::string& out) -> Status {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return Ok();
    // The parse serves as a check; the setting keeps the text as written.
    if (auto p = ParseListen(v); !p) return Err(std::string(name) + ": " + p.error().msg);
    out = v;
    return Ok();
  };
  if (const char* h = std::getenv(std::string(kEnvListenHost).c_str()); h != nullptr && *h != '\0') {
    auto host = ListenHost(h);
    if (!host) return Err(std::string(kEnvListenHost) + ": " + host.error().msg);
    // Keeps the default's port with its colon: host "[::1]" and ":40100" give "[::1]:40100". This
    // has to come before the loop below, where a listener's own variable replaces the whole
    // address.
    for (auto* field : {&s.http_listen, &s.https_listen}) *field = *host + field->substr(field->rfind(':'));
  }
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
