/*
 * Mounts a Baidu Netdisk account as a file system on top of the provider's web API. Assembling the
 * mount reads the tokens from its record, asks the provider about the account and starts a
 * background loop that renews the tokens and saves the record. Paths are resolved by listing the
 * parent folder for the entry's ID and then asking for that ID's metadata, which also yields the
 * download link. Tokens, account data and quota are shared under mu_, which is released before a
 * request goes out, so requests work with copies.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"

#include <charconv>
#include <ctime>

#include "common/concurrent/safe_go.h"
#include "common/mime/ext.h"
#include "common/sutils/escape.h"
#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/internal.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/paged_folder.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::baidu {

namespace {

using core::tarvehttp::Rest;
using core::tarvehttp::RestRequest;
using Query = std::vector<std::pair<std::string, std::string>>;

// The token fields that are secrets of the account: clear key, sealed key.
constexpr std::pair<std::string_view, std::string_view> kSecrets[] = {
    {"access_token", "access_token_sealed"},
    {"refresh_token", "refresh_token_sealed"},
    {"session_secret", "session_secret_sealed"},
    {"session_key", "session_key_sealed"},
};

// The leading slash is added before cleaning, so relative and absolute spellings of a path come
// out the same; ParentOf and BaseOf rely on that slash.
std::string Clean(std::string_view path) { return sutils::CleanPath(std::string("/") + std::string(path)); }

// "/a/b" gives "/a", "/a" gives "/", and the root is its own parent. Needs a path from Clean.
std::string ParentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// "/a/b" gives "b"; the root gives an empty name.
std::string BaseOf(const std::string& clean) { return clean.substr(clean.rfind('/') + 1); }

// Takes milliseconds and drops the part below a second. localtime_r fills a struct of the caller,
// so threads do not overwrite each other's result.
std::string LocalTime(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t {};
  localtime_r(&secs, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// Keys and values are escaped separately, so an "&" or "=" in a file name cannot split the query.
// The order of the pairs is kept.
std::string Encode(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += sutils::QueryEscape(k) + "=" + sutils::QueryEscape(v);
  }
  return out;
}

// A missing errno, or one that is not an integer, counts as 0, that is as success. Callers
// therefore check first that the answer is a JSON object at all.
int64_t ErrnoOf(const nlohmann::json& j) {
  auto it = j.find("errno");
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

Error ProviderErrno(std::string_view what, int64_t no) {
  return Error(std::string(what) + ": " + std::string(kErrProvider) + " errno " + std::to_string(no));
}

// The marker of a listing is the start offset in decimal: "100" gives 100. An empty, negative or
// malformed one such as "12x" gives 0, the first page.
int64_t MarkerStart(const std::string& marker) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), v);
  if (ec != std::errc() || end != marker.data() + marker.size() || v < 0) return 0;
  return v;
}

netdisk::ClockSlot& Clocks() {
  // Never destroyed, so threads still running while the process exits can go on using the slot.
  static auto* c = new netdisk::ClockSlot();  // kept until exit
  return *c;
}

// ---- File handles --------------------------------------------------------------------

// A file of the drive: downloads through its link with the headers the provider wants.
class BaiduFile : public fs::RemoteFile {
 public:
  // Shares ownership of the drive, so an open file keeps its mount object alive.
  BaiduFile(std::shared_ptr<Baiduyun> b, FileMeta meta, fs::TarveFileDetailInfoV2 info)
      : fs::RemoteFile(std::move(info)), b_(std::move(b)), meta_(std::move(meta)) {}
  std::string Name() const override { return meta_.Filename; }

  Result<std::unique_ptr<fs::RemoteStream>> OpenStream(int64_t offset, std::optional<int64_t> length) override {
    if (meta_.Dlink.empty()) return Err(std::string(kErrDownload));
    RestRequest r;
    // The link may carry a query of its own, hence the choice between "?" and "&". The token is
    // read at each opening, so a file opened before a refresh goes on with the new one.
    r.url = meta_.Dlink + (meta_.Dlink.find('?') == std::string::npos ? "?" : "&") +
            Encode({{"access_token", b_->CurrentTokens().AccessToken}});
    r.headers = {{"Host", netdisk::Value(netdisk::kBaiduUploadHost)},
                 {"User-Agent", netdisk::Value(netdisk::kBaiduAPIHost)}};
    if (length) {
      // The end of a range is inclusive: offset 100 with length 50 asks for bytes 100 to 149.
      r.range = curlhttp::Range{offset, offset + *length - 1};
    } else if (offset > 0) {
      // Open-ended, from the offset to the end of the file. At offset 0 without a length no range
      // is sent at all.
      r.range = curlhttp::Range{offset, {}};
    }
    auto body = Rest().Open(r);
    if (!body) return Err(std::string(kErrDownload) + ": " + body.error().msg);
    const int st = (*body)->Status();
    if (st != 200 && st != 206) {
      (*body)->Close();
      return Err(std::string(kErrDownload) + ": " + std::to_string(st));
    }
    return std::unique_ptr<fs::RemoteStream>(std::make_unique<netdisk::LinkStream>(std::move(*body)));
  }

 private:
  std::shared_ptr<Baiduyun> b_;
  FileMeta meta_;
};

}  // namespace

// Reaches the listings and refreshes that ask for the clock afterwards; a token loop already
// running keeps the clock it was started with.
void SetClock(std::shared_ptr<Clock> c) { Clocks().Set(std::move(c)); }
std::shared_ptr<Clock> CurrentClock() { return Clocks().Current(); }

Baiduyun::~Baiduyun() = default;

// ---- Record ----------------------------------------------------------------------

nlohmann::json Baiduyun::ToJSON() const {
  // This form holds the tokens in clear; StoredConfig derives from it the one with sealed tokens.
  std::lock_guard lk(mu_);
  nlohmann::json j = nlohmann::json::object();
  j["ugn"] = common_.UGN ? nlohmann::json(*common_.UGN) : nlohmann::json(nullptr);
  j["uuid"] = common_.UUID;
  j["mountTime"] = common_.MountTime;
  j["last_refresh_time"] = last_refresh_time_;
  j["auth_time"] = auth_time_;
  j["refresh_token"] = tokens_.RefreshToken;
  j["access_token"] = tokens_.AccessToken;
  j["session_secret"] = tokens_.SessionSecret;
  j["session_key"] = tokens_.SessionKey;
  j["scope"] = tokens_.Scope;
  // The account fields are merged into the top level, where Assemble decodes them from again; a
  // key of the same name would be overwritten.
  j.update(jsonrec::ToJson(ext_));
  return j;
}

nlohmann::json Baiduyun::StoredConfig() const {
  // mu_ is not taken here because ToJSON takes it itself.
  nlohmann::json out = ToJSON();
  for (const auto& [clear, sealed] : kSecrets) {
    // A copy, not a reference, since `out` is changed while the secret is still in use.
    const std::string secret = out[std::string(clear)].get<std::string>();
    if (auto s = fs::SealMember(out, clear, sealed, secret); !s) {
      core::log::Warnf("百度网盘: seal: {}", s.error().msg);
    }
    // No clear token ever reaches the file, also when sealing failed.
    out.erase(std::string(clear));
  }
  return out;
}

std::string Baiduyun::UUID() const {
  std::lock_guard lk(mu_);
  return common_.UUID;
}
// Returns a copy, so a caller can use one consistent set of tokens through a whole request without
// holding the lock.
Tokens Baiduyun::CurrentTokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}
int64_t Baiduyun::LastRefreshTime() const {
  std::lock_guard lk(mu_);
  return last_refresh_time_;
}
ExtInfo Baiduyun::Account() const {
  std::lock_guard lk(mu_);
  return ext_;
}
// The caller holds mu_; Name is the variant that takes the lock itself.
std::string Baiduyun::NameLocked() const {
  return ext_.BaiduName.empty() ? std::string(kDefaultName) : ext_.BaiduName;
}
std::string Baiduyun::Name() {
  std::lock_guard lk(mu_);
  return NameLocked();
}

// Moves a new sign-in into this mount, which keeps its identity and its loop. The change is made
// in memory only; nothing is saved here.
Status Baiduyun::TakeTokens(fs::FS& fresh) {
  auto* f = dynamic_cast<Baiduyun*>(&fresh);
  if (f == nullptr || f == this) return Err("not a Baidu Netdisk account");
  // Read before the own lock is taken, so the locks of two mounts are never held together and
  // cannot block each other.
  Tokens t = f->CurrentTokens();
  // Without an access token the present tokens stay as they are.
  if (t.AccessToken.empty()) return Err("no tokens");
  const int64_t last = f->LastRefreshTime();
  std::lock_guard lk(mu_);
  tokens_ = t;
  // Comes along with the tokens, so the loop measures the age of the new ones.
  last_refresh_time_ = last;
  return Ok();
}

// ---- Assembly and description ------------------------------------------------------

Status Baiduyun::Assemble(std::string_view uuid, const nlohmann::json& config) {
  // Reads and checks the secrets before any member changes, then sets the record, asks the
  // provider for the account and starts the loop last, when the object is complete.
  if (!config.is_object()) return Err("invalid configuration");
  auto ext = jsonrec::Decode<ExtInfo>(config);
  if (!ext) return std::unexpected(ext.error());
  Tokens t;
  // In the same order as kSecrets: the loop below pairs the two by index.
  std::string* fields[] = {&t.AccessToken, &t.RefreshToken, &t.SessionSecret, &t.SessionKey};
  for (size_t i = 0; i < std::size(kSecrets); ++i) {
    auto v = fs::ReadSecret(config, kSecrets[i].first, kSecrets[i].second);
    if (!v) return std::unexpected(v.error());
    *fields[i] = *v;
  }
  try {
    if (config.contains("scope") && config["scope"].is_string()) t.Scope = config["scope"].get<std::string>();
    std::lock_guard lk(mu_);
    // value() falls back to 0 only when the key is missing; a value of the wrong type throws,
    // which the handler turns into an error. A time of 0 makes the loop refresh at once.
    last_refresh_time_ = config.value("last_refresh_time", int64_t{0});
    auth_time_ = config.value("auth_time", int64_t{0});
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("invalid configuration: ") + e.what());
  }
  {
    std::lock_guard lk(mu_);
    if (auto s = common_.Assemble(uuid, config); !s) return s;
    tokens_ = std::move(t);
    ext_ = std::move(*ext);
  }
  (void)Description();
  {
    // Runs after Description, which may have learned the account's name from the provider. The
    // storage ID is derived from owner, type and that name, so it replaces the ID passed in, and
    // the same account under the same name gets the same ID again.
    std::lock_guard lk(mu_);
    // The provider may have answered with an empty name.
    if (ext_.BaiduName.empty()) ext_.BaiduName = kDefaultName;
    common_.UUID = netdisk::CloudStorageID(*common_.UGN, kStorageType, ext_.BaiduName);
  }
  // The object must already be owned by a shared_ptr. The loop holds a reference of its own, so
  // the mount cannot be freed under it; it takes Destroy to end the loop.
  auto self = shared_from_this();
  auto clock = CurrentClock();
  loop_.Start([self, clock](std::stop_token stop) { self->LoopRefreshToken(std::move(stop), clock); });
  return Ok();
}

std::shared_ptr<fs::FSDescription> Baiduyun::Description() {
  std::string token, kept;
  {
    // `kept` is the name as it was before this call and becomes the Name of the description, while
    // Ext carries what the provider answers now.
    std::lock_guard lk(mu_);
    kept = ext_.BaiduName;
    if (ext_.BaiduName.empty()) ext_.BaiduName = kDefaultName;
    token = tokens_.AccessToken;
  }
  // Two requests with the lock released, so other threads are not held up by the network. If
  // either fails, the description is built from the values already stored.
  auto user = api::UserInfo(token);
  if (!user) core::log::Debugf("获取信息失败:{}", user.error().msg);
  auto quota = api::Quota(token);
  if (!quota) core::log::Debugf("获取信息失败:{}", quota.error().msg);
  std::lock_guard lk(mu_);
  if (user) {
    // Only fields present in the answer overwrite stored ones; the others keep their last known
    // value.
    if (user->BaiduName) ext_.BaiduName = *user->BaiduName;
    if (user->NetdiskName) ext_.NetdiskName = *user->NetdiskName;
    if (user->AvatarUrl) ext_.AvatarUrl = *user->AvatarUrl;
    if (user->VipType) ext_.VipType = *user->VipType;
  }
  if (quota) {
    if (quota->Total) total_ = *quota->Total;
    if (quota->Used) used_ = *quota->Used;
    if (quota->Free) free_ = *quota->Free;
  }
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = kept;
  d->Desc = core::i18n::TrDefault(kDescKey);
  d->UUID = common_.UUID;
  d->Total = total_;
  d->Used = used_;
  d->Ext = jsonrec::ToJson(ext_);
  return d;
}

Status Baiduyun::Destroy() {
  // Returns after the refresh loop has ended, so no refresh runs on past this call.
  loop_.StopAndWait();
  return Ok();
}

// ---- Token task ------------------------------------------------------------------

void Baiduyun::LoopRefreshToken(std::stop_token stop, std::shared_ptr<Clock> clock) {
  const std::string name = Name();
  // An exception ends just this loop, with a line in the log, and the mount stays usable with the
  // tokens it has.
  try {
    // 0 means never refreshed, so the first refresh does not wait for a tick.
    if (LastRefreshTime() == 0) (void)DoRefresh(clock->NowMs());
    core::log::Debugf("开启百度网盘[{}]Token刷新计时器,上次刷新时间[{}]", name, LocalTime(LastRefreshTime()));
    // Deadlines advance in fixed steps from here, not from the end of the last refresh, so slow
    // requests do not shift the rhythm.
    int64_t deadline = clock->NowMs() + kTickMs;
    // The wait yields false once a stop is requested, which ends the loop.
    while (clock->WaitUntil(deadline, stop)) {
      const int64_t now = clock->NowMs();
      // A failed refresh leaves the time unchanged, so this test holds again at the next tick and
      // the refresh is retried.
      if (LastRefreshTime() + kRefreshAgeMs < now) (void)DoRefresh(now);
      deadline += kTickMs;
    }
    core::log::Debugf("停止百度网盘Token刷新Ticker:{}", name);
  } catch (const std::exception& e) {
    core::log::Debugf("百度网盘[{}]Token刷新计时器报错退出:{}", name, e.what());
  }
}

bool Baiduyun::DoRefresh() { return DoRefresh(CurrentClock()->NowMs()); }

bool Baiduyun::DoRefresh(int64_t now_ms) {
  // A copy taken without holding the lock over the request; only its refresh token is used.
  const Tokens old = CurrentTokens();
  auto t = api::RefreshToken(old.RefreshToken);
  if (!t) {
    core::log::Debugf("刷新百度网盘Token失败:{}", t.error().msg);
    return false;
  }
  // An answer without an access token is a failure and changes nothing.
  if (!t->AccessToken || t->AccessToken->empty()) {
    core::log::Debugf("刷新百度网盘Token失败: token为空");
    return false;
  }
  {
    std::lock_guard lk(mu_);
    // A key the answer lacks keeps the stored value.
    auto take = [](const std::optional<std::string>& v, std::string& into) {
      if (v && !v->empty()) into = *v;
    };
    // Starts from the tokens held now, not from `old`, so fields the answer lacks keep what they
    // hold at this moment, even if they changed during the request.
    Tokens n = tokens_;
    take(t->AccessToken, n.AccessToken);
    take(t->RefreshToken, n.RefreshToken);
    take(t->SessionSecret, n.SessionSecret);
    take(t->SessionKey, n.SessionKey);
    take(t->Scope, n.Scope);
    tokens_ = std::move(n);
    // The caller's time, taken before the request went out.
    last_refresh_time_ = now_ms;
  }
  // The lock has been released because the calls below take it themselves.
  configs::VFSConfigs c;
  c.UGN = Owner();
  c.StorageType = kStorageType;
  c.UUID = UUID();
  c.VfsDesc = *Description();
  // Built after Description, so the saved record holds the account data just fetched with the new
  // token.
  c.Configs = ToJSON();
  const std::string name = Name();
  // The new tokens are in use already, so a failed save is only logged and the refresh still
  // counts as done.
  if (auto s = configs::SaveFS(c, *this); !s) {
    core::log::Debugf("刷新百度网盘Token失败:{}: {}", name, s.error().msg);
  } else {
    core::log::Debugf("刷新百度网盘Token成功:{}", name);
  }
  return true;
}

// ---- Direct calls ------------------------------------------------------------------

Result<nlohmann::json> Baiduyun::DirectGet(std::string_view path, Query query) {
  // The query is this call's own copy, so the token is appended without touching the caller's; a
  // retry in ListingGet picks up the token valid by then.
  query.emplace_back("access_token", CurrentTokens().AccessToken);
  RestRequest r{.method = "GET", .url = netdisk::HostURL(netdisk::kBaiduAPIHost) + std::string(path) + "?" + Encode(query)};
  auto rep = Rest().Do(r);
  if (!rep) return Err(std::string(kErrInfo) + ": " + rep.error().msg);
  // Only the HTTP status is judged here; an errno inside the answer is left to the caller.
  if (!rep->Success()) return Err(std::string(kErrInfo) + ": " + std::to_string(rep->status));
  // Parsing without exceptions gives a discarded value for bad JSON, which fails the object test
  // below.
  auto j = nlohmann::json::parse(rep->body, nullptr, false);
  if (!j.is_object()) return Err(std::string(kErrInfo) + ": bad answer");
  return j;
}

Result<nlohmann::json> Baiduyun::ListingGet(Query query) {
  auto clock = CurrentClock();
  // Repeats the request only while the provider says the calls come too often, up to kListTries
  // times; a transport error or another errno ends it at once.
  for (int i = 1;; ++i) {
    auto j = DirectGet("/rest/2.0/xpan/file", query);
    if (!j) {
      core::log::Debugf("获取信息失败:{}", j.error().msg);
      return j;
    }
    const int64_t no = ErrnoOf(*j);
    if (no != kErrnoTooOften) {
      if (no != 0) return std::unexpected(ProviderErrno(kErrInfo, no));
      return j;
    }
    (void)clock->WaitUntil(clock->NowMs() + kTooOftenWaitMs, {});
    // The wait before this line also follows the last refused try, and its empty stop token means
    // it cannot be cut short.
    if (i == kListTries) return std::unexpected(ProviderErrno(kErrInfo, no));
  }
}

// ---- Records ---------------------------------------------------------------------

fs::TarveFileBasicInfoV2 Baiduyun::Record(const Entry& e, bool with_atime) const {
  const std::string uuid = UUID();
  // Cleaned, so that the UFI of an entry does not depend on how the provider spells the path.
  const std::string path = Clean(e.Path);
  fs::TarveFileBasicInfoV2 r;
  r.Id = static_cast<int64_t>(e.FsID);
  r.Name = e.ServerFilename;
  r.IsDir = e.IsDir != 0;
  // 1 is a file and 2 a folder; opened handles and the root carry 0 instead.
  r.Type = r.IsDir ? 2 : 1;
  r.Mime = mime::TypeByExtension(mime::ExtOf(r.Name));
  // The provider counts in seconds, the records in milliseconds: 1700000000 becomes 1700000000000.
  // Without an access time in the answer the field stays 0.
  r.Atime = with_atime ? e.ServerAtime * 1000 : 0;
  r.Mtime = e.ServerMtime * 1000;
  r.Ctime = e.ServerCtime * 1000;
  r.Size = e.Size;
  r.HasAvatar = false;
  r.UFI = ufi::NewUFI(kStorageType, uuid, path).Serialize();
  r.PUFI = ufi::NewUFI(kStorageType, uuid, ParentOf(path)).Serialize();
  return r;
}

fs::TarveFileDetailInfoV2 Baiduyun::RootRecord() const {
  fs::TarveFileDetailInfoV2 d;
  d.Name = "/";
  d.IsDir = true;
  d.Type = 0;
  // The root is its own parent. The record is made up locally, with no request and no times.
  d.UFI = d.PUFI = ufi::NewUFI(kStorageType, UUID(), "/").Serialize();
  return d;
}

// Goes through Entry so that metadata and listings share one mapping in Record. The metadata
// brings no access time, hence the zero and the false.
fs::TarveFileDetailInfoV2 Baiduyun::MetaRecord(const FileMeta& m) const {
  Entry e{.ServerFilename = m.Filename,
          .Path = m.Path,
          .FsID = m.FsID,
          .IsDir = m.IsDir,
          .Size = m.Size,
          .ServerAtime = 0,
          .ServerCtime = m.ServerCtime,
          .ServerMtime = m.ServerMtime};
  fs::TarveFileDetailInfoV2 d;
  // Fills only the basic part of the record; what the detail type adds keeps its defaults.
  static_cast<fs::TarveFileBasicInfoV2&>(d) = Record(e, false);
  return d;
}

// ---- Metadata --------------------------------------------------------------------

Result<FileMetas> Baiduyun::GetFileMetaByFullpath(std::string_view path) {
  const std::string p = Clean(path);
  // The root has no parent to list, so it gets a made-up entry without ID or link.
  if (p == "/") return FileMetas{.Errno = 0, .List = {FileMeta{.Filename = "/", .IsDir = 1}}};
  const std::string parent = ParentOf(p), name = BaseOf(p);
  // Walks the parent's listing page by page until the name turns up, so a lookup in a large folder
  // can take several requests before the one for the metadata.
  for (int64_t start = 0;; start += kResolvePage) {
    auto j = ListingGet({{"method", "list"},
                         {"order", "name"},
                         {"desc", "1"},
                         {"limit", std::to_string(kResolvePage)},
                         {"web", "1"},
                         {"folder", "0"},
                         {"showempty", "1"},
                         {"dir", parent},
                         {"start", std::to_string(start)}});
    if (!j) return std::unexpected(j.error());
    auto list = jsonrec::Decode<std::vector<Entry>>(j->value("list", nlohmann::json::array()));
    if (!list) return std::unexpected(list.error());
    for (const auto& e : *list) {
      // The name must match exactly, including case.
      if (e.ServerFilename == name) return GetFileMetas({std::to_string(e.FsID)});
    }
    // A page that is not full is the last one. With pages of 100 and 250 entries the starts are 0,
    // 100 and 200, and the 50 entries of the third page end the search; exactly 200 entries cost
    // one more, empty page.
    if (static_cast<int64_t>(list->size()) < kResolvePage) return Err(std::string(kErrNoMeta));
  }
}

Result<FileMetas> Baiduyun::GetFileMetas(const std::vector<std::string>& fs_ids) {
  // A JSON array of bare numbers: the IDs 7 and 9 give "[7,9]".
  std::string ids = "[";
  for (size_t i = 0; i < fs_ids.size(); ++i) ids += (i ? "," : "") + fs_ids[i];
  ids += "]";
  // "dlink" asks for the download link, without which OpenStream refuses. This request goes out
  // directly, without the retries of ListingGet.
  auto j = DirectGet("/rest/2.0/xpan/multimedia", {{"method", "filemetas"},
                                                    {"dlink", "1"},
                                                    {"path", ""},
                                                    {"thumb", "1"},
                                                    {"extra", "0"},
                                                    {"needmedia", "1"},
                                                    {"fsids", ids}});
  if (!j) {
    core::log::Debugf("获取信息失败:{}", j.error().msg);
    return std::unexpected(j.error());
  }
  if (const int64_t no = ErrnoOf(*j); no != 0) return std::unexpected(ProviderErrno(kErrInfo, no));
  auto m = jsonrec::Decode<FileMetas>(*j);
  if (!m) return std::unexpected(m.error());
  return *m;
}

Result<fs::TarveFileDetailInfoV2> Baiduyun::Stat(std::string_view path) {
  const std::string p = Clean(path);
  if (p == "/") return RootRecord();
  auto m = GetFileMetaByFullpath(p);
  if (!m) return std::unexpected(m.error());
  // The listing knew the ID but the metadata came back empty.
  if (m->List.empty()) return Err(std::string(kErrNotFound));
  return MetaRecord(m->List.front());
}

// ---- Listings ----------------------------------------------------------------------

Result<fs::DirPage> Baiduyun::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  fs::DirPage page;
  // -1 stands for an unknown total; it stays so for the listings by type and by name, while
  // PageList returns a page of its own.
  page.Total = -1;
  // "all" names no category: the folder's listing.
  if (!opts.MediaType.empty() && opts.MediaType != "all") {
    // The media type goes first: when both are given, the name search is not applied.
    auto e = PageListByType(opts);
    if (!e) return std::unexpected(e.error());
    page.Entries = std::move(*e);
    return page;
  }
  if (!opts.NameSearch.empty()) {
    auto e = PageListByName(opts);
    if (!e) return std::unexpected(e.error());
    page.Entries = std::move(*e);
    return page;
  }
  return PageList(opts);
}

Result<fs::DirPage> Baiduyun::PageList(const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  // A page size of 0 or less falls back to kResolvePage.
  const int64_t size = opts.PageSize > 0 ? opts.PageSize : kResolvePage;
  const int64_t start = MarkerStart(opts.NextMarker);
  auto j = ListingGet({{"method", "list"},
                       {"order", "name"},
                       {"desc", "1"},
                       {"web", "1"},
                       {"folder", "0"},
                       {"showempty", "1"},
                       {"dir", u->FullPath},
                       {"start", std::to_string(start)},
                       {"limit", std::to_string(size + 1)}});
  if (!j) return std::unexpected(j.error());
  auto list = jsonrec::Decode<std::vector<Entry>>(j->value("list", nlohmann::json::array()));
  if (!list) return std::unexpected(list.error());
  fs::DirPage page;
  // One entry more than a page tells that another page follows.
  const bool more = static_cast<int64_t>(list->size()) > size;
  // The extra entry is cut off here and comes again as the first of the next page.
  if (more) list->resize(static_cast<size_t>(size));
  for (const auto& e : *list) page.Entries.push_back(Record(e, true));
  // The count of this page, not of the whole folder.
  page.Total = static_cast<int64_t>(page.Entries.size());
  // With size 100 and start 100, an answer of 101 entries gives 100 entries and the marker "200";
  // an answer of 100 gives an empty marker, the end of the listing.
  page.NextMarker = more ? std::to_string(start + size) : "";
  return page;
}

Result<std::vector<fs::TarveFileBasicInfoV2>> Baiduyun::PageListByType(const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  static const std::map<std::string, std::string, std::less<>> methods = {
      {"bt", "btlist"}, {"doc", "doclist"}, {"image", "imagelist"}, {"video", "videolist"}};
  auto m = methods.find(opts.MediaType);
  // An unknown type is an empty result, not an error, and costs no request.
  if (m == methods.end()) return std::vector<fs::TarveFileBasicInfoV2>{};
  // Covers the whole tree below the folder, newest first, and pages by number instead of by
  // marker.
  auto j = ListingGet({{"order", "time"},
                       {"desc", "1"},
                       {"recursion", "1"},
                       {"method", m->second},
                       {"parent_path", u->FullPath},
                       {"page", std::to_string(opts.Page)},
                       {"num", std::to_string(opts.PageSize)}});
  if (!j) return std::unexpected(j.error());
  // The category listings answer under "info", where the folder listing and the search use "list".
  auto list = jsonrec::Decode<std::vector<Entry>>(j->value("info", nlohmann::json::array()));
  if (!list) return std::unexpected(list.error());
  std::vector<fs::TarveFileBasicInfoV2> out;
  for (const auto& e : *list) out.push_back(Record(e, false));
  return out;
}

Result<std::vector<fs::TarveFileBasicInfoV2>> Baiduyun::PageListByName(const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  // Searches the subfolders too, so entries may lie deeper than the folder asked for; their own
  // paths go into the records.
  auto j = ListingGet({{"method", "search"},
                       {"web", "1"},
                       {"recursion", "1"},
                       {"key", opts.NameSearch},
                       {"dir", u->FullPath},
                       {"page", std::to_string(opts.Page)},
                       {"num", std::to_string(opts.PageSize)}});
  if (!j) return std::unexpected(j.error());
  auto list = jsonrec::Decode<std::vector<Entry>>(j->value("list", nlohmann::json::array()));
  if (!list) return std::unexpected(list.error());
  std::vector<fs::TarveFileBasicInfoV2> out;
  for (const auto& e : *list) out.push_back(Record(e, false));
  return out;
}

// ---- Folders, removal, moves ----------------------------------------------------------

Result<int64_t> Baiduyun::CreateDir(const std::string& path) {
  // Returns the provider's errno as a value and an error only when there is no usable answer, so
  // that Mkdir can tell the outcomes apart.
  RestRequest r{.method = "POST",
                .url = netdisk::HostURL(netdisk::kBaiduAPIHost) + "/rest/2.0/xpan/file?" +
                       Encode({{"method", "create"}, {"access_token", CurrentTokens().AccessToken}})};
  r.body = "path=" + sutils::FormEscape(path) + "&isdir=1&rtype=0";
  r.content_type = "application/x-www-form-urlencoded";
  auto rep = Rest().Do(r);
  if (!rep || !rep->Success()) return Err(std::string(kErrMkdir));
  auto j = nlohmann::json::parse(rep->body, nullptr, false);
  if (!j.is_object()) return Err(std::string(kErrMkdir));
  return ErrnoOf(j);
}

Status Baiduyun::Mkdir(std::string_view path, uint32_t) {
  // These spellings need no request; the test after Clean catches others that lead to the root,
  // such as "//".
  if (path == "/" || path == ".") return Ok();
  const std::string p = Clean(path);
  if (p == "/") return Ok();
  auto no = CreateDir(p);
  if (!no) return std::unexpected(no.error());
  switch (*no) {
    case 0:
    // A folder that is already there counts as made, so the call can be repeated.
    case kErrnoExists:
      return Ok();
    case kErrnoFull:
      return Err(std::string(kErrFull));
    case kErrnoBadName:
      return Err(std::string(kErrBadName));
    default:
      return std::unexpected(ProviderErrno(kErrMkdir, *no));
  }
}

// The provider makes the missing folders of a path itself: one call with the whole path.
Status Baiduyun::MkdirAll(std::string_view path, uint32_t mode) { return Mkdir(path, mode); }

Status Baiduyun::Remove(std::string_view path) {
  // The provider takes a JSON list of entries, here one: [{"path":"/a/b"}].
  const std::string list = nlohmann::json::array({{{"path", Clean(path)}}}).dump();
  if (auto s = api::Manage(false, CurrentTokens().AccessToken, list, "overwrite"); !s) {
    // The provider's reason goes to the log only; the caller gets the general message.
    core::log::Debugf("删除失败:{}", s.error().msg);
    return Err(std::string(kErrRemove));
  }
  return Ok();
}

// Move and rename in one request: from "/a/x" to "/b/y" sends the folder "/b" and the new name
// "y".
Status Baiduyun::Rename(std::string_view from, std::string_view to) {
  const std::string dst = Clean(to);
  // The root has no name that an entry could take.
  if (dst == "/") return Err(std::string(kErrRename));
  // Never over an existing entry: the provider refuses the move ("fail").
  const std::string list = nlohmann::json::array({{{"path", Clean(from)},
                                                   {"dest", ParentOf(dst)},
                                                   {"newname", BaseOf(dst)},
                                                   {"ondup", "fail"}}})
                               .dump();
  if (auto s = api::Manage(true, CurrentTokens().AccessToken, list, "fail"); !s) {
    core::log::Debugf("重命名失败:{}", s.error().msg);
    return Err(std::string(kErrRename));
  }
  return Ok();
}

// ---- Opening ---------------------------------------------------------------------

Result<fs::FilePtr> Baiduyun::Open(std::string_view path) { return OpenFile(path, fs::kReadOnly, 0); }

namespace {
// A folder or the root, opened: its pages of 100.
fs::FilePtr Folder(const std::shared_ptr<Baiduyun>& b, const std::string& path, fs::TarveFileDetailInfoV2 info) {
  osentity::FileListOptionsV2 o;
  o.UGN = b->Owner();
  o.PUFI = ufi::NewUFI(kStorageType, b->UUID(), path).Serialize();
  o.PageSize = kResolvePage;
  // Holds a reference to the drive and its own copy of the options; each call changes only the
  // marker, so the folder can fetch its pages after this function has returned.
  auto list = [b, o](const std::string& marker) mutable {
    o.NextMarker = marker;
    return b->PageList(o);
  };
  // Copied out first, because `info` is moved away in the same call below.
  std::string name = info.Name;
  return std::make_unique<netdisk::PagedFolder>(std::move(list), std::move(name), std::move(info));
}

Result<fs::FilePtr> Handle(std::shared_ptr<Baiduyun> b, const std::string& path, const FileMeta& m) {
  // The root is told by its path, since its metadata is only the made-up entry.
  if (path == "/") return Folder(b, "/", b->RootRecord());
  fs::TarveFileDetailInfoV2 d = b->MetaRecord(m);
  // Replaces the 1 or 2 set by Record: an opened entry reports type 0, as the root does.
  d.Type = 0;
  if (m.IsDir != 0) return Folder(b, path, d);
  return fs::FilePtr(std::make_unique<BaiduFile>(b, m, d));
}
}  // namespace

// Flags and mode are ignored. The path is resolved through the parent's listing, so a missing
// entry fails here and not at the first read.
Result<fs::FilePtr> Baiduyun::OpenFile(std::string_view path, int, uint32_t) {
  const std::string p = Clean(path);
  auto m = GetFileMetaByFullpath(p);
  if (!m) return std::unexpected(m.error());
  if (m->List.empty()) return Err(std::string(kErrNotFound));
  // The handle shares ownership of the drive, so it stays valid when other references to the mount
  // are dropped.
  return Handle(shared_from_this(), p, m->List.front());
}

// With the ID known no folder has to be listed: one request brings the metadata, and the path is
// taken from the answer.
Result<fs::FilePtr> Baiduyun::OpenByID(uint64_t id) {
  auto m = GetFileMetas({std::to_string(id)});
  if (!m) return std::unexpected(m.error());
  if (m->List.empty()) return Err(std::string(kErrNotFound));
  const FileMeta& meta = m->List.front();
  return Handle(shared_from_this(), Clean(meta.Path), meta);
}

}  // namespace tvl::stratafs::baidu
