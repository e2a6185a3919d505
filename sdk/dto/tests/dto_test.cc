/*
 * Checks the JSON form of the SDK's records from three sides: the exact keys written, decoding of
 * what the OS service's own types produce, and rejection of wrongly typed input. The second test
 * encodes osentity records with jsonrec and decodes them with the SDK, so a key renamed on one
 * side alone shows up here.
 */
#include <gtest/gtest.h>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/notify.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::dto {
namespace {

using json = nlohmann::json;

// Compares parsed values, not text, so key order does not matter; the empty strings and the empty
// list must still be present.
TEST(SdkDto, EveryKeyIsWritten) {
  EXPECT_EQ(json(UserGroupNamespace{"alice", "", "main"}),
            json::parse(R"({"username":"alice","groupname":"","namespace":"main"})"));
  EXPECT_EQ(json(AppRegisterInfo{"notes", "", "", "127.0.0.1:8080", {}}),
            json::parse(R"({"appCode":"notes","appName":"","appDSN":"","appAddr":"127.0.0.1:8080","ugnList":[]})"));
  EXPECT_EQ(json(FileEvent{{"alice", "alice", "main"}, "", "/ufi/pool/syspool/a.mp4", 12, 1, true}),
            json::parse(R"({"ugn":{"username":"alice","groupname":"alice","namespace":"main"},"srcUfi":"",)"
                        R"("ufi":"/ufi/pool/syspool/a.mp4","inode":12,"action":1,"withAvatar":true})"));
}

// The records as the OS service writes them (its own field tables, which leave empty
// keys out) decode into the SDK's.
TEST(SdkDto, DecodesTheOSServicesRecords) {
  osentity::AppInfo info;
  info.AppCode = "notes";
  info.AppName = "Notes";
  // IsPreset and AppStartCmd have no field in the SDK's record, so they must not disturb the
  // decoding.
  info.IsPreset = true;
  info.AppAddr = "127.0.0.1:8080";
  info.AppStartCmd = "/bin/notes";
  info.UGNList = {{"alice", "alice", "main"}, {"group", "", "photos"}};
  auto got = json::parse(jsonrec::Dump(info)).get<AppRegisterInfo>();
  EXPECT_EQ(got, (AppRegisterInfo{"notes", "Notes", "", "127.0.0.1:8080",
                                  {{"alice", "alice", "main"}, {"group", "", "photos"}}}));
  // The first pass left AppDSN empty and expected an empty string; this one shows that a filled
  // value arrives unchanged.
  info.AppDSN = "host=localhost port=6432";
  EXPECT_EQ(json::parse(jsonrec::Dump(info)).get<AppRegisterInfo>().AppDSN, "host=localhost port=6432");

  osentity::FileEvent ev;
  ev.UGN = osentity::UserGroupNamespace{"bob", "bob", "private"};
  ev.SrcUFI = "/ufi/pool/syspool/old.mkv";
  ev.UFI = "/ufi/pool/syspool/new.mkv";
  // The largest 64-bit unsigned value, 2^64 - 1, would not survive a trip through a signed integer
  // or a double.
  ev.Inode = 18446744073709551615ull;
  ev.Action = 3;
  auto fe = json::parse(jsonrec::Dump(ev)).get<FileEvent>();
  EXPECT_EQ(fe, (FileEvent{{"bob", "bob", "private"}, "/ufi/pool/syspool/old.mkv", "/ufi/pool/syspool/new.mkv",
                           18446744073709551615ull, 3, false}));
}

// The first three inputs fail inside a key, the last two at RequireObject. A null is therefore
// refused as the whole event, yet accepted for "ugn", where Take treats it as a missing key.
TEST(SdkDto, WrongTypesDoNotDecode) {
  for (const char* bad : {R"({"ufi":5})", R"({"ugn":"alice"})", R"({"action":"one"})", R"([])", R"(null)"}) {
    EXPECT_THROW(json::parse(bad).get<FileEvent>(), json::exception) << bad;
  }
  EXPECT_THROW(json::parse(R"({"appAddr":8080})").get<AppRegisterInfo>(), json::exception);
  EXPECT_EQ(json::parse(R"({"ugn":null,"ufi":"u"})").get<FileEvent>().UFI, "u");
}

}  // namespace
}  // namespace tvl::sdk::dto
