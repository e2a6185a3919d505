/*
 * Keeps the apps of the OS service: reads their JSON descriptors, stores apps, app users, event
 * registrations and robots in Postgres, and hands app processes to the supervisor. InstallApp
 * writes the rows first and then calls StartApp; UpdateApp stops the app and takes the same path.
 * Event registrations live in a table and in the map events_, which mu_ guards: RegisterAppEvent
 * changes the map after its transaction succeeded, and the event lookups match against the map.
 * The directories a space follows are cached under FollowDirsKey, so code that changes those rows
 * drops the keys once the write is done.
 */
#include "os/internal/osservice/miniapp/miniapp_handler.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/appcred/appcred.h"
#include "common/db/db.h"
#include "common/jsonrec/jsonrec.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/semver/semver.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "os/internal/osservice/postgres/pg_config.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::osservice::miniapp {

namespace fs = std::filesystem;
using osentity::AppInfo;
using osentity::UserGroupNamespace;

namespace {

// Milliseconds since the epoch from the system clock, the unit the created_at and updated_at
// columns are written in.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty text gives an empty list, not a list with one empty element. Otherwise empty parts are
// kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Turns back what SplitComma does as long as the elements hold no comma themselves; nothing is
// escaped.
std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a three-byte
// Chinese character counts as one.
size_t Utf8Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The key of events_: type 1 with media type "image" gives "1image". Writers and readers of the
// map have to build it here, or lookups miss.
std::string EventKey(int64_t event_type, const std::string& media_type) {
  return std::to_string(event_type) + media_type;
}

Status BadCode(const std::string& code) { return Err("invalid app code: " + code); }

// One client serves all calls and is never deleted, so it stays usable while the process exits.
// Only status 200 counts as alive; a failed request or another status, such as 204, does not.
bool DefaultProbe(const std::string& url) {
  static web::Client* client = new web::Client(web::ClientOptions{
      .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
      .read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout)});
  web::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  auto r = client->Do(std::move(req));
  return r && (*r)->Status() == 200;
}

// The space a row is written for: the shared group space always reads
// {"group", "group", "common"}.
std::string RowUsername(const UserGroupNamespace& ugn) { return ugn.GroupName == "group" ? "group" : ugn.Username; }

// Leaves AppStartCmd, HealthCheckURL and UGNList unset. StartApp fills the first two from the
// descriptor, UpdateApp from the stored row, and GetAppInfo adds the spaces.
AppInfo FromRow(const sysmodel::App& row) {
  AppInfo a;
  a.AppCode = row.AppCode;
  a.AppName = row.AppName;
  a.IsPreset = row.IsPreset;
  // An object that cannot be decoded still gives an empty container record, so the app goes on
  // counting as a container app; JSON that is no object leaves the field unset.
  if (row.AppContainer && row.AppContainer->is_object()) {
    auto c = jsonrec::Decode<osentity::AppContainer>(*row.AppContainer);
    a.AppContainerInfo = c ? *c : osentity::AppContainer{};
  }
  a.AppAddr = row.AppAddr;
  a.AppDesc = row.AppDesc;
  a.AppVer = row.AppVer;
  a.VerDesc = row.VerDesc;
  return a;
}

osentity::AppEventInfo InfoFromRow(const sysmodel::AppEventRegister& r) {
  osentity::AppEventInfo e;
  e.AppCode = r.AppCode;
  e.EventCode = r.EventCode;
  e.EventType = r.EventType;
  e.MediaType = r.MediaType;
  e.FollowDirs = SplitComma(r.FollowDirs);
  e.ExcludeExts = SplitComma(r.ExcludeExts);
  e.Description = r.Description;
  // A row without a priority counts as priority 0.
  e.Priority = r.Priority.value_or(0);
  e.BuildExcludeExtSet();
  return e;
}

const std::string kUserRowCols = "(created_at, updated_at, app_code, follow_dirs, username, groupname, namespace)";
// A space that already has the row keeps it unchanged, including the follow_dirs its user chose,
// when the app is installed again.
const std::string kUserRowConflict = " ON CONFLICT (app_code, username, groupname, namespace) DO NOTHING";

}  // namespace

// DeleteAppUser and DeleteAppUser2 drop cache entries by the beginning of this text, so a change
// of the format has to be made in their prefixes too.
std::string FollowDirsKey(const UserGroupNamespace& ugn, const std::string& app_code) {
  return "appUser_" + ugn.Owner() + "-" + ugn.Namespace + ":" + app_code;
}

// The lower-case hex MD5 of the three parts written one after another: 16 bytes, hence 32
// characters. The same app, type and media type give the same code at each registration.
std::string EventCode(const std::string& app_code, int64_t event_type, const std::string& media_type) {
  const std::string text = app_code + std::to_string(event_type) + media_type;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half of the byte first: 0xa7 becomes "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Works on the text alone and does not look at the disk. "photos/" becomes "/photos", and an empty
// entry becomes "/".
std::string CleanFollowDir(const std::string& dir) {
  // The leading slash makes the path absolute before it is normalised, so ".." cannot climb above
  // the root: "a/../../b" becomes "/b".
  std::string s = fs::path("/" + dir).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

// Cuts at each single space and knows no quotes: "run -p 80" gives the program "run" with "-p" and
// "80", while two spaces in a row give an empty argument. The list has at least one element even
// for empty text, so front() below is valid.
daemon::Command SplitStartCmd(const std::string& cmd) {
  daemon::Command c;
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t p = cmd.find(' ', start);
    fields.push_back(cmd.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  c.program = fields.front();
  c.args.assign(fields.begin() + 1, fields.end());
  return c;
}

// sup_ and cache_ are bound from deps_, as the parameter has been moved from by then; deps_
// therefore has to be declared before them in the class. Dependencies that were not given get
// their defaults in the body.
MiniAppHandler::MiniAppHandler(MiniAppDeps deps)
    : deps_(std::move(deps)),
      sup_(deps_.supervisor ? *deps_.supervisor : daemon::Default()),
      cache_(deps_.cache ? *deps_.cache : cache::Process()) {
  if (!deps_.probe) deps_.probe = DefaultProbe;
  if (!deps_.db_password) deps_.db_password = [] { return LoadPgPassword(PgSettings::FromEnv()); };
  // Port 0 stands for "not given" and takes PgBouncer's port from the environment.
  if (deps_.db_port == 0) deps_.db_port = PgSettings::FromEnv().pgbouncer_port;
  if (!deps_.app_env) {
    // An app whose credential cannot be had is logged and gets no credential variable; its start
    // goes on.
    deps_.app_env = [](const std::string& code) -> std::vector<std::string> {
      auto cred = appcred::Credential(code);
      if (!cred) {
        TVL_LOGE("app credential of {}: {}", code, cred.error().Text());
        return {};
      }
      return {std::string(appcred::kEnvCredential) + "=" + *cred};
    };
  }
  if (!deps_.default_lang) {
    // Looks at the controller at each call, not once here, so a language changed later reaches
    // commands that are built after it. Without a controller the fallback language is used.
    deps_.default_lang = [] {
      return localize::Controller ? localize::Controller->GetDefaultLang() : std::string(localize::kFallbackLang);
    };
  }
  TVL_LOGI("[MiniApp Service] init success.");
}

Status MiniAppHandler::Init() {
  // Only the map is emptied and no rows are read back into it; an app's entries appear again when
  // it calls RegisterAppEvent.
  std::lock_guard lk(mu_);
  events_.clear();
  return Ok();
}

// False as well when no database was given, which lets InstallApp and GetAppInfo work without one.
bool MiniAppHandler::DBReady() { return deps_.rdb && deps_.rdb->CheckServerReady(); }

// The way to the database for the methods below. Without a pool the caller gets an error and fn
// does not run.
Status MiniAppHandler::ExecSys(const RDBTransactions::TxFn& fn) {
  if (!deps_.rdb) return Err("RDB: pool not init");
  return deps_.rdb->ExecSys(fn);
}

// Built anew at each call from the password supplier and the port settled in the constructor, by
// default PgBouncer's, so apps connect through the pooler.
std::string MiniAppHandler::AppDSN() {
  auto pw = deps_.db_password();
  if (!pw) TVL_LOGE("app DSN: database password: {}", pw.error().Text());
  // The encoding as libpq's own keyword: PgBouncer refuses a connection whose startup
  // packet carries "options".
  return "host=localhost user=postgres password=" + (pw ? *pw : std::string()) +
         " dbname=postgres port=" + std::to_string(deps_.db_port) + " sslmode=disable client_encoding=UTF8";
}

// ---- descriptors ----

std::vector<AppInfo> MiniAppHandler::ReadDir(const std::string& dir, const char* missing_log) {
  std::vector<AppInfo> out;
  std::error_code ec;
  // With an error code the iterator does not throw: a directory that cannot be opened is logged
  // with the caller's text and gives an empty list.
  fs::directory_iterator it(sutils::RootPath(dir), ec);
  if (ec) {
    TVL_LOGE("{}", missing_log);
    return out;
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while walking ends the walk; the files found so far are still read.
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified, so the paths are sorted to give the same list order on each
  // call.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    auto a = jsonrec::Parse<AppInfo>(ss.str());
    // A file that cannot be parsed is left out, so one broken descriptor does not hide the other
    // apps.
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

std::optional<AppInfo> MiniAppHandler::ReadDescriptor(const std::string& dir, const std::string& app_code) {
  // The code becomes part of a file path, so it is checked before the path is built. An invalid
  // code, a missing file and a broken one all give nullopt.
  if (!ValidAppCode(app_code)) return std::nullopt;
  std::ifstream in(sutils::RootPath(dir + "/" + app_code + ".json"));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto a = jsonrec::Parse<AppInfo>(ss.str());
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::vector<AppInfo> MiniAppHandler::GetPresetAppList() { return ReadDir(kPresetDir, "未查询到预置应用"); }
std::vector<AppInfo> MiniAppHandler::GetNormalAppList() { return ReadDir(kNormalDir, "未查询到应用"); }

std::optional<AppInfo> MiniAppHandler::GetNormalAppInfoByJson(const std::string& app_code) {
  std::error_code ec;
  // Invalid code and missing file are logged alike. A file that is there but cannot be parsed
  // gives nullopt from ReadDescriptor without a log line.
  if (!ValidAppCode(app_code) ||
      !fs::exists(sutils::RootPath(std::string(kNormalDir) + "/" + app_code + ".json"), ec)) {
    TVL_LOGE("未查询到应用");
    return std::nullopt;
  }
  return ReadDescriptor(kNormalDir, app_code);
}

// ---- install and launch ----

Status MiniAppHandler::InstallApp(const AppInfo& app, bool start) {
  if (!ValidAppCode(app.AppCode)) return BadCode(app.AppCode);
  // While the database is not ready the rows are skipped, and the app can still be started and Ok
  // returned. Once it is ready, a failed write ends the install before the start.
  if (DBReady()) {
    Status st = ExecSys([&](db::Handle& h) -> Status {
      const auto& t = sysmodel::App::Def();
      auto found = h.Query("SELECT id FROM tarve_app WHERE app_code = ? LIMIT 1", {app.AppCode});
      if (!found) return Err(found.error());
      const int64_t now = NowMs();
      std::optional<std::string> container;
      if (app.AppContainerInfo) container = jsonrec::ToJson(*app.AppContainerInfo).dump();
      if (found->Empty()) {
        sysmodel::App row;
        row.AppCode = app.AppCode;
        row.AppName = app.AppName;
        row.IsPreset = app.IsPreset;
        if (app.AppContainerInfo) row.AppContainer = jsonrec::ToJson(*app.AppContainerInfo);
        row.AppAddr = app.AppAddr;
        row.AppStartCmd = app.AppStartCmd;
        row.HealthCheckURL = app.HealthCheckURL;
        row.AppDesc = app.AppDesc;
        row.AppVer = app.AppVer;
        row.VerDesc = app.VerDesc;
        if (auto st = db::Insert(h, t, row); !st) return st;
      } else {
        // Columns whose new value is empty keep their stored value.
        std::string sets = "updated_at = ?";
        // The values must stand in the order of the question marks. With only AppName and AppVer
        // given, the text becomes "updated_at = ?, app_name = ?, app_ver = ?" and the values are
        // the time, the name, the version and last the row's id.
        db::Params params{now};
        auto text = [&](const char* col, const std::string& v) {
          if (v.empty()) return;
          sets += std::string(", ") + col + " = ?";
          params.emplace_back(v);
        };
        text("app_name", app.AppName);
        // The flag is only ever raised here: installing over a preset app with IsPreset false
        // leaves it a preset app.
        if (app.IsPreset) sets += ", is_preset = true";
        if (container) {
          sets += ", app_container = ?::jsonb";
          params.emplace_back(*container);
        }
        text("app_addr", app.AppAddr);
        text("app_start_cmd", app.AppStartCmd);
        text("health_check_url", app.HealthCheckURL);
        text("app_desc", app.AppDesc);
        text("app_ver", app.AppVer);
        text("ver_desc", app.VerDesc);
        params.emplace_back(found->Int(0, 0));
        if (auto r = h.Exec("UPDATE tarve_app SET " + sets + " WHERE id = ?", params); !r) return Err(r.error());
      }
      // Without spaces in the record the stored user rows stay as they are.
      if (app.UGNList.empty()) return Ok();
      std::string sql = "INSERT INTO tarve_app_user " + kUserRowCols + " VALUES ";
      db::Params params;
      for (size_t i = 0; i < app.UGNList.size(); ++i) {
        const auto& u = app.UGNList[i];
        // Six values for seven columns, since follow_dirs is written as '' in the text. The order
        // is that of kUserRowCols, so the two have to change together.
        sql += i ? ", (?, ?, ?, '', ?, ?, ?)" : "(?, ?, ?, '', ?, ?, ?)";
        params.insert(params.end(), {now, now, app.AppCode, RowUsername(u), u.GroupName, u.Namespace});
      }
      if (auto r = h.Exec(sql + kUserRowConflict, params); !r) return Err(r.error());
      return Ok();
    });
    if (!st) {
      TVL_LOGE("SetupApp create app error: {}", st.error().Text());
      return st;
    }
  }
  // StartApp gives nothing back, so Ok means that the install step went through, not that the
  // process is running.
  if (start) StartApp(app);
  return Ok();
}

void MiniAppHandler::StartApp(const AppInfo& in) {
  // An app the supervisor already has is left alone, so a new command or health URL does not get
  // in this way. UpdateApp calls Stop first for that reason.
  if (sup_.Exist(in.AppCode)) return;
  AppInfo app = in;
  // A record read from the table carries no start command and no health URL: take
  // them from the app's descriptor.
  if (app.AppStartCmd.empty() && app.HealthCheckURL.empty()) {
    // The preset flag only decides which directory is tried first; the other one is the fallback.
    auto d = ReadDescriptor(app.IsPreset ? kPresetDir : kNormalDir, app.AppCode);
    if (!d) d = ReadDescriptor(app.IsPreset ? kNormalDir : kPresetDir, app.AppCode);
    if (d) {
      app.AppStartCmd = d->AppStartCmd;
      app.HealthCheckURL = d->HealthCheckURL;
    }
  }
  std::vector<daemon::Option> opts;
  if (!app.HealthCheckURL.empty()) {
    // Probe and URL are captured by value because the lambda is kept beyond this call.
    opts.push_back(daemon::WithLivenessProbe([probe = deps_.probe, url = app.HealthCheckURL] { return probe(url); }));
  }
  opts.push_back(daemon::WithLogOutput(true));
  if (app.AppCode == kCoreAppCode) opts.push_back(daemon::WithLogExport(true));

  daemon::TarvelleProcessList rec;
  rec.name = app.AppCode;
  rec.opts = std::move(opts);
  // Runs when the supervisor asks for the command, so language and credential are read at that
  // moment. It owns a copy of the app but holds a plain pointer to the handler, which therefore
  // has to outlive the supervisor's use of the record.
  rec.supplier = [this, app]() -> Result<daemon::Command> {
    daemon::Command c;
    if (!app.AppStartCmd.empty()) {
      c = SplitStartCmd(app.AppStartCmd);
    } else {
      // Without a start command the program is the file named after the app code, in the directory
      // that also holds the descriptors.
      c.program = sutils::RootPath(std::string(app.IsPreset ? kPresetDir : kNormalDir) + "/" + app.AppCode);
    }
    c.env.push_back("LANG=" + deps_.default_lang());
    c.env.push_back("APPCODE=" + app.AppCode);
    c.env.push_back(std::string("IN_DOCKER=") + (app.AppContainerInfo ? "true" : "false"));
    if (deps_.app_env) {
      for (auto& e : deps_.app_env(app.AppCode)) c.env.push_back(std::move(e));
    }
    return c;
  };
  (void)sup_.StartByTarvelleProcessList(rec);
}

std::optional<AppInfo> MiniAppHandler::GetAppInfo(const std::string& app_code) {
  if (!ValidAppCode(app_code)) return std::nullopt;
  // Before the database is ready the descriptor files answer, preset directory first. AppDSN is
  // not filled in on this path.
  if (!DBReady()) {
    auto d = ReadDescriptor(kPresetDir, app_code);
    if (!d) d = ReadDescriptor(kNormalDir, app_code);
    return d;
  }
  std::optional<AppInfo> out;
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto row = db::First(h, sysmodel::App::Def(), "WHERE app_code = ? ORDER BY id", {app_code});
    if (!row) return Err(row.error());
    // First gives two levels: an error of the query itself, checked above, and an empty value when
    // no row matched.
    if (!*row) return Err("record not found");
    AppInfo a = FromRow(**row);
    auto users = db::Find(h, sysmodel::AppUser::Def(), "WHERE app_code = ? ORDER BY id", {app_code});
    if (!users) return Err(users.error());
    for (const auto& u : *users) a.UGNList.push_back(u.ToUGN());
    // Set only after both queries worked, so a failure in reading the users does not leave half a
    // record.
    out = std::move(a);
    return Ok();
  });
  if (!st || !out) return std::nullopt;
  out->AppDSN = AppDSN();
  return out;
}

Status MiniAppHandler::UpdateApp(const AppInfo& app) {
  if (!ValidAppCode(app.AppCode)) return BadCode(app.AppCode);
  // The new version has to parse before the running app is touched.
  auto next = semver::Parse(app.AppVer);
  if (!next) return Err(next.error());
  // Kept outside the transaction because the old row is needed again if the install fails.
  std::optional<sysmodel::App> stored;
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto row = db::First(h, sysmodel::App::Def(), "WHERE app_code = ? ORDER BY id", {app.AppCode});
    if (!row) return Err(row.error());
    if (!*row) return Err("record not found");
    stored = std::move(**row);
    return Ok();
  });
  if (!st) return st;
  // Only a newer stored version refuses the update: with 1.3.0 stored, 1.2.9 is turned down while
  // 1.3.0 is installed again. A stored version that cannot be parsed does not block.
  if (auto cur = semver::Parse(stored->AppVer); cur && semver::Compare(*cur, *next) > 0) return Err(kAlreadyLatest);
  (void)sup_.Stop(app.AppCode);
  Status inst = InstallApp(app, true);
  if (!inst) {
    // The new version could not be installed: start the version that ran before.
    AppInfo old = FromRow(*stored);
    // FromRow leaves these two empty. Without them StartApp would turn to the descriptor file,
    // which may already describe the new version.
    old.AppStartCmd = stored->AppStartCmd;
    old.HealthCheckURL = stored->HealthCheckURL;
    TVL_LOGE("UpdateApp {}: install failed ({}), starting the previous version again", app.AppCode,
             inst.error().Text());
    StartApp(old);
  }
  return inst;
}

// ---- app users ----

Status MiniAppHandler::AddAppUser(const std::vector<osentity::AppUserInfo>& items) {
  // The codes are checked before the transaction begins, so one invalid item means that nothing is
  // written.
  for (const auto& it : items)
    if (!ValidAppCode(it.AppCode)) return BadCode(it.AppCode);
  return ExecSys([&](db::Handle& h) -> Status {
    const int64_t now = NowMs();
    for (const auto& it : items) {
      // One row per app and space: a space that has the app already (whatever user
      // name its row carries) and repeated items add nothing.
      auto r = h.Exec("INSERT INTO tarve_app_user " + kUserRowCols +
                          " SELECT ?, ?, ?, '', ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM tarve_app_user WHERE "
                          "app_code = ? AND groupname = ? AND namespace = ?)" +
                          kUserRowConflict,
                      {now, now, it.AppCode, RowUsername(it), it.GroupName, it.Namespace, it.AppCode, it.GroupName,
                       it.Namespace});
      if (!r) return Err(r.error());
    }
    return Ok();
  });
}

Status MiniAppHandler::DeleteAppUser(const std::string& username) {
  Status st = ExecSys([&](db::Handle& h) -> Status {
    if (auto r = h.Exec("DELETE FROM tarve_app_user WHERE username = ?", {username}); !r) return Err(r.error());
    return Ok();
  });
  if (!st) return st;
  const std::string prefix = "appUser_" + username;
  // Done after the delete succeeded: were the entries dropped earlier, a lookup in between could
  // load the old row into the cache again.
  cache_.DeleteByKey([&](std::string_view k) { return k.starts_with(prefix); });
  return Ok();
}

Status MiniAppHandler::DeleteAppUser2(const std::string& groupname, const std::string& ns) {
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto r = h.Exec("DELETE FROM tarve_app_user WHERE groupname = ? AND namespace = ?", {groupname, ns});
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) return st;
  // The closing colon ends the namespace: "appUser_group-common:" does not match the keys of a
  // namespace "common2".
  const std::string prefix = "appUser_" + groupname + "-" + ns + ":";
  cache_.DeleteByKey([&](std::string_view k) { return k.starts_with(prefix); });
  return Ok();
}

std::vector<AppInfo> MiniAppHandler::GetInstalledAppList(const UserGroupNamespace& ugn) {
  std::vector<AppInfo> out;
  Status st = ExecSys([&](db::Handle& h) -> Status {
    // The IN subquery gives an app once even when the space has several user rows for it; a join
    // would repeat it.
    auto rows = db::Find(h, sysmodel::App::Def(),
                         "WHERE app_code IN (SELECT u.app_code FROM tarve_app_user u "
                         "WHERE u.groupname = ? AND u.namespace = ?) ORDER BY id",
                         {ugn.GroupName, ugn.Namespace});
    if (!rows) return Err(rows.error());
    for (const auto& r : *rows) out.push_back(FromRow(r));
    return Ok();
  });
  // A failure gives an empty list, which callers cannot tell from a space without apps.
  if (!st) out.clear();
  return out;
}

// ---- event registrations ----

Status MiniAppHandler::RegisterAppEvent(const std::string& app_code,
                                        const std::vector<osentity::PreferOptions>& prefs) {
  // The given preferences replace the app's whole registration: old rows are deleted and the new
  // ones inserted in one transaction, and then the map is brought in line.
  if (!ValidAppCode(app_code)) return BadCode(app_code);
  std::vector<sysmodel::AppEventRegister> rows;
  for (const auto& p : prefs) {
    sysmodel::AppEventRegister r;
    std::vector<std::string> dirs;
    for (const auto& d : p.FollowDirs) dirs.push_back(CleanFollowDir(d));
    r.AppCode = app_code;
    r.EventCode = EventCode(app_code, p.FileEventType, p.MediaType);
    r.EventType = static_cast<int16_t>(p.FileEventType);
    r.MediaType = p.MediaType;
    r.FollowDirs = JoinComma(dirs);
    r.ExcludeExts = JoinComma(p.ExcludeExts);
    r.Description = p.Description;
    r.Priority = static_cast<int16_t>(p.Priority);
    rows.push_back(std::move(r));
  }
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto app = h.Query("SELECT id FROM tarve_app WHERE app_code = ? LIMIT 1", {app_code});
    if (!app) return Err(app.error());
    // Checked before the delete. Callers get this text as it is, and the error branch below leaves
    // it out of the log.
    if (app->Empty()) return Err(kAppNotExist);
    if (auto r = h.Exec("DELETE FROM tarve_app_event_register WHERE app_code = ?", {app_code}); !r) return Err(r.error());
    // An empty list is a valid way to unregister: the rows are gone now, and the loop over events_
    // below removes the app's entries.
    if (rows.empty()) return Ok();
    const int64_t now = NowMs();
    std::string sql =
        "INSERT INTO tarve_app_event_register (created_at, updated_at, app_code, event_code, event_type, media_type, "
        "follow_dirs, exclude_exts, description, priority) VALUES ";
    db::Params params;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // Ten values a row, in the order of the column list above; the time is passed twice, for
      // created_at and updated_at.
      sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      params.insert(params.end(), {now, now, r.AppCode, r.EventCode, int64_t{r.EventType}, r.MediaType, r.FollowDirs,
                                   r.ExcludeExts, r.Description, int64_t{*r.Priority}});
    }
    if (auto r = h.Exec(sql, params); !r) return Err(r.error());
    return Ok();
  });
  if (!st) {
    if (st.error().msg != kAppNotExist) TVL_LOGE("RegisterAppEvent err: {}", st.error().Text());
    return st;
  }
  // The app's entries now: the later preference of a pair wins; pairs the app no
  // longer registers lose its entry; its place under a kept pair stays.
  std::map<std::string, osentity::AppEventInfo> mine;
  std::vector<std::string> order;
  for (const auto& r : rows) {
    const std::string key = EventKey(r.EventType, r.MediaType);
    if (!mine.count(key)) order.push_back(key);
    mine[key] = InfoFromRow(r);
  }
  // Taken only after the database work, so readers of events_ do not wait for queries.
  std::lock_guard lk(mu_);
  for (auto it = events_.begin(); it != events_.end();) {
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.AppCode == app_code; });
    if (pos != list.end()) {
      if (auto m = mine.find(it->first); m != mine.end()) {
        *pos = m->second;
      } else {
        list.erase(pos);
      }
    }
    // erase gives the next iterator, so the loop must not advance again after it. Pairs left
    // without an app lose their key.
    it = list.empty() ? events_.erase(it) : std::next(it);
  }
  for (const auto& key : order) {
    auto& list = events_[key];
    // Entries replaced in place above are passed over. If "1image" holds apps a, b, c and b
    // registers again, b stays second; under a pair that is new to it, b goes last.
    if (std::none_of(list.begin(), list.end(), [&](const auto& e) { return e.AppCode == app_code; }))
      list.push_back(mine[key]);
  }
  return Ok();
}

std::optional<osentity::AppEventInfo> MiniAppHandler::GetAppEvent(const std::string& app_code, int64_t event_type,
                                                                  const std::string& media_type) {
  // The entry is copied while the lock is held, so a later registration does not change what the
  // caller got.
  std::shared_lock lk(mu_);
  auto it = events_.find(EventKey(event_type, media_type));
  if (it == events_.end()) return std::nullopt;
  for (const auto& e : it->second)
    if (e.AppCode == app_code) return e;
  return std::nullopt;
}

std::vector<osentity::UserAppEventInfo> MiniAppHandler::GetUserAppEvent(const UserGroupNamespace& ugn,
                                                                        int64_t event_type,
                                                                        const std::vector<std::string>& media_types,
                                                                        const std::string& app_code) {
  // Matches are copied first and the lock is released before the cache and the database are asked,
  // so a slow query does not hold up RegisterAppEvent. An app registered for two of the media
  // types appears twice.
  std::vector<osentity::AppEventInfo> found;
  {
    std::shared_lock lk(mu_);
    for (const auto& m : media_types) {
      auto it = events_.find(EventKey(event_type, m));
      if (it == events_.end()) continue;
      for (const auto& e : it->second)
        if (app_code.empty() || e.AppCode == app_code) found.push_back(e);
    }
  }
  std::vector<osentity::UserAppEventInfo> out;
  for (auto& e : found) {
    auto [dirs, ok] = cache_.GetWithSupply<std::vector<std::string>>(FollowDirsKey(ugn, e.AppCode), [&] {
      cache::Supplied<std::vector<std::string>> s;
      Status st = ExecSys([&](db::Handle& h) -> Status {
        auto r = h.Query(
            "SELECT follow_dirs FROM tarve_app_user WHERE groupname = ? AND namespace = ? AND app_code = ? "
            "ORDER BY id LIMIT 1",
            {ugn.GroupName, ugn.Namespace, e.AppCode});
        if (!r) return Err(r.error());
        if (r->Empty()) return Err("record not found");
        s.value = SplitComma(r->Text(0, 0));
        return Ok();
      });
      if (!st) {
        TVL_LOGW("GetUserAppEvent 应用未安装: {}", e.AppCode);
        return s;
      }
      // Reached only when the space's row was read. A row with empty follow_dirs also counts and
      // gives an empty list, which differs from the app not being installed.
      s.ok = true;
      s.ttl = kFollowDirsTTL;
      return s;
    });
    // No row for this space, or a failed query: the event is left out of the result.
    if (!ok) continue;
    osentity::UserAppEventInfo u;
    // Moves the registration into the base part of u. The key and the query above needed
    // e.AppCode, so this has to come after them.
    static_cast<osentity::AppEventInfo&>(u) = std::move(e);
    u.UserFollowDirs = std::move(dirs);
    out.push_back(std::move(u));
  }
  return out;
}

Status MiniAppHandler::SetUserAppEventConfig(const UserGroupNamespace& ugn, const osentity::UserAppEventConfig& c) {
  if (!ValidAppCode(c.AppCode)) return BadCode(c.AppCode);
  const std::string joined = JoinComma(c.UserFollowDirs);
  // The limit covers the joined text with its commas, in characters and not bytes: "/a" and "/b"
  // count as 5.
  if (Utf8Chars(joined) > kMaxFollowDirsChars) return Err(kTooManyDirs);
  Status st = ExecSys([&](db::Handle& h) -> Status {
    // A space without the app matches no row; nothing changes and the result is still Ok.
    auto r = h.Exec(
        "UPDATE tarve_app_user SET follow_dirs = ?, updated_at = ? WHERE app_code = ? AND groupname = ? AND "
        "namespace = ?",
        {joined, NowMs(), c.AppCode, ugn.GroupName, ugn.Namespace});
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) return st;
  // After the write, so that the next GetUserAppEvent loads the new directories and not the old
  // ones again.
  cache_.Delete(FollowDirsKey(ugn, c.AppCode));
  return Ok();
}

std::optional<osentity::UserAppEventConfig> MiniAppHandler::GetUserAppEventConfig(const UserGroupNamespace& ugn,
                                                                                  const std::string& app_code) {
  std::optional<osentity::UserAppEventConfig> out;
  (void)ExecSys([&](db::Handle& h) -> Status {
    // Reads only registrations of event type 1 and takes the oldest row of each side by id. The
    // user's directories are column 0, the app's own column 1.
    auto r = h.Query(
        "SELECT u.follow_dirs, r.follow_dirs FROM tarve_app_user u JOIN tarve_app_event_register r ON r.app_code = "
        "u.app_code WHERE u.app_code = ? AND u.groupname = ? AND u.namespace = ? AND r.event_type = 1 "
        "ORDER BY u.id, r.id LIMIT 1",
        {app_code, ugn.GroupName, ugn.Namespace});
    if (!r) return Err(r.error());
    if (r->Empty()) return Ok();
    // Filled by position: the app's registered directories come before the user's, the reverse of
    // the query's column order.
    out = osentity::UserAppEventConfig{app_code, SplitComma(r->Text(0, 1)), SplitComma(r->Text(0, 0))};
    return Ok();
  });
  return out;
}

// Reads the table and not events_, so registrations made before the last Init are listed too.
std::vector<osentity::AppEventInfo> MiniAppHandler::GetAppEventList() {
  std::vector<osentity::AppEventInfo> out;
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto rows = db::Find(h, sysmodel::AppEventRegister::Def(), "ORDER BY id");
    if (!rows) return Err(rows.error());
    for (const auto& r : *rows) out.push_back(InfoFromRow(r));
    return Ok();
  });
  if (!st) out.clear();
  return out;
}

// ---- robots ----

Status MiniAppHandler::RegisterAppMessageRobot(const std::string& app_code, const osentity::MessageHandler& robot) {
  if (!ValidAppCode(app_code)) return BadCode(app_code);
  return ExecSys([&](db::Handle& h) -> Status {
    // Looked up by robot code alone: a code stored for another app is not added a second time, its
    // row is handed to this app.
    auto found = h.Query("SELECT id FROM tarve_app_message_robot_register WHERE robot_code = ? ORDER BY id LIMIT 1",
                         {robot.RobotCode});
    if (!found) return Err(found.error());
    const int64_t now = NowMs();
    if (found->Empty()) {
      sysmodel::AppMessageRobotRegister r;
      r.AppCode = app_code;
      r.RobotCode = robot.RobotCode;
      r.RobotDesc = robot.RobotDesc;
      return db::Insert(h, sysmodel::AppMessageRobotRegister::Def(), r);
    }
    // The description is bound twice, once for the test and once for the value; an empty one keeps
    // the stored text.
    auto r = h.Exec(
        "UPDATE tarve_app_message_robot_register SET app_code = ?, robot_code = ?, robot_desc = CASE WHEN ? = '' "
        "THEN robot_desc ELSE ? END, updated_at = ? WHERE id = ?",
        {app_code, robot.RobotCode, robot.RobotDesc, robot.RobotDesc, now, found->Int(0, 0)});
    if (!r) return Err(r.error());
    return Ok();
  });
}

// Lists the robots of apps the space has. Empty filter fields add no condition, and a failed query
// gives an empty list.
std::vector<osentity::AppMessageRobotInfo> MiniAppHandler::GetAppMessageRobotInfo(
    const UserGroupNamespace& ugn, const osentity::GetMessageRobotParam& filter) {
  std::vector<osentity::AppMessageRobotInfo> out;
  std::string sql =
      "SELECT r.app_code, r.robot_code, r.robot_desc FROM tarve_app_message_robot_register r JOIN tarve_app_user u "
      "ON u.app_code = r.app_code WHERE u.groupname = ? AND u.namespace = ?";
  db::Params params{ugn.GroupName, ugn.Namespace};
  if (!filter.AppCodes.empty()) {
    // Only question marks go into the text: two codes give "IN (?, ?)" and the codes are bound as
    // values. The debug line below therefore shows no filter values.
    sql += " AND r.app_code IN (";
    for (size_t i = 0; i < filter.AppCodes.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back(filter.AppCodes[i]);
    }
    sql += ")";
  }
  if (!filter.RobotCode.empty()) {
    sql += " AND r.robot_code = ?";
    params.emplace_back(filter.RobotCode);
  }
  sql += " ORDER BY r.id, u.id";
  TVL_LOGD("GetAppMessageRobotInfo: {}", sql);
  Status st = ExecSys([&](db::Handle& h) -> Status {
    auto rows = h.Query(sql, params);
    if (!rows) return Err(rows.error());
    // Filled by position, in the order of the SELECT: app code, robot code, description.
    for (int i = 0; i < rows->Size(); ++i) out.push_back({rows->Text(i, 0), rows->Text(i, 1), rows->Text(i, 2)});
    return Ok();
  });
  if (!st) out.clear();
  return out;
}

}  // namespace tvl::osservice::miniapp
