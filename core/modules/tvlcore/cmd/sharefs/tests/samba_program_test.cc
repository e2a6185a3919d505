// The Samba routes through the real tarvellecore program as the run script starts it,
// in normal mode on a real PostgreSQL: the login check, the administrator and the
// group-space rights come from the OS stand-in ("ann", token "tok"); the logins become
// virtual users with their accounts, password entries and generated files in the
// sandbox root, and the service's daemons are Debian's smbd and nmbd in the root's
// namespaces. This machine's accounts stay as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/cmd/sharefs/tests/share_program_fixture.h"

namespace tvl::core::sharefs {
namespace {

using testing::Envelope;
using testing::Pools;
using json = nlohmann::json;

// Posts Samba logins to the core and checks them twice: as the info and list routes give them
// back, and as the files generated in the sandbox root, where Etc reads one file per login and the
// common smb.conf. SpaceEntry builds one shared space of a main login; the core replaces its
// sambaName with a name of its own, which the tests rely on. Pools and rights come from os_ and
// must be set before the request that needs them. A second fixture with another administrator
// shows which routes are closed to an ordinary user.
json SpaceEntry(const std::string& ns, bool enabled = true) {
  return {{"namespace", ns}, {"sambaName", "ignored"}, {"enabled", enabled}};
}

using SambaRoutesProgramTest = testing::ShareProgramTest;

// One login is stored, replaced and removed in turn, so each part depends on the state the
// previous one left.
TEST_F(SambaRoutesProgramTest, TheMainLoginOfASpace) {
  // A fresh personal space with no, one and two pools.
  struct Case {
    // Each row holds the pools, then the expected sambaName and shareList of the two spaces. No
    // pool gives the bare space name and an empty list; one pool adds its name, as in "个人空间-Data".
    // With two pools no single name fits, so sambaName is empty and the list has one share per
    // pool.
    json pools, names, lists;
  } cases[] = {
      {json::array(), json::array({"个人空间", "公共空间"}), json::array({json::array(), json::array()})},
      {Pools({"Data"}), json::array({"个人空间-Data", "公共空间-Data"}),
       json::array({json::array({"个人空间-Data"}), json::array({"公共空间-Data"})})},
      {Pools({"A", "B"}), json::array({"", ""}),
       json::array({json::array({"个人空间-A", "个人空间-B"}), json::array({"公共空间-A", "公共空间-B"})})},
  };
  for (const auto& c : cases) {
    // The pools are changed while the core runs, so the names must be worked out for each request.
    os_.Set("/os/disk/pool/list", Envelope("A00200", c.pools));
    auto r = Send("GET", "/tvl/fs/samba/main/info");
    ASSERT_EQ(r.code, "A00200") << r.body;
    EXPECT_EQ(r.data["sambaUser"], "");
    EXPECT_EQ(r.data["enabled"], false);
    // The size is a fatal check because the loop indexes both entries.
    ASSERT_EQ(r.data["shareNamespaces"].size(), 2u) << r.body;
    for (size_t i = 0; i < 2; ++i) {
      const auto& e = r.data["shareNamespaces"][i];
      // The personal space comes first and the group space second, also when nothing is stored
      // yet.
      EXPECT_EQ(e["namespace"], i == 0 ? "main" : "common");
      EXPECT_EQ(e["sambaName"], c.names[i]) << r.body;
      EXPECT_EQ(e["shareList"], c.lists[i]) << r.body;
      EXPECT_EQ(e["enabled"], false);
    }
  }
  // Back to one pool, on which the "-Data" names below depend.
  os_.Set("/os/disk/pool/list", Envelope("A00200", Pools({"Data"})));

  // "Alice" is stored as "alice"; the spaces get their translated names.
  auto r = Send("POST", "/tvl/fs/samba/main/config",
                json{{"sambaUser", "Alice"}, {"sambaPassword", "pw-1"}, {"enabled", true},
                     {"shareNamespaces", {SpaceEntry("main"), SpaceEntry("common", false)}}}
                    .dump());
  ASSERT_EQ(r.code, "A00200") << r.body;
  auto info = Send("GET", "/tvl/fs/samba/main/info");
  ASSERT_EQ(info.code, "A00200") << info.body;
  EXPECT_EQ(info.data["sambaUser"], "alice");
  EXPECT_EQ(info.data["sambaPassword"], "pw-1");
  EXPECT_EQ(info.data["enabled"], true);
  // The request said "ignored"; the name comes from the space and the pool.
  EXPECT_EQ(info.data["shareNamespaces"][0]["sambaName"], "个人空间-Data");
  // The entry sent had no groupname, so the core filled in the owner of the group space.
  EXPECT_EQ(info.data["shareNamespaces"][1]["groupname"], "group");
  EXPECT_NE(Etc("alice.smb.conf").find("[个人空间-Data]"), std::string::npos) << Etc("alice.smb.conf");
  EXPECT_EQ(Etc("alice.smb.conf").find("公共空间"), std::string::npos) << "a disabled space has no section";
  // No minimum protocol was configured, so the generated file carries this default.
  EXPECT_NE(Etc("smb.conf").find("min protocol = NT1"), std::string::npos);

  // Sent again, the configuration replaces the stored one.
  r = Send("POST", "/tvl/fs/samba/main/config",
           json{{"sambaUser", "alice"}, {"sambaPassword", "pw-2"}, {"enabled", true},
                {"shareNamespaces", {SpaceEntry("common")}}}
               .dump());
  ASSERT_EQ(r.code, "A00200") << r.body;
  info = Send("GET", "/tvl/fs/samba/main/info");
  EXPECT_EQ(info.data["sambaPassword"], "pw-2");
  // The new list of spaces takes the place of the old one and is not merged with it: "main" is
  // gone.
  ASSERT_EQ(info.data["shareNamespaces"].size(), 1u);
  EXPECT_EQ(info.data["shareNamespaces"][0]["namespace"], "common");
  EXPECT_NE(Etc("alice.smb.conf").find("[公共空间-Data]"), std::string::npos);

  // Removing goes by the stored name only.
  for (const char* lang : {"en-US", "zh-CN"}) {
    // Config lowers the case of the name but remove does not, so "Alice" finds nothing although it
    // was accepted when the login was made.
    r = Send("POST", "/tvl/fs/samba/remove?sambaUser=Alice", "", "", lang);
    EXPECT_EQ(r.code, "A00500");
    EXPECT_EQ(r.msg, std::string(lang) == "en-US" ? "Shared user does not exist" : "共享用户不存在") << r.body;
  }
  r = Send("POST", "/tvl/fs/samba/remove?sambaUser=alice");
  ASSERT_EQ(r.code, "A00200") << r.body;
  EXPECT_EQ(Etc("alice.smb.conf"), "<none>");
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/main/info").data["sambaUser"], "");
  // The announcements as the OS service received them.
  auto adds = os_.RequestsTo("/os/mdns/add/service");
  // Fatal, since the first request is read next; the same holds for the check before back() below.
  ASSERT_FALSE(adds.empty());
  EXPECT_EQ(json::parse(adds[0].body), json::parse(R"({"id":"samba","type":"_smb._tcp","port":445,"text":{}})"));
  ASSERT_FALSE(os_.RequestsTo("/os/mdns/del/service").empty());
  // Only the last withdrawal is looked at, and it concerns the Time Machine announcement, not the
  // "samba" one.
  EXPECT_EQ(json::parse(os_.RequestsTo("/os/mdns/del/service").back().body).value("id", ""), "TimeMachine");
}

TEST_F(SambaRoutesProgramTest, RefusedConfigurationsStoreNothing) {
  // The default namespace is empty, and each row below uses it.
  auto post = [&](const std::string& route, json body, const std::string& ns = "") {
    return Send("POST", "/tvl/fs/samba/" + route, body.dump(), ns);
  };
  const json folder{{"ufi", "/ufi/pool-raw/syspool/docs"}, {"sambaName", "Docs"}, {"enabled", true}};
  // The folder is taken by value, so each row gets its own changed copy and the valid original
  // stays as it was.
  auto with = [&](json f, const char* key, json v) {
    f[key] = std::move(v);
    return f;
  };
  // Mistakes in the request itself get A00400. A missing password, a taken name and a name with
  // "%" get A00500. The share name "a]\n[b" shows why such names are refused: between the brackets
  // of a section header it would read "[a]" and "[b]", two sections instead of one.
  struct Case {
    std::string name, route;
    json body;
    std::string ns, code, msg;
  } cases[] = {
      {"no login", "main/config", {{"sambaPassword", "p"}, {"shareNamespaces", {SpaceEntry("main")}}}, "", "A00400",
       "Parameter error"},
      {"no spaces", "main/config", {{"sambaUser", "u1"}, {"sambaPassword", "p"}}, "", "A00400", "Parameter error"},
      {"a body of the wrong kind", "main/config", {{"sambaUser", 5}}, "", "A00400", "Parameter error"},
      {"the private space from the personal one", "main/config",
       {{"sambaUser", "u1"}, {"sambaPassword", "p"}, {"shareNamespaces", {SpaceEntry("private")}}}, "", "A00400",
       "Parameter error"},
      {"a namespace of no space of the caller's", "main/config",
       {{"sambaUser", "u1"}, {"sambaPassword", "p"}, {"shareNamespaces", {SpaceEntry("team7")}}}, "", "A00400",
       "Parameter error"},
      {"no password", "main/config", {{"sambaUser", "u1"}, {"shareNamespaces", {SpaceEntry("main")}}}, "", "A00500",
       "Parameter error"},
      {"a login name of another owner", "main/config",
       {{"sambaUser", "bobsmb"}, {"sambaPassword", "p"}, {"shareNamespaces", {SpaceEntry("main")}}}, "", "A00500",
       "Shared user already exists"},
      {"a folder without share name", "sub/config",
       {{"sambaUser", "u2"}, {"sambaPassword", "p"}, {"sambaShareUFIs", {with(folder, "sambaName", "")}}}, "", "A00400",
       "Parameter error"},
      {"no folders", "sub/config", {{"sambaUser", "u2"}, {"sambaPassword", "p"}}, "", "A00400", "Parameter error"},
      {"a folder above the space", "sub/config",
       {{"sambaUser", "u2"}, {"sambaPassword", "p"}, {"sambaShareUFIs", {with(folder, "ufi", "/ufi/pool-raw/syspool/../../bob")}}},
       "", "A00400", "Parameter error"},
      {"a folder on a pool of no space of the caller's", "sub/config",
       {{"sambaUser", "u2"}, {"sambaPassword", "p"}, {"sambaShareUFIs", {with(folder, "ufi", "/ufi/pool-raw/otherpool/x")}}},
       "", "A00400", "Parameter error"},
      {"a share name that would end its section", "sub/config",
       {{"sambaUser", "u2"}, {"sambaPassword", "p"}, {"sambaShareUFIs", {with(folder, "sambaName", "a]\n[b")}}}, "",
       "A00400", "Parameter error"},
      {"a login name with a substitution", "sub/config",
       {{"sambaUser", "u%U"}, {"sambaPassword", "p"}, {"sambaShareUFIs", {folder}}}, "", "A00500",
       "Parameter error"},
  };
  // bob's login, stored before sealing (a plain password), as an older store has it.
  ASSERT_TRUE(admin_->Exec(
      "INSERT INTO tarve_system.tarve_kv (created_at, updated_at, app_code, key_type, k, v) VALUES (0, 0, "
      "'fs-share-app', 'vuser-name', 'bobsmb', "
      "'{\"type\":\"ftp\",\"ugn\":{\"username\":\"bob\",\"namespace\":\"main\"},\"user\":\"bobsmb\",\"password\":\"x\","
      "\"ufi\":\"/ufi/pool-raw/syspool\",\"ext\":null,\"enabled\":true}')"));
  // bob's row must be in the store before this loop, as one case needs the name taken. His login
  // is of type ftp, so a name is unique across share types and not just among Samba logins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.route, c.body, c.ns);
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(r.msg, c.msg) << r.body;
  }
  // Neither kind of login exists after all the refusals.
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/sub/list").data, json::array());
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/main/info").data["sambaUser"], "");
  // In another language the refusal reads in it.
  auto r = Send("POST", "/tvl/fs/samba/sub/config", json{{"sambaUser", "u2"}}.dump(), "", "zh-CN");
  // The body has a name but no password and no folders.
  EXPECT_EQ(r.msg, "参数错误");
}

TEST_F(SambaRoutesProgramTest, AdditionalLoginsAndTheRightsOnSpaces) {
  // The shared folder exists on disk in ann's personal space before the login is made.
  std::filesystem::create_directories(root_ / "home/ann/main/syspool/docs");
  const json folder{{"ufi", "/ufi/pool-raw/syspool/docs"}, {"sambaName", "Docs"}, {"enabled", true}};
  auto r = Send("POST", "/tvl/fs/samba/sub/config",
                json{{"sambaUser", "Docs.Reader"}, {"sambaPassword", "pw-d"}, {"enabled", true}, {"sambaShareUFIs", {folder}}}
                    .dump());
  ASSERT_EQ(r.code, "A00200") << r.body;
  auto list = Send("GET", "/tvl/fs/samba/sub/list");
  ASSERT_EQ(list.code, "A00200") << list.body;
  ASSERT_EQ(list.data.size(), 1u) << list.body;
  // The name is lowered here too and its dot is kept, also in the name of the generated file.
  EXPECT_EQ(list.data[0]["sambaUser"], "docs.reader");
  EXPECT_EQ(list.data[0]["sambaPassword"], "pw-d");
  // The folder was sent without owner or namespace; both are taken from the request.
  EXPECT_EQ(list.data[0]["sambaShareUFIs"][0]["username"], "ann");
  EXPECT_EQ(list.data[0]["sambaShareUFIs"][0]["namespace"], "main");
  EXPECT_NE(Etc("docs.reader.smb.conf").find("[Docs]"), std::string::npos);
  // The section's path is the real directory behind the UFI, inside ann's space in the sandbox
  // root.
  EXPECT_NE(Etc("docs.reader.smb.conf").find("path = " + (root_ / "home/ann/main/syspool/docs").string()),
            std::string::npos)
      << Etc("docs.reader.smb.conf");
  ASSERT_EQ(Send("POST", "/tvl/fs/samba/disable?sambaUser=docs.reader").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/sub/list").data[0]["enabled"], false);
  // Disabling keeps the record but removes the login's file, so smbd no longer finds its shares.
  EXPECT_EQ(Etc("docs.reader.smb.conf"), "<none>");

  // The public space needs the write permission on it, from the personal space and in it.
  const std::string common =
      json{{"sambaUser", "annc"}, {"sambaPassword", "p"}, {"shareNamespaces", {SpaceEntry("common")}}}.dump();
  // 1 grants reading only, and it stays in force for the two reading requests below.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 1));
  // From the personal space, a group space that may not be written counts as a bad parameter. The
  // same body sent in the group space is refused for the missing right, with A00403.
  EXPECT_EQ(Send("POST", "/tvl/fs/samba/main/config", common).code, "A00400");
  r = Send("POST", "/tvl/fs/samba/main/config", common, "common");
  EXPECT_EQ(r.code, "A00403") << r.body;
  // Reading the group space's logins (their passwords) needs read, which is enough.
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/main/info", "", "common").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/sub/list", "", "common").code, "A00200");

  // The private space is shared from a request made in it, after the PIN check.
  const std::string priv =
      json{{"sambaUser", "annp"}, {"sambaPassword", "p"}, {"enabled", true}, {"shareNamespaces", {SpaceEntry("private")}}}
          .dump();
  // The same body is accepted after the PIN check, so the missing check is the reason for this
  // refusal.
  EXPECT_EQ(Send("POST", "/tvl/fs/samba/main/config", priv, "private").code, "A00999");
  // The PIN is checked in the "private" namespace, the one the next request uses.
  ASSERT_EQ(Send("POST", "/tvl/user/space/pincode/validate", R"({"pinCode":"1234"})", "private").code, "A00200");
  r = Send("POST", "/tvl/fs/samba/main/config", priv, "private");
  ASSERT_EQ(r.code, "A00200") << r.body;
  auto info = Send("GET", "/tvl/fs/samba/main/info", "", "private");
  EXPECT_EQ(info.data["sambaUser"], "annp");
  EXPECT_EQ(info.data["shareNamespaces"][0]["sambaName"], "私密空间-Data");
  // The personal space keeps its own (none).
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/main/info").data["sambaUser"], "");
  EXPECT_NE(Etc("annp.smb.conf").find("[私密空间-Data]"), std::string::npos);
}

// Settings are read, refused, changed and then looked up in the generated file before the daemons
// are run.
TEST_F(SambaRoutesProgramTest, TheAdministratorRunsAndTunesTheService) {
  auto common = Send("GET", "/tvl/fs/samba/common/conf");
  ASSERT_EQ(common.code, "A00200") << common.body;
  // An empty minProtocol means that nothing was chosen; it is not the protocol in force.
  EXPECT_EQ(common.data, json::parse(R"({"minProtocol":"","enableServerMultiChannelSupport":false})"));
  auto r = Send("POST", "/tvl/fs/samba/common/conf", R"({"minProtocol":"SMB1"})");
  // "SMB1" has the right type but is no accepted value, hence A00500. The boolean below cannot be
  // read as a string and fails earlier with A00400.
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "unsupported smb protocol");
  r = Send("POST", "/tvl/fs/samba/common/conf", R"({"minProtocol":true})", "", "zh-CN");
  EXPECT_EQ(r.code, "A00400");
  EXPECT_EQ(r.msg, "参数错误");
  r = Send("POST", "/tvl/fs/samba/common/conf", R"({"minProtocol":"SMB3","enableServerMultiChannelSupport":true})");
  ASSERT_EQ(r.code, "A00200") << r.body;
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/common/conf").data["minProtocol"], "SMB3");
  // The text is matched with its tabs and line breaks, so both settings must stand next to each
  // other and in this order.
  EXPECT_NE(Etc("smb.conf").find("\tmin protocol = SMB3\n\tserver multi channel support = yes\n"), std::string::npos)
      << Etc("smb.conf");

  // No login was made in this test, so the service is not running until it is started by hand.
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/status").data, false);
  ASSERT_EQ(Send("POST", "/tvl/fs/samba/start").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/status").data, true);
  ASSERT_EQ(Send("POST", "/tvl/fs/samba/stop").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/status").data, false);
}

class SambaRoutesNotAdminProgramTest : public testing::ShareProgramTest {
 protected:
  void SetUp() override {
    // Must precede the base set-up, or ann would still be the administrator.
    admin_user_ = "root2";
    ShareProgramTest::SetUp();
  }
};

TEST_F(SambaRoutesNotAdminProgramTest, OnlyTheAdministratorRunsAndTunesTheService) {
  for (auto [method, route] : {std::pair{"POST", "start"}, {"POST", "stop"}, {"GET", "common/conf"}, {"POST", "common/conf"}}) {
    SCOPED_TRACE(route);
    // One body serves all four calls, and the administrator check answers before its content
    // matters.
    auto r = Send(method, std::string("/tvl/fs/samba/") + route, R"({"minProtocol":"SMB2"})");
    EXPECT_EQ(r.code, "A00500") << r.body;
    EXPECT_EQ(r.msg, "Not an administrator user");
  }
  EXPECT_EQ(Send("GET", "/tvl/fs/samba/status").code, "A00200");
  // The refused change did not reach the generated file either.
  EXPECT_EQ(Etc("smb.conf").find("SMB2"), std::string::npos);
  // A member without any right on the group space sees none of its logins.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 0));
  for (const char* route : {"main/info", "sub/list"}) {
    // The logins carry their passwords, so even listing them needs the read right.
    EXPECT_EQ(Send("GET", std::string("/tvl/fs/samba/") + route, "", "common").code, "A00403") << route;
  }
}

}  // namespace
}  // namespace tvl::core::sharefs
