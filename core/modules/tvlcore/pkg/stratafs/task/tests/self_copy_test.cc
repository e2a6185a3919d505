// The copy task into a backend that writes files itself (CopyFS, as the cloud drives
// do): the backend's Copy carries the file, its progress reaches the task, a pause or
// cancel ends it, a paused file starts again from 0, and a failing copy fails the task.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/sutils/root.h"
#include "common/sutils/testing/files.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;
using sutils::testing::ReadAll;

// Tests the copy task against a backend that carries files itself, calling SFSCopyTaskProcessor
// directly with no task center involved. SetUp registers SelfCopyFS for one storage type and loads
// a mount of it over a host folder; the processor's run then reaches SelfCopyFS::Copy. A Script
// shared by test and backend makes that copy fail or lets the test stop the run after a given
// block, and records what the copy did. The tests then compare the processor's record, the task's
// progress and the files on the host.
constexpr size_t kBlock = 256 * 1024;

// A storage over a host folder that copies files in by itself, block by block.
class SelfCopyFS : public mountedfs::MountedFS, public fs::CopyFS {
 public:
  // Shared through a pointer by every instance the registered factory builds, so a test must
  // replace its contents and not the pointer to reach a backend that is already mounted.
  struct Script {
    // Any negative value turns the failure off.
    int64_t fail_after = -1;                       // the copy fails once this much is written
    std::function<void(int64_t written)> after_block;  // the test's hook after each block
    int calls = 0;
    std::vector<std::string> first_bytes;  // what each copy read first
  };
  explicit SelfCopyFS(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  std::shared_ptr<fs::FSDescription> Description() override {
    auto d = MountedFS::Description();
    d->UUID = UUID();
    return d;
  }
  // Writes to dst + ".part" and renames at the end, so the final name appears only for a finished
  // copy. The stop request and the planned failure are looked at before each read, and both remove
  // the part. The result is the number of bytes written.
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                       const fs::CopyProgress& progress) override {
    ++s_->calls;
    // dst is relative to the mount's root; RootPath then places the joined path in the sandbox.
    const std::string host = sutils::RootPath(Root() + std::string(dst));
    const std::string part = host + ".part";
    std::string buf(kBlock, '\0');
    int64_t written = 0;
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      for (bool first = true;; first = false) {
        if (stop.stop_requested()) {
          out.close();
          stdfs::remove(part);
          return Err("copy stopped");
        }
        if (s_->fail_after >= 0 && written >= s_->fail_after) {
          out.close();
          stdfs::remove(part);
          return Err("quota exceeded");
        }
        auto n = src.Read(buf);
        // The end of the file may arrive as an EOF error or as a read of zero bytes. Both end the
        // loop normally, while other errors go to the caller.
        if (!n && fs::IsEOF(n.error())) break;
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (first) s_->first_bytes.push_back(buf.substr(0, 16));
        out.write(buf.data(), static_cast<std::streamsize>(*n));
        written += static_cast<int64_t>(*n);
        // Progress is reported before the hook runs, so when the hook stops the run at 1 MiB the
        // task has already counted that 1 MiB.
        if (progress) progress(written);
        if (s_->after_block) s_->after_block(written);
      }
    }
    // The inner scope has closed and flushed the stream by now, so the renamed file holds all its
    // bytes.
    stdfs::rename(part, host);
    return written;
  }

 private:
  std::shared_ptr<Script> s_;
};

class SelfCopyTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    // Must exist before the registration below, whose factory captures the pointer by value.
    script_ = std::make_shared<Script>();
    vfs::RegisterBackend(std::string(ufi::kAlipan),
                         {[s = script_] { return fs::FSPtr(std::make_shared<SelfCopyFS>(s)); }, nullptr});
    cloud_ = root_ + "/mnt/cloud";
    stdfs::create_directories(cloud_);
    configs::VFSConfigs rec;
    rec.UGN = Alice();
    rec.StorageType = std::string(ufi::kAlipan);
    rec.UUID = "c1";
    // A path inside the sandbox; cloud_ is the same folder seen from the host.
    rec.Configs = {{"ugn", Alice()}, {"storageType", "alipan"}, {"root", "/mnt/cloud"}};
    ASSERT_TRUE(vfs::LoadFromConfig(rec, true));
    big_.resize(3u << 20);
    // The cast keeps bits 24 to 31 of the product, which scatters the values: byte 0 is 0x00 and
    // byte 1 is 0x9E.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 2654435761u) >> 24);
    testing::Put(root_ + "/home/alice/main/syspool/big.bin", big_);
  }
  void TearDown() override {
    // Registers an empty entry so that the factory, and the script it holds, don't outlive the
    // test.
    vfs::RegisterBackend(std::string(ufi::kAlipan), {});
    SpacesTest::TearDown();
  }
  using Script = SelfCopyFS::Script;
  static UGN Alice() { return {"alice", "alice", "main"}; }

  // Built by hand because no request is queued: one file copied from the main space to the mount's
  // root, with the totals filled in to match.
  SFSCopyTask Record() const {
    SFSCopyTask t;
    t.SrcUGN = t.DestUGN = Alice();
    t.SrcUFIs = {*ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/big.bin")};
    t.DestUFI = *ufi::NewUFIFromSerialize("/ufi/alipan/c1/");
    t.TotalSize = static_cast<int64_t>(big_.size());
    t.TotalFile = 1;
    return t;
  }
  // Returns -1 when there is no progress object, which can't be mistaken for a real count of 0.
  static int64_t Current(const taskcenter::TaskDO& task) { return task.Progress ? task.Progress->Snapshot().Current : -1; }

  std::shared_ptr<Script> script_;
  std::string cloud_, big_;
};

TEST_F(SelfCopyTest, TheBackendCarriesTheFileAndItsProgressReachesTheTask) {
  struct Case {
    std::string name;
    int64_t fail_after;
    int64_t stop_at;  // the run is stopped after this much (-1 never)
    std::string error;
    bool landed;
    bool cancel;  // the stopped run is cancelled rather than paused
  } cases[] = {
      {"done", -1, -1, "", true, false},
      {"failing", 1 << 20, -1, "quota exceeded", false, false},
      {"paused inside the file", -1, 1 << 20, std::string(kErrPause), false, false},
      {"cancelled inside the file", -1, 1 << 20, std::string(kErrPause), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before may have landed; removing a missing file is not an error.
    stdfs::remove(cloud_ + "/big.bin");
    *script_ = Script{};
    script_->fail_after = c.fail_after;
    taskcenter::TaskDO task;
    if (c.stop_at >= 0) {
      script_->after_block = [&, at = c.stop_at](int64_t written) {
        // Only asks for the stop. The backend sees it at the top of its next round, so with blocks
        // of 256 KiB and a limit of 1 MiB it ends after four blocks.
        if (written >= at) task.rt->run.request_stop();
      };
    }
    SFSCopyTaskProcessor p(Record());
    auto st = p.Run(task);
    EXPECT_EQ(st.has_value(), c.error.empty()) << (st ? "" : st.error().msg);
    if (!st) {
      EXPECT_EQ(st.error().msg, c.error);
    }
    // Exactly one call shows that the backend was used and that a failure wasn't followed by
    // another attempt.
    EXPECT_EQ(script_->calls, 1);
    EXPECT_EQ(stdfs::exists(cloud_ + "/big.bin"), c.landed);
    EXPECT_FALSE(stdfs::exists(cloud_ + "/big.bin.part"));
    if (c.landed) {
      EXPECT_TRUE(ReadAll(cloud_ + "/big.bin") == big_);
      EXPECT_EQ(Current(task), static_cast<int64_t>(big_.size()));
      // Offset counts finished sources, so it becomes 1 when the single file has landed and stays
      // 0 otherwise.
      EXPECT_EQ(p.Record().Offset, 1);
    } else {
      EXPECT_EQ(p.Record().Offset, 0);
    }
    if (c.stop_at >= 0) {
      // The saved state names the file, from its start.
      EXPECT_EQ(p.Record().PauseFile, "/big.bin");
      EXPECT_EQ(p.Record().PauseFileOffset, 0);
      EXPECT_EQ(p.Record().CurrentSize, 0);
      // The live progress still shows the 1 MiB sent, whereas the saved size is 0, because those
      // bytes will be sent again.
      EXPECT_EQ(Current(task), c.stop_at);
    }
    if (c.cancel) {
      EXPECT_TRUE(p.Cancel(task));
      EXPECT_FALSE(stdfs::exists(cloud_ + "/big.bin"));
    }
    // A copy never takes the source away.
    EXPECT_TRUE(ReadAll(root_ + "/home/alice/main/syspool/big.bin") == big_);
  }
}

TEST_F(SelfCopyTest, AResumedFileStartsAgainFromZeroAndTheProgressAddsUp) {
  taskcenter::TaskDO task;
  script_->after_block = [&](int64_t written) {
    // The check on calls limits the stop to the first copy; without it the resumed one would be
    // stopped at 1 MiB too.
    if (written >= (1 << 20) && script_->calls == 1) task.rt->run.request_stop();
  };
  SFSCopyTaskProcessor p(Record());
  auto paused = p.Run(task);
  ASSERT_FALSE(paused);
  ASSERT_EQ(paused.error().msg, kErrPause);
  // Writes the processor's state into CurrentContent, which the next lines read.
  ASSERT_TRUE(p.Pause(task));
  EXPECT_EQ(task.CurrentContent["pauseFile"], "/big.bin");
  EXPECT_EQ(task.CurrentContent["pauseFileOffset"], 0);

  // The next run: a fresh context, the saved state.
  task.rt->run = std::stop_source();
  // Needs the new stop source from the line above, since a stop request can't be withdrawn and the
  // old one would end this run at once.
  auto resumed = p.Resume(task);
  ASSERT_TRUE(resumed) << resumed.error().msg;
  EXPECT_EQ(script_->calls, 2);
  ASSERT_EQ(script_->first_bytes.size(), 2u);
  EXPECT_EQ(script_->first_bytes[1], big_.substr(0, 16)) << "the file is read again from its start";
  EXPECT_TRUE(ReadAll(cloud_ + "/big.bin") == big_);
  // Keeping the first 1 MiB and adding the full 3 MiB would give 4 MiB here.
  EXPECT_EQ(Current(task), static_cast<int64_t>(big_.size())) << "the bytes sent before the pause count once";
  EXPECT_EQ(p.Record().PauseFile, "");
  EXPECT_EQ(p.Record().Offset, 1);
}

}  // namespace
}  // namespace tvl::stratafs::task
