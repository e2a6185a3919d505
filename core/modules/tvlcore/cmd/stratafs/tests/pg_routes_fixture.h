// The shared set-up of the route tests on PostgreSQL: a sandbox root, the shared test
// cluster, the core's message catalogue, an administrator pool and the core's pool over
// the test's spaces (their schemas and the system schema made first).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::testing {

class PgRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  // The database starts before any test's sandbox root is in force.
  static void SetUpTestSuite() { (void)db::testing::SharedPg(); }

  // Call from SetUp through ASSERT_NO_FATAL_FAILURE; it sets up the sandbox root too.
  void OpenPools(const std::vector<core::rdb::UGN>& spaces) {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    SandboxRootTest::SetUp();
    static std::once_flag i18n_once;
    std::call_once(i18n_once, [] { core::i18n::Init(); });
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_system\""));
    for (const auto& s : spaces)
      ASSERT_TRUE(admin_->Exec("CREATE SCHEMA IF NOT EXISTS \"" + s.SchemaName() + "\""));
    core::rdb::Settings st;
    st.conninfo = pg->BouncerConninfo();
    pool_ = std::make_unique<core::rdb::PostgresqlHandler>(st);
    pool_->Init(spaces, true, true);
  }

  std::unique_ptr<db::PgPool> admin_;
  std::unique_ptr<core::rdb::PostgresqlHandler> pool_;
};

}  // namespace tvl::stratafs::testing
