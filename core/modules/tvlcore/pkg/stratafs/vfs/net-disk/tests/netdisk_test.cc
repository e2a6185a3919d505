// The settings of the cloud drives and the storage id of their mounts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::netdisk {
namespace {

// Only the first four hash bytes are kept, least significant first, so a printed digest ending in
// d721fbb0 gives b0fb21d7. The first two cases differ only in the group, which takes the user's
// place in the key when set.
TEST(CloudStorageID, OwnerNamespaceTypeAndAccountGiveTheID) {
  // The references are xxhsum -H3 of the key texts, read backwards.
  struct Case {
    osentity::UserGroupNamespace owner;
    std::string type, account, want;
  } cases[] = {
      {{"u", "", "main"}, "alipan", "nick", "b0fb21d7"},              // u-main-alipan-nick
      {{"u", "g", "main"}, "alipan", "nick", "71729b53"},             // g-main-alipan-nick
      {{"alice", "", "main"}, "google-drive", "GoogleDrive", "f6c774ef"},
      {{"alice", "", "private"}, "baiduyun", "百度用户", "727fc9b6"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudStorageID(c.owner, c.type, c.account), c.want) << c.account;
}

// Walks each setting through unset, set but empty, and set; the first two must both give the
// default. Every variable is unset again, because the environment is shared by the whole process.
TEST(CloudSettings, TheEnvironmentWinsOverTheDefault) {
  for (const auto& s : kCloudSettings) {
    const std::string env(s.env);
    ::unsetenv(env.c_str());
    EXPECT_EQ(Value(s), s.fallback) << env;
    ::setenv(env.c_str(), "", 1);
    EXPECT_EQ(Value(s), s.fallback) << env << " set empty";
    ::setenv(env.c_str(), "127.0.0.1:4443", 1);
    EXPECT_EQ(Value(s), "127.0.0.1:4443") << env;
    ::unsetenv(env.c_str());
  }
  ::setenv("TVL_BAIDU_API_HOST", "127.0.0.1:9", 1);
  EXPECT_EQ(HostURL(kBaiduAPIHost), "https://127.0.0.1:9");
  ::unsetenv("TVL_BAIDU_API_HOST");
  // Holds because the loop above left this variable unset, so the default host is used.
  EXPECT_EQ(HostURL(kGoogleOAuthHost), "https://oauth2.googleapis.com");
}

}  // namespace
}  // namespace tvl::stratafs::netdisk
