/*
 * Creates, lists and deletes sparse ZFS volumes exported over iSCSI, by running zfs and systemctl
 * and writing one tgt target file per volume. No volume state is held between calls: a listing
 * rebuilds each volume from the zfs output, its device link, the time in its name and its target
 * file. Creation runs in a fixed order of dataset, device, target file and tgt restart, and a
 * failure after the dataset exists is undone through DeleteZVOL. The manager reaches the clock,
 * sleep, unit restart and secret source through Options, so these can be replaced.
 */
#include "common/zvol/zvol.h"

#include <sys/random.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

#ifndef TVL_ISCSI_NAMING_AUTHORITY
// Part of every IQN, including those a listing recomputes. Building with another value changes the
// IQNs reported for existing volumes, while their target files keep the old ones.
#define TVL_ISCSI_NAMING_AUTHORITY "com.tarvelle"
#endif

namespace tvl::zvoltool {
namespace {

namespace fs = std::filesystem;

constexpr auto kZfsLimit = std::chrono::seconds(60);
constexpr auto kRestartLimit = std::chrono::seconds(10);

// Splits on runs of whitespace, so no field is empty and a blank line gives no fields.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// ListZVOL relies on this to count path levels exactly.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

Status Zfs(std::vector<std::string> args) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)), kZfsLimit));
}

std::string RandomSecret() {
  static constexpr std::string_view kChars = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  while (out.size() < 16) {
    unsigned char buf[32];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    // A call that yields no bytes, such as one interrupted by a signal, is repeated, so a shorter
    // secret is never returned.
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && out.size() < 16; ++i) {
      // Rejection keeps every character equally likely.
      if (buf[i] >= 256 - 256 % kChars.size()) continue;
      // With 56 characters, bytes from 224 up are dropped and each character keeps four byte
      // values; byte 60 gives index 4, an "E".
      out.push_back(kChars[buf[i] % kChars.size()]);
    }
  }
  return out;
}

Status DefaultRestart(std::string_view unit, std::chrono::milliseconds limit) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"restart", std::string(unit)}), limit));
}

// The CHAP account of a target file ("incominguser <user> <secret>").
void ReadChap(ZVOL& z) {
  auto text = sutils::ReadFile(sutils::RootPath(z.TargetFile()));
  // A missing or unreadable file leaves the account empty; the volume is still listed.
  if (!text) return;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.size() == 3 && f[0] == "incominguser") {
      z.ChapUser = f[1];
      z.ChapSecret = f[2];
      return;
    }
  }
}

// Checks characters, not the form of an address. It keeps blanks and angle brackets out of the
// target file, and a word such as "ALL" fails because "L" is no hex digit.
bool IsInitiatorChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/';
}

}  // namespace

// The group is not part of the path. ListZVOL takes these four levels apart again, so both must
// change together.
std::string ZVOL::Dataset() const { return PoolName + "/" + UGN.Username + "/" + UGN.Namespace + "/" + ZVOLName; }
std::string ZVOL::DevicePath() const { return "/dev/zvol/" + Dataset(); }
// The owner is not part of the file name, so within a pool files are told apart only by the
// creation time in the volume name.
std::string ZVOL::TargetFile() const {
  return std::string(kTGTConfDir) + "/" + PoolName + "-" + ZVOLName + ".conf";
}

// The result carries the CHAP secret in plain text, so treat it as confidentially as the target
// file.
nlohmann::json ToJson(const ZVOL& z) {
  return {{"ugn", z.UGN},
          {"poolName", z.PoolName},
          {"sizeInBytes", z.SizeInBytes},
          {"devName", z.DevName},
          {"zvolName", z.ZVOLName},
          {"iqn", z.IQN},
          {"current", z.Current},
          {"chapUser", z.ChapUser},
          {"chapSecret", z.ChapSecret}};
}

// "1,024 MiB" becomes "1024 mib", splits into "1024" and "mib", and gives 1073741824; "1.5K" gives
// 1500. A sign is not taken as part of the number, so "-1" fails with an empty number.
Result<uint64_t> ParseBytes(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ',') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  s = std::string(sutils::TrimSpace(s));
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  std::string num = s.substr(0, i);
  std::string unit = std::string(sutils::TrimSpace(std::string_view(s).substr(i)));
  // strtold would stop at a second point and quietly use the first part, so "1.2.3" is refused
  // here.
  if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) {
    return Err("byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB");
  }
  static const std::vector<std::pair<std::string_view, long double>> kUnits = {
      {"", 1},           {"b", 1},
      {"k", 1e3L},       {"kb", 1e3L},        {"m", 1e6L},       {"mb", 1e6L},       {"g", 1e9L},  {"gb", 1e9L},
      {"t", 1e12L},      {"tb", 1e12L},       {"p", 1e15L},      {"pb", 1e15L},      {"e", 1e18L}, {"eb", 1e18L},
      {"ki", 1024.0L},   {"kib", 1024.0L},    {"mi", 1048576.0L}, {"mib", 1048576.0L},
      {"gi", 1073741824.0L}, {"gib", 1073741824.0L}, {"ti", 1099511627776.0L}, {"tib", 1099511627776.0L},
      {"pi", 1125899906842624.0L}, {"pib", 1125899906842624.0L},
      {"ei", 1152921504606846976.0L}, {"eib", 1152921504606846976.0L}};
  // Marks "no unit matched"; the real multipliers are all positive.
  long double mult = -1;
  for (const auto& [u, m] : kUnits) {
    if (u == unit) mult = m;
  }
  if (mult < 0) return Err("unhandled size name: " + unit);
  long double v = std::strtold(num.c_str(), nullptr) * mult;
  // The bound is 2^64, the first value uint64_t cannot hold; converting it would be undefined
  // behaviour.
  if (!std::isfinite(v) || v >= 18446744073709551616.0L) return Err("too large: " + std::string(text));
  // Drops the fraction, so "1.5b" gives 1 and "0.5" gives 0.
  return static_cast<uint64_t>(v);
}

bool IsValidZVOLName(std::string_view name) {
  if (name.size() <= kZvolPrefix.size() || name.substr(0, kZvolPrefix.size()) != kZvolPrefix) return false;
  // The largest int64_t has 19 digits. Some 19-digit numbers are still too large, which
  // parseIQNByZVOLName catches when converting.
  if (name.size() > kZvolPrefix.size() + 19) return false;
  for (char c : name.substr(kZvolPrefix.size())) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The same pool and time give the same IQN while the authority and the local time zone stay the
// same. That lets a listing derive the IQN instead of reading it from the target file.
std::string MakeIQN(const std::string& pool, int64_t created_ms) {
  std::time_t t = static_cast<std::time_t>(created_ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char ym[16];
  std::strftime(ym, sizeof ym, "%Y-%m", &tm);
  return "iqn." + std::string(ym) + "." + TVL_ISCSI_NAMING_AUTHORITY + ":" + pool + "-" + std::to_string(created_ms);
}

// The device path is written as it is, without RootPath, because the daemon reads it, not this
// process.
std::string TargetConfig(const ZVOL& z, const std::vector<std::string>& initiators) {
  std::string out = "<target " + z.IQN + ">\n";
  out += "    backing-store " + z.DevicePath() + "\n";
  if (initiators.empty()) {
    out += "    initiator-address ALL\n";
  } else {
    for (const auto& a : initiators) out += "    initiator-address " + a + "\n";
  }
  // ReadChap accepts this line only with exactly three fields, so neither the user nor the secret
  // may be empty or contain blanks.
  out += "    incominguser " + z.ChapUser + " " + z.ChapSecret + "\n";
  out += "    lun 1\n";
  out += "</target>";
  return out;
}

std::vector<std::string> InitiatorsFromEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv("TARVELLE_ISCSI_INITIATORS");
  if (v == nullptr) return out;
  std::string s(v);
  // Turning commas into blanks lets Fields split both kinds of list, mixed ones too.
  std::replace(s.begin(), s.end(), ',', ' ');
  for (auto& f : Fields(s)) {
    if (std::all_of(f.begin(), f.end(), IsInitiatorChar)) {
      out.push_back(f);
    } else {
      TVL_LOGW("TARVELLE_ISCSI_INITIATORS: {} is not an address, left out", f);
    }
  }
  return out;
}

Result<std::string> getZvolDevice(const ZVOL& z) {
  std::error_code ec;
  // canonical needs the link and its target to exist, so a volume whose device has not appeared
  // yet gives an error here.
  fs::path p = fs::canonical(sutils::RootPath(z.DevicePath()), ec);
  if (ec) {
    return Err(fmt::format("failed to resolve symlink for {}/{}/{}/{}: {}", z.PoolName, z.UGN.Username, z.UGN.Namespace,
                           z.ZVOLName, ec.message()));
  }
  return p.filename().string();
}

Result<std::string> parseIQNByZVOLName(const ZVOL& z) {
  if (!IsValidZVOLName(z.ZVOLName)) return Err("invalid zvol name");
  int64_t ms = 0;
  try {
    // stoll throws for a valid name above the int64_t range, such as nineteen nines.
    ms = std::stoll(z.ZVOLName.substr(kZvolPrefix.size()));
  } catch (...) {
    return Err("invalid zvol name");
  }
  return MakeIQN(z.PoolName, ms);
}

ISCSIManager::ISCSIManager() : ISCSIManager(Options{}) {}

// Fills each empty function with its default, so the other methods call them without checking.
ISCSIManager::ISCSIManager(Options o) : o_(std::move(o)) {
  if (!o_.now_ms) {
    o_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!o_.restart_unit) o_.restart_unit = DefaultRestart;
  if (!o_.sleep) o_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!o_.chap_secret) o_.chap_secret = RandomSecret;
  // The flag tells a deliberately empty list, meaning every initiator, from one not given. The
  // setting is read once here; later changes to it do not reach this manager.
  if (!o_.initiators_set) o_.initiators = InitiatorsFromEnv();
}

// Only a failed zfs command is an error. A row that does not fit the layout, or whose size, device
// or IQN cannot be worked out, is skipped.
Result<std::vector<ZVOL>> ISCSIManager::ListZVOL(const std::string& pool) const {
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("zfs", {"list", "-t", "volume", "-H"}), kZfsLimit));
  if (!res.ok()) return Err(fmt::format("zfs list error: {}", res.err.empty() ? res.status.error().msg : std::string(sutils::TrimSpace(res.err))));
  std::vector<ZVOL> out;
  std::istringstream in(std::string(sutils::TrimSpace(res.out)));
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    // The default columns are name, used, available, referenced and mount point, which is why f[1]
    // is the used space and f[2] the available space below.
    if (f.size() != 5) continue;
    const std::string& name = f[0];
    // The slash keeps pool "tank" from also matching "tank2/...", since the command lists the
    // volumes of all pools.
    if (name.rfind(pool + "/", 0) != 0) continue;
    auto parts = Split(name, '/');
    if (parts.size() != 4 || parts[3].rfind(kZvolPrefix, 0) != 0) continue;
    ZVOL z;
    // The dataset path does not record the group, so the user name stands in for it.
    z.UGN = {parts[1], parts[1], parts[2]};
    z.PoolName = parts[0];
    z.ZVOLName = parts[3];
    z.Size = f[2];
    z.Current = f[1];
    auto bytes = ParseBytes(z.Size);
    if (!bytes) continue;
    z.SizeInBytes = *bytes;
    auto dev = getZvolDevice(z);
    if (!dev) continue;
    auto iqn = parseIQNByZVOLName(z);
    if (!iqn) continue;
    z.DevName = *dev;
    z.IQN = *iqn;
    // Needs PoolName and ZVOLName, which make up the file's path.
    ReadChap(z);
    out.push_back(std::move(z));
  }
  return out;
}

Result<ZVOL> ISCSIManager::FindZVOL(const std::string& pool, const std::string& name) const {
  auto list = ListZVOL(pool);
  if (!list) return Err(list.error());
  for (auto& z : *list) {
    if (z.ZVOLName == name) return std::move(z);
  }
  // Also the answer for a volume that exists but was skipped by ListZVOL, for example because its
  // device link is missing.
  return Err("volume not found");
}

Result<ZVOL> ISCSIManager::newZVOL(const std::string& pool, const std::string& size) const {
  ZVOL z;
  z.PoolName = pool;
  z.Size = size;
  // One clock reading serves both the name and the IQN, so parseIQNByZVOLName later arrives at the
  // same IQN.
  const int64_t now = o_.now_ms();
  z.ZVOLName = std::string(kZvolPrefix) + std::to_string(now);
  z.IQN = MakeIQN(pool, now);
  auto bytes = ParseBytes(size);
  if (!bytes) return Err(bytes.error());
  z.SizeInBytes = *bytes;
  return z;
}

Result<ZVOL> ISCSIManager::CreateZVOL(const std::string& user, const std::string& group, const std::string& ns,
                                      const std::string& pool, const std::string& size) const {
  if (pool.empty() || size.empty()) return Err("invalid parameters");
  auto made = newZVOL(pool, size);
  if (!made) return Err(made.error());
  ZVOL z = std::move(*made);
  z.UGN = {user, group, ns};
  // "-s" makes the volume sparse, reserving no space up front. Without "-p" zfs creates no
  // parents, so {pool}/{user}/{namespace} must already exist. A failure here needs no undoing.
  if (auto st = Zfs({"create", "-V", std::to_string(z.SizeInBytes) + "B", "-s", z.Dataset()}); !st) {
    return Err(fmt::format("zfs create failed: {}", std::string(sutils::TrimSpace(st.error().msg))));
  }
  // The device link appears some time after zfs returns, and tgt needs it as backing store when it
  // restarts.
  if (auto st = waitForDevice(z, kDeviceTries); !st) {
    (void)DeleteZVOL(user, group, ns, z);
    return Err(st.error());
  }
  // The account must be set before createTGTConfig, which writes it into the file.
  z.ChapUser = z.ZVOLName;
  z.ChapSecret = o_.chap_secret();
  if (auto st = createTGTConfig(z); !st) {
    (void)DeleteZVOL(user, group, ns, z);
    return Err(fmt::format("failed to write tgt config: {}", st.error().msg));
  }
  // The daemon learns of the new target through this restart. On failure the first error is
  // returned and the results of the clean-up are ignored.
  if (auto st = restartTGTService(); !st) {
    (void)deleteTGTConfig(z);
    (void)DeleteZVOL(user, group, ns, z);
    return Err(fmt::format("failed to restart tgt service: {}", std::string(sutils::TrimSpace(st.error().msg))));
  }
  return z;
}

Status ISCSIManager::DeleteZVOL(const std::string& user, const std::string& group, const std::string& ns,
                                ZVOL z) const {
  // A volume without a pool or name counts as already gone: nothing is run and tgt is not
  // restarted.
  if (z.PoolName.empty() || z.ZVOLName.empty()) return Ok();
  z.UGN = {user, group, ns};
  std::vector<std::string> notes;
  // The order matters: with the file gone, the restart makes tgt let go of the device, which would
  // otherwise keep the dataset busy when it is destroyed.
  if (auto st = deleteTGTConfig(z); !st) notes.push_back(fmt::format("删除 TGT 配置失败: {}", st.error().msg));
  if (auto st = restartTGTService(); !st) notes.push_back(fmt::format("重启 TGT 服务失败: {}", sutils::TrimSpace(st.error().msg)));
  if (auto st = Zfs({"destroy", "-f", z.Dataset()}); !st) {
    notes.push_back(fmt::format("销毁 ZVOL 失败: {}", std::string(sutils::TrimSpace(st.error().msg))));
  }
  if (notes.empty()) return Ok();
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "\n" : "") + notes[i];
  return Err("删除过程中出现错误:\n" + joined);
}

// Sleeps one second after each failed check, the last included, so 10 tries take about 10 seconds
// before the error.
Status ISCSIManager::waitForDevice(const ZVOL& z, int tries) const {
  const std::string path = sutils::RootPath(z.DevicePath());
  for (int i = 0; i < tries; ++i) {
    std::error_code ec;
    // With an error code exists does not throw; a failed check counts as "not ready" and is tried
    // again.
    if (fs::exists(path, ec)) return Ok();
    o_.sleep(std::chrono::seconds(1));
  }
  return Err(fmt::format("device {} not ready after {} retries", z.DevicePath(), tries));
}

Status ISCSIManager::createTGTConfig(const ZVOL& z) const {
  const std::string dir = sutils::RootPath(kTGTConfDir);
  if (auto st = sutils::MkdirAll(dir, 0755); !st) return st;
  // The file holds the CHAP secret.
  return sutils::WriteFileAtomic(sutils::RootPath(z.TargetFile()), TargetConfig(z, o_.initiators), 0600);
}

Status ISCSIManager::deleteTGTConfig(const ZVOL& z) const {
  std::error_code ec;
  fs::remove(sutils::RootPath(z.TargetFile()), ec);
  // A missing file is a success, so removal can be repeated, as when CreateZVOL calls this and
  // then DeleteZVOL.
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec.message());
  return Ok();
}

Status ISCSIManager::restartTGTService() const { return o_.restart_unit(kTGTUnit, kRestartLimit); }

}  // namespace tvl::zvoltool
