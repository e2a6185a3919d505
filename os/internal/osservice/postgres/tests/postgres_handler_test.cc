// The handler against a real PostgreSQL 15 + PgBouncer, started the way the service
// starts it: systemctl (the appliance stand-in) runs scripts/postgres.sh for the unit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/db/db.h"
#include "common/db/testing/pg_env.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;

class PgHandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-pgh-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    settings_ = testing::SandboxPgSettings(root_);
    h_ = std::make_unique<PostgresqlHandler>(nullptr, nullptr, settings_);
  }
  void TearDown() override {
    if (h_) {
      (void)h_->Destroy();
      h_->StopServer();
    }
  }
  void Connect() {
    auto st = h_->CheckServerStateAndConnect();
    ASSERT_TRUE(st) << st.error().msg;
  }
  std::vector<std::string> Tables(const std::string& schema) {
    std::vector<std::string> out;
    auto rows = h_->GetDB()->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? ORDER BY table_name", {schema});
    EXPECT_TRUE(rows);
    for (int r = 0; rows && r < rows->Size(); ++r) out.push_back(rows->Text(r, 0));
    return out;
  }
  std::vector<std::string> Migrations(const std::string& schema) {
    std::vector<std::string> out;
    auto rows = h_->GetDB()->Query("SELECT id FROM " + db::QuoteIdent(schema) + ".migrations_os ORDER BY id");
    for (int r = 0; rows && r < rows->Size(); ++r) out.push_back(rows->Text(r, 0));
    return out;
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  PgSettings settings_;
  std::unique_ptr<PostgresqlHandler> h_;
};

TEST_F(PgHandlerFixture, ConnectStartsTheUnitWritesConfigAndMigratesSystemSchema) {
  Connect();
  EXPECT_TRUE(h_->CheckServerReady());
  EXPECT_EQ(Tables("tarve_system"),
            (std::vector<std::string>{"tarve_app", "tarve_app_event_register", "tarve_app_message_robot_register",
                                      "tarve_app_user", "tarve_sync_space", "tarve_task", "tarve_task_type"}));
  struct stat st{};
  ASSERT_EQ(stat((root_ + settings_.password_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Connected and active: a second connect and a reload change nothing.
  auto again = h_->CheckServerStateAndConnect();
  EXPECT_TRUE(again) << again.error().msg;
  h_->Reload();
  EXPECT_TRUE(h_->CheckServerReady());

  // The nightly snapshot: the previous one is destroyed only after the new one exists.
  // A recording zfs in front of PATH stands in for the pool.
  const std::string bin = root_ + "/fakebin";
  fs::create_directories(bin);
  {
    std::ofstream z(bin + "/zfs");
    z << "#!/bin/sh\necho \"$*\" >> " << root_ << "/zfs.log\n"
      << "[ \"$1\" = snapshot ] && exit ${ZFS_SNAPSHOT_RC:-0}\nexit 0\n";
  }
  fs::permissions(bin + "/zfs", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto zfs_log = [&] {
    std::ifstream f(root_ + "/zfs.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    fs::remove(root_ + "/zfs.log");
    return lines;
  };
  setenv("ZFS_SNAPSHOT_RC", "1", 1);
  h_->SnapshotDBData();
  EXPECT_EQ(zfs_log(), (std::vector<std::string>{"destroy -r syspool/pg-data@backup-new",
                                                 "snapshot -r syspool/pg-data@backup-new"}));
  setenv("ZFS_SNAPSHOT_RC", "0", 1);
  h_->SnapshotDBData();
  EXPECT_EQ(zfs_log(), (std::vector<std::string>{"destroy -r syspool/pg-data@backup-new",
                                                 "snapshot -r syspool/pg-data@backup-new",
                                                 "destroy -r syspool/pg-data@backup",
                                                 "rename -r syspool/pg-data@backup-new syspool/pg-data@backup"}));
  setenv("PATH", old_path.c_str(), 1);

  h_->StopServer();
  EXPECT_FALSE(h_->CheckServerReady());
  h_->SnapshotDBData();  // not connected: nothing runs
  EXPECT_FALSE(fs::exists(root_ + "/zfs.log"));
  auto gone = h_->ExecSys([](db::Handle&) { return Ok(); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().msg, "RDB: pool not init");
}

TEST_F(PgHandlerFixture, SpaceSchemasPerPoolAndVersionSteps) {
  Connect();
  osentity::UserGroupNamespace alice{"alice", "", "main"};
  ASSERT_TRUE(h_->MigrateUserSchema(alice, "pool-a1b"));
  EXPECT_EQ(Tables("tarve_alice_main"),
            (std::vector<std::string>{"migrations_os", "tarve_app_event", "tarve_meta_edge_pool-a1b",
                                      "tarve_meta_node_pool-a1b", "tarve_meta_trash_pool-a1b", "tarve_sync_space_history",
                                      "tarve_sync_trace"}));
  EXPECT_EQ(Migrations("tarve_alice_main"), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));
  ASSERT_TRUE(h_->MigrateUserSchema(alice, "syspool"));
  auto tables = Tables("tarve_alice_main");
  for (auto t : {"tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }
  EXPECT_EQ(tables.size(), 10u);
  auto idx = h_->GetDB()->Query(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'tarve_alice_main' AND indexname = "
      "'idx_tarve_meta_edge_pool-a1b_full_path'");
  ASSERT_TRUE(idx && idx->Size() == 1);
  EXPECT_NE(idx->Text(0, 0).find("COLLATE \"C\""), std::string::npos) << idx->Text(0, 0);

  // A schema that only knows SCHEMA_INIT gets v1 at the next start-time migration.
  ASSERT_TRUE(h_->GetDB()->Exec("DELETE FROM \"tarve_alice_main\".migrations_os WHERE id = 'v1'"));
  ASSERT_TRUE(h_->Exec(alice, [](db::Handle& h) { return PostgresqlHandler::RunSpaceMigrations(h, {"pool-a1b", "syspool"}); }));
  EXPECT_EQ(Migrations("tarve_alice_main"), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));

  // A space whose trace table predates its unique key: v2 keeps the newest row of
  // each sync space and inode, then makes the key.
  ASSERT_TRUE(h_->GetDB()->Exec("DROP INDEX \"tarve_alice_main\".idx_tarve_sync_trace_space_inode"));
  ASSERT_TRUE(h_->GetDB()->Exec(
      "INSERT INTO \"tarve_alice_main\".tarve_sync_trace (created_at, updated_at, space_id, inode, ufi) VALUES "
      "(1, 1, 7, 70, 'old'), (1, 1, 7, 70, 'new'), (1, 1, 8, 70, 'other')"));
  ASSERT_TRUE(h_->GetDB()->Exec("DELETE FROM \"tarve_alice_main\".migrations_os WHERE id = 'v2'"));
  ASSERT_TRUE(h_->Exec(alice, [](db::Handle& h) { return PostgresqlHandler::RunSpaceMigrations(h, {"pool-a1b", "syspool"}); }));
  EXPECT_EQ(Migrations("tarve_alice_main"), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));
  auto left = h_->GetDB()->Query("SELECT ufi FROM \"tarve_alice_main\".tarve_sync_trace ORDER BY id");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Size(), 2);
  EXPECT_EQ(left->Text(0, 0), "new");
  EXPECT_EQ(left->Text(1, 0), "other");
  EXPECT_FALSE(h_->GetDB()->Exec(
      "INSERT INTO \"tarve_alice_main\".tarve_sync_trace (created_at, updated_at, space_id, inode) VALUES (1, 1, 7, 70)"));

  // Unqualified names resolve in the space first, then in public; the path ends with
  // the transaction.
  ASSERT_TRUE(h_->GetDB()->Exec("CREATE TABLE IF NOT EXISTS public.only_public (x int)"));
  ASSERT_TRUE(h_->Exec(alice, [](db::Handle& h) -> Status {
    if (auto r = h.Query("SELECT count(*) FROM tarve_app_event"); !r) return Err(r.error());
    if (auto r = h.Query("SELECT count(*) FROM only_public"); !r) return Err(r.error());
    return Ok();
  }));
  auto path = h_->GetDB()->Query("SHOW search_path");
  EXPECT_EQ(path->Text(0, 0).find("alice"), std::string::npos);

  // Invalid triples and pool names never reach SQL.
  EXPECT_FALSE(h_->MigrateUserSchema({"alice", "", "main\"; --"}, "syspool"));
  EXPECT_FALSE(h_->MigrateUserSchema(alice, "p\"x"));

  ASSERT_TRUE(h_->DropTable("tarve_alice_main", std::vector<std::string>{"tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"}));
  EXPECT_EQ(Tables("tarve_alice_main").size(), 7u);
  EXPECT_TRUE(h_->ExistsSchema("tarve_alice_main"));
  ASSERT_TRUE(h_->DropSchema("tarve_alice_main"));
  EXPECT_FALSE(h_->ExistsSchema("tarve_alice_main"));
}

TEST_F(PgHandlerFixture, ReconnectsAfterTheServerIsKilled) {
  Connect();
  // The cluster commits asynchronously; this one commit waits for its WAL flush so that
  // it must survive the crash.
  ASSERT_TRUE(h_->ExecSys([](db::Handle& h) -> Status {
    (void)h.Exec("SET LOCAL synchronous_commit = on");
    auto r = h.Exec("INSERT INTO tarve_app (app_code, created_at, updated_at) VALUES ('kept', 1, 1)");
    if (!r) return Err(r.error());
    return Ok();
  }));
  std::ifstream pidf(root_ + settings_.DataDir() + "/data/postmaster.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pidf >> pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
  EXPECT_FALSE(h_->ExecSys([](db::Handle& h) -> Status {
    auto r = h.Query("SELECT 1");
    if (!r) return Err(r.error());
    return Ok();
  }));
  h_->StopServer();
  Connect();
  int64_t n = -1;
  ASSERT_TRUE(h_->ExecSys([&](db::Handle& h) -> Status {
    auto r = h.Query("SELECT count(*) FROM tarve_app WHERE app_code = 'kept'");
    if (!r) return Err(r.error());
    n = r->Int(0, 0);
    return Ok();
  }));
  EXPECT_EQ(n, 1);
}

// kill -9 of the postmaster, then of PgBouncer: the health checker notices within its
// probe interval, starts both again in place and reconnects the pool, and goes on
// checking after each. A cluster that cannot start in place (its port taken) makes it
// ask for the restart of the service, once; it comes back in place when it can.
TEST_F(PgHandlerFixture, TheHealthCheckerBringsAKilledClusterBackAndGoesOnChecking) {
  settings_.probe_interval_ms = 200;
  settings_.check_interval_s = 2;
  settings_.recover_attempts = 2;
  h_ = std::make_unique<PostgresqlHandler>(nullptr, nullptr, settings_);
  std::atomic<int> hooked{0};
  h_->SetRestartHook([&] { ++hooked; });
  Connect();
  auto answers = [&] {
    return h_->ExecSys([](db::Handle& h) -> Status {
             auto r = h.Query("SELECT 1");
             if (!r) return Err(r.error());
             return Ok();
           })
        .has_value();
  };
  auto pid_of = [&](const std::string& rel) {
    std::ifstream f(root_ + settings_.DataDir() + rel);
    pid_t pid = 0;
    f >> pid;
    return pid;
  };
  auto kill_hard = [&](pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) usleep(50000);
  };
  for (const char* pidfile : {"/data/postmaster.pid", "/run/pgbouncer.pid"}) {
    SCOPED_TRACE(pidfile);
    const pid_t before = pid_of(pidfile);
    kill_hard(before);
    EXPECT_TRUE(sutils::testing::WaitUntil(answers, std::chrono::seconds(60), std::chrono::milliseconds(100)));
    EXPECT_NE(pid_of(pidfile), before);
  }
  EXPECT_EQ(hooked.load(), 0);

  // The port taken the moment the cluster dies: it cannot start again in place.
  int holder = -1;
  for (int attempt = 0; attempt < 5 && holder < 0; ++attempt) {
    kill_hard(pid_of("/data/postmaster.pid"));
    for (int i = 0; i < 2000 && holder < 0; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;  // the server's closed connections linger in TIME_WAIT
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(settings_.pg_port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) {
        holder = fd;
      } else {
        close(fd);
        usleep(1000);
      }
    }
  }
  ASSERT_GE(holder, 0) << "the cluster's port could not be taken";
  EXPECT_TRUE(sutils::testing::WaitUntil([&] { return hooked.load() == 1; }, std::chrono::seconds(90)));
  EXPECT_FALSE(answers());
  close(holder);
  EXPECT_TRUE(sutils::testing::WaitUntil(answers, std::chrono::seconds(90), std::chrono::milliseconds(100)));
  EXPECT_EQ(hooked.load(), 1);
}

}  // namespace
}  // namespace tvl::osservice
