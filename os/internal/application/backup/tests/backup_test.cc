/*
 * Runs backup and restore against real folders and archives in a fresh temporary tree, so the
 * appliance's own paths are not touched. The fixture lays out a small data folder; a typical test
 * takes a Snapshot of it, makes an archive, changes the folder, restores and compares the two
 * snapshots. Some tests go through BackupRestore, with its lock and pool check, while others call
 * CompressFolder and ExtractFolder directly on archives made by tar or by MakeArchive. Counting
 * the entries next to a target shows whether a temporary file or folder was left behind.
 */
#include "os/internal/application/backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"

namespace tvl::application::backup {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first; an existing file is truncated, so writing a path again
// replaces its content.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every path below `dir` with its content (files), "->target" (links) or "/" (folders).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, so the comparison fails in the test instead of the
  // iterator throwing.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "/". The fixture's "key/db-link" becomes "->../db/user.db".
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = *sutils::ReadFile(it->path().string());
    }
  }
  return out;
}

// Each test gets its own copy of the appliance's layout below root_. SetUp does not create the
// pool's mount folder, so a test that wants the pool copy has to create it.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-backup-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the template is a writable array; the name
    // is copied into root_ before the array goes out of scope.
    root_ = ::mkdtemp(tmpl);
    paths_ = BackupPaths{root_ + "/userdata/tarvelle", root_ + "/root/tarvelle.backup", root_ + "/tarvelle/mnt/system",
                         root_ + "/tarvelle/mnt/system/backup", root_ + "/tarvelle/mnt/system/backup/tarvelle.backup"};
    Write(paths_.folder + "/db/user.db", std::string(100000, 'u'));
    Write(paths_.folder + "/key/device.key", "secret key");
    Write(paths_.folder + "/nats/stream/msgs.blk", "messages");
    // No file implies this folder, so it comes back only when the archive holds an entry for the
    // folder itself.
    fs::create_directories(paths_.folder + "/empty");
    // The target resolves from "key", so it stays inside the data folder and still holds when the
    // tree is extracted under another name and then renamed.
    fs::create_symlink("../db/user.db", paths_.folder + "/key/db-link");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  BackupPaths paths_;
};

TEST_F(Backup, RestoreBringsBackExactlyWhatWasSaved) {
  BackupRestore b(paths_, [] { return false; });
  auto before = Snapshot(paths_.folder);
  ASSERT_TRUE(b.BackupToDest().has_value());
  EXPECT_FALSE(fs::exists(paths_.pool_copy));  // no system pool mounted
  // The mask keeps only the permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(paths_.root_copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // One file changed, one added and one folder removed: the restore has to replace the folder,
  // since merging the archive into it would keep "new-after-backup".
  Write(paths_.folder + "/db/user.db", "changed");
  Write(paths_.folder + "/new-after-backup", "gone after restore");
  fs::remove_all(paths_.folder + "/nats");
  auto st = b.RestoreByRootFS();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Snapshot(paths_.folder), before);
  // nothing left beside the folder
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/userdata"), fs::directory_iterator()), 1);
}

TEST_F(Backup, BothCopiesWhenTheSystemPoolIsMounted) {
  fs::create_directories(paths_.pool_mount);
  bool imported = true;
  // Captured by reference so that the test can flip the answer later; the restore must ask again
  // instead of keeping an earlier answer.
  BackupRestore b(paths_, [&] { return imported; });
  ASSERT_TRUE(b.BackupToDest().has_value());
  ASSERT_TRUE(fs::exists(paths_.pool_copy));
  EXPECT_EQ(fs::status(paths_.pool_copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto before = Snapshot(paths_.folder);
  // With the folder and the root copy gone, the pool copy is the only source left, and the restore
  // also has to cope with a target that does not exist.
  fs::remove_all(paths_.folder);
  fs::remove(paths_.root_copy);
  ASSERT_TRUE(b.RestoreByDisk().has_value());
  EXPECT_EQ(Snapshot(paths_.folder), before);

  // With the pool not imported the pool copy is not used, even with a root copy there.
  ASSERT_TRUE(b.BackupToDest().has_value());
  // The pool copy is still on the disk here, so the missing-file error has to come from the import
  // check and not from a failed open.
  imported = false;
  auto st = b.RestoreByDisk();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kErrBackupMissing);
}

TEST_F(Backup, MissingRootCopyLeavesTheFolderAlone) {
  BackupRestore b(paths_, [] { return true; });
  auto before = Snapshot(paths_.folder);
  auto st = b.RestoreByRootFS();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kErrBackupMissing);
  EXPECT_EQ(Snapshot(paths_.folder), before);
}

TEST_F(Backup, BackupsQueueAndARestoreDuringOneIsRefused) {
  BackupRestore b(paths_, [] { return false; });
  ASSERT_TRUE(b.BackupToDest().has_value());
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Parks a backup while it holds the instance's lock. It is set after the first backup, which
  // therefore neither waits nor counts: inside ends at 2, not 3. The time limit keeps a missed
  // release from blocking for ever.
  b.SetWhileLocked([&] {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
  });
  Status r1, r2;
  std::thread t1([&] { r1 = b.BackupToDest(); });
  {
    std::unique_lock lk(mu);
    // Once inside is 1, the first backup surely holds the lock, so the restores below are certain
    // to meet it.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside == 1; }));
  }
  std::thread t2([&] { r2 = b.BackupToDest(); });
  auto busy = b.RestoreByRootFS();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), kErrBackupBusy);
  // The pool counts as not imported in this test, so the busy text is only possible when the lock
  // is tried before the pool is checked.
  auto busy_disk = b.RestoreByDisk();
  ASSERT_FALSE(busy_disk.has_value());
  EXPECT_EQ(busy_disk.error().Text(), kErrBackupBusy);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(inside, 1);  // the second backup waits for the lock
    // The flag stays true, so the second backup's wait ends at once on its predicate and needs no
    // further notification.
    release = true;
    cv.notify_all();
  }
  // The threads write r1 and r2 without a lock; joining first is what makes reading them below
  // well defined.
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.has_value());
  EXPECT_TRUE(r2.has_value());
  EXPECT_EQ(inside, 2);
}

TEST_F(Backup, AFailedBackupKeepsThePreviousArchive) {
  BackupRestore b(paths_, [] { return false; });
  ASSERT_TRUE(b.BackupToDest().has_value());
  auto good = *sutils::ReadFile(paths_.root_copy);
  // With its source folder moved away the backup has nothing to read and must fail.
  fs::rename(paths_.folder, paths_.folder + ".moved");
  EXPECT_FALSE(b.BackupToDest().has_value());
  EXPECT_EQ(*sutils::ReadFile(paths_.root_copy), good);
  // The previous archive is the only entry allowed; a temporary file left by the failed run would
  // be a second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/root"), fs::directory_iterator()), 1);
}

TEST_F(Backup, ArchivesOfTarAndOursRestoreIntoEachOther) {
  auto before = Snapshot(paths_.folder);
  // tar's archive restored by us
  std::string tar_archive = root_ + "/by-tar.tgz";
  // Changing to root_ first makes tar store names such as "userdata/tarvelle/db/user.db", the form
  // that the entry root below expects.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("tar", {"czf", tar_archive, "-C", root_, "userdata/tarvelle"})).has_value());
  Write(paths_.folder + "/db/user.db", "changed");
  ASSERT_TRUE(ExtractFolder(tar_archive, "userdata/tarvelle", paths_.folder).has_value());
  EXPECT_EQ(Snapshot(paths_.folder), before);
  // ours restored by tar
  std::string ours = root_ + "/ours.tgz";
  ASSERT_TRUE(CompressFolder(paths_.folder, "userdata/tarvelle", ours).has_value());
  fs::create_directories(root_ + "/out");
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("tar", {"xzf", ours, "-C", root_ + "/out"})).has_value());
  EXPECT_EQ(Snapshot(root_ + "/out/userdata/tarvelle"), before);
}

// An archive written entry by entry.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;      // symlink target
  std::string hardlink;  // hard link target
};

// Stores the names exactly as given, including absolute ones and "..". It returns void because
// ASSERT_EQ needs that; a failed assertion leaves this helper, not the calling test.
void MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0644);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    // A hard link carries no bytes of its own, so only plain files get a size, and it has to be
    // set before the header is written.
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST_F(Backup, HostileOrDamagedArchivesChangeNothing) {
  const Entry dir{"userdata/tarvelle", AE_IFDIR};
  // Comes before the bad entry in all cases but the last, so an extraction made directly in the
  // folder would already have put "replaced" there when the refusal comes.
  const Entry file{"userdata/tarvelle/db/user.db", AE_IFREG, "replaced"};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"absolute path", {dir, file, {"/userdata/tarvelle/x", AE_IFREG, "x"}}},
      {"dot-dot", {dir, file, {"userdata/tarvelle/../../escaped", AE_IFREG, "x"}}},
      {"outside the folder", {dir, file, {"etc/passwd", AE_IFREG, "x"}}},
      {"absolute link", {dir, file, {"userdata/tarvelle/l", AE_IFLNK, "", "/etc"}}},
      {"link leading out", {dir, file, {"userdata/tarvelle/sub/l", AE_IFLNK, "", "../../../etc"}}},
      {"hard link out", {dir, file, {"userdata/tarvelle/h", AE_IFREG, "", "", "etc/passwd"}}},
      {"device node", {dir, file, {"userdata/tarvelle/dev", AE_IFCHR}}},
      {"root not a folder", {{"userdata/tarvelle", AE_IFREG, "x"}}},
  };
  auto before = Snapshot(paths_.folder);
  for (const auto& c : cases) {
    std::string archive = root_ + "/hostile.tgz";
    MakeArchive(archive, c.entries);
    EXPECT_FALSE(ExtractFolder(archive, "userdata/tarvelle", paths_.folder).has_value()) << c.what;
    EXPECT_EQ(Snapshot(paths_.folder), before) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/userdata"), fs::directory_iterator()), 1) << c.what;
    // The "dot-dot" name climbs two levels from root_/userdata/tarvelle and would land here if it
    // were followed.
    EXPECT_FALSE(fs::exists(root_ + "/escaped")) << c.what;
  }
  // a damaged archive: a good one cut in half
  std::string good = root_ + "/good.tgz";
  ASSERT_TRUE(CompressFolder(paths_.folder, "userdata/tarvelle", good).has_value());
  auto bytes = *sutils::ReadFile(good);
  // The first half starts as a valid gzip stream, so the failure shows only while reading and not
  // on opening.
  ASSERT_TRUE(sutils::WriteFile(root_ + "/cut.tgz", bytes.substr(0, bytes.size() / 2), 0600).has_value());
  // Makes the folder differ from the archive, so that even a partial restore of the old content
  // would show; the snapshot is taken anew for that reason.
  Write(paths_.folder + "/db/user.db", "current");
  before = Snapshot(paths_.folder);
  EXPECT_FALSE(ExtractFolder(root_ + "/cut.tgz", "userdata/tarvelle", paths_.folder).has_value());
  EXPECT_EQ(Snapshot(paths_.folder), before);

  // links that stay inside are fine
  MakeArchive(root_ + "/inside.tgz", {dir, file, {"userdata/tarvelle/sub/l", AE_IFLNK, "", "../db/user.db"},
                                      {"userdata/tarvelle/h", AE_IFREG, "", "", "userdata/tarvelle/db/user.db"}});
  ASSERT_TRUE(ExtractFolder(root_ + "/inside.tgz", "userdata/tarvelle", paths_.folder).has_value());
  // The hard link names its target from the archive's root, while the symlink's target counts from
  // its own folder: "sub/../db/user.db". Neither "db" nor "sub" has an entry, so the extraction
  // has to create both.
  EXPECT_EQ(*sutils::ReadFile(paths_.folder + "/h"), "replaced");
  EXPECT_EQ(*sutils::ReadFile(paths_.folder + "/sub/l"), "replaced");
}

}  // namespace
}  // namespace tvl::application::backup
