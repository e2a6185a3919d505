/*
 * Pins down the strings derived from a user, group and namespace triple, and the rules that accept
 * or refuse such triples. The table test passes each input through Derive, which gathers the
 * derived names so that they can be compared field by field. Further tests cover triples that name
 * one space, the folded table form, parsing from text and from headers, and JSON. The validator
 * tests check single names first and then whole triples. No test keeps state for another, so their
 * order is free.
 */
#include "common/osentity/owner_triple.h"

#include <gtest/gtest.h>

#include <map>

namespace tvl::osentity {
namespace {

// Both Derive and the expected rows of the table fill this aggregate by position, so adding or
// moving a field means changing both in step.
struct Names {
  std::string key, schema, ns_prefix, real_empty_pool, dataset_tank, cache_syspool, cache_empty, containerd;
};

// The empty pool name is passed twice because the two calls treat it differently. For alice and
// main, GetRealPrefix falls back to syspool and gives /home/alice/main/syspool, while
// GetSysCachePrefix keeps the name empty and gives a folder that starts with the underscore,
// _alice-main.
Names Derive(const UserGroupNamespace& u) {
  return {u.String(),           u.SchemaName(),           u.GetNamespacePrefix(),      u.GetRealPrefix(""),
          u.DatasetName("tank"), u.GetSysCachePrefix("syspool"), u.GetSysCachePrefix(""), u.ContainerdNamespace()};
}

TEST(OwnerTripleTest, DerivedNamesForEachKindOfSpace) {
  struct Case {
    UserGroupNamespace in;
    Names want;
  };
  // The owner part of a name is the group when there is one and the user otherwise, so bob in
  // group/common gives group-common. The last column departs from this: common gives "default".
  // With an all-empty triple the separators stay but empty path parts vanish, hence "-" and
  // "tarve__" beside "/home" and "tank".
  const Case cases[] = {
      {{"alice", "", "main"},
       {"alice-main", "tarve_alice_main", "/home/alice/main", "/home/alice/main/syspool", "tank/alice/main",
        "/tarvelle/mnt/system/cache/syspool_alice-main", "/tarvelle/mnt/system/cache/_alice-main", "alice-main"}},
      {{"alice", "alice", "private"},
       {"alice-private", "tarve_alice_private", "/home/alice/private", "/home/alice/private/syspool",
        "tank/alice/private", "/tarvelle/mnt/system/cache/syspool_alice-private",
        "/tarvelle/mnt/system/cache/_alice-private", "alice-private"}},
      {{"bob", "group", "common"},
       {"group-common", "tarve_group_common", "/home/group/common", "/home/group/common/syspool", "tank/group/common",
        "/tarvelle/mnt/system/cache/syspool_group-common", "/tarvelle/mnt/system/cache/_group-common", "default"}},
      // The container namespace follows the user, not the owner.
      {{"alice", "group", "main"},
       {"group-main", "tarve_group_main", "/home/group/main", "/home/group/main/syspool", "tank/group/main",
        "/tarvelle/mnt/system/cache/syspool_group-main", "/tarvelle/mnt/system/cache/_group-main", "alice-main"}},
      {{"", "", ""}, {"-", "tarve__", "/home", "/home/syspool", "tank", "/tarvelle/mnt/system/cache/syspool_-",
                      "/tarvelle/mnt/system/cache/_-", "default"}},
  };
  for (const auto& c : cases) {
    Names got = Derive(c.in);
    // Names the row in each failure message; the comparisons below show only the two strings.
    SCOPED_TRACE(c.in.Username + "/" + c.in.GroupName + "/" + c.in.Namespace);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.schema, c.want.schema);
    EXPECT_EQ(got.ns_prefix, c.want.ns_prefix);
    EXPECT_EQ(got.real_empty_pool, c.want.real_empty_pool);
    EXPECT_EQ(got.dataset_tank, c.want.dataset_tank);
    EXPECT_EQ(got.cache_syspool, c.want.cache_syspool);
    EXPECT_EQ(got.cache_empty, c.want.cache_empty);
    EXPECT_EQ(got.containerd, c.want.containerd);
  }
  // An empty pool falls back to syspool here too. The parentheses around the braced value keep its
  // commas from splitting the macro's arguments.
  EXPECT_EQ((UserGroupNamespace{"", "", ""}).DatasetName(""), "syspool");
  EXPECT_EQ((UserGroupNamespace{"alice", "", "main"}).DatasetName(""), "syspool/alice/main");
}

// The two triples differ in GroupName, yet all names derived from them must match, or one space
// would be found under two addresses.
TEST(OwnerTripleTest, EmptyGroupAndGroupEqualToUserNameTheSameSpace) {
  UserGroupNamespace a{"alice", "", "main"}, b{"alice", "alice", "main"};
  EXPECT_EQ(a.String(), b.String());
  EXPECT_EQ(a.SchemaName(), b.SchemaName());
  EXPECT_EQ(a.GetRealPrefix("p"), b.GetRealPrefix("p"));
  EXPECT_EQ(a.DatasetName("p"), b.DatasetName("p"));
}

// The user gives way to the group only when the group is "group"; bob in "groups" stays bob, so a
// match on the prefix would be wrong.
TEST(OwnerTripleTest, TableFormFoldsGroupSpaceUsersOntoGroup) {
  EXPECT_EQ((UserGroupNamespace{"bob", "group", "common"}).ToOrmExtend(),
            (UserGroupNamespaceOrmExtend{"group", "group", "common"}));
  EXPECT_EQ((UserGroupNamespace{"alice", "", "main"}).ToOrmExtend(),
            (UserGroupNamespaceOrmExtend{"alice", "", "main"}));
  EXPECT_EQ((UserGroupNamespace{"bob", "groups", "x"}).ToOrmExtend().Username, "bob");
  // Folding loses the user: the way back yields "group", and bob cannot be recovered from the
  // table form.
  EXPECT_EQ((UserGroupNamespaceOrmExtend{"group", "group", "common"}).ToUGN().Username, "group");
}

// The part before the dash becomes both user and group, so the result is {alice, alice, main}
// rather than a triple with an empty group. Text with no dash or with two dashes gives no value.
TEST(OwnerTripleTest, FromStrParsesOnlyTwoParts) {
  auto u = NewUserGroupNamespaceFromStr("alice-main");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (UserGroupNamespace{"alice", "alice", "main"}));
  EXPECT_EQ(u->String(), "alice-main");
  for (const char* bad : {"", "alice", "a-b-c"}) EXPECT_FALSE(NewUserGroupNamespaceFromStr(bad).has_value()) << bad;
}

TEST(OwnerTripleTest, FromContextTrimsHeadersAndLeavesMissingEmpty) {
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a std::string.
  std::map<std::string, std::string, std::less<>> h = {{"x-username", "  alice \t"}, {"x-namespace", "main\n"}};
  auto u = NewUserGroupNamespaceFromContext([&](std::string_view k) {
    auto it = h.find(k);
    return it == h.end() ? std::string() : it->second;
  });
  EXPECT_EQ(u, (UserGroupNamespace{"alice", "", "main"}));
  // The same function also takes an object with a Header method in place of a callable. A missing
  // user is not refused at this step; ValidateUserGroupNamespace does that.
  struct Ctx {
    std::string Header(std::string_view k) const { return k == "x-group-name" ? " group " : ""; }
  };
  EXPECT_EQ(NewUserGroupNamespaceFromContext(Ctx{}), (UserGroupNamespace{"", "group", ""}));
}

// The exact text can be compared because nlohmann::json sorts object keys by default, so the order
// in which members are added does not show.
TEST(OwnerTripleTest, JsonOmitsEmptyKeysAndEmbeddedRecordsFlatten) {
  EXPECT_EQ(nlohmann::json(UserGroupNamespace{"alice", "", "main"}).dump(), R"({"namespace":"main","username":"alice"})");
  EXPECT_EQ(nlohmann::json(UserGroupNamespace{}).dump(), "{}");
  AppUserInfo app;
  app.AppCode = "pagewell";
  app.Username = "u";
  app.Namespace = "main";
  EXPECT_EQ(nlohmann::json(app).dump(), R"({"appCode":"pagewell","namespace":"main","username":"u"})");
  // The keys of the triple lie beside poolName and quota rather than in a nested object, and the
  // record still offers the triple's own methods.
  auto q = nlohmann::json::parse(R"({"username":"a","groupname":"g","namespace":"common","poolName":"tank","quota":42})")
               .get<StorageSpaceQuota>();
  EXPECT_EQ(q.GroupName, "g");
  EXPECT_EQ(q.PoolName, "tank");
  EXPECT_EQ(q.Quota, 42u);
  EXPECT_EQ(q.SchemaName(), "tarve_g_common");
}

// The last two names have 30 and 31 characters, which puts the longest accepted name at 30. Dots
// and dashes are fine inside a name but not at its start, and two dots in a row are refused.
TEST(OwnerTripleValidatorTest, UserAndGroupNames) {
  const std::pair<const char*, bool> cases[] = {
      {"alice", true},   {"_svc", true},    {"a.b-c_d", true}, {"0day", true},
      {"", false},       {".hidden", false}, {"-x", false},    {"a..b", false},
      {"a/b", false},    {"..", false},     {"a b", false},    {"ä", false},
      {"abcdefghijabcdefghijabcdefghij", true}, {"abcdefghijabcdefghijabcdefghijk", false},
  };
  for (auto [name, ok] : cases) {
    EXPECT_EQ(IsValidUserName(name), ok) << name;
    EXPECT_EQ(ValidateUserName(name).has_value(), ok) << name;
  }
  // Unlike a user name, a group name may be empty, as in the triples that stand for a user's own
  // space.
  EXPECT_TRUE(ValidateGroupName("").has_value());
  auto bad = ValidateGroupName("../etc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().ReplyCode(), "A00400");
  EXPECT_EQ(bad.error().i18n_key, "error.common.param_err");
}

// The part after space_ must be lower-case hex and may not be empty. For pools, three hex digits
// pass and four fail.
TEST(OwnerTripleValidatorTest, NamespacesAndPoolsOnlyOfTheSystemsForms) {
  for (const char* ns : {"main", "private", "common", "space_0af"}) EXPECT_TRUE(IsValidNamespace(ns)) << ns;
  for (const char* ns : {"", "Main", "space_", "space_0AF", "space_0afx", "..", "x/y", "other"})
    EXPECT_FALSE(IsValidNamespace(ns)) << ns;
  for (const char* p : {"syspool", "pool-a1f"}) EXPECT_TRUE(IsValidPoolName(p)) << p;
  for (const char* p : {"", "pool-", "pool-xyz", "pool-a1f0", "..", "tank/x", "sys pool"})
    EXPECT_FALSE(IsValidPoolName(p)) << p;
}

// The group may be left out, but one that is given is still checked: ".." fails although user and
// namespace are good.
TEST(OwnerTripleValidatorTest, WholeTripleRequiresUserAndNamespace) {
  EXPECT_TRUE(ValidateUserGroupNamespace({"alice", "", "main"}).has_value());
  EXPECT_TRUE(ValidateUserGroupNamespace({"bob", "group", "space_123"}).has_value());
  EXPECT_FALSE(ValidateUserGroupNamespace({"", "", "main"}).has_value());
  EXPECT_FALSE(ValidateUserGroupNamespace({"alice", "", ""}).has_value());
  EXPECT_FALSE(ValidateUserGroupNamespace({"alice", "..", "main"}).has_value());
}

}  // namespace
}  // namespace tvl::osentity
