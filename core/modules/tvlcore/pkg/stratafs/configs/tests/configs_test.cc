// Mount-config files: layout, exact text, modes, listing and damaged files.
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"

namespace tvl::stratafs::configs {
namespace {

namespace stdfs = std::filesystem;
using osentity::UserGroupNamespace;

// Each test works in a sandbox: Read and Write take the path as the code under test names it,
// while direct system calls need root_ put in front.
class ConfigsTest : public sutils::testing::SandboxRootTest {
 protected:
  // The password holds characters that the encoder escapes, so comparing a listed record with this
  // one also covers unescaping. The "ugn" inside Configs is separate from the record's own.
  static VFSConfigs Smb(UserGroupNamespace owner, std::string uuid) {
    VFSConfigs c;
    c.UGN = owner;
    c.StorageType = "smb-client";
    c.UUID = std::move(uuid);
    c.Configs = {{"host", "10.0.0.2"}, {"password", "p<&>"}, {"ugn", {{"username", owner.Username}}}};
    c.VfsDesc = fs::FSDescription{"share", "SMB share", c.UUID, 10, 5, nullptr};
    return c;
  }
  // The structure starts zeroed, so a path that cannot be examined gives mode 0, which matches
  // neither 0600 nor 0755. The mask strips the file type bits.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(ConfigsTest, SavedFileHasTheExactTextModeAndPlace) {
  auto c = Smb({"alice", "alice", "main"}, "1a2b3c4d");
  c.Configs = {{"host", "h"}};
  c.VfsDesc = fs::FSDescription{"n", "<d>", "1a2b3c4d", 0, 0, nlohmann::json::object()};
  ASSERT_TRUE(SaveFS(c));
  std::string file = "/tarvelle/mnt/system/fs/alice-main/smb-client/1a2b3c4d";
  // The whole text is compared, so member order, one-blank indentation, the escaping of < and >
  // and the absence of a final newline are all fixed here.
  EXPECT_EQ(Read(file),
            "{\n \"ugn\": {\n  \"username\": \"alice\",\n  \"groupname\": \"alice\",\n  \"namespace\": \"main\"\n },\n"
            " \"storageType\": \"smb-client\",\n \"uuid\": \"1a2b3c4d\",\n \"configs\": {\n  \"host\": \"h\"\n },\n"
            " \"vfsDesc\": {\n  \"name\": \"n\",\n  \"desc\": \"\\u003cd\\u003e\",\n  \"uuid\": \"1a2b3c4d\",\n"
            "  \"total\": 0,\n  \"used\": 0,\n  \"ext\": {}\n }\n}");
  EXPECT_EQ(ModeOf(root_ + file), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/tarvelle/mnt/system/fs/alice-main"), 0755u);

  // The owner plays no part in this path: usb is a shared type, so the file lands under "shared".
  VFSConfigs usb;
  usb.UGN = UserGroupNamespace{"syspool", "syspool", "common"};
  usb.StorageType = "usb";
  usb.UUID = "6F1C-22A0";
  ASSERT_TRUE(SaveFS(usb));
  EXPECT_NE(Read("/tarvelle/mnt/system/fs/shared/usb/6F1C-22A0"), "<missing>");

  auto group = Smb({"bob", "group", "space_x9k"}, "g1");
  // "space_x9k" is not a namespace the system makes: refused before any path is built.
  EXPECT_EQ(SaveFS(group).error().msg, "invalid argument");
  // With both names set the group wins over the user, so bob's record goes to "group-space_a1f".
  group.UGN->Namespace = "space_a1f";
  ASSERT_TRUE(SaveFS(group));
  EXPECT_NE(Read("/tarvelle/mnt/system/fs/group-space_a1f/smb-client/g1"), "<missing>");
}

// Each case breaks one rule and keeps the rest valid: three uuids, one storage type, one user name
// and one namespace.
TEST_F(ConfigsTest, NamesOutsideTheRulesAreRefused) {
  struct Case {
    UserGroupNamespace owner;
    std::string type, uuid;
  } cases[] = {
      {{"alice", "alice", "main"}, "smb-client", "../../../etc/x"},
      {{"alice", "alice", "main"}, "smb-client", ".."},
      {{"alice", "alice", "main"}, "smb-client", ""},
      {{"alice", "alice", "main"}, "../smb", "u"},
      {{"../x", "", "main"}, "smb-client", "u"},
      {{"alice", "alice", "x/../main"}, "smb-client", "u"},
  };
  for (const auto& c : cases) {
    VFSConfigs v = Smb(c.owner, c.uuid);
    v.StorageType = c.type;
    EXPECT_EQ(SaveFS(v).error().msg, "invalid argument") << c.type << " " << c.uuid;
  }
  // FilePath fails before MkdirAll runs, so not even the root of the tree may exist.
  EXPECT_FALSE(stdfs::exists(root_ + "/tarvelle/mnt/system/fs"));
}

TEST_F(ConfigsTest, ListReadsBackOwnAndSharedAndSkipsDamage) {
  auto alice = Smb({"alice", "alice", "main"}, "a1");
  // A user name with hyphens comes back with its own owner from the file.
  auto hyph = Smb({"jo-ann", "", "main"}, "h1");
  auto other = Smb({"bob", "bob", "main"}, "b1");
  VFSConfigs usb;
  usb.UGN = UserGroupNamespace{"syspool", "syspool", "common"};
  usb.StorageType = "usb";
  usb.UUID = "U1";
  for (auto* c : {&alice, &hyph, &other, &usb}) ASSERT_TRUE(SaveFS(*c));
  Write("/tarvelle/mnt/system/fs/alice-main/smb-client/broken", "{not json");
  // A file where a type folder is expected, and after it a folder where a record is expected;
  // SortedEntries drops both by their kind.
  Write("/tarvelle/mnt/system/fs/alice-main/stray-file", "{}");
  stdfs::create_directories(root_ + "/tarvelle/mnt/system/fs/alice-main/smb-client/stray-dir");
  // An unreadable type folder hides nothing else.
  stdfs::create_directories(root_ + "/tarvelle/mnt/system/fs/alice-main/alipan");
  ::chmod((root_ + "/tarvelle/mnt/system/fs/alice-main/alipan").c_str(), 0);

  // Two records are due: a1 from alice-main, then U1 from shared. The broken file fails in Decode,
  // and the records of bob and jo-ann lie in other trees.
  auto list = ListFS({"alice", "alice", "main"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], alice);
  EXPECT_EQ(list[1], usb);
  auto h = ListFS({"jo-ann", "", "main"});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].UGN->Username, "jo-ann");
  ::chmod((root_ + "/tarvelle/mnt/system/fs/alice-main/alipan").c_str(), 0755);

  ASSERT_TRUE(RemoveFS(alice));
  EXPECT_FALSE(RemoveFS(alice));  // already gone: the system's error
  // Just the shared U1 is left.
  EXPECT_EQ(ListFS({"alice", "alice", "main"}).size(), 1u);
}

}  // namespace
}  // namespace tvl::stratafs::configs
