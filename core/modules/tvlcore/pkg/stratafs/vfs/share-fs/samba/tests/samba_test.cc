// SMB shares as storages: a real Samba server on a loopback address of its own, the
// virtual appliance's CIFS mount (a bind of the served folder once the server took
// the login), and the mount registry as the mount route and the start-up use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/smb_probe.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/testing/smb_server.h"

namespace tvl::stratafs::samba {
namespace {

namespace stdfs = std::filesystem;
using osentity::UserGroupNamespace;
using testing::kUserA;
using testing::kUserB;
using testing::SilentServer;

// A file that cannot be opened reads as "", so a check that some text is absent needs another
// check that the file had content.
std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Pins the uuid that names a share's mount point and stored record, so a change here would orphan
// existing mounts. For the first case the low four bytes of the hash are 25c32e9c; written from
// the least significant byte on, they give 9c2ec325.
TEST(SambaNames, UUIDIsTheLowFourBytesOfTheHashLeastSignificantFirst) {
  // The references are xxhsum -H3 of the joined texts, read backwards.
  struct Case {
    std::string host, user, share, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.5", "alice", "docs", "9c2ec325"},
      {"127.0.0.5", "alice", "photos", "d0a0ffe7"},
      {"nas.local", "bob", "media", "eb16a285"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "-" + c.user + "-" + c.share);
    EXPECT_EQ(SambaUUID(c.host, c.user, c.share), c.want);
  }
}

// Host and share become the mount source and the user goes into the comma-separated options, so a
// character that ends one of these parts early is refused. "alice,password=x" would add an option
// of its own, "-o" would read as a flag, and "docs/../etc" would leave the share. Only the host
// must be non-empty, as the "fe80::1" case shows.
TEST(SambaNames, OnlyValuesThatKeepTheSourceAndOptionsIntactAreMounted) {
  struct Case {
    std::string host, user, share;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.5", "alice", "docs", true},
      {"nas-1.local", "bob.smith", "My Photos", true},
      {"fe80::1", "", "", true},
      {"", "alice", "docs", false},
      {"-o", "alice", "docs", false},
      {"host/x", "alice", "docs", false},
      {"host x", "alice", "docs", false},
      {"127.0.0.5", "alice,password=x", "docs", false},
      {"127.0.0.5", "a=b", "docs", false},
      {"127.0.0.5", "alice\n", "docs", false},
      {"127.0.0.5", "alice", "docs/../etc", false},
      {"127.0.0.5", "alice", "docs,ro", false},
      {"127.0.0.5", "alice", "do\\cs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.user + "|" + c.share);
    EXPECT_EQ(ValidMountValues(c.host, c.user, c.share), c.ok);
  }
}

// Gives each test a sandbox root, an empty mount registry and a served folder with one file,
// hello.txt. The server is not started here: tests that need one call StartServer first, because
// Config and MountPoint read the server's address when they are called.
class SambaTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    // Comes first, since the paths below are built on the sandbox's root_.
    SandboxRootTest::SetUp();
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    // The first value is the probe's limit, which the hanging-server test lowers to 1 s.
    SetLimits({std::chrono::milliseconds(3000), std::chrono::milliseconds(10000), std::chrono::milliseconds(60000)});
    served_ = root_ + "/srv/docs";
    stdfs::create_directories(served_);
    // The marker that Mounted looks for: it is visible under a mount point only while the share is
    // mounted there.
    std::ofstream(served_ + "/hello.txt") << "hello over smb";
  }
  void TearDown() override {
    // The order matters: mounts are destroyed while the registry still knows them and the server
    // still runs, pending storage events are waited for, and only then do the registry, the server
    // and the sandbox go.
    for (const auto& v : vfs::AllMounts()) (void)vfs::Destroy(v);
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    server_.Stop();
    SandboxRootTest::TearDown();
  }
  void StartServer() {
    auto st = server_.Start(root_, {{"docs", served_}}, {{kUserA, "pw-a"}, {kUserB, "pw-b"}});
    ASSERT_TRUE(st) << st.error().msg;
  }
  // The body a mount request carries; the share's name travels under "namespace". The password is
  // in the clear here, and sealing it is left to the code under test.
  nlohmann::json Config(const UserGroupNamespace& owner, const std::string& user, const std::string& password,
                        const std::string& share = "docs") {
    return {{"ugn", owner}, {"host", server_.Addr()}, {"user", user}, {"password", password}, {"namespace", share}};
  }
  // The mount route's load: no uuid, the backend configuration, saving on.
  Result<vfs::VFSPtr> Load(const UserGroupNamespace& owner, nlohmann::json config) {
    return vfs::LoadFromConfig({.UGN = owner, .StorageType = "smb-client", .UUID = "", .Configs = std::move(config), .VfsDesc = std::nullopt});
  }
  // The path depends on host, user and share but not on the owner, which is why two spaces that
  // mount one share with one account meet at the same directory.
  std::string MountPoint(const std::string& user, const std::string& share = "docs") {
    return root_ + "/mnt/" + SambaUUID(server_.Addr(), user, share);
  }
  // Looks for the marker file and not the directory, because the mount point's directory stays
  // after an unmount.
  bool Mounted(const std::string& host_path) { return stdfs::exists(host_path + "/hello.txt"); }

  UserGroupNamespace alice_{"alice", "alice", "main"};
  UserGroupNamespace bob_{"bob-smith", "bob-smith", "main"};
  std::string served_;
  testing::SMBServer server_;
  stratafs::testing::OSStandIn os_;
};

// Runs without a server: each case has to fail on its values alone. The kinds of error differ on
// purpose: a wrong JSON type gives kErrParam, a missing owner kErrInvalidArgument, and a value
// unfit for the mount command kErrAssemble.
TEST_F(SambaTest, ConfigurationErrorsComeBeforeAnyCommand) {
  struct Case {
    std::string name;
    nlohmann::json config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no object", nlohmann::json::array({1}), std::string(kErrParam)},
      {"host of another type", {{"ugn", alice_}, {"host", 5}}, std::string(kErrParam)},
      {"mount time text", {{"ugn", alice_}, {"host", "127.0.0.9"}, {"mountTime", "x"}}, std::string(kErrParam)},
      {"no owner", {{"host", "127.0.0.9"}, {"user", "u"}, {"namespace", "docs"}}, std::string(fs::kErrInvalidArgument)},
      {"comma in the user", {{"ugn", alice_}, {"host", "127.0.0.9"}, {"user", "a,password=x"}, {"namespace", "d"}},
       std::string(kErrAssemble)},
      {"option in the share", {{"ugn", alice_}, {"host", "127.0.0.9"}, {"user", "a"}, {"namespace", "d,ro"}},
       std::string(kErrAssemble)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, so nothing from an earlier failed Assemble carries over.
    Samba s;
    auto st = s.Assemble("", c.config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.want);
  }
  // No mount program ran: the CIFS stand-in never recorded a thing.
  EXPECT_FALSE(stdfs::exists(root_ + "/sim/cifs.json"));
}

// Follows one share through its whole life: load, description, reading and writing, the stored
// record, a repeated load, and the unmount.
TEST_F(SambaTest, MountsServesAndUnmountsAShare) {
  StartServer();
  auto v = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(v) << v.error().msg;
  const std::string uuid = SambaUUID(server_.Addr(), kUserA, "docs");
  // Load passed an empty uuid, so this one was derived from host, user and share.
  EXPECT_EQ((*v)->Configs().UUID, uuid);
  EXPECT_EQ((*v)->Backend()->Name(), "SAMBA");
  auto d = (*v)->Description();
  EXPECT_EQ(d->Desc, std::string(kUserA) + "@" + server_.Addr() + "/docs");
  EXPECT_EQ(d->Ext, nlohmann::json({{"isAccessible", true}}));
  EXPECT_EQ(d->Total, 0);

  // The share's files, read and written through the mount.
  auto text = (*v)->ReadFile("/hello.txt");
  ASSERT_TRUE(text) << text.error().msg;
  EXPECT_EQ(*text, "hello over smb");
  // Written through the mount and read back from the served folder, which shows that both are the
  // same files.
  auto f = (*v)->Backend()->Create("/from-nas.txt");
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE((*f)->Write("written"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(Slurp(served_ + "/from-nas.txt"), "written");

  // The stored configuration holds the password sealed, never in the clear.
  const std::string stored = Read("/tarvelle/mnt/system/fs/alice-main/smb-client/" + uuid);
  EXPECT_EQ(stored.find("pw-a"), std::string::npos) << stored;
  auto rec = configs::Decode(stored);
  ASSERT_TRUE(rec) << stored;
  EXPECT_FALSE(rec->Configs.contains("password"));
  EXPECT_TRUE(rec->Configs.contains(std::string(kSealedPasswordKey)));
  EXPECT_EQ(rec->Configs.value("host", ""), server_.Addr());

  // A second mount of the same share in the same space is the registered one.
  auto again = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(again) << again.error().msg;
  // The same pointer, not just an equal uuid: loading twice must not create a second backend for
  // one space.
  EXPECT_EQ(again->get(), v->get());

  // Destroy takes away the mount and the stored record but leaves the empty directory and the
  // server's own files alone.
  ASSERT_TRUE(vfs::Destroy(*v));
  EXPECT_FALSE(Mounted(MountPoint(kUserA)));
  EXPECT_TRUE(stdfs::is_directory(MountPoint(kUserA))) << "the mount point stays";
  EXPECT_EQ(Read("/tarvelle/mnt/system/fs/alice-main/smb-client/" + uuid), "<missing>");
  EXPECT_EQ(Slurp(served_ + "/hello.txt"), "hello over smb");
}

// Takes each refusal by three ways: Assemble on its own, the full load, which puts its own prefix
// before the same error, and the bare probe. None may leave a mount or a registered storage
// behind.
TEST_F(SambaTest, RefusedLoginsAndMissingSharesMountNothing) {
  StartServer();
  struct Case {
    std::string name, user, password, share;
  };
  const std::vector<Case> cases = {
      {"wrong password", kUserA, "nope", "docs"},
      {"unknown user", "nobody-here", "pw-a", "docs"},
      {"missing share", kUserA, "pw-a", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samba s;
    auto st = s.Assemble("", Config(alice_, c.user, c.password, c.share));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, kErrAssemble);
    auto v = Load(alice_, Config(alice_, c.user, c.password, c.share));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().msg, "初始化文件系统失败: " + std::string(kErrAssemble));
    EXPECT_FALSE(Mounted(MountPoint(c.user, c.share)));
    EXPECT_FALSE(ProbeSMB(server_.Addr(), c.user, c.password, c.share, std::chrono::seconds(3)));
  }
  EXPECT_TRUE(vfs::ListFS(alice_, "smb-client").empty());
  // The same probe with good values succeeds, so the false results above come from the refusals
  // and not from a server that was down.
  EXPECT_TRUE(ProbeSMB(server_.Addr(), kUserA, "pw-a", "docs", std::chrono::seconds(3)));
}

// Collects the core logger's entries while it lives.
class LogCapture {
 public:
  // SetSink hands back the sink it replaces, which is kept for the destructor to put back.
  // previous_ is declared last, so mu_ and text_ already exist when the new sink can receive its
  // first entry.
  LogCapture() : previous_(core::log::Core().SetSink(std::make_unique<Sink>(this))) {}
  // Putting the old sink back drops the capturing one while mu_ and text_ are still alive.
  ~LogCapture() { core::log::Core().SetSink(std::move(previous_)); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  struct Sink : core::log::LineSink {
    explicit Sink(LogCapture* c) : c(c) {}
    void Write(std::string_view entry) override {
      // Entries may come from other threads while the test reads Text, so both sides take the
      // lock.
      std::lock_guard lk(c->mu_);
      c->text_.append(entry).append("\n");
    }
    LogCapture* c;
  };
  std::mutex mu_;
  std::string text_;
  std::unique_ptr<core::log::LineSink> previous_;
};

// Uses a refused and an accepted password, since failing and succeeding mounts take different
// paths through the logging.
TEST_F(SambaTest, ThePasswordIsOnNoCommandLineAndInNoLog) {
  StartServer();
  LogCapture log;
  auto refused = Load(alice_, Config(alice_, kUserA, "secret-guess-1"));
  ASSERT_FALSE(refused);
  auto v = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(v) << v.error().msg;
  ASSERT_TRUE(vfs::Destroy(*v));
  const std::string text = log.Text();
  // This check and the one for "username=" prove that the log and the command record were really
  // captured; without them the searches for the secrets would pass on empty text.
  EXPECT_NE(text.find("挂载失败:"), std::string::npos) << text;
  const std::string calls = Slurp(root_ + "/sim/cifs.log");
  EXPECT_NE(calls.find("username=" + std::string(kUserA)), std::string::npos) << calls;
  for (const std::string secret : {"secret-guess-1", "pw-a"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(calls.find(secret), std::string::npos) << calls;
  }
}

// Accessibility is worked out anew on each Description call: true, then false once the server
// stops, then true after the restart, all on one mounted object.
TEST_F(SambaTest, AStoppedServersMountStillHasADescription) {
  StartServer();
  auto v = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ((*v)->Description()->Ext, nlohmann::json({{"isAccessible", true}}));
  server_.Stop();
  auto d = (*v)->Description();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "SAMBA");
  EXPECT_EQ(d->Ext, nlohmann::json({{"isAccessible", false}}));
  // The listing of the mounted folder still answers.
  EXPECT_TRUE((*v)->ReadDir("/"));
  // Restart keeps the address, and so the mounted configuration reaches the server again.
  ASSERT_TRUE(server_.Restart());
  EXPECT_EQ((*v)->Description()->Ext, nlohmann::json({{"isAccessible", true}}));
}

// Covers a server that accepts the TCP connection but never speaks. The connect stage passes, as
// the kernel's backlog completes it, so only the timeout set on the SMB client can end the wait.
TEST_F(SambaTest, AServerThatHangsIsUnreachableWithinTheProbesLimit) {
  // Without its own limit the client library waits 20 s for each answer.
  SetLimits({std::chrono::milliseconds(1000), std::chrono::milliseconds(10000), std::chrono::milliseconds(60000)});
  // Leaves ample room above the 1 s probe limit yet stays under the library's own 20 s, so a limit
  // that is not applied makes the test fail.
  const auto bound = std::chrono::seconds(12);
  {
    const std::string addr = testing::SMBServer::FreeAddress();
    ASSERT_FALSE(addr.empty());
    SilentServer silent(addr);
    ASSERT_TRUE(silent.ok());
    const auto t0 = std::chrono::steady_clock::now();
    // Asks with the limit set above, the one the storage code works with.
    EXPECT_FALSE(ProbeSMB(addr, kUserA, "pw-a", "docs", CurrentLimits().probe));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  }

  // A mounted share whose server stops answering: its description still comes, in time.
  StartServer();
  auto v = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(v) << v.error().msg;
  // The real server has to let go of port 445 before the silent one can bind the same address.
  server_.Stop();
  SilentServer silent(server_.Addr());
  ASSERT_TRUE(silent.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto d = (*v)->Description();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ext, nlohmann::json({{"isAccessible", false}}));
}

// The mount belongs to the spaces that use it together: it appears with the first and goes with
// the last, and each space must prove the password for itself.
TEST_F(SambaTest, TwoSpacesOnOneShareShareItsMountPoint) {
  StartServer();
  const std::string point = MountPoint(kUserA);
  auto a = Load(alice_, Config(alice_, kUserA, "pw-a"));
  ASSERT_TRUE(a) << a.error().msg;
  auto b = Load(bob_, Config(bob_, kUserA, "pw-a"));
  ASSERT_TRUE(b) << b.error().msg;
  // Two registered objects with one uuid, because the owner is no part of the hash.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Configs().UUID, (*b)->Configs().UUID);
  EXPECT_TRUE(Mounted(point)) << "the second mount left the first in place";

  // A space that knows the account but not its password does not get the mount.
  UserGroupNamespace carol{"carol", "carol", "main"};
  auto c = Load(carol, Config(carol, kUserA, "guess"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "初始化文件系统失败: " + std::string(kErrAssemble));
  EXPECT_TRUE(Mounted(point));

  // The first Destroy must leave the mount and its files usable for the other space; the second
  // one unmounts.
  ASSERT_TRUE(vfs::Destroy(*a));
  EXPECT_TRUE(Mounted(point)) << "still used by the other space";
  auto text = (*b)->ReadFile("/hello.txt");
  ASSERT_TRUE(text) << text.error().msg;
  EXPECT_EQ(*text, "hello over smb");
  ASSERT_TRUE(vfs::Destroy(*b));
  EXPECT_FALSE(Mounted(point)) << "unmounted with the last space";
}

// The owner's name holds a hyphen, the same character that joins user and space in the record's
// folder name, so reading the owner back must not split "bob-smith". Two records are brought back:
// one whose mount still stands and one that was saved but never mounted.
TEST_F(SambaTest, AHyphenatedOwnersShareComesBackAfterARestart) {
  StartServer();
  auto v = Load(bob_, Config(bob_, kUserB, "pw-b"));
  ASSERT_TRUE(v) << v.error().msg;
  const std::string uuid = (*v)->Configs().UUID;
  // A share stored before passwords were sealed, in the clear, of another account.
  configs::VFSConfigs old;
  old.UGN = bob_;
  old.StorageType = "smb-client";
  old.UUID = SambaUUID(server_.Addr(), kUserA, "docs");
  // Config leaves the password in the clear, and saving it directly goes round the load that would
  // seal it.
  old.Configs = Config(bob_, kUserA, "pw-a");
  ASSERT_TRUE(configs::SaveFS(old));

  // The process ends: the registry is gone, the kernel's mount stays.
  vfs::ResetRegistryForTest();
  // Only bob's space is named, so both of his shares have to come back.
  vfs::Init({bob_});
  auto back = vfs::ListFS(bob_, "smb-client");
  ASSERT_EQ(back.size(), 2u);
  for (const auto& m : back) {
    SCOPED_TRACE(m->Configs().UUID);
    EXPECT_EQ(m->Configs().UGN->Username, "bob-smith");
    // Reading works for both: the kept mount is taken up again, and the record saved by hand gets
    // its mount from Init.
    auto text = m->ReadFile("/hello.txt");
    ASSERT_TRUE(text) << text.error().msg;
    EXPECT_EQ(*text, "hello over smb");
  }
  EXPECT_TRUE(vfs::ListFS(alice_, "smb-client").empty());
  // Names the storage by uuid alone; with null Configs the settings have to come from what is
  // already known of it.
  auto again = vfs::LoadFromConfig(
      {.UGN = bob_, .StorageType = "smb-client", .UUID = uuid, .Configs = nullptr, .VfsDesc = std::nullopt});
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_TRUE((*again)->Description()->Ext.value("isAccessible", false));
}

}  // namespace
}  // namespace tvl::stratafs::samba
