#include "os/internal/osservice/vfs/fanotify_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace tvl::vfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint64_t InoOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Runs a program of the machine (as another program on the appliance would change
// the files) with an argument vector.
void RunProgram(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " " << argv.back();
}

struct Seen {
  std::vector<FileRecord> files;
  std::vector<std::pair<uint32_t, uint64_t>> writes;
};

// Two watched roots on one file system ("tank" and "tank_b") and a look-alike folder
// beside them that is not watched ("tank2").
class FanotifySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-fan-XXXXXX";
    base_ = mkdtemp(tmpl);
    a_ = base_ / "tank";
    b_ = base_ / "tank_b";
    out_ = base_ / "tank2";
    marks_ = base_ / "marks";
    for (auto& d : {a_, b_, out_, marks_}) fs::create_directories(d);
    auto src = FanotifySource::Open({
        .on_file =
            [this](const FileRecord& r) {
              std::lock_guard l(mu_);
              seen_.files.push_back(r);
              cv_.notify_all();
            },
        .on_write =
            [this](uint32_t d, uint64_t i) {
              std::lock_guard l(mu_);
              seen_.writes.emplace_back(d, i);
            },
    });
    if (!src) GTEST_SKIP() << "no fanotify here: " << src.error().msg;
    src_ = std::move(*src);
    auto na = src_->Watch(a_);
    auto nb = src_->Watch(b_);
    ASSERT_TRUE(na && nb);
    na_ = *na;
    nb_ = *nb;
    auto nm = src_->Watch(marks_);
    ASSERT_TRUE(nm);
    nm_ = *nm;
    ASSERT_TRUE(src_->Start());
  }
  void TearDown() override {
    src_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Everything the source gave for the changes made since the last call: a folder
  // made last in a root of its own closes the batch (events of one file system come
  // in the order of the changes).
  Seen Batch() {
    std::string marker = "marker-" + std::to_string(++markers_);
    fs::create_directory(marks_ / marker);
    std::unique_lock l(mu_);
    bool ok = cv_.wait_for(l, 20s, [&] {
      for (const auto& f : seen_.files)
        if (f.name == marker && f.event_type == kFsCreate) return true;
      return false;
    });
    EXPECT_TRUE(ok) << "the marker's event did not come";
    Seen out = std::move(seen_);
    seen_ = {};
    std::erase_if(out.files, [&](const FileRecord& f) { return f.s_dev == nm_; });
    return out;
  }

  fs::path base_, a_, b_, out_;
  fs::path marks_;
  uint32_t na_ = 0, nb_ = 0, nm_ = 0;
  std::unique_ptr<FanotifySource> src_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  int markers_ = 0;
};

TEST_F(FanotifySourceTest, RootsOnOneFileSystemGetNumbersOfTheirOwn) {
  EXPECT_NE(na_, nb_);
  EXPECT_GT(na_, kFanotifyDevBase);
  EXPECT_EQ(*src_->Watch(a_), na_);  // the same root again
  EXPECT_EQ(src_->NumberOf(b_), nb_);
  EXPECT_EQ(src_->NumberOf(out_), 0u);
}

struct Want {
  uint8_t type;
  std::string name;
  std::string full_path;  // creations
  uint32_t mode_type;     // S_IF*
  bool in_b = false;
  std::string old_name = "";
};

TEST_F(FanotifySourceTest, ChangesByOtherProgramsGiveTheirRecords) {
  std::ofstream(base_ / "src.txt") << "hello";
  fs::create_directories(out_ / "deep");
  std::ofstream(out_ / "deep" / "z.txt") << "z";
  (void)Batch();

  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> cmds;
    std::vector<Want> want;
    bool writes = false;
    // The removals of entries whose folder went with them may be lost: the kernel
    // names each removal's folder by its handle, and a folder already gone when the
    // event is read cannot be placed under a root (the metadata layer takes a
    // removed folder's rows below it for that reason). Such a case wants the records
    // it gets to come in the listed order and to end with the last one listed.
    bool may_lose_earlier = false;
  };
  const std::string A = a_, B = b_, O = out_;
  std::vector<Case> cases = {
      {"mkdir", {{"mkdir", A + "/d1"}}, {{kFsCreate, "d1", "/d1", S_IFDIR}}},
      {"mkdir -p", {{"mkdir", "-p", A + "/d1/e/f"}},
       {{kFsCreate, "e", "/d1/e", S_IFDIR}, {kFsCreate, "f", "/d1/e/f", S_IFDIR}}},
      {"cp a file in", {{"cp", base_ / "src.txt", A + "/d1/e/f.txt"}},
       {{kFsCreate, "f.txt", "/d1/e/f.txt", S_IFREG}}, true},
      {"mv renames", {{"mv", A + "/d1/e/f.txt", A + "/d1/e/g.txt"}},
       {{kFsRename, "g.txt", "", S_IFREG, false, "f.txt"}}},
      {"mv hides", {{"mv", A + "/d1/e/g.txt", A + "/d1/.g.txt"}},
       {{kFsRename, ".g.txt", "", S_IFREG, false, "g.txt"}}},
      {"ln -s", {{"ln", "-s", "/etc/hostname", A + "/link"}}, {{kFsCreate, "link", "/link", S_IFLNK}}},
      {"rm a link", {{"rm", A + "/link"}}, {{kFsDelete, "link", "", S_IFREG}}},
      {"mv into the trash", {{"mkdir", A + "/.Trash"}, {"mv", A + "/d1/.g.txt", A + "/.Trash/g.txt"}},
       {{kFsCreate, ".Trash", "/.Trash", S_IFDIR}, {kFsRename, "g.txt", "", S_IFREG, false, ".g.txt"}}},
      {"mv to the other space", {{"mv", A + "/.Trash/g.txt", B + "/moved.txt"}},
       {{kFsDelete, "g.txt", "", S_IFREG}, {kFsCreate, "moved.txt", "/moved.txt", S_IFREG, true}}},
      {"mv in from outside", {{"mv", O + "/deep/z.txt", A + "/z.txt"}}, {{kFsCreate, "z.txt", "/z.txt", S_IFREG}}},
      {"changes outside every root", {{"mkdir", O + "/x"}, {"cp", base_ / "src.txt", O + "/x/y"}, {"rm", "-r", O + "/x"}},
       {}},
      {"rm -r a folder", {{"rm", "-r", A + "/d1"}},
       {{kFsDelete, "f", "", S_IFDIR}, {kFsDelete, "e", "", S_IFDIR}, {kFsDelete, "d1", "", S_IFDIR}},
       false,
       true},
      // A folder that enters a root whole: its entries come as created, parents first.
      // It is filled outside first, in a batch of its own: the source names an event's
      // folder by its handle when it reads the event, so a creation outside that is
      // read only after the move would already name the folder inside the root.
      {"fill a folder outside",
       {{"mkdir", "-p", O + "/pack/sub"},
        {"cp", base_ / "src.txt", O + "/pack/sub/k.txt"},
        {"cp", base_ / "src.txt", O + "/pack/a.txt"}},
       {}},
      {"mv a folder in from outside",
       {{"mv", O + "/pack", A + "/pack"}},
       {{kFsCreate, "pack", "/pack", S_IFDIR},
        {kFsCreate, "a.txt", "/pack/a.txt", S_IFREG},
        {kFsCreate, "sub", "/pack/sub", S_IFDIR},
        {kFsCreate, "k.txt", "/pack/sub/k.txt", S_IFREG}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& cmd : c.cmds) RunProgram(cmd);
    Seen s = Batch();
    std::vector<Want> want = c.want;
    if (c.may_lose_earlier) {
      ASSERT_GE(s.files.size(), 1u);
      ASSERT_LE(s.files.size(), want.size());
      // What came is the listed records less some of the earlier ones, in order.
      std::vector<Want> kept;
      size_t next = 0;
      for (const Want& w : want) {
        if (next < s.files.size() && s.files[next].name == w.name) {
          kept.push_back(w);
          ++next;
        }
      }
      ASSERT_EQ(next, s.files.size());
      ASSERT_EQ(kept.back().name, want.back().name);
      want = std::move(kept);
    }
    ASSERT_EQ(s.files.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Want& w = want[i];
      const FileRecord& r = s.files[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(r.event_type, w.type);
      EXPECT_EQ(r.name, w.name);
      EXPECT_EQ(r.full_path, w.full_path);
      EXPECT_EQ(r.file_mode & S_IFMT, w.mode_type);
      EXPECT_EQ(r.s_dev, w.in_b ? nb_ : na_);
      EXPECT_EQ(r.old_name, w.old_name);
      EXPECT_NE(r.ino, 0u);
      EXPECT_NE(r.parent_ino, 0u);
      if (w.type == kFsRename) {
        EXPECT_NE(r.old_parent_ino, 0u);
      }
    }
    if (c.writes) {
      ASSERT_FALSE(s.writes.empty());
      for (const auto& [d, i] : s.writes) EXPECT_EQ(d, na_);
    } else {
      EXPECT_TRUE(s.writes.empty());
    }
  }
}

TEST_F(FanotifySourceTest, RecordsCarryTheInodesOfTheEntries) {
  fs::create_directories(a_ / "p");
  (void)Batch();
  std::ofstream(a_ / "p" / "f") << "1";
  auto f_ino = InoOf(a_ / "p" / "f");
  auto p_ino = InoOf(a_ / "p");
  fs::rename(a_ / "p" / "f", a_ / "g");
  fs::remove(a_ / "g");
  Seen s = Batch();
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files[0].ino, f_ino);
  EXPECT_EQ(s.files[0].parent_ino, p_ino);
  EXPECT_EQ(s.files[1].old_parent_ino, p_ino);
  EXPECT_EQ(s.files[1].parent_ino, InoOf(a_));
  EXPECT_EQ(s.files[1].ino, f_ino);
  EXPECT_EQ(s.files[2].ino, f_ino);  // removed: read from its file handle
  ASSERT_FALSE(s.writes.empty());
  EXPECT_EQ(s.writes[0], (std::pair<uint32_t, uint64_t>{na_, f_ino}));
}

TEST_F(FanotifySourceTest, AnUnwatchedRootIsNoLongerReported) {
  src_->Unwatch(b_);
  std::ofstream(b_ / "quiet.txt") << "q";
  std::ofstream(a_ / "loud.txt") << "l";
  Seen s = Batch();
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "loud.txt");
  EXPECT_GT(src_->Dropped(), 0u);
  // Watched again, it keeps its number.
  EXPECT_EQ(*src_->Watch(b_), nb_);
}

}  // namespace
}  // namespace tvl::vfs
