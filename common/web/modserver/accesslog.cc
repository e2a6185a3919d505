#include "common/web/modserver/accesslog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <isa-l/igzip_lib.h>

#include <pthread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/spin_lock.h"
#include "common/log/log.h"

namespace tvl::web::modserver {
namespace {

namespace fs = std::filesystem;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Compresses `from` into `to` as gzip members of up to 1 MiB of the file each (a
// reader of gzip takes their concatenation as the whole file), with igzip at its
// level 1: the compressor shares the processors with the requests, and on a log of
// repeated JSON keys it runs about four times faster than libdeflate's fastest level
// for files as small.
Status Gzip(const std::string& from, const std::string& to) {
  constexpr size_t kChunk = 1u << 20;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(fmt::format("open {}", from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) {
    ::close(in);
    return Err(fmt::format("create {}", to));
  }
  auto zs = std::make_unique<isal_zstream>();
  std::vector<uint8_t> buf(kChunk), packed(kChunk + kChunk / 8 + 4096), level_buf(ISAL_DEF_LVL1_DEFAULT);
  bool ok = true, any = false;
  for (;;) {
    size_t n = 0;
    while (n < kChunk) {
      ssize_t k = ::read(in, buf.data() + n, kChunk - n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) ok = false;
      if (k <= 0) break;
      n += static_cast<size_t>(k);
    }
    if (!ok || (n == 0 && any)) break;
    any = true;  // an empty file still gets one (empty) member
    isal_deflate_init(zs.get());
    zs->gzip_flag = IGZIP_GZIP;
    zs->level = 1;
    zs->level_buf = level_buf.data();
    zs->level_buf_size = static_cast<uint32_t>(level_buf.size());
    zs->end_of_stream = 1;
    zs->flush = NO_FLUSH;
    zs->next_in = buf.data();
    zs->avail_in = static_cast<uint32_t>(n);
    zs->next_out = packed.data();
    zs->avail_out = static_cast<uint32_t>(packed.size());
    if (isal_deflate(zs.get()) != COMP_OK || zs->internal_state.state != ZSTATE_END ||
        !WriteAll(out, reinterpret_cast<const char*>(packed.data()), zs->total_out))
      ok = false;
    if (!ok || n < kChunk) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) return Err(fmt::format("compress {}", to));
  return Ok();
}

}  // namespace

Result<RollOptions> RollOptionsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Err("log: not an object");
  RollOptions o;
  try {
    o.file = j.value("file", "");
    if (o.file.empty() || o.file.front() != '/') return Err("log: \"file\" must be an absolute path");
    double mb = j.value("roll_size_mb", 10.0);
    if (mb < 0) return Err("log: \"roll_size_mb\" is negative");
    o.roll_size = static_cast<uint64_t>(mb * (1u << 20));
    o.gzip = j.value("roll_gzip", true);
    o.local_time = j.value("roll_local_time", true);
    o.keep = j.value("roll_keep", 10);
    o.keep_days = j.value("roll_keep_days", 7);
    if (o.keep < 0 || o.keep_days < 0) return Err("log: \"roll_keep\" and \"roll_keep_days\" may not be negative");
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("log: ") + e.what());
  }
  return o;
}

namespace {

std::mutex hook_mu;
std::function<void(const std::string&)> before_compress;
std::function<void()> before_write;
std::function<void()> while_taking;

template <class F>
F HookCopy(const F& f) {
  std::lock_guard lk(hook_mu);
  return f;
}

}  // namespace

void RollingFile::SetBeforeCompressHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(hook_mu);
  before_compress = std::move(hook);
}

void RollingFile::SetBeforeWriteHook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu);
  before_write = std::move(hook);
}

void RollingFile::SetWhileTakingHook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu);
  while_taking = std::move(hook);
}

struct RollingFile::Background {
  RollOptions o;
  std::mutex mu;
  std::condition_variable cv, idle;
  std::deque<std::string> rolled;  // the front one is being compressed while busy
  bool busy = false, stop = false;

  void Loop();
  void Prune();
};

// A thread's part of the queue: the lines it handed in, each with its place in the
// queue, and what the writer took from it last (the writer's side, kept for its room).
struct RollingFile::ThreadLines {
  concurrent::SpinLock mu;  // its thread's while it appends a line, the writer's while it swaps the buffers
  std::string data;                                // under mu
  std::vector<std::pair<uint64_t, size_t>> lines;  // under mu: a line's place and end in data
  std::atomic<bool> thread_ended{false}, file_gone{false};
  // The writer's side: the lines taken, first those left from the last batch (placed
  // after the end it was taken up to).
  std::string taken;
  std::vector<std::pair<uint64_t, size_t>> taken_lines;
  size_t next = 0;          // the next line to merge; after a batch, the first one left
  bool ended_seen = false;  // its thread had ended before the part was last taken
};

namespace {

std::atomic<uint64_t> next_file_id{1};

// The parts of the queues this thread writes to, given back when it ends.
struct HeldLines {
  struct Held {
    uint64_t file;
    std::shared_ptr<RollingFile::ThreadLines> lines;
  };
  std::vector<Held> held;
  ~HeldLines() {
    for (auto& h : held) h.lines->thread_ended.store(true);
  }
};
thread_local HeldLines held_lines;

}  // namespace

RollingFile::RollingFile(RollOptions o, QueueOptions q)
    : o_(std::move(o)), q_(q), id_(next_file_id.fetch_add(1)), bg_(std::make_shared<Background>()) {
  bg_->o = o_;
}

RollingFile::~RollingFile() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lk(threads_mu_);
    for (auto& t : threads_) t->file_gone.store(true);
  }
  {
    std::lock_guard lk(bg_->mu);
    bg_->stop = true;
    bg_->cv.notify_all();
  }
  if (fd_ >= 0) ::close(fd_);
}

Status RollingFile::Open() {
  std::error_code ec;
  fs::create_directories(fs::path(o_.file).parent_path(), ec);
  int fd = ::open(o_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Err(fmt::format("open access log {}: {}", o_.file, std::strerror(errno)));
  struct stat st{};
  ::fstat(fd, &st);
  size_ = static_cast<uint64_t>(st.st_size);
  fd_ = fd;
  writer_ = std::thread([this] { WriterLoop(); });
  std::thread([bg = bg_] { bg->Loop(); }).detach();
  open_.store(true);
  return Ok();
}

RollingFile::ThreadLines& RollingFile::Mine() {
  auto& held = held_lines.held;
  for (const auto& h : held)
    if (h.file == id_) return *h.lines;
  std::erase_if(held, [](const HeldLines::Held& h) { return h.lines->file_gone.load(); });
  auto t = std::make_shared<ThreadLines>();
  {
    std::lock_guard lk(threads_mu_);
    threads_.push_back(t);
  }
  held.push_back({id_, t});
  return *t;
}

// The line is written in place at the end of the thread's part, under its lock,
// and takes its place in the queue once its length is known.
template <class Fill>
void RollingFile::Queue(size_t bound, Fill&& fill) {
  ThreadLines& t = Mine();
  int64_t used;
  uint64_t len;
  {
    std::lock_guard lk(t.mu);
    const size_t start = t.data.size();
    t.data.resize_and_overwrite(start + bound + 1, [&](char* buf, size_t) {
      const size_t n = fill(buf + start);
      buf[start + n] = '\n';
      return start + n + 1;
    });
    len = t.data.size() - start;
    const uint64_t at = end_.fetch_add(len);
    // Queued and not yet taken, less what was dropped meanwhile (as of the writer's
    // last take).
    used = int64_t(at + len - taken_.load(std::memory_order_relaxed)) -
           int64_t(dropped_bytes_.load(std::memory_order_relaxed) - dropped_taken_.load(std::memory_order_relaxed));
    if (used > int64_t(q_.max_bytes)) {
      t.data.resize(start);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped_bytes_.fetch_add(len, std::memory_order_relaxed);
      return;
    }
    t.lines.emplace_back(at, t.data.size());
  }
  // While lines keep coming the writer wakes by itself after each interval: it is
  // told only when it sleeps with nothing to do, and when a batch fills. The lock
  // orders this line's place with the writer's look at the queue (it looks under
  // the lock before it sleeps, and sleeps releasing it); the writer is told after
  // the lock is let go, so that it does not wake only to wait for the lock.
  const bool filled = used >= int64_t(q_.batch_bytes) && used - int64_t(len) < int64_t(q_.batch_bytes);
  if (filled || asleep_.load()) {
    { std::lock_guard lk(mu_); }
    wake_.notify_one();
  }
}

void RollingFile::Write(std::string_view line) {
  if (!open_.load(std::memory_order_acquire)) return;
  Queue(line.size(), [&](char* buf) {
    std::memcpy(buf, line.data(), line.size());
    return line.size();
  });
}

void RollingFile::Flush() {
  if (!open_.load()) return;
  const uint64_t want = end_.load();
  std::unique_lock lk(mu_);
  if (done_ >= want) return;
  flush_ = true;
  flush_upto_ = std::max(flush_upto_, want);
  wake_.notify_one();
  written_.wait(lk, [&] { return done_ >= want; });
}

void RollingFile::Drain() {
  Flush();
  std::unique_lock lk(bg_->mu);
  bg_->idle.wait(lk, [&] { return bg_->rolled.empty() && !bg_->busy; });
}

uint64_t RollingFile::Take(std::vector<Run>& runs) {
  // Every line placed before upto is in its part once the part's lock is free. A
  // line dropped meanwhile may be counted on either side of the drop count read
  // here: the queue's bound is off by the lines in flight until the next batch.
  const uint64_t upto = end_.load();
  const uint64_t dropped = dropped_bytes_.load();
  taken_.store(upto);
  dropped_taken_.store(dropped);
  {
    std::lock_guard lk(threads_mu_);
    held_ = threads_;
  }
  const auto hook = HookCopy(while_taking);
  // A part's lines while it is swapped in behind lines left from the last batch.
  static thread_local std::string fresh;
  static thread_local std::vector<std::pair<uint64_t, size_t>> fresh_lines;
  for (auto& tp : held_) {
    ThreadLines& t = *tp;
    // Read before the lock: a thread that has ended wrote its last line before.
    t.ended_seen = t.thread_ended.load();
    const bool left = !t.taken_lines.empty();
    {
      std::lock_guard lk(t.mu);
      if (!left) {
        t.taken.swap(t.data);
        t.taken_lines.swap(t.lines);
      } else {
        fresh.swap(t.data);
        fresh_lines.swap(t.lines);
      }
    }
    if (left) {
      const size_t base = t.taken.size();
      t.taken.append(fresh);
      for (const auto& [at, end] : fresh_lines) t.taken_lines.emplace_back(at, base + end);
      fresh.clear();
      fresh_lines.clear();
    }
    if (hook) hook();
  }
  // The lines of all parts placed before upto, by their places: each part's lines
  // are in order already, and the lines of a part that come before every other
  // part's next line go as one run.
  using Head = std::pair<uint64_t, size_t>;  // a part's next line's place, the part
  static thread_local std::vector<Head> heads;
  heads.clear();
  for (size_t i = 0; i < held_.size(); ++i) {
    auto& t = *held_[i];
    t.next = 0;
    if (!t.taken_lines.empty() && t.taken_lines[0].first < upto) heads.emplace_back(t.taken_lines[0].first, i);
  }
  auto later = [](const Head& a, const Head& b) { return a.first > b.first; };
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    ThreadLines& t = *held_[heads.back().second];
    // After the pop the front is the next line of the other parts.
    const uint64_t before = std::min(heads.size() > 1 ? heads.front().first : UINT64_MAX, upto);
    const size_t first = t.next, count = t.taken_lines.size();
    size_t last = first + 1;
    while (last < count && t.taken_lines[last].first < before) ++last;
    runs.push_back({&t, first, last});
    t.next = last;
    if (last < count && t.taken_lines[last].first < upto) {
      heads.back().first = t.taken_lines[last].first;
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
  return upto;
}

// Keeps only the lines left for the next batch (seldom any: those placed while the
// writer took the parts) and lets go of the parts whose thread has ended and that
// hold no line.
void RollingFile::GiveBackTaken() {
  bool ended = false;
  for (auto& tp : held_) {
    ThreadLines& t = *tp;
    if (t.next < t.taken_lines.size()) {
      const size_t cut = t.next == 0 ? 0 : t.taken_lines[t.next - 1].second;
      t.taken.erase(0, cut);
      t.taken_lines.erase(t.taken_lines.begin(), t.taken_lines.begin() + std::ptrdiff_t(t.next));
      for (auto& line : t.taken_lines) line.second -= cut;
    } else {
      t.taken.clear();
      t.taken_lines.clear();
      // A burst's room is not kept.
      if (t.taken.capacity() > 2 * q_.batch_bytes) std::string().swap(t.taken);
      if (t.taken_lines.capacity() > 4096) std::vector<std::pair<uint64_t, size_t>>().swap(t.taken_lines);
      ended = ended || t.ended_seen;
    }
    t.next = 0;
  }
  if (ended) {
    std::lock_guard lk(threads_mu_);
    std::erase_if(threads_, [](const std::shared_ptr<ThreadLines>& t) { return t->ended_seen && t->taken_lines.empty(); });
  }
  held_.clear();
}

void RollingFile::WriterLoop() {
  pthread_setname_np(pthread_self(), "accesslog");
  std::vector<Run> runs;
  // When the lines were last taken: the next batch waits until an interval has
  // passed since, so that a first line after a quiet spell is written at once (one
  // wake-up) while a steady stream is still written once an interval. It starts at
  // the clock's earliest point, not its zero: the steady clock counts from boot, so
  // a zero would hold the first line of a machine up for less than an interval.
  auto last_take = std::chrono::steady_clock::time_point::min();
  for (;;) {
    bool stopping;
    {
      std::unique_lock lk(mu_);
      auto waiting = [&] { return end_.load() - taken_.load(); };
      if (waiting() == 0 && !stop_ && !flush_) {
        asleep_.store(true);
        wake_.wait(lk, [&] { return stop_ || flush_ || waiting() != 0; });
        asleep_.store(false);
      }
      const auto next = last_take + q_.interval;
      if (!stop_ && !flush_ && waiting() < q_.batch_bytes && std::chrono::steady_clock::now() < next)
        wake_.wait_until(lk, next, [&] { return stop_ || flush_ || waiting() >= q_.batch_bytes; });
      flush_ = false;
      stopping = stop_;
    }
    last_take = std::chrono::steady_clock::now();
    const uint64_t upto = Take(runs);
    if (!runs.empty())
      concurrent::RunGuarded([&] {
        if (auto hook = HookCopy(before_write)) hook();
        WriteBatch(runs);
      });
    GiveBackTaken();
    if (uint64_t d = dropped_.load(std::memory_order_relaxed); d != reported_) {
      TVL_LOGW("access log {}: {} lines dropped on a full queue ({} in all)", o_.file, d - reported_, d);
      reported_ = d;
    }
    runs.clear();
    if (runs.capacity() > 4096) std::vector<Run>().swap(runs);  // a burst's room is not kept
    {
      std::lock_guard lk(mu_);
      done_ = upto;
      // A flush asked for while the lines were taken may be done already: it must
      // not make the next batch go before its interval.
      if (done_ >= flush_upto_) flush_ = false;
      written_.notify_all();
    }
    if (stopping && end_.load() == upto) break;
  }
}

namespace {

// The pieces of a batch, written with as few calls as the kernel takes them in.
thread_local std::vector<iovec> batch_pieces;

}  // namespace

// The runs straight from the parts' buffers (no copy of a line); the file rolls
// before the first line that would take it past the roll size, as a line at a time
// would.
void RollingFile::WriteBatch(const std::vector<Run>& runs) {
  auto& pieces = batch_pieces;
  pieces.clear();
  auto piece = [&](const std::string& text, size_t from, size_t to) {
    if (to > from) pieces.push_back({const_cast<char*>(text.data() + from), to - from});
  };
  for (const Run& r : runs) {
    const auto& lines = r.part->taken_lines;
    const std::string& text = r.part->taken;
    auto start_of = [&](size_t i) { return i == 0 ? size_t(0) : lines[i - 1].second; };
    size_t from = start_of(r.first);
    const size_t to = lines[r.last - 1].second;
    if (o_.roll_size == 0 || size_ + (to - from) <= o_.roll_size) {
      size_ += to - from;
    } else {
      for (size_t i = r.first; i < r.last; ++i) {
        const size_t s = start_of(i), n = lines[i].second - s;
        if (size_ > 0 && size_ + n > o_.roll_size) {
          piece(text, from, s);
          WriteOut(pieces);
          from = s;
          Roll();
        }
        size_ += n;
      }
    }
    piece(text, from, to);
  }
  WriteOut(pieces);
  // A burst's room is not kept.
  if (pieces.capacity() > 4096) std::vector<iovec>().swap(pieces);
}

void RollingFile::WriteOut(std::vector<iovec>& pieces) {
  size_t i = 0;
  while (i < pieces.size() && fd_ >= 0) {
    const int count = int(std::min<size_t>(pieces.size() - i, IOV_MAX));
    ssize_t k = ::writev(fd_, pieces.data() + i, count);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      TVL_LOGE("write access log {}: {}", o_.file, std::strerror(errno));
      break;
    }
    // Past what was written; a piece written in part goes on from where it stopped.
    auto done = size_t(k);
    while (i < pieces.size() && done >= pieces[i].iov_len) done -= pieces[i++].iov_len;
    if (done > 0) {
      pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + done;
      pieces[i].iov_len -= done;
    }
  }
  pieces.clear();
}

// On the writer thread: the file is renamed and a new one opened; the rolled file
// goes to the background thread.
void RollingFile::Roll() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (o_.local_time) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  fs::path p(o_.file);
  std::string stamp = fmt::format("{:%Y-%m-%dT%H-%M-%S}.{:03d}", tm, static_cast<int>(ms));
  std::string rolled = (p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string())).string();
  // Two rolls within one millisecond get distinct names.
  for (int i = 1; fs::exists(rolled) || fs::exists(rolled + ".gz"); ++i)
    rolled = (p.parent_path() / fmt::format("{}-{}-{}{}", p.stem().string(), stamp, i, p.extension().string())).string();
  std::error_code ec;
  fs::rename(p, rolled, ec);
  if (ec) TVL_LOGE("roll access log {}: {}", o_.file, ec.message());
  fd_ = ::open(o_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) TVL_LOGE("reopen access log {}: {}", o_.file, std::strerror(errno));
  size_ = 0;
  if (ec) return;
  std::lock_guard lk(bg_->mu);
  bg_->rolled.push_back(std::move(rolled));
  bg_->cv.notify_one();
}

void RollingFile::Background::Loop() {
  pthread_setname_np(pthread_self(), "accesslog-roll");
  // The compressor takes only what the request threads leave: at the lowest
  // priority (a nice of this thread alone) it still runs while they are busy, so
  // rolled files never wait for an idle moment that may not come; the prune leaves
  // the files still waiting alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] { return stop || !rolled.empty(); });
    if (rolled.empty()) break;
    busy = true;
    std::string path = rolled.front();
    lk.unlock();
    concurrent::RunGuarded([&] {
      if (auto hook = HookCopy(before_compress)) hook(path);
      if (o.gzip) {
        std::error_code ec;
        if (auto st = Gzip(path, path + ".gz"); st) fs::remove(path, ec);
        else TVL_LOGE("roll access log: {}", st.error().msg);
      }
      Prune();
    });
    lk.lock();
    rolled.pop_front();
    busy = false;
    idle.notify_all();
  }
}

// On the background thread. Rolled files still waiting are the newest: the prune
// leaves them alone.
void RollingFile::Background::Prune() {
  std::vector<std::string> waiting;
  {
    std::lock_guard lk(mu);
    if (!rolled.empty()) waiting.assign(rolled.begin() + 1, rolled.end());  // the front is this one
  }
  fs::path p(o.file);
  std::string prefix = p.stem().string() + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || e.path() == p) continue;
    std::string path = e.path().string();
    bool is_waiting = false;
    for (const auto& w : waiting) is_waiting = is_waiting || path == w || path == w + ".gz";
    if (is_waiting) continue;
    found.emplace_back(e.last_write_time(ec), e.path());
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * o.keep_days;
  for (size_t i = 0; i < found.size(); ++i) {
    bool too_many = o.keep > 0 && i >= static_cast<size_t>(o.keep);
    bool too_old = o.keep_days > 0 && found[i].first < cutoff;
    if (too_many || too_old) fs::remove(found[i].second, ec);
  }
}

// ---- The line ---------------------------------------------------------------------

namespace {

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (i + len > n) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

// The decimal digits of c >= 1.
int DigitCount(uint64_t c) {
  const int t = (64 - __builtin_clzll(c)) * 1233 >> 12;  // a number of that many bits has t or t + 1 digits
  return t + (c >= kPow10[t] ? 1 : 0);
}

// For each shift of 1 to 52, the fewest fraction digits k with 10^k >= 2^shift: a
// grid of decimals no wider than the unit in the last place of a number with that
// shift, so that its nearest decimal lies within half a unit of it.
constexpr std::array<int8_t, 53> kGridDigits = [] {
  std::array<int8_t, 53> t{};
  for (int s = 1; s <= 52; ++s) {
    int k = 0;
    while (kPow10[k] < (uint64_t(1) << s)) ++k;
    t[size_t(s)] = int8_t(k);
  }
  return t;
}();

// The digits of 0 to 99, two a number.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) t[size_t(2 * i)] = char('0' + i / 10), t[size_t(2 * i + 1)] = char('0' + i % 10);
  return t;
}();

// Writes the `count` last decimal digits of x (zeros first when x has fewer) so that
// they end at `end`, two at a time, in 32-bit arithmetic once x fits in it.
void DigitsBefore(char* end, uint64_t x, int count) {
  for (; count >= 2 && x > UINT32_MAX; count -= 2) {
    const uint64_t q = x / 100;
    end -= 2;
    std::memcpy(end, kPairs.data() + 2 * (x - 100 * q), 2);
    x = q;
  }
  auto y = uint32_t(x);
  for (; count >= 2; count -= 2) {
    const uint32_t q = y / 100;
    end -= 2;
    std::memcpy(end, kPairs.data() + 2 * (y - 100 * q), 2);
    y = q;
  }
  if (count > 0) *--end = char('0' + y % 10);
}

// Writes the eight digits of y < 10^8 (zeros first) at out.
[[gnu::always_inline]] inline void EightDigits(char* out, uint32_t y) {
  const uint32_t hi = y / 10000, lo = y - 10000 * hi;
  const uint32_t a = hi / 100, b = hi - 100 * a, c = lo / 100, d = lo - 100 * c;
  std::memcpy(out, kPairs.data() + 2 * a, 2);
  std::memcpy(out + 2, kPairs.data() + 2 * b, 2);
  std::memcpy(out + 4, kPairs.data() + 2 * c, 2);
  std::memcpy(out + 6, kPairs.data() + 2 * d, 2);
}

// Writes x < 10^k, 1 <= k <= 16, as k digits (zeros first) at out, and may write
// zeros after them, up to sixteen bytes from out; returns the end of the k digits.
[[gnu::always_inline]] inline char* FractionDigits(char* out, uint64_t x, int k) {
  if (k <= 8) {
    EightDigits(out, uint32_t(x * kPow10[8 - k]));
  } else if (k == 9) {
    // The nanoseconds of a duration: one digit and eight.
    const auto y = uint32_t(x);
    out[0] = char('0' + y / 100000000);
    EightDigits(out + 1, y % 100000000);
  } else {
    const uint64_t y = x * kPow10[16 - k];
    EightDigits(out, uint32_t(y / 100000000));
    EightDigits(out + 8, uint32_t(y % 100000000));
  }
  return out + k;
}

// The bytes nlohmann's to_chars gives for c * 10^-k, k <= 16, when they are in fixed
// notation (from 1e-4 up to below 1e15: 10^(k-4) <= c < 10^(k+15)), as FormatDecimal
// writes them: the whole part ("0" when none), a point and the fraction without its
// trailing zeros ("0" when none). Returns the end; writes at most 32 bytes.
[[gnu::always_inline]] inline char* FixedChars(char* out, uint64_t c, int k) {
  const uint64_t whole = c / kPow10[k];
  uint64_t frac = c - whole * kPow10[k];
  if (whole == 0) {
    *out++ = '0';
  } else {
    // The whole seconds of a time of day change once a second: a thread keeps the
    // text of the last.
    struct WholeText {
      uint64_t value = 0;
      int len = 0;
      char text[16];
    };
    thread_local WholeText last;
    if (whole != last.value) {
      last.value = whole;
      last.len = DigitCount(whole);
      DigitsBefore(last.text + last.len, whole, last.len);
    }
    std::memcpy(out, last.text, sizeof last.text);  // the caller's room takes 32 bytes
    out += last.len;
  }
  *out++ = '.';
  if (frac == 0) {
    *out++ = '0';
    return out;
  }
  char* end = FractionDigits(out, frac, k);
  while (end[-1] == '0') --end;
  return end;
}

// The bytes nlohmann's to_chars gives for `digits` (a decimal integer of `len`
// digits, no leading zero) times 10^`exp`: fixed notation from 1e-4 up to 1e15,
// exponent notation (at least two exponent digits) outside; ".0" after a whole
// number.
char* FormatDecimal(char* out, const char* digits, int len, int exp) {
  const int n = len + exp;  // where the point goes, counted from the first digit
  if (len <= n && n <= 15) {
    std::memcpy(out, digits, size_t(len));
    std::memset(out + len, '0', size_t(n - len));
    out += n;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (0 < n && n <= 15) {
    std::memcpy(out, digits, size_t(n));
    out[n] = '.';
    std::memcpy(out + n + 1, digits + n, size_t(len - n));
    return out + len + 1;
  }
  if (-4 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', size_t(-n));
    out += -n;
    std::memcpy(out, digits, size_t(len));
    return out + len;
  }
  *out++ = digits[0];
  if (len > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, size_t(len - 1));
    out += len - 1;
  }
  *out++ = 'e';
  int e = n - 1;
  *out++ = e < 0 ? '-' : '+';
  unsigned k = unsigned(e < 0 ? -e : e);
  if (k >= 100) *out++ = char('0' + k / 100);
  *out++ = char('0' + k / 10 % 10);
  *out++ = char('0' + k % 10);
  return out;
}

// A duration as the clocks give it, a whole number of nanoseconds divided by 1e9,
// written without the general shortest-form search: when v is ns/1e9 for some
// ns below 1e15 and that decimal lies well inside v's rounding interval (more
// than 1% of a unit in the last place from either end), no shorter decimal reads
// back as v (two decimals of at most 15 digits never round to one double) and the
// search finds the decimal itself. Returns nullptr when that does not hold.
char* SecondsChars(char* out, double v) {
  if (!(v > 0) || !(v < 1e6)) return nullptr;
  const double scaled = v * 1e9;
  const auto ns = static_cast<uint64_t>(scaled + 0.5);
  if (ns == 0 || static_cast<double>(ns) / 1e9 != v) return nullptr;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t mant = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  const int shift = 1075 - int(bits >> 52);  // v = mant / 2^shift
  if ((bits & ((uint64_t(1) << 52) - 1)) == 0 || shift <= 0 || shift > 100) return nullptr;
  // ns/1e9 - v in units of 2^-shift, times 1e9: ns * 2^shift - mant * 1e9.
  __extension__ using Wide = unsigned __int128;
  const Wide a = Wide(ns) << shift, b = Wide(mant) * 1000000000u;
  const Wide diff = a > b ? a - b : b - a;
  if (diff >= Wide(490000000u)) return nullptr;
  if (ns >= 100000) return FixedChars(out, ns, 9);  // from 1e-4 up
  // Below 1e-4: d.ddde-0X, as FormatDecimal writes it, with X of 5 to 9.
  const int len = DigitCount(ns);
  // The digits one place on without their trailing zeros, then the first moved
  // before the point.
  const char* end = FractionDigits(out + 1, ns, len);
  while (end[-1] == '0') --end;
  const auto n = int(end - (out + 1));
  out[0] = out[1];
  if (n > 1) {
    out[1] = '.';
    out += n + 1;
  } else {
    out += 1;
  }
  std::memcpy(out, "e-0", 3);
  out[3] = char('0' + 10 - len);
  return out + 4;
}

// A number of one to 2^52 with a fraction, as a time of day in seconds is: the
// library writes the fewest digits that read back as v and, of those, the decimal
// nearest v. Both are found here in exact integer arithmetic: with k fraction
// digits the nearest decimal is round(v * 10^k), and the fewest k is the first whose
// nearest decimal lies inside v's rounding interval (half a unit in the last place
// either side). A decimal inside with k digits is inside with k + 1 as well, so the
// search starts where a decimal is always near enough (the grid no wider than the
// unit) and walks down while the next coarser grid still has one inside: about
// three looks for a time of day.
//
// The library's own search works with a 64-bit fixed point scaled by a rounded power
// of ten and an interval narrowed by one of its units at each end: its interval's
// ends and v are each within three of those units, under a three-hundredth of v's
// unit in the last place, of the exact ones. A decimal within a sixty-fourth of a
// unit of an end of the interval, or as near v as the decimal on its other side to
// within a sixty-fourth, is left to it. Returns nullptr when the short path does not
// apply.
char* NearestChars(char* out, double v) {
  if (!(v >= 1) || !(v < 4503599627370496.0)) return nullptr;  // [1, 2^52)
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
  if (frac == 0) return nullptr;  // a power of two: its interval is not even
  const uint64_t mant = frac | (uint64_t(1) << 52);
  const int shift = 1075 - int(bits >> 52);  // v = mant / 2^shift, 1 <= shift <= 52
  if (shift < 1 || shift > 52) return nullptr;
  const int most = 17 - DigitCount(mant >> shift);  // fraction digits at most (17 digits in all)
  // With k fraction digits, v * 10^k = c + rest / 2^shift: its decimals are c and
  // c + 1, at rest and 2^shift - rest from it in units of 2^-shift / 10^k, in which
  // v's unit in the last place is 10^k.
  __extension__ using Wide = unsigned __int128;
  const uint64_t one = uint64_t(1) << shift, mask = one - 1;
  enum Where { kInside, kNear, kOutside };
  struct Look {
    Where where;
    uint64_t digits, d, other;  // the nearest decimal, its distance, the other side's
  };
  auto look = [&](int k) {
    const Wide p = Wide(mant) * kPow10[k];
    const uint64_t c = uint64_t(p >> shift), rest = uint64_t(p) & mask;
    const bool up = rest > one / 2;
    Look l{kOutside, c + (up ? 1 : 0), up ? one - rest : rest, 0};
    l.other = one - l.d;
    const uint64_t ten = kPow10[k];
    if (64 * l.d <= 31 * ten) l.where = kInside;
    else if (64 * l.d <= 33 * ten) l.where = kNear;
    return l;
  };
  int k = std::min<int>(kGridDigits[size_t(shift)], most);
  Look at = look(k);
  while (at.where == kOutside && k < most) at = look(++k);
  if (at.where != kInside) return nullptr;
  while (k > 0) {
    const Look coarser = look(k - 1);
    if (coarser.where == kNear) return nullptr;
    if (coarser.where == kOutside) break;
    at = coarser;
    --k;
  }
  // The decimal to the other side of v, if it may be inside too, must be clearly
  // farther than this one.
  if (64 * at.other <= 33 * kPow10[k] && 64 * (at.other - at.d) <= kPow10[k]) return nullptr;
  if (k + 15 >= int(std::size(kPow10)) || at.digits < kPow10[k + 15]) return FixedChars(out, at.digits, k);  // below 1e15
  const fmt::format_int text(at.digits);
  const char* digits = text.data();
  int len = int(text.size()), exp = -k;
  while (len > 1 && digits[len - 1] == '0') --len, ++exp;
  return FormatDecimal(out, digits, len, exp);
}

// True when s is plain printable ASCII other than '"' and '\\' (the bytes a JSON
// string holds as they are); then s is copied to out as well. Texts of any length
// are read in whole words, never past their end: a short one as two words that
// overlap, a long one sixteen bytes at a time (eight where the processor has no
// vector unit). When s is not plain, out holds some of it.
bool CopyPlain(char* out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  // A byte is special when, as a signed byte, it is below ' ' (the control bytes
  // and every byte from 0x80 up) or it is '"' or '\\'.
  auto bad_bytes = [](__m128i w) {
    const __m128i space = _mm_set1_epi8(' '), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(w, space),
                                          _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash))));
  };
  if (n < 8) {
    // One to seven bytes in the low bytes of one vector: a text of four to seven as
    // two words that overlap, a shorter one as bytes 0, n / 2 and n - 1 (every byte
    // of it); only those low bytes are looked at.
    uint64_t w;
    int looked;
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      std::memcpy(out, &lo, 4);
      std::memcpy(out + n - 4, &hi, 4);
      w = uint64_t(lo) | uint64_t(hi) << 32;
      looked = 0xFF;
    } else {
      if (n == 0) return true;
      const auto a = uint8_t(p[0]), b = uint8_t(p[n / 2]), c = uint8_t(p[n - 1]);
      out[0] = char(a);
      out[n / 2] = char(b);
      out[n - 1] = char(c);
      w = uint64_t(a) | uint64_t(b) << 8 | uint64_t(c) << 16;
      looked = 0x7;
    }
    return (bad_bytes(_mm_cvtsi64_si128(int64_t(w))) & looked) == 0;
  }
  if (n < 16) {
    // Eight to fifteen bytes: two words that overlap, checked as one vector.
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n - 8), hi);
    return bad_bytes(_mm_unpacklo_epi64(lo, hi)) == 0;
  }
  auto copy = [&](size_t at) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), w);
    return bad_bytes(w) == 0;
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    if (!copy(i)) return false;
  // The rest within the last sixteen bytes, read again as one vector.
  return i == n || copy(n - 16);
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto special = [](uint64_t w) {
    auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | (w & kHigh);
  };
  if (n < 4) {
    if (n == 0) return true;
    // Bytes 0, n / 2 and n - 1 are every byte of a text of one to three.
    const auto a = uint8_t(p[0]), b = uint8_t(p[n / 2]), c = uint8_t(p[n - 1]);
    const uint64_t w = (uint64_t(a) | uint64_t(b) << 8 | uint64_t(c) << 16 | uint64_t(a) << 24) * 0x100000001ull;
    out[0] = char(a);
    out[n / 2] = char(b);
    out[n - 1] = char(c);
    return !special(w);
  }
  if (n < 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    std::memcpy(out, &lo, 4);
    std::memcpy(out + n - 4, &hi, 4);
    return !special(uint64_t(lo) | uint64_t(hi) << 32);
  }
  auto copy = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    std::memcpy(out + at, &w, 8);
    return !special(w);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (!copy(i)) return false;
  return i == n || copy(n - 8);
#endif
}

// The most bytes a text takes written as a JSON string: six a byte (\u00XX), and
// the quotes.
constexpr size_t Bound(std::string_view s) { return 6 * s.size() + 2; }

// A text that needs escapes or checks, written as a JSON string at p; returns the
// end. Kept out of line: the usual text takes the short path.
[[gnu::noinline]] char* EscapedString(char* p, std::string_view s) {
  if (!ValidUtf8(s)) {
    // Rare: nlohmann's own replacement rules for the bytes that do not decode.
    std::string j = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::memcpy(p, j.data(), j.size());
    return p + j.size();
  }
  *p++ = '"';
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = char(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      }
    }
  }
  *p++ = '"';
  return p;
}

// A JSON writer for the one shape of the line over a buffer sized beforehand (no
// check of room a byte), with nlohmann's output rules: strings escaped as its dump
// escapes them (no ASCII forcing, bad UTF-8 replaced), floats in its shortest
// round-trip form.
class LineWriter {
 public:
  explicit LineWriter(char* out) : p_(out) {}
  char* End() const { return p_; }
  template <size_t N>
  void Raw(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void Raw(char c) { *p_++ = c; }
  void Key(std::string_view k) {
    String(k);
    *p_++ = ':';
  }
  void String(std::string_view s) {
    if (CopyPlain(p_ + 1, s)) {
      // The usual text: nothing to escape or check.
      *p_ = '"';
      p_ += s.size() + 1;
      *p_++ = '"';
      return;
    }
    p_ = EscapedString(p_, s);
  }
  // At most 32 bytes.
  void Double(double v) { p_ = JsonDoubleChars(p_, v); }
  // At most 20 bytes.
  void Integer(uint64_t v) {
    // A status code, and a small body's size.
    if (v < 1000) {
      if (v < 10) {
        *p_++ = char('0' + v);
      } else if (v < 100) {
        std::memcpy(p_, kPairs.data() + 2 * v, 2);
        p_ += 2;
      } else {
        p_[0] = char('0' + v / 100);
        std::memcpy(p_ + 1, kPairs.data() + 2 * (v % 100), 2);
        p_ += 3;
      }
      return;
    }
    const int n = DigitCount(v);
    DigitsBefore(p_ + n, v, n);
    p_ += n;
  }
  void Bool(bool v) {
    if (v) Raw("true");
    else Raw("false");
  }

 private:
  char* p_;
};

}  // namespace

double WallSeconds(std::chrono::steady_clock::time_point at) {
  // The offset and the steady reading it was measured at, in nanoseconds. A thread
  // may pair a new reading with the offset before it: both are at most 10 ms old.
  static std::atomic<int64_t> offset{0};
  static std::atomic<int64_t> measured{INT64_MIN};
  constexpr int64_t kRemeasure = 10'000'000;
  const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const int64_t m = measured.load(std::memory_order_acquire);
  int64_t off;
  if (m == INT64_MIN || steady - m > kRemeasure) {
    const auto wall = std::chrono::system_clock::now();
    const auto now = std::chrono::steady_clock::now();
    off = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() -
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    offset.store(off, std::memory_order_relaxed);
    measured.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                   std::memory_order_release);
  } else {
    off = offset.load(std::memory_order_relaxed);
  }
  // As duration<double> gives the wall clock's nanoseconds in seconds.
  return std::chrono::duration<double>(std::chrono::nanoseconds(steady + off)).count();
}

char* JsonDoubleChars(char* out, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (char* end = SecondsChars(out, v)) return end;
  if (char* end = NearestChars(out, v)) return end;
  return nlohmann::detail::to_chars(out, out + 32, v);
}

namespace {

// True when name a sorts before b as the JSON tree's keys do (bytes as unsigned, a
// prefix first), eight bytes at a time: names of one request often share a long
// start ("X-Forwarded-").
bool NameBefore(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        const size_t at = i + size_t(__builtin_ctzll(x ^ y) / 8);  // the first byte that differs
        return uint8_t(a[at]) < uint8_t(b[at]);
      }
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]);
  return a.size() < b.size();
}

// The first eight bytes of a name as one number that orders as NameBefore does
// (zeros after a shorter name, which sort first as its end does): names whose
// numbers differ are in the order of their numbers, names whose numbers are equal
// need NameBefore. Read in whole words, never past the name's end.
uint64_t NameKey(std::string_view s) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = uint64_t(lo) | uint64_t(hi) << (8 * (n - 4));
  } else if (n > 0) {
    // Bytes 0, n / 2 and n - 1 are every byte of a name of one to three.
    w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2)) |
        uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1));
  }
  return __builtin_bswap64(w);
}

// True when the four bytes at p are "host" in any case: each is a letter, which
// the case bit alone tells from its other case.
bool IsHostName(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  uint32_t host;
  std::memcpy(&host, "host", 4);
  return (w | 0x20202020u) == host;
}

// What a request's line is written from, gathered before its bytes: the kept
// headers, grouped by name in sorted order, each name's values in the order they
// came, the texts of the request, and the most bytes the line takes.
struct LineSource {
  struct Field {
    std::string_view first, second;
    uint64_t key;  // NameKey(first)

    bool Before(const Field& o) const { return key != o.key ? key < o.key : NameBefore(first, o.first); }
  };
  std::vector<Field>& kept;
  std::string_view host, method, addr, ip, uri;
  std::string redacted;  // the URI when a query was redacted
  bool tls = false;
  size_t bound = 0;
  double ts = 0;

  LineSource(std::vector<Field>& fields, const Context& ctx, const Redaction& r, const std::string& logger,
             std::chrono::steady_clock::time_point ended = {})
      : kept(fields) {
    kept.clear();
    // Its fixed text, numbers and the texts written.
    bound = 400 + Bound(logger);
    bool have_host = false;
    // The lengths of the redacted names, a bit each (the last bit for every length
    // from 63 up): a name of another length is kept without a comparison.
    uint64_t redacted_lengths = 0;
    for (const auto& h : r.headers) redacted_lengths |= uint64_t(1) << std::min<size_t>(h.size(), 63);
    ctx.ForEachRequestHeader([&](std::string_view name, std::string_view value) {
      const size_t n = name.size();
      // The first Host field, as a lookup by name finds it.
      if (n == 4 && !have_host && IsHostName(name.data())) {
        host = value;
        have_host = true;
      }
      if ((redacted_lengths >> std::min<size_t>(n, 63)) & 1)
        for (const auto& h : r.headers)
          if (EqualFold(h, name)) return;
      kept.push_back({name, value, NameKey(name)});
      bound += Bound(name) + Bound(value) + 4;
    });
    // A stable insertion sort: a request has a handful of headers, and it needs no
    // buffer. Their names often come in order already: a name not before the one
    // ahead of it stays where it is.
    for (size_t i = 1; i < kept.size(); ++i) {
      if (!kept[i].Before(kept[i - 1])) continue;
      const Field f = kept[i];
      size_t j = i;
      for (; j > 0 && f.Before(kept[j - 1]); --j) kept[j] = kept[j - 1];
      kept[j] = f;
    }
    method = ctx.Method();
    addr = ctx.RemoteAddr();
    ip = ctx.RemoteIPView();
    uri = ctx.Target();
    // The target holds a '?' when the query after its first is not empty, or else
    // when it ends with one: the request's own split tells, without a scan.
    if (!ctx.RawQuery().empty() || (!uri.empty() && uri.back() == '?')) {
      redacted = sutils::RedactTarget(ctx.Target(), r.query);
      uri = redacted;
    }
    tls = ctx.IsTLS();
    bound += Bound(host) + Bound(method) + Bound(addr) + Bound(ip) + Bound(uri);
    if (ended == std::chrono::steady_clock::time_point{}) {
      ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    } else {
      ts = WallSeconds(ended);
    }
  }

  // Writes the line at buf (room for bound bytes); returns its length.
  size_t Fill(char* buf, int status, size_t size, double seconds, const std::string& logger) const {
    LineWriter w(buf);
    // The keys in sorted order, as the tree kept them.
    w.Raw("{\"duration\":");
    w.Double(seconds);
    w.Raw(",\"level\":\"info\",\"logger\":");
    w.String(logger);
    w.Raw(",\"msg\":\"handled request\",\"request\":{\"headers\":{");
    bool first_of_name = true;
    for (size_t i = 0; i < kept.size(); ++i) {
      const bool last_of_name =
          i + 1 == kept.size() || kept[i + 1].key != kept[i].key || kept[i + 1].first != kept[i].first;
      if (first_of_name) {
        if (i > 0) w.Raw(',');
        w.Key(kept[i].first);
        w.Raw('[');
      } else {
        w.Raw(',');
      }
      w.String(kept[i].second);
      if (last_of_name) w.Raw(']');
      first_of_name = last_of_name;
    }
    w.Raw("},\"host\":");
    w.String(host);
    w.Raw(",\"method\":");
    w.String(method);
    w.Raw(",\"proto\":\"HTTP/1.1\",\"remote_addr\":");
    w.String(addr);
    w.Raw(",\"remote_ip\":");
    w.String(ip);
    w.Raw(",\"tls\":");
    w.Bool(tls);
    w.Raw(",\"uri\":");
    w.String(uri);
    w.Raw("},\"size\":");
    w.Integer(static_cast<uint64_t>(size));
    w.Raw(",\"status\":");
    if (status < 0) {
      w.Raw('-');
      w.Integer(static_cast<uint64_t>(-static_cast<int64_t>(status)));
    } else {
      w.Integer(static_cast<uint64_t>(status));
    }
    w.Raw(",\"ts\":");
    w.Double(ts);
    w.Raw('}');
    return static_cast<size_t>(w.End() - buf);
  }
};

// Reused a thread: no allocation a line once warm.
thread_local std::vector<LineSource::Field> kept_fields;

}  // namespace

std::string AccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger) {
  const LineSource src(kept_fields, ctx, r, logger);
  std::string out;
  out.resize_and_overwrite(src.bound, [&](char* buf, size_t) { return src.Fill(buf, status, size, seconds, logger); });
  return out;
}

void RollingFile::WriteAccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                                  const std::string& logger, std::chrono::steady_clock::time_point ended) {
  if (!open_.load(std::memory_order_acquire)) return;
  const LineSource src(kept_fields, ctx, r, logger, ended);
  Queue(src.bound, [&](char* buf) { return src.Fill(buf, status, size, seconds, logger); });
}

}  // namespace tvl::web::modserver
