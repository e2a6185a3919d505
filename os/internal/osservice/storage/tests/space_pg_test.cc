// Spaces against a real PostgreSQL 15 + PgBouncer (started as the service starts it,
// through the systemctl stand-in): a space's schema or its pool's tables come and go
// with the space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/db/db.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/storage/space.h"

namespace tvl::osservice::storage {
namespace {

namespace fs = std::filesystem;
using osentity::UserGroupNamespace;

// SetUp builds from the bottom up: sandbox root, simulated pools, database server, then the space
// code wired to that server. TearDown takes it apart in reverse.
class SpacePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-spacepg-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The sandbox root must be in force before the first command runs and before the server
    // settings are derived from it.
    scoped_root_.emplace(root_);
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "syspool", "/dev/sdb"})));
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "pool-abc", "/dev/sdc"})));
    pg_ = std::make_unique<PostgresqlHandler>(nullptr, nullptr, testing::SandboxPgSettings(root_));
    auto st = pg_->CheckServerStateAndConnect();
    ASSERT_TRUE(st) << st.error().msg;
    // The hooks call through pg_, so spaces_ may only be used while the handler exists. Schema
    // changes therefore reach the real server.
    SpaceDeps d;
    d.migrate_schema = [this](const UserGroupNamespace& u, const std::string& p) { return pg_->MigrateUserSchema(u, p); };
    // Constant, because SetUp has already stopped at the assertion above if the connection failed.
    d.db_ready = [] { return true; };
    d.drop_schema = [this](const std::string& s) { return pg_->DropSchema(s); };
    d.drop_tables = [this](const std::string& s, const std::vector<std::string>& t) { return pg_->DropTable(s, t); };
    // Each pool reports 1 << 30 bytes, that is 1 GiB.
    d.pool_size = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 30; };
    spaces_.emplace(std::move(d));
  }
  void TearDown() override {
    // GoogleTest also runs TearDown after a fatal failure in SetUp, so the handler may not have
    // been created yet.
    if (pg_) {
      (void)pg_->Destroy();
      pg_->StopServer();
    }
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    // Released only after the stop commands, which still need the sandbox root; the directory goes
    // last, once the servers have been told to stop.
    scoped_root_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A failed query gives false as well, just like an absent schema.
  bool SchemaExists(const std::string& schema) {
    auto rows = pg_->GetDB()->Query("SELECT 1 FROM information_schema.schemata WHERE schema_name = ?", {schema});
    return rows && rows->Size() == 1;
  }
  std::vector<std::string> Tables(const std::string& schema) {
    std::vector<std::string> out;
    auto rows = pg_->GetDB()->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? ORDER BY table_name", {schema});
    // A failed query skips the loop and gives an empty list.
    for (int r = 0; rows && r < rows->Size(); ++r) out.push_back(rows->Text(r, 0));
    return out;
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  std::unique_ptr<PostgresqlHandler> pg_;
  std::optional<SpaceDatasets> spaces_;
};

TEST_F(SpacePgTest, SchemaAndPoolTablesFollowTheSpaces) {
  const UserGroupNamespace main{"alice", "alice", "main"};
  const UserGroupNamespace priv{"alice", "alice", "private"};
  // Shows that the schema is not there beforehand, so the later checks prove that adding the space
  // created it.
  ASSERT_FALSE(SchemaExists(main.SchemaName()));

  // One call for the user sets up both the main and the private space, each with its own schema.
  auto st = spaces_->AddUserStorageSpace("syspool", "alice");
  ASSERT_TRUE(st) << st.error().msg;
  ASSERT_TRUE(SchemaExists(main.SchemaName()));
  ASSERT_TRUE(SchemaExists(priv.SchemaName()));
  EXPECT_FALSE(Tables(main.SchemaName()).empty());
  // A second creation of a space is refused and leaves its schema.
  EXPECT_FALSE(spaces_->CreateSpace(main, "syspool"));
  EXPECT_TRUE(SchemaExists(main.SchemaName()));

  // The spaces on another pool add that pool's tables to the schemas; removing them
  // there drops only those tables.
  const size_t before = Tables(main.SchemaName()).size();
  st = spaces_->AddUserStorageSpace("pool-abc", "alice");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_GT(Tables(main.SchemaName()).size(), before);
  st = spaces_->DelUserStorageSpace("pool-abc", "alice");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_TRUE(SchemaExists(main.SchemaName()));
  EXPECT_EQ(Tables(main.SchemaName()).size(), before) << ::testing::PrintToString(Tables(main.SchemaName()));

  // Unlike removal from pool-abc, removing the spaces on syspool drops both schemas completely.
  st = spaces_->DelUserStorageSpace("syspool", "alice");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_FALSE(SchemaExists(main.SchemaName()));
  EXPECT_FALSE(SchemaExists(priv.SchemaName()));
}

TEST_F(SpacePgTest, AGroupSpaceSchemaGoesWithItsSpace) {
  // A group space has its own schema, named from this triple. It lives on pool-abc alone, so
  // deleting it there must drop the whole schema rather than just some tables.
  const UserGroupNamespace group{"group", "group", "space_1f2"};
  ASSERT_TRUE(spaces_->AddGroupStorageSpace("pool-abc", "space_1f2", 0));
  ASSERT_TRUE(SchemaExists(group.SchemaName()));
  ASSERT_TRUE(spaces_->DelGroupStorageSpace("pool-abc", "space_1f2"));
  EXPECT_FALSE(SchemaExists(group.SchemaName()));
}

}  // namespace
}  // namespace tvl::osservice::storage
