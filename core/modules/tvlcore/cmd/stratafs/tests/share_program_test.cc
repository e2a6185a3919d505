// Sharing through the real tarvellecore program as the run script starts it, in normal
// mode on a real PostgreSQL: the owner logs in and shares, a visitor without an
// account browses and downloads, and a one-time link serves one download.
#include <gtest/gtest.h>

#include "common/sutils/escape.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"

namespace tvl::stratafs {
namespace {

using ShareProgramTest = PgProgramTest;

// The steps build on one another: the share made first yields the code and verify code that the
// visitor requests carry, and the revoke comes last because it ends them. The third argument of
// Call decides whether a request goes out logged in, so the visitor calls pass false.
TEST_F(ShareProgramTest, OwnerSharesAndAVisitorBrowsesAndDownloads) {
  // Without a login nothing is shared.
  EXPECT_EQ(Call("POST", "/tvl/v2/fs/share/generate/code", false, R"(["/ufi/pool-raw/syspool/docs/trip"])")
                .Json()["code"],
            "A00401");
  auto made = Call("POST", "/tvl/v2/fs/share/generate/code?enableVerify=true", true,
                   R"(["/ufi/pool-raw/syspool/docs/trip"])").Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump() << core_.StderrTail();
  const std::string code = made["data"]["code"], verify = made["data"]["verifyCode"];
  const std::string visit = "shareCode=" + code + "&verifyCode=" + verify;

  // The share was made with enableVerify=true, so the share code alone must be refused.
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object/list?shareCode=" + code, false).Json()["msg"],
            "Verification code required");
  auto top = Call("GET", "/tvl/v2/fs/share/object/list?" + visit, false).Json();
  ASSERT_EQ(top["code"], "A00200") << top.dump();
  ASSERT_EQ(top["data"]["data"].size(), 1u);
  // A visitor sees the item directly below the storage id: docs/trip is shown as trip, and the
  // docs level stays hidden. Later visitor paths must use this shortened form.
  EXPECT_EQ(top["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/trip");
  auto below = Call("GET", "/tvl/v2/fs/share/object/list?" + visit + "&pufi=/ufi/pool-raw/syspool/trip", false).Json();
  ASSERT_EQ(below["data"]["data"].size(), 1u) << below.dump();
  EXPECT_EQ(below["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/trip/day1.txt");
  // A folder of the share that cannot be listed is an error reply, not an empty page.
  auto gone = Call("GET", "/tvl/v2/fs/share/object/list?" + visit + "&pufi=/ufi/pool-raw/syspool/trip/none", false).Json();
  EXPECT_EQ(gone["code"], "A00500") << gone.dump();
  EXPECT_TRUE(gone["data"].is_null()) << gone.dump();
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object?" + visit + "&ufi=/ufi/pool-raw/syspool/trip/day1.txt", false).body,
            "day one of the trip");
  // Put onto the real folder, this path would be docs/trip/../notes.txt, a neighbour of the shared
  // folder.
  auto escape = Call("GET", "/tvl/v2/fs/share/object?" + visit + "&ufi=" +
                                sutils::QueryEscape("/ufi/pool-raw/syspool/trip/../notes.txt"), false);
  EXPECT_EQ(escape.body.find("PRIVATE-NOTES"), std::string::npos);
  EXPECT_EQ(escape.Json()["code"], "A00400");

  // An empty list selects the whole share. The reply's data is the token that the next GET needs.
  auto token = Call("POST", "/tvl/v2/fs/share/objects/request?" + visit, false, R"({"ufis":[]})").Json();
  ASSERT_EQ(token["code"], "A00200") << token.dump();
  auto zip = Call("GET", "/tvl/v2/fs/share/objects?" + visit + "&token=" + token["data"].get<std::string>(), false);
  EXPECT_EQ(zip.status, 200);
  // These four bytes open a ZIP entry. Entry names are stored uncompressed, so a plain search of
  // the body finds them.
  EXPECT_TRUE(zip.body.starts_with("PK\x03\x04"));
  EXPECT_NE(zip.body.find("ann-shared-file/trip/day1.txt"), std::string::npos);

  auto list = Call("GET", "/tvl/v2/fs/share/code/list", true).Json();
  ASSERT_EQ(list["data"]["total"], 1) << list.dump();
  // Seven requests with the right verify code come before this, so 5 is a lower bound and not the
  // exact count.
  EXPECT_GE(list["data"]["data"][0]["views"], 5) << "every visitor request counted";
  EXPECT_EQ(Call("POST", "/tvl/v2/fs/share/revoke/code?shareCode=" + code, true).Json()["code"], "A00200");
  // The same query listed the share before the revoke, so only the revoke can explain the refusal.
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object/list?" + visit, false).Json()["msg"], "Share code is incorrect");
}

TEST_F(ShareProgramTest, AOneTimeLinkServesOneDownloadWithoutALogin) {
  auto made = Call("GET", "/tvl/v2/fs/share/once/uri?ufi=/ufi/pool-raw/syspool/docs/trip/day1.txt", true).Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump();
  const std::string token = made["data"]["token"];
  // The route with a file name at its end and the one without it take the same token, so a
  // download through the first must also spend it for the second.
  auto first = Call("GET", "/tvl/v2/fs/share/once/object/day1.txt?token=" + token, false);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "day one of the trip");
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/once/object?token=" + token, false).Json()["msg"],
            "Failed to retrieve shared files");
}

}  // namespace
}  // namespace tvl::stratafs
