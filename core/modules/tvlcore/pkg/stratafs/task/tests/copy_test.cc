// Copy and move tasks on the real task-center client over a real NATS server, with
// pool spaces of a sandbox root and the OS service played by the shared stand-in.
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/task_center_fixture.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;
using testing::Put;

// Drives copy and move requests through NewSFSCopyTask and judges them by the task's final status
// and by the host files left under root_. SetUp starts the task center, lays out the main and
// private spaces, and installs a CopyEnv whose hooks decide rights, queue the tasks and hold a
// copy at gate_. Most tests queue a request, wait for its end and compare files; the pause and
// cancel tests hold a copy inside a file, publish a command on the task's NATS subject and watch
// the stored status. The hooks capture the fixture, so TearDown stops the task center before it
// clears them.
class CopyTaskTest : public testing::TaskCenterTest {
 protected:
  void SetUp() override {
    // The assertion wrapper ends SetUp when the client fails to start; a plain call would carry on
    // and install hooks for a task center that isn't there.
    ASSERT_NO_FATAL_FAILURE(StartTaskCenter({std::make_shared<SFSCopyTaskProcessor>()}));
    main_ = root_ + "/home/alice/main/syspool";
    private_ = root_ + "/home/alice/private/syspool";
    stdfs::create_directories(main_ + "/docs/sub");
    stdfs::create_directories(private_);
    Put(main_ + "/docs/a.txt", "alpha");
    Put(main_ + "/docs/sub/b.txt", "beta");
    Put(main_ + "/one.txt", "one");

    CopyEnv env;
    // Rights depend on the namespace alone: "readonly" is refused here and in can_remove, anything
    // else passes, so a test picks its rights by the space it names.
    env.check_write = [this](const UGN& u, const std::string&) -> Status {
      if (u.Namespace == "readonly") return std::unexpected(I18nError("A00403", "error.fs.permission_denied"));
      return Ok();
    };
    env.can_remove = [](const UGN& u) { return u.Namespace != "readonly"; };
    env.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) { return RequestTask(t); };
    // The hook reads gate_ at each call. While it is null, copies run straight through, so a test
    // that wants to stop inside a file must set it before queuing.
    env.on_block = [this](std::stop_token ctx) {
      if (gate_) gate_->Hold(ctx);
    };
    SetCopyEnv(env);
  }
  void TearDown() override {
    StopTaskCenter();
    SetCopyEnv({});
    TaskCenterTest::TearDown();
  }
  static UGN Alice(std::string ns = "main") { return {"alice", "alice", ns}; }
  // Expects a path with a leading slash: "/docs" gives "/ufi/pool-raw/syspool/docs", which for the
  // main space is main_ + "/docs" on the host.
  static std::string Raw(const std::string& p) { return "/ufi/pool-raw/syspool" + p; }

  // Queues a request and waits for the task's end; the final status.
  std::string RunTask(SFSCopyTaskReq req, UGN who = Alice()) {
    // Cleared first so that the wait below concerns the task of this request and not one left by
    // an earlier run.
    ForgetLastTask();
    auto st = NewSFSCopyTask(who, std::move(req));
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    // A refused request has no task to wait for, so the caller gets a word that matches no
    // expected status.
    if (!st) return "refused";
    return WaitLastTask();
  }

  // Host folders behind the two spaces; the tests prepare and check files here directly, without
  // going through the task code.
  std::string main_, private_;
  // Stays null unless a test needs to hold a copy in the middle of a file.
  std::shared_ptr<testing::Gate> gate_;
};

// Refusals come back from NewSFSCopyTask itself, before a task exists. The request fields in the
// rows are the sources, the destination, the destination space and whether it is a move.
TEST_F(CopyTaskTest, RefusedRequestsQueueNothing) {
  struct Case {
    std::string name;
    SFSCopyTaskReq req;
    std::string key;
    // Last and defaulted, so only the row about the missing remove right has to name another
    // owner.
    UGN who = Alice();
  } cases[] = {
      {"no sources", {{}, Raw("/x"), "main", false}, "error.common.param_err"},
      {"copy with a destination but no space", {{Raw("/one.txt")}, Raw("/docs"), "", false}, "error.common.param_err"},
      {"copy in place of two sources", {{Raw("/one.txt"), Raw("/docs/a.txt")}, "", "", false}, "error.common.param_err"},
      {"move without a destination", {{Raw("/one.txt")}, "", "", true}, "error.common.param_err"},
      {"move across storages", {{Raw("/one.txt"), "/ufi/pool-meta/syspool/docs"}, Raw("/x"), "", true},
       "error.fs.src_storage_inconsistent"},
      {"overlapping sources", {{Raw("/docs"), Raw("/docs/a.txt")}, Raw("/x"), "main", false}, "error.fs.cover_path"},
      {"move of a folder into itself", {{Raw("/docs")}, Raw("/docs/sub"), "", true}, "error.fs.cannot_move_to_sub"},
      {"move of a folder onto itself", {{Raw("/docs")}, Raw("/docs"), "", true}, "error.fs.cannot_move_to_sub"},
      {"move through the other view into itself", {{Raw("/docs")}, "/ufi/pool-meta/syspool/docs/sub", "", true},
       "error.fs.cannot_move_to_sub"},
      {"copy of a folder into itself", {{Raw("/docs")}, Raw("/docs/sub"), "main", false}, "error.fs.cannot_move_to_sub"},
      {"copy of the root", {{Raw("/")}, Raw("/docs"), "main", false}, "error.fs.cannot_move_to_sub"},
      {"move out of a snapshot", {{"/ufi/pool-snapshot/syspool/s1/a"}, Raw("/x"), "", true},
       "error.fs.permission_denied"},
      {"copy into a space without the write right", {{Raw("/one.txt")}, Raw("/"), "readonly", false},
       "error.fs.permission_denied"},
      {"move out of a space without the remove right", {{Raw("/one.txt")}, Raw("/x"), "", true},
       "error.fs.permission_denied", UGN{"alice", "group", "readonly"}},
      {"missing source", {{Raw("/none.txt")}, Raw("/"), "private", false}, "error.fs.src_path_not_exist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a task id from earlier could make the empty LastTask() check below meaningless
    // for this row.
    ForgetLastTask();
    auto st = NewSFSCopyTask(c.who, c.req);
    // Has to be an ASSERT, since the next line reads error(), which is only valid on a failed
    // status.
    ASSERT_FALSE(st);
    // Some refusals carry a translation key and others only a message, so the message is compared
    // when the key is empty.
    EXPECT_EQ(st.error().i18n_key.empty() ? st.error().msg : st.error().i18n_key, c.key);
    EXPECT_TRUE(LastTask().empty());
  }
  // Checked once after all rows: refused moves of these very paths must have left the sources in
  // place.
  EXPECT_EQ(ReadAll(main_ + "/one.txt"), "one");
  EXPECT_TRUE(stdfs::exists(main_ + "/docs/sub/b.txt"));
}

// The rows share one tree and depend on their order. one.txt moves to docs/one.txt, then to
// renamed.txt, then fails to replace docs/a.txt, so renamed.txt and docs are both still there for
// the last row and for the move after the loop.
TEST_F(CopyTaskTest, CopiesAndMovesLandTheRightFiles) {
  struct Case {
    std::string name;
    SFSCopyTaskReq req;
    std::string want_status;
    std::map<std::string, std::string> after;  // path under the sandbox's home -> content, "<none>" absent
  } cases[] = {
      {"native move into a folder",
       {{Raw("/one.txt")}, Raw("/docs"), "", true},
       "success",
       {{"alice/main/syspool/docs/one.txt", "one"}, {"alice/main/syspool/one.txt", "<none>"}}},
      {"native move to a new name through the other view",
       {{Raw("/docs/one.txt")}, "/ufi/pool-meta/syspool/renamed.txt", "", true},
       "success",
       {{"alice/main/syspool/renamed.txt", "one"}, {"alice/main/syspool/docs/one.txt", "<none>"}}},
      {"native move onto an existing name fails",
       {{Raw("/renamed.txt")}, Raw("/docs/a.txt"), "", true},
       "failed",
       {{"alice/main/syspool/renamed.txt", "one"}, {"alice/main/syspool/docs/a.txt", "alpha"}}},
      {"copy of a folder to another space",
       {{Raw("/docs")}, Raw("/"), "private", false},
       "success",
       {{"alice/private/syspool/docs/a.txt", "alpha"},
        {"alice/private/syspool/docs/sub/b.txt", "beta"},
        {"alice/main/syspool/docs/a.txt", "alpha"}}},
      {"copy into an existing folder merges and overwrites",
       {{Raw("/docs")}, Raw("/"), "private", false},
       "success",
       {{"alice/private/syspool/docs/a.txt", "alpha"}}},
      {"move of two sources to another space removes each source",
       {{Raw("/renamed.txt"), Raw("/docs")}, Raw("/moved"), "private", true},
       "failed",  // the destination folder does not exist yet
       {{"alice/main/syspool/renamed.txt", "one"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTask(c.req), c.want_status) << ErrMsg();
    for (const auto& [p, want] : c.after) {
      std::string full = root_ + "/home/" + p;
      if (want == "<none>") {
        EXPECT_FALSE(stdfs::exists(full)) << p;
      } else {
        EXPECT_EQ(ReadAll(full), want) << p;
      }
    }
  }
  // Creating the folder is the only difference from the last row, so the same request now succeeds
  // and shows that the missing destination was the cause.
  stdfs::create_directories(private_ + "/moved");
  EXPECT_EQ(RunTask({{Raw("/renamed.txt"), Raw("/docs")}, Raw("/moved"), "private", true}), "success") << ErrMsg();
  EXPECT_FALSE(stdfs::exists(main_ + "/renamed.txt"));
  // The whole source folder has to go, including docs/sub, not just the files in it.
  EXPECT_FALSE(stdfs::exists(main_ + "/docs"));
  EXPECT_EQ(ReadAll(private_ + "/moved/renamed.txt"), "one");
  // Nested files keep their path relative to the source's parent: docs/sub/b.txt lands as
  // moved/docs/sub/b.txt.
  EXPECT_EQ(ReadAll(private_ + "/moved/docs/sub/b.txt"), "beta");
}

TEST_F(CopyTaskTest, InPlaceCopiesGetDistinctNames) {
  // An empty destination together with an empty space asks for a copy beside the source. The
  // second round finds the first copy's name taken and must choose another.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunTask({{Raw("/one.txt")}, "", "", false}), "success") << ErrMsg();
  // Built through the translator from the stem "one", so the test doesn't depend on the wording.
  // The extension follows the name, and a second copy puts its number before it: name + "1.txt".
  std::string name = core::i18n::TrDefault("message.fs.copy_file_name", {"one"});
  EXPECT_EQ(ReadAll(main_ + "/" + name + ".txt"), "one");
  EXPECT_EQ(ReadAll(main_ + "/" + name + "1.txt"), "one");
  // A file copied into its own folder is duplicated, never emptied.
  EXPECT_EQ(RunTask({{Raw("/docs/a.txt")}, Raw("/docs"), "main", false}), "success") << ErrMsg();
  // Had the copy opened its own source for writing, this file would now be empty or cut short.
  EXPECT_EQ(ReadAll(main_ + "/docs/a.txt"), "alpha");
  EXPECT_EQ(ReadAll(main_ + "/docs/" + core::i18n::TrDefault("message.fs.copy_file_name", {"a"}) + ".txt"), "alpha");
  // Also across the two views of one space.
  EXPECT_EQ(RunTask({{"/ufi/pool-meta/syspool/docs/a.txt", Raw("/one.txt")}, Raw("/docs"), "main", false}), "success")
      << ErrMsg();
  // The pool-meta source and the pool-raw destination folder are the same host folder, so a.txt
  // must be recognised as already being there although the two paths differ as text.
  EXPECT_EQ(ReadAll(main_ + "/docs/a.txt"), "alpha");
  EXPECT_EQ(ReadAll(main_ + "/docs/one.txt"), "one");
}

// A folder with one regular file, one link and one FIFO is moved to another space. The task must
// fail, and the source must stay complete, because deleting it would lose the entries that have no
// copy.
TEST_F(CopyTaskTest, AMoveKeepsSourcesItCannotCopy) {
  stdfs::create_directories(main_ + "/odd");
  Put(main_ + "/odd/plain.txt", "plain");
  stdfs::create_symlink("plain.txt", main_ + "/odd/link");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that treated it
  // as a plain file would hang.
  ASSERT_EQ(::mkfifo((main_ + "/odd/fifo").c_str(), 0644), 0);
  EXPECT_EQ(RunTask({{Raw("/odd")}, Raw("/"), "private", true}), "failed");
  // The message ends with the path of the source that was kept, as seen inside the space and not
  // on the host.
  EXPECT_EQ(ErrMsg(), core::i18n::TrDefault("error.fs.move_incomplete") + ":/odd");
  // The failure does not undo what could be copied: the regular file is present in both places.
  EXPECT_EQ(ReadAll(private_ + "/odd/plain.txt"), "plain");
  EXPECT_TRUE(stdfs::is_symlink(main_ + "/odd/link"));
  EXPECT_TRUE(stdfs::is_fifo(main_ + "/odd/fifo"));
  EXPECT_EQ(ReadAll(main_ + "/odd/plain.txt"), "plain");
  // A copy leaves them out without failing.
  EXPECT_EQ(RunTask({{Raw("/odd")}, Raw("/"), "private", false}), "success");
  // symlink_status looks at the entry itself, so even a dangling link under this name would count
  // as existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(private_ + "/odd/fifo")));
}

// Pauses a move of a folder inside a file, resumes it from the stored state, then cancels a second
// move. In both halves the sources must survive until a move has completed.
TEST_F(CopyTaskTest, PauseResumeAndCancel) {
  std::string big(3u << 20, '\0');
  // i * 31 alone repeats every 256 bytes; i / 977 shifts the pattern as the file goes on, so data
  // written at a wrong offset shows up. Byte 0 is 0, while byte 1024 is 0 + 1024 / 977 = 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
  Put(main_ + "/tree/a/first.bin", big);
  // Starts 1000 bytes further into the pattern, so mixing up the two files would be noticed by
  // content as well as by length.
  Put(main_ + "/tree/b/second.bin", big.substr(1000));
  Put(main_ + "/tree/c.txt", "small");

  // Paused inside the first file's copy, resumed: every file whole, nothing doubled.
  gate_ = std::make_shared<testing::Gate>();
  ForgetLastTask();
  ASSERT_TRUE(NewSFSCopyTask(Alice(), {{Raw("/tree")}, Raw("/"), "private", true}));
  // Makes sure the copy is being held inside a file before the pause is sent; otherwise the task
  // might finish first.
  ASSERT_TRUE(gate_->WaitReached());
  // Commands go to a subject of their own for each task, the fixed prefix followed by the task id.
  auto subject = "tarve_task_center." + LastTask();
  ASSERT_TRUE(conn_.Publish(subject, "paused"));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusPaused));
  // The stored content is what a resume has to work from: it must name the interrupted file and an
  // offset above zero.
  auto saved = store_->Get(LastTask())->CurrentContent;
  EXPECT_FALSE(saved["pauseFile"].get<std::string>().empty());
  EXPECT_GT(saved["pauseFileOffset"].get<int64_t>(), 0);
  // The move removed nothing yet.
  EXPECT_EQ(ReadAll(main_ + "/tree/a/first.bin"), big);
  // The stored task goes back to waiting before the consumer is triggered, so that the consumer
  // finds it when it looks.
  store_->SetWaiting(LastTask(), false);
  ASSERT_TRUE(task_center_->TriggerTaskConsumer(std::string(kTaskTypeSFSCopy)));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusSuccess)) << ErrMsg();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
  EXPECT_TRUE(ReadAll(private_ + "/tree/a/first.bin") == big);
  EXPECT_TRUE(ReadAll(private_ + "/tree/b/second.bin") == big.substr(1000));
  EXPECT_EQ(ReadAll(private_ + "/tree/c.txt"), "small");
  EXPECT_FALSE(stdfs::exists(main_ + "/tree"));

  // Cancelled inside a file: the sources stay.
  Put(main_ + "/again.bin", big);
  // A new gate, because the first has already been reached and could not show that this second
  // copy is under way.
  gate_ = std::make_shared<testing::Gate>();
  ForgetLastTask();
  ASSERT_TRUE(NewSFSCopyTask(Alice(), {{Raw("/again.bin")}, Raw("/"), "private", true}));
  ASSERT_TRUE(gate_->WaitReached());
  subject = "tarve_task_center." + LastTask();
  ASSERT_TRUE(conn_.Publish(subject, "cancel"));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusCancel));
  task_center_->Shutdown();  // every run has ended
  EXPECT_TRUE(ReadAll(main_ + "/again.bin") == big);
}

// A copy is written under a hidden name beside its target and takes the target's name
// only when whole: a copy stopped (killed, paused, failed) at any point leaves no part
// of a file under the target's name.
TEST_F(CopyTaskTest, AFileTakesItsNameOnlyWhenWhole) {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 17 + i / 611) & 0xff);
  Put(main_ + "/big.bin", big);
  // The part's name is a dot, the file name and ".tvlpart", in the destination folder. The tests
  // spell it out, so a change of the naming must be made here too.
  const std::string target = private_ + "/big.bin", part = private_ + "/.big.bin.tvlpart";

  gate_ = std::make_shared<testing::Gate>();
  ForgetLastTask();
  ASSERT_TRUE(NewSFSCopyTask(Alice(), {{Raw("/big.bin")}, Raw("/"), "private", false}));
  ASSERT_TRUE(gate_->WaitReached());
  // Mid-file: the part grows under its hidden name, the target's name is free.
  EXPECT_FALSE(stdfs::exists(target));
  // An ASSERT, since file_size below throws when the file is missing.
  ASSERT_TRUE(stdfs::exists(part));
  EXPECT_GT(stdfs::file_size(part), 0u);
  // Strictly between 0 and 3145728 bytes proves that the copy was caught in the middle, not before
  // or after the data.
  EXPECT_LT(stdfs::file_size(part), big.size());
  ASSERT_TRUE(conn_.Publish("tarve_task_center." + LastTask(), "paused"));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusPaused));
  EXPECT_FALSE(stdfs::exists(target));
  ASSERT_TRUE(stdfs::exists(part));  // kept for the resume
  // Resumed: continued at its offset, then whole under its name, the part gone.
  store_->SetWaiting(LastTask(), false);
  ASSERT_TRUE(task_center_->TriggerTaskConsumer(std::string(kTaskTypeSFSCopy)));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusSuccess)) << ErrMsg();
  EXPECT_TRUE(ReadAll(target) == big);
  EXPECT_FALSE(stdfs::exists(part));

  // A copy that fails at the end (the target's name is a folder) removes its part.
  stdfs::create_directories(private_ + "/one.txt");
  // The data itself can be written, three bytes to the part; what cannot work is giving that part
  // the name of an existing folder.
  EXPECT_EQ(RunTask({{Raw("/one.txt")}, Raw("/"), "private", false}), taskcenter::kStatusFailed);
  EXPECT_TRUE(stdfs::is_directory(private_ + "/one.txt"));
  EXPECT_FALSE(stdfs::exists(private_ + "/.one.txt.tvlpart"));

  // A file is copied over a longer one of the same name without keeping its tail.
  Put(private_ + "/a.txt", std::string(100, 'x'));
  // "alpha" has 5 bytes and the old file 100; writing over it without truncation would leave 95
  // x's behind the new text.
  EXPECT_EQ(RunTask({{Raw("/docs/a.txt")}, Raw("/"), "private", false}), taskcenter::kStatusSuccess);
  EXPECT_EQ(ReadAll(private_ + "/a.txt"), "alpha");
}

// A copy paused by an earlier version wrote its target itself; the resume takes that
// part over and continues it.
TEST_F(CopyTaskTest, AResumeContinuesAPartLeftUnderTheTargetsName) {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 401) & 0xff);
  Put(main_ + "/old.bin", big);
  gate_ = std::make_shared<testing::Gate>();
  ForgetLastTask();
  ASSERT_TRUE(NewSFSCopyTask(Alice(), {{Raw("/old.bin")}, Raw("/"), "private", false}));
  ASSERT_TRUE(gate_->WaitReached());
  ASSERT_TRUE(conn_.Publish("tarve_task_center." + LastTask(), "paused"));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusPaused));
  // Recreates that older state by hand: the bytes written so far sit under the final name, while
  // the saved file and offset are unchanged. It must happen after the paused status and before the
  // consumer is triggered.
  stdfs::rename(private_ + "/.old.bin.tvlpart", private_ + "/old.bin");
  store_->SetWaiting(LastTask(), false);
  ASSERT_TRUE(task_center_->TriggerTaskConsumer(std::string(kTaskTypeSFSCopy)));
  ASSERT_TRUE(store_->WaitStatus(LastTask(), taskcenter::kStatusSuccess)) << ErrMsg();
  EXPECT_TRUE(ReadAll(private_ + "/old.bin") == big);
  // Neither name may be left over: the part taken from old.bin has to end up as old.bin again.
  EXPECT_FALSE(stdfs::exists(private_ + "/.old.bin.tvlpart"));
}

// Every path under `dir` with its content, links and folders marked.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Keyed by full path, so two snapshots compare with == and differ on any added, missing or
  // changed entry.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error code the iterator becomes the end iterator on failure instead of throwing, so a
  // missing folder gives an empty map.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links come first because is_directory follows them; a link to a folder would otherwise be
    // recorded as a folder.
    if (it->is_symlink()) {
      out[it->path().string()] = "<link>";
    } else if (it->is_directory()) {
      out[it->path().string()] = "<dir>";
    } else {
      out[it->path().string()] = ReadAll(it->path().string());
    }
  }
  return out;
}

// Tries 10 destinations with 6 space names, each as copy and as move, 120 requests in all. A
// request may be refused or may run; either way nothing outside alice's home may change.
TEST_F(CopyTaskTest, AttackCorpusMovesNothingOutsideTheSpaces) {
  stdfs::create_directories(root_ + "/home/bob/main/syspool/bobdir");
  Put(root_ + "/home/bob/main/syspool/secret.txt", "BOB-SECRET");
  // Resolved from alice/main/syspool, three steps up lead to home, so the link points to bob's
  // bobdir.
  stdfs::create_symlink("../../../bob/main/syspool/bobdir", main_ + "/out-dir");
  auto outside = [&] {
    auto all = Tree(root_);
    // The trailing slash matters: it drops what lies inside alice's home but keeps the entry of
    // the folder itself and of any neighbour whose name merely begins with "alice".
    std::erase_if(all, [&](const auto& kv) { return kv.first.starts_with(root_ + "/home/alice/"); });
    return all;
  };
  // Taken once bob's files and the link are in place, so that the setup itself doesn't count as a
  // change.
  const auto before = outside();
  const std::vector<std::string> targets = {
      Raw("/.."), Raw("/../../bob/main/syspool"), "/ufi/pool-raw/../bob/main/syspool", Raw("/out-dir"),
      Raw("/out-dir/new"), "/ufi/pool-raw//home/bob/main/syspool", "/ufi/pool-raw/%2e%2e/x",
      "/ufi/pool-trash/../../bob/main/syspool", "/ufi/pool-raw/syspool/../../../../etc", "/etc/passwd",
  };
  const std::vector<std::string> spaces = {"", "main", "private", "../bob", "x/../main", "group/../../bob"};
  for (const auto& dest : targets) {
    for (const auto& ns : spaces) {
      for (bool move : {false, true}) {
        SCOPED_TRACE(dest + " ns=" + ns + (move ? " move" : " copy"));
        // Written anew for each request, since an earlier move may have carried it off to another
        // of alice's folders.
        Put(main_ + "/victim.txt", "victim");
        ForgetLastTask();
        if (NewSFSCopyTask(Alice(), {{Raw("/victim.txt")}, dest, ns, move})) {
          for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            auto t = store_->Get(LastTask());
            // The store may not return a task yet, hence the null check; success and failure are
            // both acceptable ends here.
            if (t && (t->Status == taskcenter::kStatusSuccess || t->Status == taskcenter::kStatusFailed)) break;
            std::this_thread::sleep_for(2ms);
          }
        }
        // The victim is either still there or now inside one of alice's spaces.
        EXPECT_EQ(outside(), before);
      }
    }
  }
  EXPECT_EQ(ReadAll(root_ + "/home/bob/main/syspool/secret.txt"), "BOB-SECRET");
}

}  // namespace
}  // namespace tvl::stratafs::task
