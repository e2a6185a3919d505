// Mounts of backends that hold account tokens (as the cloud drives do): every fresh
// backend the registry does not keep is ended, a second login of a mounted account
// renews the mounted one, and tokens reach the mount-config file only sealed.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::vfs {
namespace {

using osentity::UserGroupNamespace;

// Token loops still running (started by Assemble, ended by Destroy).
std::atomic<int> loops{0};
std::atomic<int> assemblies{0};

// A host-folder storage with an account and its tokens, a token loop of its own.
class TokenFS : public mountedfs::MountedFS, public fs::StoredConfigFS, public fs::TokenFS {
 public:
  ~TokenFS() override { EXPECT_FALSE(running_) << "a backend went away with its token loop running"; }

  Status Assemble(std::string_view, const nlohmann::json& c) override {
    ++assemblies;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window of racing first loads
    config_ = c;
    account_ = c.value("account", "");
    auto at = fs::ReadSecret(c, "access_token", "access_token_sealed");
    auto rt = fs::ReadSecret(c, "refresh_token", "refresh_token_sealed");
    if (!at || !rt) return Err("tokens do not open");
    access_ = *at;
    refresh_ = *rt;
    fs::CommonParameters common;
    if (auto s = common.Assemble("", c); !s) return s;
    no_uuid_ = c.value("no_uuid", false);
    const std::string uuid = netdisk::CloudStorageID(*common.UGN, "alipan", account_);
    running_ = true;  // the loop starts
    ++loops;
    if (c.value("fail", false)) return Err("the provider refused");
    return MountedFS::Assemble(uuid, {{"storageType", "alipan"}, {"uuid", uuid}, {"root", c.value("root", "")}});
  }
  std::shared_ptr<fs::FSDescription> Description() override {
    auto d = MountedFS::Description();
    d->Name = account_;
    d->UUID = no_uuid_ ? "" : UUID();  // an account the provider would not name
    return d;
  }
  Status Destroy() override {
    if (running_) {
      running_ = false;
      --loops;
    }
    return Ok();
  }
  nlohmann::json StoredConfig() const override {
    nlohmann::json out = config_;
    (void)fs::SealMember(out, "access_token", "access_token_sealed", access_);
    (void)fs::SealMember(out, "refresh_token", "refresh_token_sealed", refresh_);
    return out;
  }
  Status TakeTokens(fs::FS& fresh) override {
    auto* f = dynamic_cast<TokenFS*>(&fresh);
    if (f == nullptr) return Err("not an account of this kind");
    access_ = f->access_;
    refresh_ = f->refresh_;
    return Ok();
  }
  const std::string& Access() const { return access_; }

 private:
  nlohmann::json config_;
  std::string account_, access_, refresh_;
  bool running_ = false;
  bool no_uuid_ = false;
};

class TokenMountTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    loops = assemblies = 0;
    RegisterBackend("alipan", {[] { return fs::FSPtr(std::make_shared<TokenFS>()); }, nullptr});
    std::filesystem::create_directories(root_ + "/mnt/cloud");
  }
  void TearDown() override {
    for (auto& v : AllMounts()) (void)v->Backend()->Destroy();
    SpacesTest::TearDown();
    RegisterBackend("alipan", {});
  }
  // What a login hands the registry: the account's configuration with clear tokens
  // and no uuid.
  VFSConfigs Login(const std::string& token, nlohmann::json extra = nlohmann::json::object()) {
    VFSConfigs c;
    c.UGN = alice_;
    c.StorageType = "alipan";
    c.Configs = {{"ugn", alice_}, {"account", "nick"}, {"root", "/mnt/cloud"},
                 {"access_token", token}, {"refresh_token", "rt-" + token}};
    c.Configs.update(extra);
    return c;
  }
  std::string StoredFile() const {
    return "/tarvelle/mnt/system/fs/alice-main/alipan/" + netdisk::CloudStorageID(alice_, "alipan", "nick");
  }
  static std::string Token(const VFSPtr& v) { return dynamic_cast<TokenFS*>(v->Backend())->Access(); }

  UserGroupNamespace alice_{"alice", "", "main"};
};

TEST_F(TokenMountTest, ASecondLoginRenewsTheMountedAccount) {
  auto first = LoadFromConfig(Login("tok-A"));
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ((*first)->Configs().UUID, netdisk::CloudStorageID(alice_, "alipan", "nick"));
  EXPECT_EQ(loops.load(), 1);

  auto second = LoadFromConfig(Login("tok-B"));
  ASSERT_TRUE(second) << second.error().msg;
  EXPECT_EQ(second->get(), first->get()) << "one mount of one account";
  EXPECT_EQ(ListFS(alice_, "alipan").size(), 1u);
  EXPECT_EQ(loops.load(), 1) << "the fresh backend's loop ended";
  EXPECT_EQ(Token(*first), "tok-B");

  // The stored file holds the new tokens, sealed, and is the core server's alone.
  const std::string text = Read(StoredFile());
  EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
  auto stored = nlohmann::json::parse(text);
  EXPECT_EQ(*fs::Unseal(stored["configs"]["access_token_sealed"].get<std::string>()), "tok-B");
  EXPECT_EQ(*fs::Unseal(stored["configs"]["refresh_token_sealed"].get<std::string>()), "rt-tok-B");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + StoredFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart the mount comes back from the sealed tokens.
  for (auto& v : AllMounts()) (void)v->Backend()->Destroy();
  ResetRegistryForTest();
  auto before = assemblies.load();
  Init({alice_});
  auto back = ListFS(alice_, "alipan");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(assemblies.load(), before + 1);
  EXPECT_EQ(Token(back[0]), "tok-B");
  // A load by uuid alone (a file request) is the registered mount, nothing assembled.
  VFSConfigs by_uuid;
  by_uuid.UGN = alice_;
  by_uuid.StorageType = "alipan";
  by_uuid.UUID = back[0]->Configs().UUID;
  auto again = LoadFromConfig(by_uuid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), back[0].get());
  EXPECT_EQ(assemblies.load(), before + 1);
}

TEST_F(TokenMountTest, EveryBackendTheRegistryDoesNotKeepIsEnded) {
  struct Case {
    std::string name;
    nlohmann::json extra;
    std::string error;
  } cases[] = {
      {"no uuid after the assembly", {{"no_uuid", true}}, "初始化文件系统失败: 装配失败"},
      {"the assembly failed after starting", {{"fail", true}}, "初始化文件系统失败: the provider refused"},
  };
  for (const auto& c : cases) {
    auto r = LoadFromConfig(Login("tok", c.extra));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, c.error) << c.name;
    EXPECT_EQ(loops.load(), 0) << c.name;
    EXPECT_TRUE(ListFS(alice_, "alipan").empty()) << c.name;
  }
  // Racing first loads of one account: one mount, one loop.
  std::vector<std::thread> ts;
  std::vector<VFS*> got(6);
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      auto r = LoadFromConfig(Login("tok-" + std::to_string(i)));
      got[i] = r ? r->get() : nullptr;
    });
  }
  for (auto& t : ts) t.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(ListFS(alice_, "alipan").size(), 1u);
  EXPECT_EQ(loops.load(), 1);
  EXPECT_GE(assemblies.load(), 8);
}

}  // namespace
}  // namespace tvl::stratafs::vfs
