#include "common/web/modserver/accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

Status Gzip(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return Err(fmt::format("open {}", from));
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  gzFile out = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
  if (!out) {
    if (fd >= 0) ::close(fd);
    std::fclose(in);
    return Err(fmt::format("create {}", to));
  }
  char buf[64 << 10];
  bool ok = true;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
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

RollingFile::RollingFile(RollOptions o) : o_(std::move(o)) {}

RollingFile::~RollingFile() {
  if (f_) std::fclose(f_);
}

Status RollingFile::Open() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  fs::create_directories(fs::path(o_.file).parent_path(), ec);
  int fd = ::open(o_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Err(fmt::format("open access log {}: {}", o_.file, std::strerror(errno)));
  struct stat st{};
  ::fstat(fd, &st);
  size_ = static_cast<uint64_t>(st.st_size);
  f_ = ::fdopen(fd, "a");
  if (!f_) {
    ::close(fd);
    return Err(fmt::format("open access log {}", o_.file));
  }
  return Ok();
}

void RollingFile::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (!f_) return;
  if (o_.roll_size > 0 && size_ > 0 && size_ + line.size() + 1 > o_.roll_size) RollLocked();
  if (!f_) return;
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
  size_ += line.size() + 1;
}

void RollingFile::RollLocked() {
  std::fclose(f_);
  f_ = nullptr;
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
  if (!ec && o_.gzip) {
    if (auto st = Gzip(rolled, rolled + ".gz"); st) fs::remove(rolled, ec);
    else TVL_LOGE("roll access log: {}", st.error().msg);
  }
  int fd = ::open(o_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  f_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  size_ = 0;
  PruneLocked();
}

void RollingFile::PruneLocked() {
  fs::path p(o_.file);
  std::string prefix = p.stem().string() + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> rolled;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || e.path() == p) continue;
    rolled.emplace_back(e.last_write_time(ec), e.path());
  }
  std::sort(rolled.begin(), rolled.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * o_.keep_days;
  for (size_t i = 0; i < rolled.size(); ++i) {
    bool too_many = o_.keep > 0 && i >= static_cast<size_t>(o_.keep);
    bool too_old = o_.keep_days > 0 && rolled[i].first < cutoff;
    if (too_many || too_old) fs::remove(rolled[i].second, ec);
  }
}

std::string AccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : ctx.RequestHeaders().Fields()) {
    bool hide = false;
    for (const auto& h : r.headers) hide = hide || EqualFold(h, name);
    if (hide) continue;
    headers[name].push_back(value);
  }
  auto now = std::chrono::system_clock::now();
  double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  nlohmann::json line = {
      {"level", "info"},
      {"ts", ts},
      {"logger", logger},
      {"msg", "handled request"},
      {"request",
       {{"remote_ip", ctx.RemoteIP()},
        {"remote_addr", ctx.RemoteAddr()},
        {"proto", "HTTP/1.1"},
        {"method", ctx.Method()},
        {"host", ctx.Header("Host")},
        {"uri", sutils::RedactTarget(ctx.Target(), r.query)},
        {"headers", headers},
        {"tls", ctx.IsTLS()}}},
      {"duration", seconds},
      {"size", size},
      {"status", status},
  };
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tvl::web::modserver
