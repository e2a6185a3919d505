#include "common/web/modserver/accesslog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"

namespace tvl::web::modserver {
namespace {

namespace fs = std::filesystem;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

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
// reader of gzip takes their concatenation as the whole file), at libdeflate's
// fastest level: the compressor shares the processors with the requests, runs
// several times faster than zlib's fastest level, and a log of repeated JSON keys
// shrinks about as much.
Status Gzip(const std::string& from, const std::string& to) {
  constexpr size_t kChunk = 1u << 20;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(fmt::format("open {}", from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (out < 0 || !c) {
    if (out >= 0) ::close(out);
    if (c) libdeflate_free_compressor(c);
    ::close(in);
    return Err(fmt::format("create {}", to));
  }
  std::vector<char> buf(kChunk), packed(libdeflate_gzip_compress_bound(c, kChunk));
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
    size_t m = libdeflate_gzip_compress(c, buf.data(), n, packed.data(), packed.size());
    if (m == 0 || !WriteAll(out, packed.data(), m)) ok = false;
    if (!ok || n < kChunk) break;
  }
  libdeflate_free_compressor(c);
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

struct RollingFile::Background {
  RollOptions o;
  std::mutex mu;
  std::condition_variable cv, idle;
  std::deque<std::string> rolled;  // the front one is being compressed while busy
  bool busy = false, stop = false;

  void Loop();
  void Prune();
};

RollingFile::RollingFile(RollOptions o, QueueOptions q)
    : o_(std::move(o)), q_(q), bg_(std::make_shared<Background>()) {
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
  pending_.reserve(q_.batch_bytes * 2);
  writer_ = std::thread([this] { WriterLoop(); });
  std::thread([bg = bg_] { bg->Loop(); }).detach();
  std::lock_guard lk(mu_);
  open_ = true;
  return Ok();
}

namespace {

// The queue's lock is held for the copy of a line: a thread that finds it taken
// tries again a little before it sleeps in the kernel, so that the I/O threads
// handing their lines in at once do not each pay a sleep and a wake-up.
void LockSpinning(std::mutex& mu) {
  for (int i = 0; i < 200; ++i) {
    if (mu.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu.lock();
}

}  // namespace

void RollingFile::Write(std::string_view line) {
  LockSpinning(mu_);
  std::lock_guard lk(mu_, std::adopt_lock);
  if (!open_ || stop_) return;
  if (pending_.size() + line.size() + 1 > q_.max_bytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t before = pending_.size();
  pending_.append(line);
  pending_.push_back('\n');
  ends_.push_back(pending_.size());
  ++queued_;
  // While lines keep coming the writer wakes by itself after each interval: it is
  // told only when it sleeps with nothing to do, and once when a batch fills.
  const bool filled = before < q_.batch_bytes && pending_.size() >= q_.batch_bytes;
  if (asleep_ || filled) {
    asleep_ = false;
    wake_.notify_one();
  }
}

void RollingFile::Flush() {
  std::unique_lock lk(mu_);
  if (!open_) return;
  uint64_t want = queued_;
  flush_ = true;
  wake_.notify_one();
  written_.wait(lk, [&] { return done_ >= want; });
}

void RollingFile::Drain() {
  Flush();
  std::unique_lock lk(bg_->mu);
  bg_->idle.wait(lk, [&] { return bg_->rolled.empty() && !bg_->busy; });
}

void RollingFile::WriterLoop() {
  pthread_setname_np(pthread_self(), "accesslog");
  std::string data;
  std::vector<size_t> ends;
  std::unique_lock lk(mu_);
  for (;;) {
    if (pending_.empty() && !stop_) {
      asleep_ = true;
      wake_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      asleep_ = false;
    }
    if (!stop_ && !flush_ && pending_.size() < q_.batch_bytes)
      wake_.wait_for(lk, q_.interval, [&] { return stop_ || flush_ || pending_.size() >= q_.batch_bytes; });
    if (pending_.empty() && stop_) break;
    flush_ = false;
    data.swap(pending_);
    ends.swap(ends_);
    uint64_t upto = queued_;
    lk.unlock();
    concurrent::RunGuarded([&] {
      if (auto hook = HookCopy(before_write)) hook();
      WriteBatch(data, ends);
    });
    if (uint64_t d = dropped_.load(std::memory_order_relaxed); d != reported_) {
      TVL_LOGW("access log {}: {} lines dropped on a full queue ({} in all)", o_.file, d - reported_, d);
      reported_ = d;
    }
    data.clear();
    ends.clear();
    lk.lock();
    done_ = upto;
    written_.notify_all();
  }
  done_ = queued_;
  written_.notify_all();
}

void RollingFile::WriteBatch(const std::string& data, const std::vector<size_t>& ends) {
  size_t from = 0, line_start = 0;
  for (size_t end : ends) {
    size_t n = end - line_start;
    if (o_.roll_size > 0 && size_ > 0 && size_ + n > o_.roll_size) {
      WriteOut(data.data() + from, line_start - from);
      from = line_start;
      Roll();
    }
    size_ += n;
    line_start = end;
  }
  WriteOut(data.data() + from, data.size() - from);
}

void RollingFile::WriteOut(const char* p, size_t n) {
  while (n > 0 && fd_ >= 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      TVL_LOGE("write access log {}: {}", o_.file, std::strerror(errno));
      return;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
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
  const fmt::format_int text(ns);
  const char* digits = text.data();
  int len = int(text.size()), exp = -9;
  while (len > 1 && digits[len - 1] == '0') --len, ++exp;
  return FormatDecimal(out, digits, len, exp);
}

// True when s is plain printable ASCII other than '"' and '\\' (the bytes a JSON
// string holds as they are), checked eight bytes at a time.
bool Plain(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto special = [](uint64_t w) {
    auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | (w & kHigh);
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (special(w)) return false;
  }
  if (i < s.size() && s.size() >= 8) {
    // The rest within the last eight bytes, read again as one word.
    uint64_t w;
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    return !special(w);
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The most bytes a text takes written as a JSON string: six a byte (\u00XX), and
// the quotes.
constexpr size_t Bound(std::string_view s) { return 6 * s.size() + 2; }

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
    if (Plain(s)) {
      // The usual text: nothing to escape or check.
      *p_++ = '"';
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
      *p_++ = '"';
      return;
    }
    if (!ValidUtf8(s)) {
      // Rare: nlohmann's own replacement rules for the bytes that do not decode.
      std::string j = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::memcpy(p_, j.data(), j.size());
      p_ += j.size();
      return;
    }
    *p_++ = '"';
    for (unsigned char c : s) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        *p_++ = char(c);
        continue;
      }
      *p_++ = '\\';
      switch (c) {
        case '"': *p_++ = '"'; break;
        case '\\': *p_++ = '\\'; break;
        case '\b': *p_++ = 'b'; break;
        case '\t': *p_++ = 't'; break;
        case '\n': *p_++ = 'n'; break;
        case '\f': *p_++ = 'f'; break;
        case '\r': *p_++ = 'r'; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          *p_++ = 'u';
          *p_++ = '0';
          *p_++ = '0';
          *p_++ = kHex[c >> 4];
          *p_++ = kHex[c & 15];
        }
      }
    }
    *p_++ = '"';
  }
  // At most 32 bytes.
  void Double(double v) { p_ = JsonDoubleChars(p_, v); }
  // At most 20 bytes.
  void Integer(uint64_t v) {
    fmt::format_int f(v);
    std::memcpy(p_, f.data(), f.size());
    p_ += f.size();
  }
  void Bool(bool v) {
    if (v) Raw("true");
    else Raw("false");
  }

 private:
  char* p_;
};

}  // namespace

char* JsonDoubleChars(char* out, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (char* end = SecondsChars(out, v)) return end;
  return nlohmann::detail::to_chars(out, out + 32, v);
}

std::string AccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger) {
  std::string out;
  AccessLineTo(out, ctx, status, size, seconds, r, logger);
  return out;
}

void AccessLineTo(std::string& out, const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                  const std::string& logger) {
  // The kept headers, grouped by name in sorted order, each name's values in the
  // order they came.
  struct Field {
    std::string_view first, second;
  };
  static thread_local std::vector<Field> kept;  // reused: no allocation once warm
  kept.clear();
  // The most bytes the line takes: its fixed text, numbers and the texts written.
  size_t bound = 400 + Bound(logger);
  ctx.ForEachRequestHeader([&](std::string_view name, std::string_view value) {
    for (const auto& h : r.headers)
      if (EqualFold(h, name)) return;
    kept.push_back({name, value});
    bound += Bound(name) + Bound(value) + 4;
  });
  // A stable insertion sort: a request has a handful of headers, and it needs no buffer.
  for (size_t i = 1; i < kept.size(); ++i) {
    const Field f = kept[i];
    size_t j = i;
    for (; j > 0 && f.first < kept[j - 1].first; --j) kept[j] = kept[j - 1];
    kept[j] = f;
  }
  const std::string_view host = ctx.HeaderView("Host"), method = ctx.Method(), addr = ctx.RemoteAddr(),
                         ip = ctx.RemoteIPView();
  std::string redacted;
  std::string_view uri = ctx.Target();
  if (uri.find('?') != std::string_view::npos) {
    redacted = sutils::RedactTarget(ctx.Target(), r.query);
    uri = redacted;
  }
  bound += Bound(host) + Bound(method) + Bound(addr) + Bound(ip) + Bound(uri);

  auto now = std::chrono::system_clock::now();
  double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  out.resize_and_overwrite(bound, [&](char* buf, size_t) {
    LineWriter w(buf);
    // The keys in sorted order, as the tree kept them.
    w.Raw("{\"duration\":");
    w.Double(seconds);
    w.Raw(",\"level\":\"info\",\"logger\":");
    w.String(logger);
    w.Raw(",\"msg\":\"handled request\",\"request\":{\"headers\":{");
    for (size_t i = 0; i < kept.size(); ++i) {
      bool first_of_name = i == 0 || kept[i - 1].first != kept[i].first;
      bool last_of_name = i + 1 == kept.size() || kept[i + 1].first != kept[i].first;
      if (first_of_name) {
        if (i > 0) w.Raw(',');
        w.Key(kept[i].first);
        w.Raw('[');
      } else {
        w.Raw(',');
      }
      w.String(kept[i].second);
      if (last_of_name) w.Raw(']');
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
    w.Bool(ctx.IsTLS());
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
  });
}

}  // namespace tvl::web::modserver
