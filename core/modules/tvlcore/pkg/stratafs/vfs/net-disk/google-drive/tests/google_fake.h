// The providers' stand-in for the Google Drive tests: one per test program (the OAuth
// configuration is made once per process from the settings), with every Google
// setting and the shared REST client pointed at it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::googledrive::testing {

using core::tarvehttp::testing::CloudFake;

inline CloudFake& Fake() {
  // Stopped when the program exits.
  static std::unique_ptr<CloudFake> f = [] {
    auto p = CloudFake::Start();
    for (const auto* s : {&netdisk::kGoogleAccountsHost, &netdisk::kGoogleOAuthHost, &netdisk::kGoogleAPIHost})
      ::setenv(std::string(s->env).c_str(), p->Host().c_str(), 1);
    ::setenv("TVL_REGISTRY_CA_FILE", p->CAFile().c_str(), 1);
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    return p;
  }();
  return *f;
}

// A fresh account of the stand-in and its token as a login hands it over.
inline Token Account(const std::string& name) {
  auto a = Fake().Account("google", name);
  Token t;
  t.AccessToken = a.value("access_token", "");
  t.RefreshToken = a.value("refresh_token", "");
  t.TokenType = "Bearer";
  return t;
}

// Makes a file (`content` set) or folder in the account's drive; its id.
inline std::string Put(const std::string& account, const std::string& parent, const std::string& name,
                       const std::optional<std::string>& content, bool trashed = false) {
  nlohmann::json req = {{"account", account}, {"parent", parent}, {"name", name}, {"trashed", trashed}};
  if (content) {
    req["content"] = *content;
  } else {
    req["folder"] = true;
  }
  auto r = Fake().Control("POST", "/_sim/google/file", req);
  return r.is_object() ? r.value("id", "") : "";
}

// The records of the account's drive, as the stand-in keeps them.
inline nlohmann::json Files(const std::string& account) {
  return Fake().Control("GET", "/_sim/google/files?account=" + account)["files"];
}

// The requests the stand-in saw on paths that begin with `prefix`.
inline std::vector<nlohmann::json> Seen(const std::string& prefix) {
  std::vector<nlohmann::json> out;
  for (auto& r : Fake().Requests()) {
    if (r.is_object() && r.value("path", "").starts_with(prefix)) out.push_back(r);
  }
  return out;
}

}  // namespace tvl::stratafs::googledrive::testing
