/*
 * Checks the parts of the PostgreSQL support that work without a running server. Text builders are
 * compared with the exact fragments that the database, PgBouncer or the shell will read, and the
 * tuning and schema names are checked by tables of cases. The password and folder tests touch real
 * files, each under its own mkdtemp folder in /tmp that is removed at the end. The handler itself
 * is only used unconnected, to pin down what callers get when there is no pool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/internal/osservice/postgres/pg_config.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

// Sizes are written in GiB and shifted by 30 to bytes. In the 8, 16 and 128 rows the first value
// is a quarter of the memory (128 / 4 = 32); the 3 GiB row expects 1, not 0.
TEST(PgTuning, ByInstalledMemory) {
  struct Case {
    uint64_t gib;
    PGConfig want;
  };
  std::vector<Case> cases = {
      {3, {1, 128, 2, 1, 1, 16}},
      {8, {2, 256, 4, 3, 1, 16}},
      {16, {4, 512, 8, 6, 2, 16}},
      {128, {32, 4096, 64, 58, 16, 64}},
  };
  for (auto& c : cases) EXPECT_EQ(CalculatePostgresqlConfig(c.gib << 30, 2), c.want) << c.gib << " GiB";
}

TEST(PgBouncerFiles, IniListensOnLoopbackAndKnowsOnlyItsOwnSettings) {
  PgSettings s;
  s.pgbouncer_port = 7432;
  s.pg_port = 6543;
  std::string ini = PgBouncerIniText(s);
  EXPECT_EQ(ini.front(), '\n');
  EXPECT_NE(ini.find("listen_addr = 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(ini.find("listen_port = 7432\n"), std::string::npos);
  EXPECT_NE(ini.find("port=6543 dbname=postgres"), std::string::npos);
  EXPECT_NE(ini.find("pool_mode = transaction\n"), std::string::npos);
  EXPECT_NE(ini.find("auth_file = /etc/pgbouncer/userlist.txt\n"), std::string::npos);
  // Equality with npos reverses the check: this key must be absent from the file.
  EXPECT_EQ(ini.find("max_prepared_statements"), std::string::npos);
  s.pgbouncer_listen = "0.0.0.0";
  EXPECT_NE(PgBouncerIniText(s).find("listen_addr = 0.0.0.0\n"), std::string::npos);
}

// PostgreSQL's md5 form hashes the password followed by the user name, so the stored value is tied
// to both and changes if either does.
TEST(PgBouncerFiles, UserlistIsPostgresMd5Form) {
  // md5("secretpostgres")
  EXPECT_EQ(PgBouncerUserlistText("secret"), "\"postgres\" \"md553f48b7c4b76a86ce72276c5755f217d\"");
}

TEST(PgServerConf, ScriptSetsEveryFixedSetting) {
  PgSettings s;
  s.major = "15";
  std::string sh = ServerConfScript(s);
  EXPECT_TRUE(sh.starts_with("#!/bin/bash\n# Network Related Configuration\n"));
  EXPECT_NE(sh.find("pg_conftool 15 main set max_connections '100'\n"), std::string::npos);
  // PostgreSQL itself replaces %p with the path of the WAL file and %f with its name, so both must
  // come through the script unexpanded.
  EXPECT_NE(sh.find("pg_conftool 15 main set archive_command 'cp %p /tarvelle/mnt/system/backup/pg_wal_archive/%f'\n"),
            std::string::npos);
  // The C++ literal yields a single backslash; inside the script's single quotes bash passes it on
  // unchanged.
  EXPECT_NE(sh.find("-exec rm {} \\;'\n"), std::string::npos);
  EXPECT_NE(sh.find("pg_conftool 15 main set huge_pages 'off'\n"), std::string::npos);
}

TEST(PgPassword, GeneratedOnceStored0600InTheSecretFolder) {
  char tmpl[] = "/tmp/tvl-pgpw-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // Paths in the settings stay as on the appliance; while this object lives they resolve below the
  // temporary root, which is why the stat calls below prepend it.
  sutils::ScopedRoot scoped_root(root);
  PgSettings s;
  auto a = LoadPgPassword(s);
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(a->size(), 10u);
  for (char ch : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  // A second load must return the stored password; a fresh one would no longer match what the
  // cluster was given.
  auto b = LoadPgPassword(s);
  EXPECT_EQ(*a, *b);
  struct stat f{}, d{};
  ASSERT_EQ(stat((root + s.password_file).c_str(), &f), 0);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root + "/userdata/tarvelle/.secret").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_NE(PgConninfo(s, *a).find("password='" + *a + "'"), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(PgSchemaNames, FromValidatedTriplesOnly) {
  struct Case {
    osentity::UserGroupNamespace ugn;
    std::string want;  // "" = refused
  };
  // Fields are user, group, namespace. A non-empty group takes the user's place, so alice in team
  // gives tarve_team_common; a quote, a path or an empty owner is refused.
  std::vector<Case> cases = {
      {{"alice", "", "main"}, "tarve_alice_main"},
      {{"alice", "team", "common"}, "tarve_team_common"},
      {{"group", "group", "common"}, "tarve_group_common"},
      {{"alice\"; DROP", "", "main"}, ""},
      {{"alice", "", "../x"}, ""},
      {{"", "", "main"}, ""},
  };
  for (auto& c : cases) {
    auto got = PostgresqlHandler::SchemaOf(c.ugn);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.ugn.Username << "/" << c.ugn.Namespace;
    } else {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PgSchemaOps, DropTableStatementAndNoPool) {
  // Each table carries its own quoted schema, so the result doesn't depend on search_path, and one
  // statement drops both tables or neither.
  EXPECT_EQ(PostgresqlHandler::DropTableSQL("tarve_alice_main", {"tarve_meta_edge_p2", "tarve_meta_node_p2"}),
            "DROP TABLE IF EXISTS \"tarve_alice_main\".\"tarve_meta_edge_p2\",\"tarve_alice_main\".\"tarve_meta_node_p2\" "
            "CASCADE;");
  PostgresqlHandler h(nullptr, nullptr, PgSettings{});
  EXPECT_FALSE(h.CheckServerReady());
  EXPECT_TRUE(h.DropTable("tarve_alice_main", {}));  // nothing to do, even without a pool
  // The bool result cannot carry an error, so false here means either a missing schema or no pool.
  EXPECT_FALSE(h.ExistsSchema("tarve_system"));
  bool called = false;
  auto fn = [&](db::Handle&) {
    called = true;
    return Ok();
  };
  // All five calls run while the list is built, before the first check; the callback must not have
  // run in either Exec variant.
  for (const Status& st : {h.CreateSchema("x"), h.DropSchema("x"), h.DropTable("x", {"t"}), h.ExecSys(fn),
                           h.Exec({"alice", "", "main"}, fn)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "RDB: pool not init");
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(h.Type(), "postgresql");
}

// The cluster's user must walk down to its data. Inside the sandbox root a folder it
// cannot pass gets the search bit; above the root nothing is changed and the folder
// in the way is named.
TEST(SearchableFolders, GivenInsideTheRootNamedAboveIt) {
  char t[] = "/tmp/tvl-search-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string base = t, outer = base + "/outer", root = outer + "/root";
  std::filesystem::create_directories(root + "/var/lib");
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask keeps the setuid, setgid and sticky bits too, so a stray change to them would also
    // fail the comparisons.
    return st.st_mode & 07777;
  };
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(chmod(outer.c_str(), 0700), 0);
  ASSERT_EQ(chmod(root.c_str(), 0750), 0);
  ASSERT_EQ(chmod((root + "/var").c_str(), 0700), 0);
  // Neither owner nor group of the folders made here, so at first only the bits for others decide.
  const SearchUser nobody{.uid = 65534, .gids = {65534}};
  const std::string data = root + "/var/lib/postgresql/15/main";  // not there yet

  auto above = EnsureSearchable(data, root, nobody);
  ASSERT_FALSE(above);
  // The trailing space makes sure outer itself is named, since a longer path such as outer/root
  // would have a slash there.
  EXPECT_NE(above.error().msg.find(outer + " "), std::string::npos) << above.error().msg;
  EXPECT_EQ(mode(outer), 0700u);
  EXPECT_EQ(mode(root), 0750u);  // nothing changed below the folder in the way either

  ASSERT_EQ(chmod(outer.c_str(), 0711), 0);
  ASSERT_TRUE(EnsureSearchable(data, root, nobody));
  // Only the search bit for others is added: 0750 becomes 0751 and 0700 becomes 0701, without read
  // access, while lib at 0755 already lets the user pass.
  EXPECT_EQ(mode(root), 0751u);
  EXPECT_EQ(mode(root + "/var"), 0701u);
  EXPECT_EQ(mode(root + "/var/lib"), 0755u);
  EXPECT_EQ(mode(outer), 0711u);

  // Its own folder (owner) and a folder of its group need their own bits only.
  ASSERT_EQ(chmod((root + "/var").c_str(), 0700), 0);
  // Giving a folder to another user needs root privileges, so this test has to run as root.
  ASSERT_EQ(chown((root + "/var").c_str(), 65534, 0), 0);
  ASSERT_TRUE(EnsureSearchable(data, root, nobody));
  EXPECT_EQ(mode(root + "/var"), 0700u);
  ASSERT_EQ(chown((root + "/var").c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod((root + "/var").c_str(), 0710), 0);
  ASSERT_TRUE(EnsureSearchable(data, root, nobody));
  EXPECT_EQ(mode(root + "/var"), 0710u);
  // Root passes everywhere: nothing is looked at.
  ASSERT_EQ(chmod(outer.c_str(), 0700), 0);
  // A default SearchUser has uid 0, so the call succeeds although outer is back at 0700, which
  // stopped the other user above.
  EXPECT_TRUE(EnsureSearchable(data, root, SearchUser{}));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tvl::osservice
