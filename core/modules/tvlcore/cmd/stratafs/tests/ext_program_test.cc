// Extension info through the real tarvellecore program on a real PostgreSQL: the
// attributes of ann's files are kept in her space and answer only a login.
#include <gtest/gtest.h>

#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"

namespace tvl::stratafs {
namespace {

using ExtProgramTest = PgProgramTest;

TEST_F(ExtProgramTest, AttributesArePutReadListedAndClearedForTheOwnerOnly) {
  const std::string base = "/tvl/v2/fs/common/ext";
  const std::string day1 = "?ufi=/ufi/pool-raw/syspool/docs/trip/day1.txt";
  auto put = Call("POST", base + day1 + "&field=rating&value=5", true).Json();
  ASSERT_EQ(put["code"], "A00200") << put.dump() << core_.StderrTail();
  EXPECT_EQ(Call("POST", base + "?ufi=/ufi/pool-raw/syspool/docs/notes.txt&field=rating&value=2", true)
                .Json()["code"],
            "A00200");
  EXPECT_EQ(Call("GET", base + day1 + "&field=rating", true).Json()["data"], "5");
  auto all = Call("GET", base + "/all/by/field?ufi=/ufi/pool-raw/syspool/&field=rating", true).Json();
  ASSERT_EQ(all["data"].size(), 2u) << all.dump();

  // A file that is not there gets no attribute; a visitor reads and changes nothing.
  EXPECT_EQ(Call("POST", base + "?ufi=/ufi/pool-raw/syspool/docs/none.txt&field=rating&value=1", true)
                .Json()["code"],
            "A00500");
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto visitor = Call(method, base + day1 + "&field=rating&value=1", false).Json();
    EXPECT_EQ(visitor["code"], "A00401");
  }
  EXPECT_EQ(Call("GET", base + day1 + "&field=rating", true).Json()["data"], "5");

  EXPECT_EQ(Call("POST", base + "/clear" + day1 + "&field=rating", true).Json()["code"], "A00200");
  EXPECT_TRUE(Call("GET", base + day1 + "&field=rating", true).Json()["data"].is_null());
  EXPECT_EQ(Call("POST", base + "/clear" + day1 + "&field=rating", true).Json()["msg"], "数据不存在");
}

}  // namespace
}  // namespace tvl::stratafs
