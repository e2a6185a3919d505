// Several users' spaces migrated at once against a real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/application/metamigrate.h"
#include "common/sutils/root.h"

namespace tvl::application {
namespace {

using Users = osservice::fakes::UserList;

// Uses a real server because the fake database cannot show which tables a migration creates or
// whether a second run repeats it.
TEST(MigrateUserDBOnPostgres, EverySpaceSchemaBuiltOnceAndRerunsAreHarmless) {
  char tmpl[] = "/tmp/tvl-mm-XXXXXX";
  std::string root = mkdtemp(tmpl);
  sutils::ScopedRoot scoped_root(root);
  auto settings = osservice::testing::SandboxPgSettings(root);
  osservice::PostgresqlHandler rdb(nullptr, nullptr, settings);
  // The connection must stand before the migration and the direct queries through GetDB can run.
  auto st = rdb.CheckServerStateAndConnect();
  ASSERT_TRUE(st) << st.error().msg;

  Users users;
  users.names = {"alice", "bob", "carol"};
  // The second round finds the schemas and tables already there and must leave the same result as
  // the first.
  for (int round = 0; round < 2; ++round) {
    MigrateUserDB(users, [] { return std::vector<std::string>{"syspool", "pool-a1b"}; }, rdb);
  }
  // The backslash makes the underscore literal; in LIKE a bare one matches any single character.
  // The system schema shares the prefix but belongs to no space, so it is left out.
  auto rows = rdb.GetDB()->Query(
      "SELECT table_schema, count(*) FROM information_schema.tables WHERE table_schema LIKE 'tarve\\_%' "
      "AND table_schema <> 'tarve_system' GROUP BY table_schema ORDER BY table_schema");
  ASSERT_TRUE(rows) << rows.error().msg;
  std::map<std::string, int64_t> got;
  for (int r = 0; r < rows->Size(); ++r) got[rows->Text(r, 0)] = rows->Int(r, 1);
  std::map<std::string, int64_t> want;
  // Three users give seven schemas: one for the group and two for each user.
  for (auto s : {"tarve_group_common", "tarve_alice_main", "tarve_alice_private", "tarve_bob_main", "tarve_bob_private",
                 "tarve_carol_main", "tarve_carol_private"}) {
    want[s] = 10;  // 2 pools x 3 tables, 3 space tables, migrations_os
  }
  EXPECT_EQ(got, want);
  // A repeated migration would show here as a doubled id or fail on insertion; three ids after two
  // rounds mean each was recorded once.
  auto ids = rdb.GetDB()->Query("SELECT string_agg(id, ',' ORDER BY id) FROM \"tarve_bob_private\".migrations_os");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->Text(0, 0), "SCHEMA_INIT,v1,v2");
  rdb.StopServer();
}

}  // namespace
}  // namespace tvl::application
