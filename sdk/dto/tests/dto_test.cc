#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/notify.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::dto {
namespace {

using json = nlohmann::json;

TEST(SdkDto, EveryKeyIsWritten) {
  EXPECT_EQ(json(UserGroupNamespace{"alice", "", "main"}),
            json::parse(R"({"username":"alice","groupname":"","namespace":"main"})"));
  EXPECT_EQ(json(AppRegisterInfo{"notes", "", "", "127.0.0.1:8080", {}}),
            json::parse(R"({"appCode":"notes","appName":"","appDSN":"","appAddr":"127.0.0.1:8080","ugnList":[]})"));
  EXPECT_EQ(json(FileEvent{{"alice", "alice", "main"}, "", "/ufi/pool/syspool/a.mp4", 12, 1, true}),
            json::parse(R"({"ugn":{"username":"alice","groupname":"alice","namespace":"main"},"srcUfi":"",)"
                        R"("ufi":"/ufi/pool/syspool/a.mp4","inode":12,"action":1,"withAvatar":true})"));
}

// The records as the OS service writes them (its own field tables, which leave empty
// keys out) decode into the SDK's.
TEST(SdkDto, DecodesTheOSServicesRecords) {
  osentity::AppInfo info;
  info.AppCode = "notes";
  info.AppName = "Notes";
  info.IsPreset = true;
  info.AppAddr = "127.0.0.1:8080";
  info.AppStartCmd = "/bin/notes";
  info.UGNList = {{"alice", "alice", "main"}, {"group", "", "photos"}};
  auto got = json::parse(jsonrec::Dump(info)).get<AppRegisterInfo>();
  EXPECT_EQ(got, (AppRegisterInfo{"notes", "Notes", "", "127.0.0.1:8080",
                                  {{"alice", "alice", "main"}, {"group", "", "photos"}}}));
  info.AppDSN = "host=localhost port=6432";
  EXPECT_EQ(json::parse(jsonrec::Dump(info)).get<AppRegisterInfo>().AppDSN, "host=localhost port=6432");

  osentity::FileEvent ev;
  ev.UGN = osentity::UserGroupNamespace{"bob", "bob", "private"};
  ev.SrcUFI = "/ufi/pool/syspool/old.mkv";
  ev.UFI = "/ufi/pool/syspool/new.mkv";
  ev.Inode = 18446744073709551615ull;
  ev.Action = 3;
  auto fe = json::parse(jsonrec::Dump(ev)).get<FileEvent>();
  EXPECT_EQ(fe, (FileEvent{{"bob", "bob", "private"}, "/ufi/pool/syspool/old.mkv", "/ufi/pool/syspool/new.mkv",
                           18446744073709551615ull, 3, false}));
}

TEST(SdkDto, WrongTypesDoNotDecode) {
  for (const char* bad : {R"({"ufi":5})", R"({"ugn":"alice"})", R"({"action":"one"})", R"([])", R"(null)"}) {
    EXPECT_THROW(json::parse(bad).get<FileEvent>(), json::exception) << bad;
  }
  EXPECT_THROW(json::parse(R"({"appAddr":8080})").get<AppRegisterInfo>(), json::exception);
  EXPECT_EQ(json::parse(R"({"ugn":null,"ufi":"u"})").get<FileEvent>().UFI, "u");
}

// The names derived from a space, and the filling of an empty group name they all do.
TEST(SdkDto, DerivedNamesOfASpace) {
  struct Case {
    UserGroupNamespace ugn;
    std::string pool, schema, string, prefix;
  } cases[] = {
      {{"alice", "", "main"}, "", "tarve_alice_main", "alice-main", "/home/alice/main/syspool"},
      {{"alice", "alice", "private"}, "pool-1a2", "tarve_alice_private", "alice-private",
       "/home/alice/private/pool-1a2"},
      {{"group", "group", "photos"}, "", "tarve_group_photos", "group-photos", "/home/group/photos/syspool"},
      {{"bob", "group", "space_0f1"}, "syspool", "tarve_group_space_0f1", "group-space_0f1",
       "/home/group/space_0f1/syspool"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.schema);
    UserGroupNamespace a = c.ugn, b = c.ugn, d = c.ugn;
    EXPECT_EQ(a.SchemaName(), c.schema);
    EXPECT_EQ(a.GroupName, c.ugn.GroupName.empty() ? c.ugn.Username : c.ugn.GroupName) << "filled in the record";
    EXPECT_EQ(b.String(), c.string);
    EXPECT_EQ(d.GetRealPrefix(c.pool), c.prefix);
    EXPECT_FALSE(d.GroupName.empty());
  }
}

TEST(SdkDto, HashIntIsFnv1aOfTheSpaceWithTheTopBitsCleared) {
  // FNV-1a 64 of "alice-main", computed by hand from the offset basis and the prime.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("alice-main")) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  UserGroupNamespace empty_group{"alice", "", "main"}, owner_group{"alice", "alice", "main"};
  const int64_t got = empty_group.HashInt();
  EXPECT_EQ(static_cast<uint64_t>(got), h & 0x3fffffffffffffffULL);
  EXPECT_EQ(got, owner_group.HashInt()) << "an empty group name is the user's";
  EXPECT_EQ(empty_group.GroupName, "alice");
  // Whatever the space, the number is non-negative and below 2^62.
  for (const char* ns : {"main", "private", "space_fff", "common", ""}) {
    UserGroupNamespace u{"zed", "", ns};
    const int64_t v = u.HashInt();
    EXPECT_GE(v, 0);
    EXPECT_LT(static_cast<uint64_t>(v), uint64_t{1} << 62);
  }
  UserGroupNamespace other{"alice", "", "private"};
  EXPECT_NE(other.HashInt(), got);
}

TEST(SdkDto, TheRequestsSpaceIsTrimmedAndNotChecked) {
  struct Req {
    std::map<std::string, std::string> h;
    std::string Header(std::string_view n) const {
      auto it = h.find(std::string(n));
      return it == h.end() ? "" : it->second;
    }
  };
  Req r{{{"x-username", "  alice\t"}, {"x-group-name", " group "}, {"x-namespace", "\nspace_1a2 "}}};
  EXPECT_EQ(NewUserNamespaceFromContext(r), (UserGroupNamespace{"alice", "group", "space_1a2"}));
  Req odd{{{"x-username", "a'b"}, {"x-namespace", "x;DROP"}}};
  EXPECT_EQ(NewUserNamespaceFromContext(odd), (UserGroupNamespace{"a'b", "", "x;DROP"}));
  EXPECT_EQ(NewUserNamespaceFromContext(Req{}), UserGroupNamespace{});
}

}  // namespace
}  // namespace tvl::sdk::dto
