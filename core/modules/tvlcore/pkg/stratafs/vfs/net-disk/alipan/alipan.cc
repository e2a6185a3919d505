/*
 * Presents an Alibaba cloud drive account as a file system. Assemble loads the stored record, asks
 * the provider for the account's details and starts a background loop that renews the access token
 * and saves the account. File calls turn a path into the provider's file ID with one request, then
 * send that ID to the endpoint for the operation. Tokens, account details and drive IDs are shared
 * by callers and the loop under mu_, which is released before network requests. Open files and
 * folders hold a shared pointer to the account, so it must be owned by one before use.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"

#include <ctime>
#include <thread>

#include <fmt/ranges.h>

#include "common/concurrent/safe_go.h"
#include "common/mime/ext.h"
#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/internal.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/paged_folder.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::alipan {

namespace {

using core::tarvehttp::Rest;
using core::tarvehttp::RestReply;
using core::tarvehttp::RestRequest;

// "/a/b" gives "/a". For "/a" the last slash is at 0 and the cut would leave an empty string, so
// "/" is returned; "/" is its own parent.
std::string ParentOf(std::string_view path) {
  std::string p = sutils::CleanPath(std::string("/") + std::string(path));
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// "/a/b" gives "b", and the root gives an empty string.
std::string BaseOf(std::string_view path) {
  std::string p = sutils::CleanPath(std::string("/") + std::string(path));
  return p.substr(p.rfind('/') + 1);
}

// The added slash makes "docs" and "/docs" the same path, and lets callers recognise the root by
// comparing with "/".
std::string Clean(std::string_view path) { return sutils::CleanPath(std::string("/") + std::string(path)); }

// Drops the milliseconds and formats in the host's time zone. localtime_r fills a local struct, as
// localtime's shared buffer would not be fit for use from the refresh thread.
std::string LocalTime(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t {};
  localtime_r(&secs, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// A missing or null key leaves `out` as it was. A value of the wrong type throws, so the caller
// needs a handler for nlohmann exceptions.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key) && !j[key].is_null()) out = j[key].get<T>();
}

// A folder or the root, opened: its pages of 50.
fs::FilePtr Folder(const std::shared_ptr<Alipan>& a, const std::string& path, fs::TarveFileDetailInfoV2 info) {
  osentity::FileListOptionsV2 o;
  o.UGN = a->Owner();
  o.PUFI = ufi::NewUFI(kStorageType, a->UUID(), path).Serialize();
  o.PageSize = 50;
  // The lambda owns its copy of the options and only swaps the marker for each page. It also holds
  // the account, which therefore outlives the open folder.
  auto list = [a, o](const std::string& marker) mutable {
    o.NextMarker = marker;
    return a->PageList(o);
  };
  // The root's record is named "/", but its open handle carries an empty name.
  std::string name = path == "/" ? "" : info.Name;
  return std::make_unique<netdisk::PagedFolder>(std::move(list), std::move(name), std::move(info));
}

// A file of the drive: downloads through its link, renewed when it runs out.
class AlipanFile : public fs::RemoteFile {
 public:
  AlipanFile(std::shared_ptr<Alipan> a, FileListItem item, fs::TarveFileDetailInfoV2 info)
      : fs::RemoteFile(std::move(info)), a_(std::move(a)), item_(std::move(item)) {}

  // Opens the content from `offset`. With a length, offset 100 and length 50 ask for bytes 100 to
  // 149, as both ends are inclusive. Without one, an offset above 0 asks for at most one window,
  // cut at the last byte of the file; offset 0 sends no range at all.
  Result<std::unique_ptr<fs::RemoteStream>> OpenStream(int64_t offset, std::optional<int64_t> length) override {
    // Held for the whole exchange, so two readers of one open file take turns and share the link
    // instead of each fetching their own.
    std::lock_guard lk(mu_);
    std::optional<curlhttp::Range> range;
    if (length) {
      range = curlhttp::Range{offset, offset + *length - 1};
    } else if (offset > 0) {
      range = curlhttp::Range{offset, std::min(offset + kWindow - 1, Size() - 1)};
    }
    // A link the provider no longer honours is fetched again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // True when there is no usable link, so one is fetched now. The flag also tells a refused
      // new link, where another try would not help, from a refused cached one.
      const bool fresh = link_.URL.empty() || link_.IsLinkExpiringSoon(kLinkMarginSeconds, fs::NowMillis());
      if (fresh || attempt > 0) {
        auto l = a_->GetDownloadLink(item_);
        if (!l) return std::unexpected(l.error());
        link_ = *l;
      }
      // The token is read for each attempt, so one renewed by the loop in the meantime is picked
      // up.
      auto b = core::tarvehttp::Rest().Open({.url = link_.URL, .bearer = a_->Bearer(), .range = range});
      if (!b) return Err(std::string(kErrDownload) + ": " + b.error().msg);
      const int st = (*b)->Status();
      if (st == 200 || st == 206) return std::unique_ptr<fs::RemoteStream>(std::make_unique<netdisk::LinkStream>(std::move(*b)));
      (*b)->Close();
      // Only a cached link refused with one of these four statuses earns a second pass. Other
      // statuses, and any refusal of a link fetched in this pass, go to the caller.
      if (fresh || (st != 401 && st != 403 && st != 404 && st != 410)) {
        return Err(std::string(kErrDownload) + ": " + std::to_string(st));
      }
      // Emptying the link makes `fresh` true on the next pass, which fetches a new one and ends
      // the loop whatever the answer is.
      link_ = {};
    }
    return Err(std::string(kErrDownload));
  }

 private:
  // Keeps the account alive for as long as the file is open.
  std::shared_ptr<Alipan> a_;
  FileListItem item_;
  std::mutex mu_;
  // Empty until the first OpenStream, then reused between calls. Guarded by mu_ of this file, not
  // by the account's mutex.
  DownloadLink link_;
};

}  // namespace

Alipan::~Alipan() = default;

// ---- Record ---------------------------------------------------------------------

nlohmann::json Alipan::ToJSON() const {
  // The whole record is built under one lock so that its parts belong together. It contains the
  // tokens in clear text; StoredConfig is the form to write to disk.
  std::lock_guard lk(mu_);
  nlohmann::json j = nlohmann::json::object();
  j["ugn"] = common_.UGN ? nlohmann::json(*common_.UGN) : nlohmann::json(nullptr);
  j["uuid"] = common_.UUID;
  j["mountTime"] = common_.MountTime;
  j["last_refresh_time"] = last_refresh_time_;
  j["auth_time"] = auth_time_;
  j["device_code"] = device_code_;
  j.update(jsonrec::ToJson(token_));
  j["id"] = user_.Id;
  j["identity"] = user_.Identity;
  j["level"] = user_.Level;
  j["expire"] = user_.Expire;
  // The drive's fields are merged into the top level of the record. Its name and avatar are taken
  // out first so that they do not appear there as members of the account.
  auto d = jsonrec::ToJson(drive_);
  d.erase("name");
  d.erase("avatar");
  j.update(d);
  j["personal_space_info"] = jsonrec::ToJson(space_.Personal);
  return j;
}

nlohmann::json Alipan::StoredConfig() const {
  nlohmann::json out = ToJSON();
  // Tokens locks mu_ itself, as ToJSON does, so this method must not hold the lock around either
  // call.
  AccessToken t = Tokens();
  // A failed seal is only logged: the rest of the record is still returned, without that token in
  // clear text.
  if (auto s = fs::SealMember(out, "access_token", "access_token_sealed", t.Token); !s) {
    core::log::Warnf("阿里网盘: seal: {}", s.error().msg);
  }
  if (auto s = fs::SealMember(out, "refresh_token", "refresh_token_sealed", t.RefreshToken); !s) {
    core::log::Warnf("阿里网盘: seal: {}", s.error().msg);
  }
  // No clear token ever reaches the file, also when sealing failed.
  out.erase("access_token");
  out.erase("refresh_token");
  return out;
}

std::string Alipan::UUID() const {
  // The getters return copies made under the lock, because the refresh loop may replace these
  // strings on another thread at any time.
  std::lock_guard lk(mu_);
  return common_.UUID;
}
std::string Alipan::DefaultDriveID() const {
  std::lock_guard lk(mu_);
  return drive_.DefaultDriveID;
}
AccessToken Alipan::Tokens() const {
  // Both tokens and their lifetime are copied in one step, so a caller never sees the access token
  // of one renewal with the refresh token of another.
  std::lock_guard lk(mu_);
  return token_;
}
int64_t Alipan::LastRefreshTime() const {
  std::lock_guard lk(mu_);
  return last_refresh_time_;
}
std::string Alipan::Bearer() const {
  std::lock_guard lk(mu_);
  return token_.Token;
}
// The caller must hold mu_. Unlike Name, this gives the placeholder without storing it, which is
// why it can be const.
std::string Alipan::NickLocked() const { return user_.Name.empty() ? std::string(kNoNickname) : user_.Name; }

std::string Alipan::Name() {
  std::lock_guard lk(mu_);
  if (user_.Name.empty()) user_.Name = kNoNickname;
  return user_.Name;
}

// Moves the login of another account object into this one and keeps this one's identity, drive and
// settings. An object of another type, this object itself or one without an access token is
// refused before anything changes.
Status Alipan::TakeTokens(fs::FS& fresh) {
  auto* f = dynamic_cast<Alipan*>(&fresh);
  if (f == nullptr || f == this) return Err("not an Alipan account");
  AccessToken t = f->Tokens();
  if (t.Token.empty()) return Err("no tokens");
  int64_t last = f->LastRefreshTime();
  std::string device;
  {
    // The other account's lock ends with this block, before our own is taken. The two are never
    // held together, so two accounts that take tokens from each other cannot deadlock.
    std::lock_guard lk(f->mu_);
    device = f->device_code_;
  }
  std::lock_guard lk(mu_);
  token_ = t;
  last_refresh_time_ = last;
  // The device code is sent with each token renewal, so an empty one must not overwrite a code
  // that is still needed.
  if (!device.empty()) device_code_ = device;
  return Ok();
}

// ---- Assembly and description ----------------------------------------------------

Status Alipan::Assemble(std::string_view uuid, const nlohmann::json& config) {
  try {
    if (!config.is_object()) return Err("invalid configuration");
    std::lock_guard lk(mu_);
    Take(config, "last_refresh_time", last_refresh_time_);
    Take(config, "auth_time", auth_time_);
    Take(config, "device_code", device_code_);
    Take(config, "token_type", token_.TokenType);
    Take(config, "expires_in", token_.ExpiresIn);
    Take(config, "id", user_.Id);
    Take(config, "identity", user_.Identity);
    Take(config, "level", user_.Level);
    Take(config, "expire", user_.Expire);
    Take(config, "user_id", drive_.UserID);
    Take(config, "default_drive_id", drive_.DefaultDriveID);
    Take(config, "resource_drive_id", drive_.ResourceDriveID);
    Take(config, "backup_drive_id", drive_.BackupDriveID);
    Take(config, "folder_id", drive_.FolderID);
    // Parsed apart from the plain members because it is a nested record; one that does not decode
    // fails the whole assembly.
    if (config.contains("personal_space_info")) {
      auto sp = jsonrec::Decode<PersonalSpaceInfo>(config["personal_space_info"]);
      if (!sp) return std::unexpected(sp.error());
      space_.Personal = *sp;
    }
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("invalid configuration: ") + e.what());
  }
  // Each token may be stored in clear or sealed form, and an error while reading either one stops
  // the assembly.
  auto at = fs::ReadSecret(config, "access_token", "access_token_sealed");
  if (!at) return std::unexpected(at.error());
  auto rt = fs::ReadSecret(config, "refresh_token", "refresh_token_sealed");
  if (!rt) return std::unexpected(rt.error());
  {
    std::lock_guard lk(mu_);
    token_.Token = *at;
    token_.RefreshToken = *rt;
    if (auto s = common_.Assemble(uuid, config); !s) return s;
  }
  (void)Description();
  {
    std::lock_guard lk(mu_);
    // A stored mount keeps its id; only a login (no uuid) derives it from the nickname.
    if (uuid.empty()) common_.UUID = netdisk::CloudStorageID(*common_.UGN, kStorageType, NickLocked());
  }
  // The loop's own reference keeps the account alive while the loop runs. Dropping the last
  // outside pointer does not end it, so Destroy has to be called.
  auto self = shared_from_this();
  // One clock is taken here and handed to the loop, so all of its waits and time stamps come from
  // the same source.
  auto clock = CurrentClock();
  loop_.Start([self, clock](std::stop_token stop) { self->LoopRefreshToken(std::move(stop), clock); });
  return Ok();
}

// Fetches user, space and drive details at the same time and stores what arrived. A part that
// fails leaves the stored values in place, so the result can mix new and old data but is still
// usable offline.
std::shared_ptr<fs::FSDescription> Alipan::Description() {
  std::optional<UserInfo> user;
  std::optional<SpaceInfo> space;
  std::optional<DriveInfo> drive;
  {
    // An exception that leaves a thread's function ends the process, so each one is caught and
    // logged inside its thread.
    auto guard = [](auto&& f) {
      try {
        f();
      } catch (const std::exception& e) {
        core::log::Debugf("阿里网盘: description: {}", e.what());
      }
    };
    // Each thread writes only its own optional, and the jthreads join at the closing brace, so the
    // results need no lock. mu_ must not be held here, because the requests take it to read the
    // token.
    std::jthread tu([&] { guard([&] { if (auto u = GetUserInfo()) user = *u; }); });
    std::jthread ts([&] { guard([&] { if (auto s = GetSpaceInfo()) space = *s; }); });
    std::jthread td([&] { guard([&] { if (auto d = GetDriveInfo()) drive = *d; }); });
  }
  std::lock_guard lk(mu_);
  if (user) user_ = *user;
  if (space) space_ = *space;
  if (drive) drive_ = *drive;
  // Done after the new data is stored, so an answer without a name also gets the placeholder.
  if (user_.Name.empty()) user_.Name = kNoNickname;
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = user_.Name;
  d->Desc = core::i18n::TrDefault(kDescKey);
  d->UUID = common_.UUID;
  d->Total = space_.Personal.TotalSize;
  d->Used = space_.Personal.UsedSize;
  d->Ext = jsonrec::ToJson(user_);
  return d;
}

Status Alipan::Destroy() {
  // Waits for the loop to finish, so that no renewal is still saving the account when this
  // returns.
  loop_.StopAndWait();
  return Ok();
}

// ---- Token loop -----------------------------------------------------------------

void Alipan::LoopRefreshToken(std::stop_token stop, std::shared_ptr<Clock> clock) {
  std::string nick;
  {
    std::lock_guard lk(mu_);
    nick = NickLocked();
  }
  // Catches what a renewal may throw, so an exception ends this loop and not the process.
  try {
    int64_t last = 0, expires = 0;
    {
      std::lock_guard lk(mu_);
      last = last_refresh_time_;
      expires = token_.ExpiresIn;
    }
    // Renews at once if that never happened or if half the token's life has passed. With a
    // lifetime of 7200 seconds the limit is 7200 / 2 * 1000 = 3,600,000 ms, one hour after the
    // last renewal.
    if (last == 0 || last + expires / 2 * 1000 < clock->NowMs()) (void)DoRefresh(clock->NowMs());
    {
      std::lock_guard lk(mu_);
      // A lifetime of 0 or 1 would halve to a period of 0 and make the loop spin. 600 gives a
      // period of 300 seconds.
      if (token_.ExpiresIn <= 1) token_.ExpiresIn = 600;
      expires = token_.ExpiresIn;
      last = last_refresh_time_;
    }
    const int64_t period_ms = expires / 2 * 1000;
    core::log::Debugf("开启阿里网盘[{}]Token刷新计时器,周期[{}]秒,上次刷新时间[{}]", nick, expires / 2, LocalTime(last));
    int64_t deadline = clock->NowMs() + period_ms;
    // Ends when the wait returns false. The result of a renewal is ignored, so after a failure the
    // next attempt comes one period later.
    while (clock->WaitUntil(deadline, stop)) {
      (void)DoRefresh(clock->NowMs());
      // Counted from the previous deadline and not from now, so the time a renewal takes does not
      // push later ones back.
      deadline += period_ms;
    }
    core::log::Debugf("停止阿里网盘Token刷新Ticker:{}", nick);
  } catch (const std::exception& e) {
    core::log::Debugf("阿里网盘[{}]Token刷新计时器报错退出:{}", nick, e.what());
  }
}

bool Alipan::DoRefresh() { return DoRefresh(CurrentClock()->NowMs()); }

// Renews the tokens, then saves the account. Returns true once the new tokens are in memory, even
// if saving failed, because calls already use them; false means that nothing changed.
bool Alipan::DoRefresh(int64_t now_ms) {
  std::string verifier, refresh, nick;
  {
    std::lock_guard lk(mu_);
    // The inputs are copied out so that mu_ is free during the request and other calls can go on
    // with the current token.
    verifier = device_code_;
    refresh = token_.RefreshToken;
    nick = NickLocked();
  }
  auto t = RefreshAccessToken(verifier, refresh);
  if (!t || t->Token.empty()) {
    core::log::Debugf("刷新阿里网盘Token失败:{}", nick);
    return false;
  }
  {
    std::lock_guard lk(mu_);
    // This is the time the caller passed in, taken before the request, so the token is considered
    // slightly older than it is.
    last_refresh_time_ = now_ms;
    token_.TokenType = t->TokenType;
    token_.Token = t->Token;
    token_.ExpiresIn = t->ExpiresIn;
    // An answer without a refresh token leaves the stored one in force.
    if (!t->RefreshToken.empty()) token_.RefreshToken = t->RefreshToken;
  }
  configs::VFSConfigs c;
  c.UGN = Owner();
  c.StorageType = kStorageType;
  c.UUID = UUID();
  c.Configs = ToJSON();
  // Asks the provider again, now with the new token. It locks mu_ itself, so the lock above has to
  // be released by this point.
  c.VfsDesc = *Description();
  if (auto s = configs::SaveFS(c, *this); !s) {
    core::log::Debugf("刷新阿里网盘Token失败:{}: {}", nick, s.error().msg);
  } else {
    core::log::Debugf("刷新阿里网盘Token成功:{}", nick);
  }
  return true;
}

// ---- Paths ----------------------------------------------------------------------

Result<FileListItem> Alipan::GetFileInfoByPath(std::string_view path) {
  // Looks up the provider's record for a path. The root costs no request and gives an item without
  // a file ID, which Remove and Rename use to refuse it.
  std::string p = Clean(path);
  if (p == "/") return FileListItem{};
  RestReply rep;
  auto s = CallRaw("POST", "/adrive/v1.0/openFile/get_by_path", {{"drive_id", DefaultDriveID()}, {"file_path", p}},
                   kErrInfo, rep);
  if (!s) {
    // CallRaw fills `rep` for a refused request as well, so a missing path can be told from other
    // failures and gets the fixed text that callers compare with.
    if (IsNotFoundAnswer(rep)) return Err(std::string(kErrNotFound));
    return std::unexpected(s.error());
  }
  auto item = jsonrec::Parse<FileListItem>(rep.body);
  // An answer that does not parse or has no file ID cannot be used in later calls and counts as
  // not found.
  if (!item || item->FileID.empty()) return Err(std::string(kErrNotFound));
  return *item;
}

// Gives the ID under which children are listed or created. The top folder has the fixed ID "root"
// and needs no request; a path that names a file has its own error, which Mkdir and Rename
// translate for their callers.
Result<std::string> Alipan::FolderID(std::string_view path) {
  std::string p = Clean(path);
  if (p == "/") return std::string("root");
  auto it = GetFileInfoByPath(p);
  if (!it) return std::unexpected(it.error());
  if (!it->IsFolder()) return Err(std::string(kErrPathIsFile));
  return it->FileID;
}

// Converts a provider item. An empty `parent_path` leaves the UFI unset and `times` set to false
// leaves the time stamps at their defaults; search results use both, as they are built without a
// known folder.
fs::TarveFileBasicInfoV2 Alipan::Entry(const FileListItem& it, const std::string& parent_path, bool times) const {
  fs::TarveFileBasicInfoV2 e;
  e.Id = 0;
  e.Name = it.Name;
  e.IsDir = it.IsFolder();
  e.Type = e.IsDir ? 2 : 1;
  e.Mime = e.IsDir ? "" : mime::TypeByExtension(mime::ExtOf(it.Name));
  if (times) {
    e.Atime = e.Mtime = StampMillis(it.UpdatedAt);
    e.Ctime = StampMillis(it.CreatedAt);
  }
  e.Size = it.Size;
  e.HasAvatar = false;
  if (!parent_path.empty()) {
    e.UFI = ufi::NewUFI(kStorageType, UUID(), parent_path + "/" + it.Name).Serialize();
  }
  return e;
}

// The provider is not asked about the root, so its record is made up here, with the root as its
// own parent.
fs::TarveFileDetailInfoV2 Alipan::RootRecord() const {
  fs::TarveFileDetailInfoV2 d;
  d.Name = "/";
  d.IsDir = true;
  d.Type = 0;
  d.UFI = d.PUFI = ufi::NewUFI(kStorageType, UUID(), "/").Serialize();
  return d;
}

fs::TarveFileDetailInfoV2 Alipan::Detail(const FileListItem& it, const std::string& path) const {
  fs::TarveFileDetailInfoV2 d;
  static_cast<fs::TarveFileBasicInfoV2&>(d) = Entry(it, ParentOf(path), true);
  // Set again from the full path: for a top-level entry the parent is "/", and Entry would have
  // joined it to "//name".
  d.UFI = ufi::NewUFI(kStorageType, UUID(), path).Serialize();
  d.PUFI = ufi::NewUFI(kStorageType, UUID(), ParentOf(path)).Serialize();
  return d;
}

Result<fs::TarveFileDetailInfoV2> Alipan::Stat(std::string_view path) {
  std::string p = Clean(path);
  if (p == "/") return RootRecord();
  auto it = GetFileInfoByPath(p);
  if (!it) return std::unexpected(it.error());
  return Detail(*it, p);
}

// ---- Listings -------------------------------------------------------------------

Result<fs::DirPage> Alipan::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  // A name together with SearchAll searches the whole drive and ignores the folder; every other
  // request lists one page of the folder in PUFI.
  if (!opts.NameSearch.empty() && opts.SearchAll) {
    auto found = PageListByName(opts);
    if (!found) return std::unexpected(found.error());
    fs::DirPage page;
    page.Entries = std::move(found->first);
    return page;
  }
  return PageList(opts);
}

// Lists one page of a folder. The caller passes the marker of the previous page, empty for the
// first, and goes on until the returned marker is empty. The folder's ID is looked up again for
// each page, which costs one more request below the root.
Result<fs::DirPage> Alipan::PageList(const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  auto folder = FolderID(u->FullPath);
  if (!folder) return std::unexpected(folder.error());
  nlohmann::json body = {{"order_by", "name_enhanced"},
                         {"order_direction", "ASC"},
                         {"type", "all"},
                         {"fields", "*"},
                         {"drive_id", DefaultDriveID()},
                         {"marker", opts.NextMarker},
                         {"parent_file_id", *folder},
                         {"limit", ""},
                         {"category", ""},
                         {"video_thumbnail_time", ""},
                         {"video_thumbnail_width", ""},
                         {"image_thumbnail_width", ""}};
  FileListResponse resp;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/list", body, resp, kErrList); !s) return std::unexpected(s.error());
  fs::DirPage page;
  // The count of the whole folder is not known from one page, and -1 says so.
  page.Total = -1;
  // The root becomes an empty prefix, so that its entries are joined as "/a.txt" and not
  // "//a.txt".
  const std::string parent = u->FullPath == "/" ? "" : u->FullPath;
  for (const auto& it : resp.Items) {
    auto e = Entry(it, parent.empty() ? "/" : parent, true);
    e.UFI = ufi::NewUFI(kStorageType, UUID(), parent + "/" + it.Name).Serialize();
    // The caller's own string is handed back, so entries can be matched with the folder that was
    // asked for.
    e.PUFI = opts.PUFI;
    page.Entries.push_back(std::move(e));
  }
  page.NextMarker = resp.NextMarker;
  return page;
}

Result<std::pair<std::vector<fs::TarveFileBasicInfoV2>, bool>> Alipan::PageListByName(
    const osentity::FileListOptionsV2& opts) {
  // The search text is passed through a JSON dump, which adds the quotes and escapes those inside:
  // report becomes name match "report", and a quote in the text cannot end the string early.
  nlohmann::json body = {{"order_by", "name ASC"},
                         {"drive_id", DefaultDriveID()},
                         {"query", "name match " + nlohmann::json(opts.NameSearch).dump()},
                         {"limit", ""},
                         {"marker", ""},
                         {"video_thumbnail_time", ""},
                         {"video_thumbnail_width", ""},
                         {"image_thumbnail_width", ""},
                         {"return_total_count", ""}};
  FileListResponse resp;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/search", body, resp, kErrSearch); !s) {
    return std::unexpected(s.error());
  }
  std::vector<fs::TarveFileBasicInfoV2> out;
  for (const auto& it : resp.Items) out.push_back(Entry(it, "", false));
  // The second member tells whether the provider has more matches than this one answer holds.
  return std::make_pair(std::move(out), !resp.NextMarker.empty());
}

// ---- Folders, removal, moves -------------------------------------------------------

Status Alipan::CreateFolder(const std::string& parent_id, const std::string& name, std::string* new_id) {
  UploadFileInfoReq req{.DriveID = DefaultDriveID(),
                        .ParentFileID = parent_id,
                        .Name = name,
                        .Type = "folder",
                        .CheckNameMode = "refuse"};
  UploadFileInfoResp resp;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/create", jsonrec::ToJson(req), resp, kErrMkdir); !s) return s;
  // A reply without an ID is treated as a failure, since MkdirAll needs the ID as the parent of
  // the next folder.
  if (resp.FileID.empty()) return Err(std::string(kErrMkdir));
  if (new_id) *new_id = resp.FileID;
  return Ok();
}

// Makes one folder under an existing parent. The mode is ignored, and the root or "." succeeds
// without a request.
Status Alipan::Mkdir(std::string_view path, uint32_t) {
  if (path == "/" || path == "." || Clean(path) == "/") return Ok();
  std::string p = Clean(path);
  auto parent = FolderID(ParentOf(p));
  if (!parent) {
    // Both a missing parent and a parent that is a file are reported as having no parent folder.
    // Other errors, such as a failed request, keep their own text.
    if (parent.error().msg == kErrNotFound || parent.error().msg == kErrPathIsFile) return Err(std::string(kErrNoParent));
    return std::unexpected(parent.error());
  }
  return CreateFolder(*parent, BaseOf(p), nullptr);
}

// Walks down from the root, looking up each level until one is missing, and creates from there on.
// For "/a/b/c" with only "/a" present it looks up "/a" and "/a/b", then creates b and c.
Status Alipan::MkdirAll(std::string_view path, uint32_t) {
  if (path == "/" || path == "." || Clean(path) == "/") return Ok();
  std::string p = Clean(path);
  std::vector<std::string> elems;
  // Splits at the slashes, starting after the first one: "/a/bc" gives "a" from position 1 and
  // "bc" from position 3.
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    elems.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  core::log::Debugf("创建目录: {}", fmt::join(elems, "/"));
  std::string cur, id = "root";
  bool creating = false;
  for (const auto& e : elems) {
    cur += "/" + e;
    if (!creating) {
      auto it = GetFileInfoByPath(cur);
      if (it) {
        if (!it->IsFolder()) return Err(std::string(kErrPathIsFile));
        id = it->FileID;
        continue;
      }
      // Only a definite "not found" may start the creation. A failed request says nothing about
      // the folder, and creating on such an answer could clash with one that exists.
      if (it.error().msg != kErrNotFound) return std::unexpected(it.error());
      // Nothing can exist below a folder that was just made, so the remaining levels skip the
      // lookup.
      creating = true;
    }
    core::log::Debugf("创建: {}", e);
    std::string made;
    if (auto s = CreateFolder(id, e, &made); !s) return s;
    id = made;
  }
  return Ok();
}

// Moves the entry to the provider's recycle bin instead of deleting it.
Status Alipan::Remove(std::string_view path) {
  auto it = GetFileInfoByPath(path);
  if (!it) return std::unexpected(it.error());
  // Only the root gets here with an empty ID, as other lookups without one already failed.
  if (it->FileID.empty()) return Err(std::string(kErrRemove));
  RestReply rep;
  return CallRaw("POST", "/adrive/v1.0/openFile/recyclebin/trash",
                 {{"drive_id", DefaultDriveID()}, {"file_id", it->FileID}}, kErrRemove, rep);
}

// A folder goes to the recycle bin with its contents in one request, so no walk is needed. A
// missing path is an error here as well.
Status Alipan::RemoveAll(std::string_view path) { return Remove(path); }

Status Alipan::Rename(std::string_view from, std::string_view to) {
  auto it = GetFileInfoByPath(from);
  if (!it) return std::unexpected(it.error());
  if (it->FileID.empty()) return Err(std::string(kErrRename));
  std::string dst = Clean(to);
  std::string target;
  if (dst != "/") {
    auto there = GetFileInfoByPath(dst);
    if (there) {
      // An existing file at the destination is not replaced; the call fails before anything is
      // moved.
      if (!there->IsFolder()) return Err(std::string(kErrTargetTaken));
      target = there->FileID;
    } else if (there.error().msg != kErrNotFound) {
      return std::unexpected(there.error());
    } else {
      auto parent = FolderID(ParentOf(dst));
      if (!parent) {
        // Part of the destination path is taken by a file, so it is reported like a taken target.
        if (parent.error().msg == kErrPathIsFile) return Err(std::string(kErrTargetTaken));
        return std::unexpected(parent.error());
      }
      target = *parent;
    }
  } else {
    target = "root";
  }
  RestReply rep;
  return CallRaw("POST", "/adrive/v1.0/openFile/move",
                 {{"check_name_mode", "auto_rename"},
                  {"drive_id", DefaultDriveID()},
                  {"file_id", it->FileID},
                  {"to_parent_file_id", target},
                  {"new_name", BaseOf(dst)}},
                 kErrRename, rep);
}

// ---- Opening ----------------------------------------------------------------------

Result<fs::FilePtr> Alipan::Open(std::string_view path) { return OpenFile(path, fs::kReadOnly, 0); }

// The flags and mode are ignored, and what is returned serves for reading. Opening only looks up
// the record; a file's download link is fetched when its first stream is opened.
Result<fs::FilePtr> Alipan::OpenFile(std::string_view path, int, uint32_t) {
  std::string p = Clean(path);
  if (p == "/") return Folder(shared_from_this(), p, RootRecord());
  auto it = GetFileInfoByPath(p);
  if (!it) return std::unexpected(it.error());
  fs::TarveFileDetailInfoV2 d = Detail(*it, p);
  if (it->IsFolder()) return Folder(shared_from_this(), p, d);
  return fs::FilePtr(std::make_unique<AlipanFile>(shared_from_this(), *it, d));
}

Result<DownloadLink> Alipan::GetDownloadLink(const FileListItem& item) {
  DownloadLink l;
  // File IDs belong to a drive, so the item's own drive is used if it names one and the default
  // drive otherwise.
  std::string drive = item.DriveID.empty() ? DefaultDriveID() : item.DriveID;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/getDownloadUrl", {{"drive_id", drive}, {"file_id", item.FileID}}, l,
                    kErrDownload);
      !s) {
    return std::unexpected(s.error());
  }
  // A successful answer without an address would only fail later in OpenStream, so it is reported
  // here.
  if (l.URL.empty()) return Err(std::string(kErrDownload));
  return l;
}

// ---- Video ------------------------------------------------------------------------

Result<VideoPreview> Alipan::GetVideoPreviewPlayInfo(std::string_view path) {
  auto it = GetFileInfoByPath(path);
  if (!it) return std::unexpected(it.error());
  VideoPreview v;
  // The flags and the lifetime are sent as strings. 10800 seconds keeps the returned addresses
  // valid for three hours.
  nlohmann::json body = {{"category", "live_transcoding"}, {"get_subtitle_info", "true"},
                         {"only_vip", "false"},            {"with_play_cursor", "false"},
                         {"drive_id", DefaultDriveID()},   {"file_id", it->FileID},
                         {"url_expire_sec", "10800"}};
  if (auto s = Call("POST", "/adrive/v1.0/openFile/getVideoPreviewPlayInfo", body, v, kErrVideo); !s) {
    return std::unexpected(s.error());
  }
  return v;
}

Result<TranscodingTasksDTO> Alipan::GetVideoTranscodingTasksDTO(std::string_view path) {
  auto v = GetVideoPreviewPlayInfo(path);
  if (!v) return std::unexpected(v.error());
  // Passes on only the two task lists and drops the rest of the preview answer.
  return TranscodingTasksDTO{.Tasks = v->PlayInfo.Tasks, .SubtitleTasks = v->PlayInfo.SubtitleTasks};
}

Result<VideoPreviewMeta> Alipan::GetVideoPreviewPlayMeta(std::string_view path, std::string_view template_id) {
  auto it = GetFileInfoByPath(path);
  if (!it) return std::unexpected(it.error());
  VideoPreviewMeta m;
  // Unlike the full preview, this asks about a single transcoding, picked by `template_id`.
  nlohmann::json body = {{"category", "live_transcoding"},
                         {"drive_id", DefaultDriveID()},
                         {"file_id", it->FileID},
                         {"template_id", std::string(template_id)}};
  if (auto s = Call("POST", "/adrive/v1.0/openFile/getVideoPreviewPlayMeta", body, m, kErrVideoMeta); !s) {
    return std::unexpected(s.error());
  }
  return m;
}

// ---- Calls of the account -------------------------------------------------------

Status Alipan::CallRaw(const std::string& method, std::string_view path, const nlohmann::json& body,
                       std::string_view what, RestReply& rep) {
  // The token is read at the moment of the call, so a request made after a renewal uses the new
  // one.
  RestRequest r{.method = method, .url = netdisk::HostURL(netdisk::kAlipanAPIHost) + std::string(path),
                .bearer = Bearer()};
  // GET calls pass null and are sent without a JSON body.
  if (!body.is_null()) r.json = body;
  auto got = Rest().Do(r);
  if (!got) return Err(std::string(what) + ": " + got.error().msg);
  // Stored before the status is checked, because callers such as GetFileInfoByPath inspect the
  // answer to a refused request. If the request itself failed, `rep` is left untouched.
  rep = std::move(*got);
  if (!rep.Success()) return std::unexpected(ProviderError(what, rep));
  return Ok();
}

Result<UserInfo> Alipan::GetUserInfo() {
  UserInfo u;
  if (auto s = Call("GET", "/oauth/users/info", nullptr, u, kErrInfo); !s) return std::unexpected(s.error());
  // Membership details come from a second request and are copied into the VipInfo base of the
  // record only. If that request fails, the user is still returned with those fields at their
  // defaults.
  if (auto v = GetVipInfo()) static_cast<VipInfo&>(u) = *v;
  return u;
}

Result<VipInfo> Alipan::GetVipInfo() { return Fetch<VipInfo>("/business/v1.0/user/getVipInfo"); }
Result<DriveInfo> Alipan::GetDriveInfo() { return Fetch<DriveInfo>("/adrive/v1.0/user/getDriveInfo"); }
Result<SpaceInfo> Alipan::GetSpaceInfo() { return Fetch<SpaceInfo>("/adrive/v1.0/user/getSpaceInfo"); }

}  // namespace tvl::stratafs::alipan
