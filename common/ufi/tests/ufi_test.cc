/*
 * Checks the path-like text form of a storage location: parsing, writing, finding the parent, and
 * detecting locations that overlap. A text names the protocol, a storage type, a uuid and a path,
 * and the path is normalised on the way in. Parsing reports failure as a plain error, while the
 * overlap check answers with an i18n error.
 */
#include "common/ufi/ufi.h"

#include <gtest/gtest.h>

namespace tvl::ufi {
namespace {

TEST(UFITest, ParsesTextForms) {
  struct Case {
    const char* text;
    const char* type;
    const char* uuid;
    const char* path;
  };
  // A missing path becomes "/", and ".." cannot climb above the root, so "/../../etc" ends as
  // "/etc". The storage type is not checked against a known list and may even be empty.
  const Case cases[] = {
      {"/ufi/usb/1234-ABCD", "usb", "1234-ABCD", "/"},
      {"/ufi/usb/1234-ABCD/a//b/../c/", "usb", "1234-ABCD", "/a/c"},
      {"ufi/pool-meta/syspool/x", "pool-meta", "syspool", "/x"},
      {"///ufi/pool-meta/syspool/x///", "pool-meta", "syspool", "/x"},
      {"/ufi/pool-meta/syspool/photos/2024", "pool-meta", "syspool", "/photos/2024"},
      {"/ufi/pool-meta/syspool/../../etc", "pool-meta", "syspool", "/etc"},
      {"/ufi/unknown-kind/u/x", "unknown-kind", "u", "/x"},
      {"/ufi//u/x", "", "u", "/x"},
      {"/ufi/usb/u/ a b ", "usb", "u", "/ a b"},
  };
  for (const auto& c : cases) {
    auto u = NewUFIFromSerialize(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->StorageType, c.type) << c.text;
    EXPECT_EQ(u->UUID, c.uuid) << c.text;
    EXPECT_EQ(u->FullPath, c.path) << c.text;
    EXPECT_TRUE(u->Validate());
  }
}

TEST(UFITest, RefusesBadTexts) {
  // Two different failures: a text with too few segments is a format error, while one with enough
  // segments but a first segment other than exactly "ufi" is a validate error.
  const std::pair<const char*, const char*> cases[] = {
      {"/ufi/usb", "ufi format error"},
      {"", "ufi format error"},
      {"ufi", "ufi format error"},
      {"///", "ufi format error"},
      {"/file/usb/1234-ABCD/x", "ufi validate error"},
      {" /ufi/usb/1234/x", "ufi validate error"},  // slashes are trimmed before spaces
      {"/UFI/usb/1234/x", "ufi validate error"},
      {"/ufi2/usb/1234/x", "ufi validate error"},
  };
  for (auto [text, want] : cases) {
    auto u = NewUFIFromSerialize(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error().Text(), want) << text;
    EXPECT_FALSE(u.error().IsI18n());
  }
}

TEST(UFITest, SerializeAndParent) {
  EXPECT_EQ(NewUFI("pool-meta", "syspool", "a/b").Serialize(), "/ufi/pool-meta/syspool/a/b");
  // The root path adds nothing to the text, and parsing a text without a path gives "/" back, so
  // the two agree.
  EXPECT_EQ(NewUFI("pool-meta", "syspool", "/").Serialize(), "/ufi/pool-meta/syspool");
  EXPECT_EQ(NewUFI("usb", "u", "x/./y/../z/").FullPath, "/x/z");
  UFI empty_uuid = NewUFI("usb", "", "/a/b");
  EXPECT_EQ(empty_uuid.Serialize(), "/ufi/usb/a/b");  // no longer parses back the same
  // The empty uuid leaves no segment behind, so "/ufi/usb/a/b" parses with "a" as the uuid and
  // "/b" as the path.
  EXPECT_NE(*NewUFIFromSerialize(empty_uuid.Serialize()), empty_uuid);
  UFI round = *NewUFIFromSerialize("/ufi/smb-client/m1/docs/a.txt");
  EXPECT_EQ(*NewUFIFromSerialize(round.Serialize()), round);

  EXPECT_EQ(DirFromUFI(NewUFI("usb", "u", "/a/b")).FullPath, "/a");
  EXPECT_EQ(DirFromUFI(NewUFI("usb", "u", "/a")).FullPath, "/");
  // The root is its own parent, so a loop walking upwards must stop on "/" and not wait for an
  // empty path.
  EXPECT_EQ(DirFromUFI(NewUFI("usb", "u", "/")).FullPath, "/");
  UFI bad;  // no protocol
  bad.StorageType = "usb";
  EXPECT_FALSE(bad.Validate());
  // The parent comes out valid even when the input lacks its protocol, so a valid parent says
  // nothing about the value it was taken from.
  EXPECT_TRUE(DirFromUFI(bad).Validate());
}

// Two entries conflict when type and uuid are equal and one path equals or contains the other, in
// either order. Containment goes by whole segments, so "/a" does not cover "/ab".
TEST(UFITest, CoverCheck) {
  auto U = [](const char* type, const char* uuid, const char* path) { return NewUFI(type, uuid, path); };
  struct Case {
    const char* name;
    std::vector<UFI> list;
    bool ok;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"same twice", {U("usb", "u", "/a"), U("usb", "u", "/a")}, false},
      {"child after parent", {U("usb", "u", "/a"), U("usb", "u", "/a/b")}, false},
      {"child before parent", {U("usb", "u", "/a/b"), U("usb", "u", "/a")}, false},
      {"prefix is not a parent", {U("usb", "u", "/a"), U("usb", "u", "/ab")}, true},
      {"different pools", {U("pool-meta", "p1", "/a"), U("pool-meta", "p2", "/a")}, true},
      {"different types", {U("pool-meta", "p", "/a"), U("pool-trash", "p", "/a")}, true},
      {"root covers all", {U("usb", "u", "/"), U("usb", "u", "/x/y")}, false},
  };
  for (const auto& c : cases) {
    Status s = ValidateUFIsCover(c.list);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().i18n_key, "error.fs.cover_path");
      EXPECT_EQ(s.error().ReplyCode(), "A00500");
      // The shared error is matched by key and code, so callers can recognise it even after it has
      // been wrapped.
      EXPECT_TRUE(s.error().Is(ErrCoverPath()));
    }
  }
}

TEST(UFITest, StorageKinds) {
  struct Case {
    const char* type;
    bool shared, persist, pool;
  };
  // Each row gives the expected shared, persist and pool answers in that order. Unknown and empty
  // types must answer false to all three.
  const Case cases[] = {
      {"google-drive", false, true, false}, {"pool-raw", false, false, true}, {"usb", true, false, false},
      {"raw-disk", true, false, false},     {"smb-client", false, true, false}, {"tencent-oss", false, true, false},
      {"pool-snapshot", false, false, true}, {"", false, false, false},       {"nothing", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsShared(c.type), c.shared) << c.type;
    EXPECT_EQ(NeedPersist(c.type), c.persist) << c.type;
    EXPECT_EQ(IsTarvelleStorage(c.type), c.pool) << c.type;
  }
}

TEST(UFITest, Json) {
  UFI u = NewUFI("usb", "u1", "/a");
  // The exact text can be compared because nlohmann::json sorts object keys by default. The
  // protocol is not among the written keys.
  EXPECT_EQ(nlohmann::json(u).dump(), R"({"fullPath":"/a","storageType":"usb","uuid":"u1"})");
  EXPECT_EQ(nlohmann::json(u).get<UFI>(), u);
}

}  // namespace
}  // namespace tvl::ufi
