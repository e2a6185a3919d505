// The history routes through a real HTTP server on 127.0.0.1 over a real PostgreSQL.
#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/web/testing/route_server.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"

namespace tvl::stratafs::sfsapi {
namespace {

TEST(HistoryRoutesTest, PagesOfTheCallersSpace) {
  auto* pg = db::testing::SharedPg();
  ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
  // A second pool beside the one under test, used to prepare the schema and the rows without going
  // through the routes.
  auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  ASSERT_TRUE(admin);
  // The order matters: the schema must exist before Init works on it, and the DELETE below needs
  // the history table to be there by then.
  ASSERT_TRUE((*admin)->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_hr_main\""));
  core::rdb::Settings st;
  st.conninfo = pg->BouncerConninfo();
  core::rdb::PostgresqlHandler pool(st);
  pool.Init({{"hr", "hr", "main"}}, false, true);
  // The database is shared and may hold rows of an earlier run, which would upset the totals.
  ASSERT_TRUE((*admin)->Exec("DELETE FROM tarve_hr_main.tarve_file_upload_history"));
  // The times rise from 100 to 102 with the names, so newest first means u2, u1, u0.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*admin)->Exec("INSERT INTO tarve_hr_main.tarve_file_upload_history (created_at, updated_at, filename) "
                               "VALUES (?, ?, ?)",
                               {int64_t{100 + i}, int64_t{100 + i}, "u" + std::to_string(i)}));
  // The routes keep a pointer to pool, a local of this test, so the environment has to be cleared
  // before the test returns.
  SetMountRoutesEnv({&pool, nullptr});

  std::optional<web::testing::RouteServer> server(std::in_place, "/tvl/v2/fs", [](web::RouteGroup& g) {
    g.GET("/upload/history", FileUploadHistory);
    g.GET("/download/history", FileDownloadHistory);
  });
  auto get = [&](const std::string& target) { return server->Call("GET", target, "hr").json; };
  // Page 0 is answered as page 1, but a page past the end keeps its number and has no rows. Size 0
  // gives no rows and -1 gives all of them. The total stays 3 throughout, as it counts the table
  // and not the page.
  struct Case {
    std::string query;
    int64_t page, size;
    std::vector<std::string> names;
  } cases[] = {
      {"", 1, 10, {"u2", "u1", "u0"}},
      {"?page=0&pageSize=2", 1, 2, {"u2", "u1"}},
      {"?page=2&pageSize=2", 2, 2, {"u0"}},
      {"?page=9&pageSize=2", 9, 2, {}},
      {"?pageSize=0", 1, 0, {}},
      {"?pageSize=-1", 1, -1, {"u2", "u1", "u0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = get("/upload/history" + c.query);
    EXPECT_EQ(j["code"], "A00200");
    EXPECT_EQ(j["data"]["page"], c.page);
    EXPECT_EQ(j["data"]["pageSize"], c.size);
    EXPECT_EQ(j["data"]["total"], 3);
    std::vector<std::string> names;
    // Iterating a JSON null does nothing, so an empty page passes here whether the reply holds
    // null or an empty array.
    for (const auto& r : j["data"]["data"]) names.push_back(r["filename"]);
    EXPECT_EQ(names, c.names);
  }
  auto none = get("/download/history");
  EXPECT_EQ(none["data"]["total"], 0);
  EXPECT_TRUE(none["data"]["data"].is_null());
  // The server stops before its environment is taken away, and both happen while pool is still
  // alive.
  server.reset();
  SetMountRoutesEnv({});
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
