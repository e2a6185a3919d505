// The share view: names and parents of shared items, resolution of what a visitor
// names (with the ".." and other-storage cases), and symbolic links below an item on
// the host-directory backend of a sandbox root.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/modules/tvlcore/pkg/stratafs/share/view.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::sfsshare {
namespace {

// The tests cover both directions between an owner's real paths and the share view, where an item
// appears under its last name directly below its storage. ShareViewUFI and ShareViewParent give
// the visible names, Resolve turns a visitor's name back into an item index and a real path, and
// ToShareView converts real entries for the visitor. CheckNoLinkBelow then examines a real path on
// disk for symbolic links. U dereferences the parse result unchecked, so it needs a text that
// parses.
ufi::UFI U(const std::string& text) { return *ufi::NewUFIFromSerialize(text); }

// The folders above an item vanish from its name, as /docs does for photos. An item that is a
// whole storage has no last name, so its view and its parent are both the storage root, without
// the trailing slash.
TEST(ShareViewTest, ItemsAppearAtTheRootOfTheirStorage) {
  struct Case {
    std::string item, view, parent;
  } cases[] = {
      {"/ufi/pool-meta/p1/docs/photos", "/ufi/pool-meta/p1/photos", "/ufi/pool-meta/p1"},
      {"/ufi/pool-meta/p1/music/live.mp3", "/ufi/pool-meta/p1/live.mp3", "/ufi/pool-meta/p1"},
      {"/ufi/usb/d1/top", "/ufi/usb/d1/top", "/ufi/usb/d1"},
      {"/ufi/usb/d1/", "/ufi/usb/d1", "/ufi/usb/d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(ShareViewUFI(U(c.item)), c.view);
    EXPECT_EQ(ShareViewParent(U(c.item)), c.parent);
  }
}

// A match replaces the item's visible name with its real path and keeps the rest:
// /photos/2023/a.jpg matches item 0, whose path is /docs/photos, and gives
// /docs/photos/2023/a.jpg.
TEST(ShareViewTest, ResolvesOnlyAtOrBelowAnItem) {
  std::vector<ufi::UFI> items{U("/ufi/pool-meta/p1/docs/photos"), U("/ufi/pool-meta/p1/music/live.mp3"),
                              U("/ufi/usb/d1/")};
  struct Case {
    std::string name, view;
    // Position in items, or nullopt when no item covers the name; real is not compared then.
    std::optional<size_t> index;
    std::string real;
  } cases[] = {
      {"the item itself", "/ufi/pool-meta/p1/photos", 0, "/docs/photos"},
      {"below the item", "/ufi/pool-meta/p1/photos/2023/a.jpg", 0, "/docs/photos/2023/a.jpg"},
      {"a file item", "/ufi/pool-meta/p1/live.mp3", 1, "/music/live.mp3"},
      {"dot-dot cleaned before the comparison", "/ufi/pool-meta/p1/photos/../../docs", std::nullopt, ""},
      {"dot-dot that stays inside", "/ufi/pool-meta/p1/photos/2023/../2024", 0, "/docs/photos/2024"},
      {"dot-dot to the sibling item's name", "/ufi/pool-meta/p1/photos/../live.mp3", 1, "/music/live.mp3"},
      {"the share-view root is no item", "/ufi/pool-meta/p1", std::nullopt, ""},
      {"a name that only begins like the item", "/ufi/pool-meta/p1/photosX", std::nullopt, ""},
      {"the owner's real path is not the view", "/ufi/pool-meta/p1/docs/photos", std::nullopt, ""},
      {"another storage id", "/ufi/pool-meta/p2/photos", std::nullopt, ""},
      {"another storage type", "/ufi/pool-raw/p1/photos", std::nullopt, ""},
      {"a whole storage takes every path", "/ufi/usb/d1/any/where", 2, "/any/where"},
      {"a whole storage with dot-dot", "/ufi/usb/d1/../../etc", 2, "/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dot-dot is resolved within the storage's path and stops at its root: /../../etc in usb d1
    // becomes /etc of that same storage, not a path in another one.
    auto r = Resolve(items, U(c.view));
    // Fatal, because the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.index.has_value());
    if (!r) continue;
    EXPECT_EQ(r->index, *c.index);
    EXPECT_EQ(r->real_path, c.real);
  }
}

TEST(ShareViewTest, RealEntriesTurnIntoTheShareView) {
  auto item = U("/ufi/pool-meta/p1/docs/photos");
  EXPECT_EQ(ToShareView(item, "/ufi/pool-meta/p1/docs/photos/2023/a.jpg"), "/ufi/pool-meta/p1/photos/2023/a.jpg");
  // The item's real parent folder becomes the root of the share view, matching what
  // ShareViewParent returns.
  EXPECT_EQ(ToShareView(item, "/ufi/pool-meta/p1/docs"), "/ufi/pool-meta/p1");
  EXPECT_EQ(ToShareView(item, "/ufi/pool-meta/p1/private/x"), std::nullopt);
  // The text begins with /docs but the folder is a different one, so comparing plain prefixes
  // would be wrong here.
  EXPECT_EQ(ToShareView(item, "/ufi/pool-meta/p1/docsX/a"), std::nullopt);
  EXPECT_EQ(ToShareView(item, "not a ufi"), std::nullopt);
  EXPECT_EQ(ToShareView(U("/ufi/usb/d1/"), "/ufi/usb/d1/a/b"), "/ufi/usb/d1/a/b");
}

class ShareLinkTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    namespace stdfs = std::filesystem;
    const std::string base = root_ + "/space";
    stdfs::create_directories(base + "/shared/sub");
    stdfs::create_directories(base + "/private");
    std::ofstream(base + "/shared/sub/ok.txt") << "ok";
    std::ofstream(base + "/private/secret.txt") << "secret";
    stdfs::create_symlink("../private", base + "/shared/to-private");
    stdfs::create_symlink("sub", base + "/shared/to-sub");
    stdfs::create_symlink("../private/secret.txt", base + "/shared/sub/secret-link");
    stdfs::create_symlink("shared", base + "/shared-alias");
    // The mount root is given without root_, and the paths in the cases start from it: /shared is
    // the folder base + "/shared".
    ASSERT_TRUE(fs_.Assemble("u1", {{"storageType", "pool-raw"}, {"uuid", "u1"}, {"root", "/space"}}));
  }
  mountedfs::MountedFS fs_;
};

// A link below the item is refused even if its target lies inside: /shared/to-sub/ok.txt fails
// although /shared/sub/ok.txt, the same file, passes. A link that is the item itself is accepted,
// since only the parts after the item are held to the rule.
TEST_F(ShareLinkTest, LinksBelowTheItemAreNeverFollowed) {
  struct Case {
    std::string name, item, path;
    bool ok;
  } cases[] = {
      {"the item itself", "/shared", "/shared", true},
      {"a plain file below", "/shared", "/shared/sub/ok.txt", true},
      {"a link to a folder outside the item", "/shared", "/shared/to-private", false},
      {"a path through that link", "/shared", "/shared/to-private/secret.txt", false},
      {"a link that stays inside the item", "/shared", "/shared/to-sub/ok.txt", false},
      {"a link to a file outside", "/shared", "/shared/sub/secret-link", false},
      {"an item that is itself a link", "/shared-alias", "/shared-alias/sub/ok.txt", true},
      {"a path outside the item", "/shared", "/private/secret.txt", false},
      {"a missing path", "/shared", "/shared/none/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckNoLinkBelow(&fs_, c.item, c.path).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsshare
