/*
 * Presents a Google Drive account as a file system with paths, although Drive itself knows only
 * ids. Assemble reads the token, settles the drive's name and id and starts a background loop that
 * renews the token; Destroy stops that loop and waits for it. Path operations first resolve names
 * to ids through GetFileInfoByPath and then call the DriveService, while opened files download
 * with a token from DownloadToken. The held token, its refresh time and the loop's state are
 * shared between threads under mu_.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/googledrive.h"

#include <ctime>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/mime/ext.h"
#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::googledrive {
namespace {

// The time of a missing or unreadable time stamp (the year 1, in ms since 1970).
constexpr int64_t kZeroTimeMs = -62135596800000;
// The parents are asked for because Rename needs them to move a file. There is no page token, as
// lookups by name use only the first page.
constexpr std::string_view kLookupFields = "files(id, name, mimeType, size, createdTime, modifiedTime, parents)";
// Without nextPageToken here, ListFolder would stop after the first page and return a part of a
// large folder.
constexpr std::string_view kListFields = "nextPageToken, files(id, name, mimeType, size, createdTime, modifiedTime)";
constexpr std::string_view kAboutFields = "kind,user,storageQuota";

std::string Trim(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Keeps empty elements: "a//b" gives "a", "" and "b", and an empty path gives one empty element.
// Callers therefore trim the path and handle the root before they split.
std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The parent path and the last element of a trimmed path ("a/b" -> "a", "b").
std::pair<std::string, std::string> SplitLast(std::string_view trimmed) {
  auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(trimmed)};
  return {std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
}

int64_t TimeMs(const std::string& s) {
  auto ms = ParseRFC3339(s);
  return ms ? *ms : kZeroTimeMs;
}

std::string LocalTime(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The token of a configuration: clear from a login, else sealed from a stored one.
Result<Token> TokenOfConfig(const nlohmann::json& config) {
  // A token in the clear takes precedence over a sealed one. A token that is missing, malformed or
  // can't be opened is reported as the same invalid argument; only the failed unsealing is also
  // logged.
  if (config.contains("auth_token") && config["auth_token"].is_object()) {
    try {
      return config["auth_token"].get<Token>();
    } catch (const std::exception&) {
      return Err(std::string(fs::kErrInvalidArgument));
    }
  }
  const std::string sealed(kSealedTokenKey);
  if (config.contains(sealed) && config[sealed].is_string()) {
    auto clear = fs::Unseal(config[sealed].get<std::string>());
    if (!clear) {
      core::log::Errorf("GoogleDrive: the stored token does not open: {}", clear.error().msg);
      return Err(std::string(fs::kErrInvalidArgument));
    }
    auto j = nlohmann::json::parse(*clear, nullptr, false);
    if (!j.is_object()) return Err(std::string(fs::kErrInvalidArgument));
    return j.get<Token>();
  }
  return Err(std::string(fs::kErrInvalidArgument));
}

// One download of a file's bytes from the API.
class MediaStream : public fs::RemoteStream {
 public:
  explicit MediaStream(std::unique_ptr<curlhttp::Body> b) : body_(std::move(b)) {}
  ~MediaStream() override {
    if (body_) body_->Close();
  }
  Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf); }

 private:
  std::unique_ptr<curlhttp::Body> body_;
};

// Holds a shared pointer to the drive, because reads and listings go back to it for tokens and
// requests long after Open has returned. Each OpenStream is a request of its own with its own
// position, so streams of one file don't disturb each other.
class GoogleDriveFile : public fs::RemoteFile {
 public:
  GoogleDriveFile(std::shared_ptr<GoogleDrive> drive, std::string path, DriveFile file,
                  fs::TarveFileDetailInfoV2 info)
      : fs::RemoteFile(std::move(info)), drive_(std::move(drive)), path_(std::move(path)), file_(std::move(file)) {}

  std::string Name() const override { return Trim(path_).empty() ? std::string() : file_.Name; }

  Result<std::unique_ptr<fs::RemoteStream>> OpenStream(int64_t offset, std::optional<int64_t> length) override {
    auto tok = drive_->DownloadToken();
    if (!tok) return std::unexpected(tok.error());
    tarvehttp::RestRequest r{.url = drive_->Base() + "/drive/v3/files/" + file_.Id + "?alt=media", .bearer = *tok};
    // HTTP ranges include their last byte: offset 100 with length 50 asks for 100 to 149. Without
    // a length the range is open and runs to the end of the file.
    r.range = curlhttp::Range{offset, length ? std::optional<int64_t>(offset + *length - 1) : std::nullopt};
    auto body = tarvehttp::Rest().Open(r);
    if (!body) return std::unexpected(body.error());
    const int status = (*body)->Status();
    // A 200 means that the range was ignored and the body starts at byte 0, which is right only
    // for offset 0. At any other offset the caller would get bytes from the wrong place.
    if (status == 206 || (status == 200 && offset == 0)) {
      return std::unique_ptr<fs::RemoteStream>(std::make_unique<MediaStream>(std::move(*body)));
    }
    (*body)->Close();
    core::log::Debugf("GoogleDrive: download of {} answered {}", file_.Id, status);
    return Err(std::string(kErrUnexpectedEOF));
  }

  Result<std::vector<fs::TarveFileBasicInfoV2>> Readdir(int) override {
    auto l = drive_->ListFolder(file_.Id, Trim(path_));
    if (!l) return std::unexpected(l.error());
    return std::move(*l);
  }
  Result<std::vector<std::string>> Readdirnames(int n) override {
    auto l = Readdir(n);
    if (!l) return std::unexpected(l.error());
    std::vector<std::string> out;
    for (auto& e : *l) out.push_back(std::move(e.Name));
    return out;
  }

 private:
  std::shared_ptr<GoogleDrive> drive_;
  std::string path_;
  DriveFile file_;
};

}  // namespace

// The loop runs on `this`, so the members must not go before it has ended.
GoogleDrive::~GoogleDrive() { (void)Destroy(); }

// The order matters: the token is needed for the API client, the client for the account's address,
// the address for the drive's name, and the name for the id. The loop starts last, when the
// members it reads are set, and an earlier failure returns without having started it.
Status GoogleDrive::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (!config.is_object()) return Err(std::string(fs::kErrInvalidArgument));
  try {
    last_refresh_ = config.value("last_refresh_time", int64_t{0});
    drive_name_ = config.value("drive_name", std::string());
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  if (auto s = common_.Assemble(uuid, config); !s) return s;
  auto tok = TokenOfConfig(config);
  if (!tok) return std::unexpected(tok.error());
  // Kept apart from held_, which changes with each renewal: StoredConfig writes this one, so the
  // stored configuration keeps the token of the login.
  stored_token_ = *tok;
  {
    std::lock_guard lk(mu_);
    held_ = *tok;
  }
  api_ = std::make_unique<DriveService>(std::make_shared<AuthClient>(OAuthConfig(), *tok), APIBase());

  // The first mount of an account names it after the account's address, so that each
  // account of a space has an id of its own.
  if (uuid.empty() && drive_name_.empty()) {
    // A failed request doesn't fail the mount. The name then falls back to the default, and the id
    // is derived from that.
    auto about = api_->GetAbout(kAboutFields);
    if (!about) {
      core::log::Errorf("Google About Failed: {}", about.error().msg);
    } else if (about->HasUser) {
      drive_name_ = about->EmailAddress;
    }
  }
  if (drive_name_.empty()) drive_name_ = std::string(kDefaultDriveName);
  uuid_ = netdisk::CloudStorageID(*common_.UGN, ufi::kGoogleDrive, drive_name_);
  common_.UUID = uuid_;

  // Set before the thread starts; otherwise a Destroy right after the mount could find no loop
  // running, return, and leave the thread with a destroyed object.
  loop_running_ = true;
  concurrent::SafeGo(loop_stop_.get_token(), [this](std::stop_token stop) { LoopRefreshToken(stop); });
  return Ok();
}

// May be called again, as the destructor does: once the loop has ended the wait returns at once.
// It must not be called from the loop's own thread, which would wait for itself.
Status GoogleDrive::Destroy() {
  // The stop ends the loop's wait and any renewal it is making.
  loop_stop_.request_stop();
  // Locked only after the stop was requested, since DoRefresh holds mu_ during its request and the
  // stop is what cuts that request short.
  std::unique_lock lk(mu_);
  loop_done_.wait(lk, [this] { return !loop_running_; });
  return Ok();
}

// Renews at once when no refresh time is known, then checks the token once per tick until it is
// stopped. Exceptions are caught and logged so that the code at the end is reached on those paths
// too; without it Destroy would wait forever.
void GoogleDrive::LoopRefreshToken(std::stop_token stop) {
  auto clock = CurrentClock();
  try {
    int64_t last;
    {
      std::lock_guard lk(mu_);
      last = last_refresh_;
    }
    if (last == 0) DoRefresh(stop);
    {
      std::lock_guard lk(mu_);
      last = last_refresh_;
    }
    core::log::Debugf("开启GoogleDrive[{}]Token刷新计时器,上次刷新时间[{}]", drive_name_, LocalTime(last));
    // Deadlines advance by a fixed step from the start, so a slow renewal doesn't shift the later
    // ticks; ticks that it overran follow immediately.
    for (int64_t next = clock->NowMs() + kTickMs;; next += kTickMs) {
      if (!clock->WaitUntil(next, stop)) {
        core::log::Debugf("停止GoogleDriveToken刷新Ticker:{}", drive_name_);
        break;
      }
      bool refresh;
      {
        std::lock_guard lk(mu_);
        const int64_t now = clock->NowMs();
        // For a span of 3600000 ms the token is kept at 720000 ms left, as 720000 * 5 equals the
        // span, and renewed at 719999. An expired token is always renewed. While last_refresh_ is
        // still 0 after a failed first renewal, the span reaches back to 1970, so a token of
        // ordinary lifetime is tried again on each tick.
        const int64_t left = held_.ExpiryMs - now;
        const int64_t span = held_.ExpiryMs - last_refresh_;
        // Left alone while more than a fifth of its span remains.
        refresh = !(left > 0 && left * 5 >= span);
      }
      if (refresh) DoRefresh(stop);
      // Counted after the renewal, so whoever sees the new count also sees the outcome of that
      // tick.
      std::lock_guard lk(mu_);
      ++ticks_;
    }
  } catch (const std::exception& e) {
    core::log::Debugf("GoogleDrive[{}]Token刷新计时器报错退出:{}", drive_name_, e.what());
  } catch (...) {
    core::log::Debugf("GoogleDrive[{}]Token刷新计时器报错退出:{}", drive_name_, "unknown");
  }
  // The notification is sent with the lock held: Destroy can't leave its wait, and the object
  // can't go, before notify_all has returned.
  std::lock_guard lk(mu_);
  loop_running_ = false;
  loop_done_.notify_all();
}

// Holds mu_ through the whole request, so a download that needs a token at the same time waits for
// this renewal instead of starting a second one. On failure the old token and refresh time stay,
// and the next tick decides again.
void GoogleDrive::DoRefresh(std::stop_token stop) {
  std::lock_guard lk(mu_);
  TokenSource source(OAuthConfig(), held_);
  auto t = source.Get(stop);
  if (!t) {
    core::log::Errorf("GoogleDrive[{}]刷新Token失败: {}", drive_name_, t.error().msg);
    return;
  }
  held_ = *t;
  last_refresh_ = CurrentClock()->NowMs();
  core::log::Infof("GoogleDrive[{}]刷新Token成功，过期时间: {}", drive_name_, LocalTime(held_.ExpiryMs));
}

// Returns the held token while it is valid and renews it on the spot otherwise, so a download
// doesn't depend on the loop having run in time. The new token and refresh time are stored for the
// loop as well, which then measures its span from here.
Result<std::string> GoogleDrive::DownloadToken() {
  std::lock_guard lk(mu_);
  if (held_.Valid(CurrentClock()->NowMs())) return held_.AccessToken;
  TokenSource source(OAuthConfig(), held_);
  auto t = source.Get();
  if (!t) return std::unexpected(t.error());
  held_ = *t;
  last_refresh_ = CurrentClock()->NowMs();
  return held_.AccessToken;
}

Token GoogleDrive::HeldToken() const {
  std::lock_guard lk(mu_);
  return held_;
}
int64_t GoogleDrive::LastRefreshTime() const {
  std::lock_guard lk(mu_);
  return last_refresh_;
}
int64_t GoogleDrive::Ticks() const {
  std::lock_guard lk(mu_);
  return ticks_;
}

std::string GoogleDrive::Name() { return drive_name_.empty() ? std::string(kDefaultDriveName) : drive_name_; }

// Asks the API on each call. Before Assemble has made the client, or when the request fails, the
// description still carries name, text and id, only without the account's figures.
std::shared_ptr<fs::FSDescription> GoogleDrive::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = Name();
  d->Desc = std::string(kDesc);
  d->UUID = uuid_;
  d->Ext = nullptr;
  if (!api_) return d;
  auto about = api_->GetAbout(kAboutFields);
  if (!about) {
    core::log::Errorf("Google About Failed: {}", about.error().msg);
    return d;
  }
  if (about->HasUser && !about->DisplayName.empty()) d->Name = about->DisplayName;
  if (about->HasQuota) {
    // The capacity is the account's limit; what counts against it is the usage of
    // all the account's services, not the drive's alone.
    d->Total = about->Limit;
    d->Used = about->Usage;
  }
  return d;
}

// Walks down from the root with one request per element, so "a/b.txt" costs two: "a" below the
// root, then "b.txt" below the id found. An empty path gives a made-up folder record with the root
// alias and no request. Drive allows several entries of one name in a folder; for the last element
// the first match is taken, whatever its type.
Result<DriveFile> GoogleDrive::GetFileInfoByPath(std::string_view path) {
  const std::string p = Trim(path);
  DriveFile cur;
  cur.Id = std::string(kRootID);
  cur.MimeType = std::string(kFolderMime);
  if (p.empty()) return cur;
  auto parts = Split(p);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto l = api_->List(ParentNameQuery(cur.Id, parts[i]), kLookupFields, "");
    if (!l) return std::unexpected(l.error());
    if (l->Files.empty()) return Err(std::string(kErrNotExist));
    if (i + 1 == parts.size()) return l->Files.front();
    bool found = false;
    for (auto& f : l->Files) {
      // Only a folder can lead further down, so a file of the same name is passed over.
      if (f.IsFolder()) {
        cur = f;
        found = true;
        break;
      }
    }
    if (!found) return Err(std::string(kErrNotExist));
  }
  return cur;
}

std::string GoogleDrive::UFIOf(std::string_view path) const {
  return sutils::JoinPath({"/", ufi::kProtocol, ufi::kGoogleDrive, uuid_, path});
}

fs::TarveFileDetailInfoV2 GoogleDrive::RootRecord() const {
  fs::TarveFileDetailInfoV2 r;
  r.Name.push_back('/');  // (an assignment of "/" trips a false -Wrestrict of g++ 12)
  r.IsDir = true;
  r.Type = 0;
  r.UFI = UFIOf("/");
  r.PUFI = r.UFI;
  return r;
}

// `dir` is the path of the parent folder, not of the entry itself: "y" in "a/x" gets a UFI ending
// in a/x/y and a PUFI ending in a/x. The type is 1 for files and 2 for folders, while RootRecord
// uses 0. The access time repeats the modification time.
fs::TarveFileDetailInfoV2 GoogleDrive::Entry(const DriveFile& f, std::string_view dir) const {
  fs::TarveFileDetailInfoV2 e;
  e.Id = 0;
  e.Name = f.Name;
  e.IsDir = f.IsFolder();
  e.Type = e.IsDir ? 2 : 1;
  e.Mime = mime::TypeByExtension(mime::ExtOf(f.Name));
  e.Mtime = TimeMs(f.ModifiedTime);
  e.Atime = e.Mtime;
  e.Ctime = TimeMs(f.CreatedTime);
  e.Size = f.Size;
  e.HasAvatar = false;
  e.UFI = sutils::JoinPath({"/", ufi::kProtocol, ufi::kGoogleDrive, uuid_, dir, f.Name});
  e.PUFI = UFIOf(dir);
  return e;
}

// Follows the page tokens until an empty one. An error on a later page discards what was
// collected, so a caller gets the whole folder or none of it.
Result<std::vector<fs::TarveFileBasicInfoV2>> GoogleDrive::ListFolder(std::string_view id, std::string_view dir) {
  std::vector<fs::TarveFileBasicInfoV2> out;
  std::string token;
  do {
    auto page = api_->List(ParentQuery(id), kListFields, token);
    if (!page) return std::unexpected(page.error());
    for (const auto& f : page->Files) out.push_back(Entry(f, dir));
    token = page->NextPageToken;
  } while (!token.empty());
  return out;
}

Result<fs::DirPage> GoogleDrive::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  const std::string dir = Trim(u->FullPath);
  auto folder = GetFileInfoByPath(dir);
  if (!folder) return std::unexpected(folder.error());
  auto entries = ListFolder(folder->Id, dir);
  if (!entries) return std::unexpected(entries.error());
  fs::DirPage page;
  // The whole folder is returned as a single page, so the total is simply the number of entries.
  page.Total = static_cast<int64_t>(entries->size());
  page.Entries = std::move(*entries);
  return page;
}

// The root is answered locally, because its lookup record carries no name or times that Entry
// could use.
Result<fs::TarveFileDetailInfoV2> GoogleDrive::Stat(std::string_view path) {
  const std::string p = Trim(path);
  if (p.empty()) return RootRecord();
  auto f = GetFileInfoByPath(p);
  if (!f) return std::unexpected(f.error());
  return Entry(*f, SplitLast(p).first);
}

// Creates only the last element; a missing parent is an error. An existing folder of that name
// counts as success, while a file of that name doesn't stop the new folder from being created
// beside it.
Status GoogleDrive::Mkdir(std::string_view path, uint32_t) {
  const std::string p = Trim(path);
  if (p.empty()) return Ok();
  auto [dir, name] = SplitLast(p);
  auto parent = GetFileInfoByPath(dir);
  if (!parent) return std::unexpected(parent.error());
  auto l = api_->List(ParentNameQuery(parent->Id, name), kLookupFields, "");
  if (!l) return std::unexpected(l.error());
  for (const auto& f : l->Files) {
    if (f.IsFolder()) return Ok();
  }
  auto made = api_->Create({.Name = name, .MimeType = std::string(kFolderMime), .Parents = {parent->Id}});
  if (!made) return std::unexpected(made.error());
  return Ok();
}

// Creates what is missing on the way down, each found or new id serving as parent for the next
// element. Unlike in Mkdir, a file as the first match is an error. Folders made before a failure
// stay.
Status GoogleDrive::MkdirAll(std::string_view path, uint32_t) {
  const std::string p = Trim(path);
  if (p.empty()) return Ok();
  std::string parent(kRootID);
  for (const auto& name : Split(p)) {
    // The empty field list makes Query drop the parameter, so the API answers with its default
    // fields, which include the id and MIME type used below.
    auto l = api_->List(ParentNameQuery(parent, name), "", "");
    if (!l) return std::unexpected(l.error());
    if (!l->Files.empty()) {
      if (!l->Files.front().IsFolder()) return Err(core::i18n::TrDefault("error.fs.dest_path_exist"));
      parent = l->Files.front().Id;
      continue;
    }
    auto made = api_->Create({.Name = name, .MimeType = std::string(kFolderMime), .Parents = {parent}});
    if (!made) return std::unexpected(made.error());
    parent = made->Id;
  }
  return Ok();
}

// The API deletes for good without passing through the trash, and a folder goes together with its
// content.
Status GoogleDrive::Remove(std::string_view path) {
  auto f = GetFileInfoByPath(path);
  if (!f) return std::unexpected(f.error());
  return api_->Delete(f->Id);
}

// Moves and renames in one request. For "a/x" to "b/y" the new name is y, the id of b is added as
// a parent and that of a removed. If the target's id is already among the parents, it is neither
// added nor removed; all other parents are taken away.
Status GoogleDrive::Rename(std::string_view from, std::string_view to) {
  auto old = GetFileInfoByPath(from);
  if (!old) return std::unexpected(old.error());
  auto [dir, name] = SplitLast(Trim(to));
  auto parent = GetFileInfoByPath(dir);
  if (!parent) return std::unexpected(parent.error());
  std::string remove;
  bool already = false;
  for (const auto& p : old->Parents) {
    if (p == parent->Id) {
      already = true;
      continue;
    }
    remove += (remove.empty() ? "" : ",") + p;
  }
  auto r = api_->Update(old->Id, {.Name = name}, already ? "" : parent->Id, remove);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<fs::FilePtr> GoogleDrive::Open(std::string_view path) {
  auto f = GetFileInfoByPath(path);
  if (!f) return std::unexpected(f.error());
  if (f->Id.empty()) return Err(std::string(kErrNotFound));
  const std::string p = Trim(path);
  fs::TarveFileDetailInfoV2 info = p.empty() ? RootRecord() : Entry(*f, SplitLast(p).first);
  if (!p.empty()) info.UFI = UFIOf(p);
  auto self = weak_from_this().lock();
  // When no shared pointer owns this object, the file gets one that doesn't own it either. The
  // drive must then outlive the file.
  if (!self) self = std::shared_ptr<GoogleDrive>(std::shared_ptr<void>(), this);
  return fs::FilePtr(std::make_unique<GoogleDriveFile>(std::move(self), std::string(path), *f, std::move(info)));
}

// Streams the source straight into an upload session and returns the number of bytes read from it.
// The parent folder must exist. The closures refer to locals of this call, which is sound because
// Create and Update finish the upload before they return.
Result<int64_t> GoogleDrive::Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                                  const fs::CopyProgress& progress) {
  auto st = src.Stat();
  if (!st) return std::unexpected(st.error());
  if (st->IsDir) return Err(std::string(kErrInterface));
  const std::string p = Trim(dst);
  auto [dir, name] = SplitLast(p);
  auto parent = GetFileInfoByPath(dir);
  if (!parent) return std::unexpected(parent.error());
  int64_t read = 0;
  Media media;
  media.stop = stop;
  media.read = [&src](std::span<char> buf) -> Result<size_t> {
    auto n = src.Read(buf);
    // An upload takes 0 as the end of the content, so the end-of-file error is translated; other
    // errors pass through and abort the upload.
    if (!n && fs::IsEOF(n.error())) return size_t{0};
    return n;
  };
  media.progress = [&read, &progress](int64_t n) {
    read += n;
    if (progress) progress(read);
  };
  auto existing = GetFileInfoByPath(p);
  if (!existing) {
    DriveFile meta{.Name = name, .MimeType = mime::TypeByExtension(mime::ExtOf(name)), .Parents = {parent->Id}};
    auto made = api_->Create(meta, &media);
    if (!made) return std::unexpected(made.error());
  } else {
    // The existing file keeps its id, name and parents, since an empty record and empty parent
    // lists change none of them; only the content is replaced.
    auto r = api_->Update(existing->Id, DriveFile{}, "", "", &media);
    if (!r) return std::unexpected(r.error());
  }
  return read;
}

nlohmann::json GoogleDrive::StoredConfig() const {
  nlohmann::json out = nlohmann::json::object();
  if (common_.UGN) out["ugn"] = *common_.UGN;
  out["uuid"] = uuid_;
  out["mountTime"] = common_.MountTime;
  // Assemble reads this 0 back as "never refreshed", so the next mount renews the token at once
  // instead of relying on the age of the stored one.
  out["last_refresh_time"] = int64_t{0};
  out["drive_name"] = drive_name_;
  // A configuration left without its token is still returned, but TokenOfConfig will refuse it at
  // the next mount.
  if (auto s = fs::SealMember(out, "auth_token", kSealedTokenKey, nlohmann::json(stored_token_).dump()); !s) {
    core::log::Errorf("GoogleDrive[{}]: the token is left out of the stored configuration: {}", drive_name_,
                      s.error().msg);
  }
  return out;
}

// Takes over the login of a freshly assembled drive while this one keeps its name and id. Both the
// held and the stored token are replaced, so the new login also reaches the stored configuration.
Status GoogleDrive::TakeTokens(fs::FS& fresh) {
  auto* f = dynamic_cast<GoogleDrive*>(&fresh);
  if (f == nullptr) return Err("not a Google Drive account");
  // HeldToken locks and releases the other drive's mutex before this one's is taken, so the two
  // are never held together and can't deadlock.
  Token t = f->HeldToken();
  if (t.AccessToken.empty()) return Err("the new login holds no token");
  std::lock_guard lk(mu_);
  held_ = t;
  stored_token_ = f->stored_token_;
  last_refresh_ = CurrentClock()->NowMs();
  return Ok();
}

}  // namespace tvl::stratafs::googledrive
