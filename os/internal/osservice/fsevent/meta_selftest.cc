/*
 * Exercises metadata tracking end to end: it performs real file operations below the pool's
 * directory, then compares the rows of the edge table with what stat reports. Nothing here writes
 * to the table, so the rows have to arrive through event handling elsewhere, which is why each
 * scenario sleeps between its steps and its checks. Run holds a process-wide flag while it walks
 * the scenarios in order, and Check does the comparison for one path. Later scenarios use files
 * left by earlier ones, so their order matters and the first failure ends the run.
 */
#include "os/internal/osservice/fsevent/meta_selftest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/random/random.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/fsevent/edge_row.h"

namespace tvl::fsevent {

namespace {

namespace fs = std::filesystem;

// Shared by all instances, since they would work in the same directory. Run claims it and releases
// it on return.
std::atomic<bool> g_running{false};

const osentity::UserGroupNamespace kSpace{.Username = "group", .GroupName = "group", .Namespace = "common"};

std::string Rand() { return random::RandStringRange(10, 0, 61); }

// Reports no failure. Where the file is expected to exist, a failed open shows up later as the
// stat error in Check.
void WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

// Writes in pieces of at most 4096 bytes: a size of 10000 gives 4096, 4096 and 1808. A write
// shorter than asked counts as a failure, and size 0 leaves an empty file.
Status CreateFileWithRandomData(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::mt19937_64 rng{std::random_device{}()};
  std::vector<char> buf(4096);
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, buf.size());
    for (auto& c : buf) c = static_cast<char>(rng());
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    left -= n;
  }
  ::close(fd);
  return Ok();
}

// A folder that exists already is no error. Stops at the first file that fails and leaves those
// made before it.
Status CreateFolderWithFiles(const std::string& dir, int count, size_t size) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("failed to create folder: " + ec.message());
  for (int i = 0; i < count; ++i) {
    std::string p = dir + "/" + Rand();
    if (auto s = CreateFileWithRandomData(p, size); !s) return Err(fmt::format("failed to create file {}: {}", p, s.error().msg));
  }
  return Ok();
}

}  // namespace

// Serves both as the caller's request and as a full row. Callers set only IsSymlink and Ignore;
// Check fills in the other fields from the file system, and builds a second one from the table to
// compare with.
struct MetaSelfTest::Expected {
  bool IsSymlink = false;
  uint64_t Parent = 0;
  uint8_t Type = 0;
  std::string Name;
  uint64_t Inode = 0;
  std::string ParentPath;
  int64_t Size = 0;
  uint8_t Ignore = 0;
  std::string String() const {
    return fmt::format("{{IsSymlink:{} Parent:{} Type:{} Name:{} Inode:{} ParentPath:{} Size:{} Ignore:{}}}", IsSymlink,
                       Parent, Type, Name, Inode, ParentPath, Size, Ignore);
  }
};

// A negative wait_percent means that the environment setting decides, with 100 when it is unset or
// empty. Text that is no number reads as 0 and is clamped to 1, so waits never drop to nothing.
MetaSelfTest::MetaSelfTest(std::shared_ptr<osservice::RDBService> rdb, int wait_percent) : rdb_(std::move(rdb)) {
  if (wait_percent < 0) {
    const char* v = std::getenv(std::string(kSelfTestWaitSetting).c_str());
    wait_percent = v && *v ? std::atoi(v) : 100;
  }
  percent_ = std::clamp(wait_percent, 1, 100);
}

bool MetaSelfTest::Running() { return g_running.load(); }

void MetaSelfTest::Wait(std::chrono::seconds s) {
  // One second is 1000 ms, so 1 percent of it is 10 ms: 10 s at 25 percent sleeps 2500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(s.count() * 10 * percent_));
}

// A null want asks for absence, which needs both the file and its row to be gone. Otherwise the
// expectation is completed from stat at the moment of the call, so the file must no longer be
// changing.
Status MetaSelfTest::Check(const std::string& real, const Expected* want) {
  const std::string prefix = sutils::RootPath(kSpace.GetRealPrefix(osentity::kSysPool));
  // The table keeps paths relative to the pool's root: a file reg_x in the test folder is looked
  // up as /meta-test/reg_x.
  std::string rel = sutils::JoinPath({"/", fs::path(real).lexically_relative(prefix).string()});
  struct stat st {};
  // For a link the row describes the link itself, so its own inode and size are needed; stat would
  // give those of the target.
  int rc = want && want->IsSymlink ? ::lstat(real.c_str(), &st) : ::stat(real.c_str(), &st);
  const std::string t = EdgeTable(osentity::kSysPool);
  if (!want) {
    bool row = false;
    (void)rdb_->Exec(kSpace, [&](db::Handle& h) -> Status {
      auto r = h.Query(fmt::format("SELECT id FROM {} WHERE full_path = ? LIMIT 1", t), {rel});
      row = r && !r->Empty();
      return Ok();
    });
    if (rc == 0 || row) return Err(fmt::format("{} should not exist", real));
    return Ok();
  }
  if (rc < 0) return Err(fmt::format("stat {}: {}", real, std::strerror(errno)));
  Expected e = *want;
  struct stat ps {};
  if (::lstat(fs::path(real).parent_path().c_str(), &ps) == 0) e.Parent = ps.st_ino;
  e.Type = TypeOfMode(st.st_mode);
  e.Name = BaseName(rel);
  e.Inode = st.st_ino;
  e.ParentPath = ParentDir(rel);
  // Compared for folders as well, so a folder's row must carry the st_size of the directory.
  e.Size = st.st_size;
  std::optional<Expected> got;
  // A missing row leaves got empty and still returns Ok, which keeps it apart from a failed query.
  // If several rows have the path, the one with the lowest id is compared.
  Status s = rdb_->Exec(kSpace, [&](db::Handle& h) -> Status {
    auto r = h.Query(fmt::format("SELECT inode, parent, type, name, parent_path, length, ignore FROM {} WHERE "
                                 "full_path = ? ORDER BY id LIMIT 1",
                                 t),
                     {rel});
    if (!r) return std::unexpected(r.error());
    if (r->Empty()) return Ok();
    Expected a;
    // Not read from the table and not compared; copied so that both sides print alike in the error
    // text.
    a.IsSymlink = e.IsSymlink;
    a.Inode = uint64_t(r->Int(0, 0));
    a.Parent = uint64_t(r->Int(0, 1));
    a.Type = uint8_t(r->Int(0, 2));
    a.Name = r->Text(0, 3);
    a.ParentPath = r->Text(0, 4);
    a.Size = r->Int(0, 5);
    a.Ignore = uint8_t(r->Int(0, 6));
    got = a;
    return Ok();
  });
  if (!s) return s;
  if (!got) return Err(fmt::format("[{}] meta not exist", rel));
  const Expected& a = *got;
  if (a.Inode != e.Inode || a.Parent != e.Parent || a.Type != e.Type || a.Name != e.Name ||
      a.ParentPath != e.ParentPath || a.Size != e.Size || a.Ignore != e.Ignore)
    return Err(fmt::format("[{}] meta err, expected: {}, actual: {}", real, e.String(), a.String()));
  return Ok();
}

Status MetaSelfTest::Run() {
  bool expected = false;
  // Test and set in one step, so of two simultaneous calls only one goes on; the other returns
  // before touching any file.
  if (!g_running.compare_exchange_strong(expected, true)) return Err(std::string(kErrSelfTestBusy));
  // Created only after the flag was won, so a refused call cannot clear the flag of the running
  // one. The destructor covers every return below.
  struct Done {
    ~Done() { g_running = false; }
  } done;

  const std::string P = sutils::RootPath(kSpace.GetRealPrefix(osentity::kSysPool));
  const std::string T = P + "/meta-test";
  const std::string Trash = P + "/.Trash";
  std::error_code ec;
  fs::create_directories(T, ec);
  fs::create_directories(Trash, ec);
  auto at = [&](const std::string& n) { return T + "/" + n; };
  // The scenarios expect ignore 0 for ordinary entries, 1 for a name starting with a dot and 2 for
  // entries below .Trash.
  auto present = [](uint8_t ignore = 0, bool link = false) {
    Expected e;
    e.Ignore = ignore;
    e.IsSymlink = link;
    return e;
  };
  auto mv = [](const std::string& a, const std::string& b) { (void)::rename(a.c_str(), b.c_str()); };
  auto rm = [](const std::string& a) { (void)::unlink(a.c_str()); };

  struct Scenario {
    std::string name;
    std::function<void()> steps;
    int wait;
    std::function<Status()> checks;
  };
  const std::string r = Rand();
  const std::string reg = at("reg_" + r), dir = at("dir_" + r), link = at("link_" + r), hidden = at(".reg_" + r);
  const std::string reg2 = at("reg_" + Rand()), reg3 = at("reg_" + Rand()), trashed_dir = Trash + "/dir_" + r;
  const std::string cd = at("create_del_" + Rand());
  const std::string cr1 = at("create_rename_" + Rand()), cr2 = at("create_rename_" + Rand());
  const std::string rc1 = at("rename_create_" + Rand()), rc2 = at("rename_create_" + Rand());
  const std::string rd1 = at("rename_del_" + Rand()), rd2 = at("rename_del_" + Rand());
  const std::string dc = at("del_create_" + Rand());
  const std::string dr1 = at("del_rename_" + Rand()), dr2 = at("del_rename_" + Rand());
  // Not const: the steps of the repeated rename move it on to each new name, and the check reads
  // the last one through the reference capture.
  std::string multi = at("multi_rename_" + Rand());
  const std::string mdc = at("multi_del_create_" + Rand());
  const std::string td = at("test-dir"), td2 = at("test-dir2"), td_trash = Trash + "/test-dir2";

  // Checks the folder and its direct entries, not deeper levels; the test folder is flat. Sorting
  // makes the first mismatch reported independent of directory order.
  auto check_tree = [&](const std::string& root, uint8_t ignore) -> Status {
    Expected e = present(ignore);
    if (auto s = Check(root, &e); !s) return s;
    std::vector<std::string> names;
    for (auto& d : fs::directory_iterator(root, ec)) names.push_back(d.path().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (auto s = Check(n, &e); !s) return s;
    return Ok();
  };
  // The checks have all run by the time the list arrives here; only the first failure is returned.
  auto all = [](std::initializer_list<Status> l) -> Status {
    for (const auto& s : l)
      if (!s) return s;
    return Ok();
  };

  // The lambdas capture the locals of Run by reference, so the list must not outlive this call.
  // Waits are in seconds before scaling.
  std::vector<Scenario> scenarios{
      {"文件新建",
       [&] {
         WriteFile(reg, "test");
         ::mkdir(dir.c_str(), 0755);
         (void)::symlink(reg.c_str(), link.c_str());
         WriteFile(hidden, "test");
       },
       10,
       [&] {
         auto p = present(), l = present(0, true), h = present(1);
         return all({Check(reg, &p), Check(dir, &p), Check(link, &l), Check(hidden, &h)});
       }},
      {"文件重命名",
       [&] {
         mv(reg, reg2);
         // Losing the leading dot must bring ignore back from 1 to 0, while the folder moved to
         // the trash on the next line must go from 0 to 2.
         mv(hidden, reg3);
         mv(dir, trashed_dir);
       },
       5,
       [&] {
         auto p = present(), t = present(2);
         return all({Check(reg2, &p), Check(reg3, &p), Check(trashed_dir, &t)});
       }},
      {"文件删除", [&] { rm(reg2); }, 3, [&] { return Check(reg2, nullptr); }},
      {"文件新建后删除",
       [&] {
         // No pause between the two steps: whatever way their events are handled, no row may
         // remain at the end.
         WriteFile(cd, "test");
         rm(cd);
       },
       10, [&] { return Check(cd, nullptr); }},
      {"文件新建后重命名",
       [&] {
         WriteFile(cr1, "test");
         mv(cr1, cr2);
       },
       10,
       [&] {
         auto p = present();
         return Check(cr2, &p);
       }},
      {"文件重命名后新建",
       [&] {
         WriteFile(rc1, "test");
         mv(rc1, rc2);
         // Five bytes against the four of the renamed file, so rows that mix up the two files
         // differ in length as well as in inode.
         WriteFile(rc1, "test2");
       },
       10,
       [&] {
         auto p = present();
         return all({Check(rc1, &p), Check(rc2, &p)});
       }},
      {"文件重命名后删除",
       [&] {
         WriteFile(rd1, "test");
         mv(rd1, rd2);
         rm(rd2);
       },
       10, [&] { return all({Check(rd1, nullptr), Check(rd2, nullptr)}); }},
      {"文件删除后新建",
       [&] {
         WriteFile(dc, "test");
         rm(dc);
         WriteFile(dc, "test");
       },
       10,
       [&] {
         auto p = present();
         return Check(dc, &p);
       }},
      {"文件删除后重命名",
       [&] {
         WriteFile(dr1, "test");
         WriteFile(dr2, "test2");
         rm(dr1);
         // The name just freed is taken by another file, so the row at dr1 must show the inode of
         // the former dr2 and length 5.
         mv(dr2, dr1);
       },
       10,
       [&] {
         auto p = present();
         return all({Check(dr1, &p), Check(dr2, nullptr)});
       }},
      {"文件连续重命名",
       [&] {
         WriteFile(multi, "test");
         for (int i = 0; i < 10; ++i) {
           std::string next = at("multi_rename_" + Rand());
           mv(multi, next);
           multi = next;
         }
       },
       30,
       [&] {
         auto p = present();
         return Check(multi, &p);
       }},
      {"文件多次删除新建",
       [&] {
         WriteFile(mdc, "test");
         // Eleven creations and ten removals of one path; the surviving row must match the last
         // file.
         for (int i = 0; i < 10; ++i) {
           rm(mdc);
           WriteFile(mdc, "test");
         }
       },
       30,
       [&] {
         auto p = present();
         return Check(mdc, &p);
       }},
      {"文件夹重命名",
       [&] {
         // A failure here is only logged and the rename is still tried. With 100 files the folder
         // stays far below kRenameGroupSize, so this covers a small subtree rename, in which every
         // child's parent_path has to change.
         if (auto s = CreateFolderWithFiles(td, 100, 4096); !s) TVL_LOGE("文件夹重命名构造数据错误: {}", s.error().msg);
         mv(td, td2);
       },
       30, [&] { return check_tree(td2, 0); }},
      {"文件夹移动到回收站", [&] { mv(td2, td_trash); }, 10, [&] { return check_tree(td_trash, 2); }},
  };

  for (const auto& sc : scenarios) {
    TVL_LOGD("测试[{}]开始...", sc.name);
    sc.steps();
    Wait(std::chrono::seconds(sc.wait));
    // Checked once, with no retry: a row that arrives after the wait counts as a failure.
    if (auto s = sc.checks(); !s) {
      TVL_LOGE("meta测试失败: {}\nStack trace:\n{}", s.error().msg, sc.name);
      return s;
    }
    TVL_LOGD("测试[{}]通过!!!", sc.name);
  }
  TVL_LOGD("meta测试通过!!!");
  // Reached only when all scenarios passed; after a failure the test folder stays. A cleanup error
  // goes to ec and does not change the result.
  fs::remove_all(T, ec);
  return Ok();
}

}  // namespace tvl::fsevent
