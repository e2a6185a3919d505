// The ready list, the preparation of a storage (test tree and check list), the MD5
// rule and the bench's settings and environment.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "common/random/random.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/modules/pkg/settings.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/bench_internal.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsbench {
namespace {

// Files are filled and hashed in pieces of 1 MiB, so memory use does not grow with the file size.
constexpr size_t kBuf = 1 << 20;

// Guards the Env behind EnvRef(). That object is made at first use and not destroyed, so a thread
// still running at process exit can read it.
std::mutex env_mu;
Env& EnvRef() {
  static auto* e = new Env();
  return *e;
}

// Guards the set of owner keys held by live BusyGuards; a key in the set means that its space is
// taken.
std::mutex busy_mu;
std::set<std::string>& Busy() {
  static auto* b = new std::set<std::string>();
  return *b;
}

// The whole text must be a non-negative decimal number, else `def` is used: "4096" gives 4096 and
// "0" gives 0, while "", "64k", "-5" and a value beyond int64_t give the default.
int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int64_t out = 0;
  std::string_view s(v);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size() || out < 0) return def;
  return out;
}

// Fills `buf` from the kernel's random source.
Status SecureFill(char* buf, size_t n) {
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // moves on by what it got and repeats after EINTR.
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err("random source: " + std::string(std::strerror(errno)));
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

// "/a/b" gives "/a"; "/a" and a name without a slash give "/".
std::string Parent(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos || p == 0) return "/";
  return std::string(path.substr(0, p));
}

// A uniform integer in 0..bound-1 (1 when bound <= 0).
int Uniform(std::mt19937_64& rng, int bound) {
  // The distribution needs an upper end not below 0, so a bound of 0 must not reach it. A bound of
  // 3 gives 0, 1 or 2.
  if (bound <= 0) return 1;
  return std::uniform_int_distribution<int>(0, bound - 1)(rng);
}

// The counter in front keeps names apart within one tree even if the random parts are equal.
std::string RandomName(int counter) { return std::to_string(counter) + "-" + random::RandStringRange(10, 0, 61); }

// Writes one line per entry, the path, a space and the MD5, or "0" for a folder. LoadCheckList()
// splits at the first space and CalculateMD5() also answers "0" for a folder, so the three must
// change together.
Status WalkDirAndWriteMD5(vfs::VFS& v) {
  auto list = v.Backend()->Create(kCheckList);
  if (!list) return std::unexpected(list.error());
  auto& f = **list;
  auto st = vfs::WalkDir(v.Backend(), kTestDir,
                         [&](const std::string& path, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                           if (err) return std::unexpected(*err);
                           std::string line;
                           if (e != nullptr && e->IsDir()) {
                             line = path + " 0\n";
                           } else {
                             auto md5 = CalculateMD5(v, path);
                             if (!md5) return std::unexpected(md5.error());
                             line = path + " " + *md5 + "\n";
                           }
                           if (auto w = f.Write(line); !w) return std::unexpected(w.error());
                           return vfs::WalkAction::kContinue;
                         });
  // The list is closed whether or not the walk succeeded; an error of the walk is reported before
  // one of the close.
  auto closed = f.Close();
  if (!st) return st;
  return closed;
}

}  // namespace

// ---- Settings and environment -----------------------------------------------------

Settings Settings::FromEnv() {
  Settings s;
  s.big_file_size = EnvInt("TVL_SFS_BENCH_BIG_FILE_SIZE", s.big_file_size);
  s.small_file_size = EnvInt("TVL_SFS_BENCH_SMALL_FILE_SIZE", s.small_file_size);
  // The cap is applied in 64 bits before the cast, so a huge value becomes 1,000,000 instead of
  // being cut to some other int.
  s.tree_limit = static_cast<int>(std::min<int64_t>(EnvInt("TVL_SFS_BENCH_TREE_LIMIT", s.tree_limit), 1'000'000));
  s.keep_free_percent =
      static_cast<int>(std::min<int64_t>(EnvInt("TVL_SFS_BENCH_KEEP_FREE_PERCENT", s.keep_free_percent), 100));
  s.task_wait = std::chrono::milliseconds(EnvInt("TVL_SFS_BENCH_TASK_WAIT_MS", s.task_wait.count()));
  s.poll = std::chrono::milliseconds(EnvInt("TVL_SFS_BENCH_POLL_MS", s.poll.count()));
  if (const char* l = std::getenv(std::string(core::pkg::kEnvHttpListen).c_str()); l && *l) {
    if (auto hp = core::pkg::ParseListen(l)) {
      std::string host = hp->first;
      if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
      if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
      s.core_url = "http://" + host + ":" + std::to_string(hp->second);
    }
  }
  return s;
}

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

// Returns a copy, so a caller keeps a steady environment while SetEnv() puts another in place.
Env CurrentEnv() {
  std::lock_guard lk(env_mu);
  return EnvRef();
}

Settings CurrentSettings() {
  auto e = CurrentEnv();
  return e.settings ? *e.settings : Settings::FromEnv();
}

BusyGuard::BusyGuard(const osentity::UserGroupNamespace& space) : key_(configs::OwnerKey(space)) {
  std::lock_guard lk(busy_mu);
  // insert() reports whether the key was new, which tests and takes the space in one step under
  // the lock.
  held_ = Busy().insert(key_).second;
}

BusyGuard::~BusyGuard() { Release(); }

void BusyGuard::Release() {
  // A guard that did not get the space must not erase the key of the one that did. The same test
  // makes a second call, such as the destructor's after an explicit Release(), do nothing.
  if (!held_) return;
  std::lock_guard lk(busy_mu);
  Busy().erase(key_);
  held_ = false;
}

// ---- The tree -----------------------------------------------------------------

Result<std::string> CalculateMD5(vfs::VFS& v, std::string_view path) {
  auto f = v.Backend()->Open(path);
  if (!f) return std::unexpected(f.error());
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**f};
  auto st = (*f)->Stat();
  if (!st) return std::unexpected(st.error());
  // A folder has no content to hash; "0" is what the check list holds for it, so folders compare
  // like files.
  if (st->IsDir) return std::string("0");
  auto h = utils::NewMD5();
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf.get(), kBuf));
    if (!n) {
      // The end of the file may come as an EOF error or as a count of zero; both end the loop.
      if (fs::IsEOF(n.error())) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    h->Write(std::string_view(buf.get(), *n));
  }
  return h->HexDigest();
}

Status CreateFile(vfs::VFS& v, std::string_view path, int64_t size) {
  if (auto st = v.Backend()->MkdirAll(Parent(path), 0755); !st) return st;
  auto f = v.Backend()->Create(path);
  if (!f) return std::unexpected(f.error());
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**f};
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  // A size of 0 or less leaves an empty file. 2.5 MiB is written as pieces of 1, 1 and 0.5 MiB,
  // each with fresh random bytes.
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kBuf));
    if (auto st = SecureFill(buf.get(), n); !st) return st;
    for (size_t off = 0; off < n;) {
      auto w = (*f)->Write(std::string_view(buf.get() + off, n - off));
      if (!w) return std::unexpected(w.error());
      // A write that takes nothing would keep this loop going forever, so it is an error; a
      // partial write continues at `off`.
      if (*w == 0) return Err("short write");
      off += *w;
    }
    left -= static_cast<int64_t>(n);
  }
  return Ok();
}

Status CreateRandomDirsAndFiles(vfs::VFS& v, std::string_view root, int depth, int files, int limit,
                                int64_t file_size) {
  std::mt19937_64 rng{std::random_device{}()};
  int counter = 0;
  for (;;) {
    // Each round starts again at the root and builds one chain of `d` nested folders, with files
    // on each level. A draw of 0 makes nothing and the loop draws again.
    int d = Uniform(rng, depth);
    std::string current(root);
    for (int i = 0; i < d; ++i) {
      current = sutils::JoinPath({current, RandomName(counter)});
      if (auto st = v.Backend()->MkdirAll(current, 0755); !st) return st;
      // Folders and files share the counter, and the test follows the creation, so a tree ends
      // with limit + 1 entries: a limit of 2 gives three.
      if (++counter > limit) return Ok();
      int f = Uniform(rng, files);
      for (int j = 0; j < f; ++j) {
        if (auto st = CreateFile(v, sutils::JoinPath({current, RandomName(counter)}), file_size); !st) return st;
        if (++counter > limit) return Ok();
      }
    }
  }
}

Status CreateTestStructure(vfs::VFS& v, const Settings& s) {
  // Mkdir rather than MkdirAll, whose usual meaning is that an existing test folder is an error
  // and a new tree is not mixed with an old one.
  if (auto st = v.Backend()->Mkdir(kTestDir, 0755); !st) return st;
  const std::string dir(kTestDir);
  // The copy cases in run.cc use f1, f2, d1 and d2 by name, so a rename here must be made there
  // too.
  for (const char* name : {"/f1", "/f2", "/d1/d1f", "/d2/d2f"}) {
    if (auto st = CreateFile(v, dir + name, s.big_file_size); !st) return st;
  }
  for (const char* name : {"/d1/d1d", "/d2/d2d"}) {
    if (auto st = CreateRandomDirsAndFiles(v, dir + name, s.depth_bound, s.file_bound, s.tree_limit,
                                           s.small_file_size);
        !st) {
      return st;
    }
  }
  return WalkDirAndWriteMD5(v);
}

// An upper bound for CreateTestStructure(): four big files plus two random trees, with each tree
// entry counted as a small file. Sizes of 10 and 1 with a limit of 3 give 4 * 10 + 2 * 4 * 1 = 48.
// The sum is made in 128 bits and capped, so it cannot wrap to a small number.
uint64_t TreeBytes(const Settings& s) {
  using Wide = unsigned __int128;
  auto size = [](int64_t n) { return static_cast<Wide>(std::max<int64_t>(n, 0)); };
  const Wide files = 2 * (static_cast<Wide>(std::max(s.tree_limit, 0)) + 1);
  const Wide total = 4 * size(s.big_file_size) + files * size(s.small_file_size);
  const Wide most = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::min(total, most));
}

Status CheckRoom(vfs::VFS& v, const Settings& s) {
  auto* sp = fs::As<fs::SpaceFS>(v.Backend());
  // A storage that cannot tell its free space is refused, as is one whose query fails.
  if (sp == nullptr) return Err(std::string(kErrNoRoom));
  auto space = sp->Space();
  if (!space) return Err(std::string(kErrNoRoom) + ": " + space.error().msg);
  const uint64_t need = TreeBytes(s);
  // Dividing first keeps the product from overflowing, at the cost of rounding the total down to a
  // multiple of 100.
  const uint64_t keep = space->Total / 100 * static_cast<uint64_t>(std::clamp(s.keep_free_percent, 0, 100));
  // The first test keeps the unsigned subtraction from wrapping. With 250 free, 100 to keep and
  // 200 needed, 150 remain and the storage is refused.
  if (space->Free < keep || space->Free - keep < need) {
    return Err(fmt::format("{}: 自测需要 {} 字节, 另须留出 {} 字节, 可用 {} 字节", kErrNoRoom, need, keep,
                           space->Free));
  }
  return Ok();
}

std::vector<vfs::VFSPtr> DoGetCurrentReadyFS(const osentity::UserGroupNamespace& space) {
  std::vector<vfs::VFSPtr> out;
  for (auto type : kBenchTypes) {
    for (auto& m : vfs::ListFS(space, type)) {
      if (m->Configs().StorageType != type) continue;
      // Ready means that the check list can be found; a storage whose Stat fails is left out
      // without an error.
      if (vfs::Stat(m->Backend(), kCheckList)) out.push_back(m);
    }
  }
  return out;
}

// ---- Routes -------------------------------------------------------------------

void GetCurrentReadyFS(web::Context& ctx) {
  auto ready = DoGetCurrentReadyFS(sfsapi::Owner(ctx));
  if (ready.empty()) return sfsapi::OkData(ctx, nullptr);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : ready) {
    configs::VFSConfigs rec = m->Configs();
    // A missing description is asked of the storage itself; if that fails too, the entry is listed
    // without one.
    if (!rec.VfsDesc) {
      if (auto d = m->Description()) rec.VfsDesc = *d;
    }
    // The backend configuration can hold credentials: never part of the reply.
    rec.Configs = nullptr;
    auto j = nlohmann::json::parse(configs::Encode(rec));
    j.erase("configs");
    list.push_back(std::move(j));
  }
  sfsapi::OkData(ctx, std::move(list));
}

void PrepareTestFile(web::Context& ctx) {
  auto u = ufi::NewUFIFromSerialize(ctx.Query("ufi"));
  if (!u) return sfsapi::ParamErr(ctx);
  const std::string& type = u->StorageType;
  if (!type.starts_with("pool") && type != ufi::kUSB && type != ufi::kSMBClient && type != ufi::kRawDisk &&
      type != ufi::kFTP) {
    return ReplyMsg(ctx, codes::kFail, kErrNotMountType);
  }
  configs::VFSConfigs rec;
  // The owner is taken from the request, not from the ufi, which supplies only the storage type
  // and the UUID.
  rec.UGN = sfsapi::Owner(ctx);
  rec.StorageType = type;
  rec.UUID = u->UUID;
  auto v = vfs::LoadFromConfig(std::move(rec));
  if (!v) return ReplyMsg(ctx, codes::kFail, kErrVFSInit);
  // Taken before the room check, so no other preparation or run of this space can start between
  // the check and the writing. It is held until the handler returns.
  BusyGuard busy(sfsapi::Owner(ctx));
  if (!busy.Held()) return ReplyMsg(ctx, codes::kFail, kErrBusy);
  const Settings settings = CurrentSettings();
  // Gigabytes go onto the storage: never more than it can spare.
  if (auto room = CheckRoom(**v, settings); !room) return ReplyMsg(ctx, codes::kFail, room.error().msg);
  if (auto st = CreateTestStructure(**v, settings); !st) {
    return ReplyMsg(ctx, codes::kFail, std::string(kErrVFSData) + st.error().msg);
  }
  sfsapi::OkData(ctx, nullptr);
}

}  // namespace tvl::stratafs::sfsbench
