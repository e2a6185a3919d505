/*
 * Serves one SFTP session over libssh on top of a file system rooted at the login's folder.
 * ServeSftp reads client messages one by one and gives each to Session, which turns it into an
 * SftpRequest, lets RootHandler carry it out and sends the reply. Open files and folder listings
 * live in the session's handle table, so reads, writes and listings go from a handle straight to
 * the opened object. Errors travel as texts, and StatusOf turns them into protocol codes at the
 * very end, so the wording of an error decides what the client sees.
 */
#include "core/modules/tvlcore/internal/application/fs-share/sftp_handler.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/sutils/path.h"

namespace tvl::core::fsshare {

namespace mfs = stratafs::mountedfs;
namespace sfs = stratafs::fs;

namespace {

constexpr std::string_view kEOF = "EOF";

std::unexpected<Error> Fail(std::string_view text) { return std::unexpected(Error(std::string(text))); }

// The errno is recognised by its strerror text inside the message, so a layer that rewords an
// error also changes how it is classified here.
bool Mentions(const Error& e, int err) { return e.msg.find(std::strerror(err)) != std::string::npos; }

}  // namespace

// ---- listerat ----

std::pair<size_t, Status> listerat::ListAt(std::vector<SftpEntry>& dst, size_t offset) const {
  // Fills dst from offset on and returns how many entries were written. A full window is Ok, a
  // short one carries EOF beside its count: with 250 entries and a window of 100, offsets 0 and
  // 100 give 100 and Ok, 200 gives 50 and EOF, 250 gives 0 and EOF. A failing Info stops the
  // window there, and the entries before it still count.
  size_t n = 0;
  for (size_t i = offset; n < dst.size(); ++i, ++n) {
    if (i >= entries_.size()) return {n, Fail(kEOF)};
    auto info = entries_[i]->Info();
    if (!info) return {n, std::unexpected(info.error())};
    // Zero means the host mode could not be read; a plain folder or file mode then stands in, so
    // the client can still tell the two apart.
    mode_t mode = i < modes_.size() ? modes_[i] : 0;
    if (mode == 0) mode = info->IsDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    dst[n] = SftpEntry{entries_[i]->Name(), std::move(*info), mode};
  }
  return {n, Ok()};
}

// ---- RootHandler ----

RootHandler::RootHandler(std::string root) : root_(std::move(root)) {
  const std::string sftp(kSftpStorage);
  (void)fs_.Assemble(sftp, nlohmann::json{{"storageType", sftp}, {"uuid", sftp}, {"root", root_}});
}

Result<sfs::FilePtr> RootHandler::OpenOrCreate(const std::string& path, bool exclusive) {
  // A new file gets exactly kSftpFileMode, whatever the process's file-creation mask.
  auto f = fs_.OpenFile(path, O_RDWR | O_CREAT | O_EXCL, kSftpFileMode);
  // Exclusive creation has succeeded, so the file is new and its mode may be set; an existing file
  // takes the path below and keeps its own mode.
  if (f) {
    if (int fd = (*f)->HostFd(); fd >= 0) ::fchmod(fd, kSftpFileMode);
    return f;
  }
  // Only "already exists" leads on to opening the existing file, and only for a caller that did
  // not insist on a new one. Other failures are returned as they are.
  if (exclusive || !Mentions(f.error(), EEXIST)) return f;
  return fs_.OpenFile(path, O_RDWR, 0);
}

Result<sfs::FilePtr> RootHandler::Fileread(const SftpRequest& r) {
  if (!(r.pflags & kPFlagRead)) return Fail(kSftpErrInvalid);
  return fs_.OpenFile(r.path, O_RDONLY, 0);
}

Result<sfs::FilePtr> RootHandler::Filewrite(const SftpRequest& r) {
  if (!(r.pflags & kPFlagWrite)) return Fail(kSftpErrInvalid);
  // A client asking for exclusive creation must not open somebody's existing file.
  auto f = OpenOrCreate(r.path, (r.pflags & kPFlagExcl) && (r.pflags & kPFlagCreat));
  if (!f) return f;
  if (r.pflags & kPFlagTrunc) {
    if (auto st = (*f)->Truncate(0); !st) return std::unexpected(st.error());
  }
  return f;
}

Status RootHandler::Filecmd(const SftpRequest& r) {
  if (r.method == "Mkdir") return fs_.MkdirAll(r.path, kSftpDirMode);
  if (r.method == "Rmdir") {
    // Remove serves the "Remove" method as well, so the type is checked here first: a plain file
    // named in a Rmdir is refused with ENOTDIR instead of being deleted.
    auto st = fs_.Stat(r.path);
    if (!st) return std::unexpected(st.error());
    if (!st->IsDir) return Err(fmt::format("rmdir {}: {}", sutils::CleanPath("/" + r.path), std::strerror(ENOTDIR)));
    return fs_.Remove(r.path);
  }
  if (r.method == "Remove") return fs_.Remove(r.path);
  if (r.method == "Rename") {
    // A target that can be looked up is refused, so a rename does not replace it. When the lookup
    // fails, for whatever reason, Rename itself decides.
    if (fs_.Stat(r.target)) return Fail(kSftpErrExists);
    return fs_.Rename(r.path, r.target);
  }
  if (r.method == "Setstat") {
    auto f = OpenOrCreate(r.path, false);
    if (!f) return std::unexpected(f.error());
    Status st = Ok();
    const SftpAttrs& a = r.attrs;
    // One group of attributes is applied per request, the first present in the order size, owner,
    // permissions, times. A request with a size and times, for example, only truncates.
    if (a.size) {
      st = (*f)->Truncate(static_cast<int64_t>(*a.size));
    } else if (a.uid_gid) {
      // Owners are not changed: every file of a login belongs to the appliance.
    } else if (a.permissions) {
      st = fs_.Chmod(r.path, *a.permissions & mfs::kPermBits);
    } else if (a.atime_mtime) {
      // The protocol counts in seconds, the file system in milliseconds. Widening to 64 bits comes
      // before the multiplication, as 1700000000 * 1000 does not fit in 32 bits.
      st = fs_.Chtimes(r.path, int64_t{a.atime_mtime->first} * 1000, int64_t{a.atime_mtime->second} * 1000);
    }
    (void)(*f)->Close();
    return st;
  }
  return Fail(kSftpErrUnsupported);
}

Result<SftpEntry> RootHandler::StatEntry(const std::string& path) {
  auto info = fs_.Stat(path);
  if (!info) return std::unexpected(info.error());
  SftpEntry e{info->Name, *info, 0};
  // O_PATH is enough for fstat and needs no read permission on the file itself. A failure here is
  // not an error of the request: the mode stays 0 and is replaced below.
  if (auto fd = fs_.OpenBeneath(mfs::MountedFS::Rel(path), O_PATH, 0); fd) {
    struct stat st {};
    if (::fstat(*fd, &st) == 0) e.mode = st.st_mode;
    ::close(*fd);
  }
  if (e.mode == 0) e.mode = info->IsDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  return e;
}

Result<std::unique_ptr<listerat>> RootHandler::Filelist(const SftpRequest& r) {
  if (r.method == "List") {
    auto entries = fs_.ReadDir(r.path);
    if (!entries) return std::unexpected(entries.error());
    // The host modes beside the records, read without following links.
    std::vector<mode_t> modes(entries->size(), 0);
    // Optional too: if the folder cannot be opened, or an entry vanishes before its fstatat, its
    // mode stays 0 and ListAt fills in a default. The index ties modes to entries, so both vectors
    // must keep the same order.
    if (auto dir = fs_.OpenBeneath(mfs::MountedFS::Rel(r.path), O_RDONLY | O_DIRECTORY, 0); dir) {
      for (size_t i = 0; i < entries->size(); ++i) {
        struct stat st {};
        if (::fstatat(*dir, (*entries)[i]->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) modes[i] = st.st_mode;
      }
      ::close(*dir);
    }
    return std::make_unique<listerat>(std::move(*entries), std::move(modes));
  }
  if (r.method == "Stat" || r.method == "Lstat") {
    // Only tests that the path can be looked up; the listing returned is empty, and Session::Stat
    // takes the attributes from StatEntry.
    auto e = fs_.Stat(r.path);
    if (!e) return std::unexpected(e.error());
    return std::make_unique<listerat>(std::vector<std::unique_ptr<osentity::TvlDirEntry>>{});
  }
  return Fail(kSftpErrUnsupported);
}

// ---- The protocol ----

namespace {

// The SFTP status of an error.
uint32_t StatusOf(const Error& e) {
  // The exact texts are compared before the errno texts are searched for. ENOTDIR counts as a
  // missing file, EXDEV and ELOOP as denied access, and whatever matches nothing becomes the
  // general failure.
  if (e.msg == kEOF) return SSH_FX_EOF;
  if (e.msg == kSftpErrUnsupported) return SSH_FX_OP_UNSUPPORTED;
  if (Mentions(e, ENOENT) || Mentions(e, ENOTDIR)) return SSH_FX_NO_SUCH_FILE;
  if (Mentions(e, EACCES) || Mentions(e, EPERM) || Mentions(e, EXDEV) || Mentions(e, ELOOP)) {
    return SSH_FX_PERMISSION_DENIED;
  }
  return SSH_FX_FAILURE;
}

// Builds the "ls -l" style line that clients may show as it is. Link count and owners are the
// constants 1, 0 and 0, and the time is UTC.
std::string LongName(const SftpEntry& e) {
  char perms[11] = "----------";
  if (S_ISDIR(e.mode)) perms[0] = 'd';
  if (S_ISLNK(e.mode)) perms[0] = 'l';
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks the nine permission bits from owner read to others' execute: mode 0640 sets i
  // = 0, 1 and 3, which gives "-rw-r-----" for a file.
  for (int i = 0; i < 9; ++i)
    if (e.mode & (0400 >> i)) perms[1 + i] = rwx[i];
  std::time_t t = e.info.Mtime / 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%b %d %H:%M", &tm);
  return fmt::format("{} {:>4} {:<8} {:<8} {:>12} {} {}", perms, 1, 0, 0, e.info.Size, when, e.name);
}

void FillAttrs(const SftpEntry& e, sftp_attributes_struct& a) {
  // Clearing first leaves uid and gid at 0, which the UIDGID flag then announces as the owner, and
  // leaves no stray pointers for libssh to follow.
  std::memset(&a, 0, sizeof a);
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
            SSH_FILEXFER_ATTR_ACMODTIME;
  a.size = static_cast<uint64_t>(e.info.Size);
  a.permissions = e.mode;
  a.atime = static_cast<uint32_t>(e.info.Atime / 1000);
  a.mtime = static_cast<uint32_t>(e.info.Mtime / 1000);
  a.atime64 = a.atime;
  a.mtime64 = a.mtime;
}

SftpAttrs AttrsOf(sftp_attributes a) {
  SftpAttrs out;
  // The flags decide which fields are present, so a size of 0 (truncate to nothing) stays distinct
  // from no size. A message without attributes gives an empty set.
  if (a == nullptr) return out;
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) out.size = a->size;
  if (a->flags & SSH_FILEXFER_ATTR_UIDGID) out.uid_gid = std::pair{a->uid, a->gid};
  if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) out.permissions = a->permissions;
  if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) out.atime_mtime = std::pair{a->atime, a->mtime};
  return out;
}

// The open handles of a session.
struct OpenHandle {
  // Either file or listing is set, according to how the handle was opened; Read, Write and ReadDir
  // test for theirs and refuse the other kind. The path is kept for requests that work by name.
  std::string path;
  sfs::FilePtr file;                 // an open file
  std::unique_ptr<listerat> listing;  // an open folder
  size_t next = 0;                   // the next entry of the listing
};

constexpr size_t kMaxHandles = 1024;
constexpr size_t kListWindow = 100;
// The upper bound of one read reply. A client asking for 1 MiB gets at most 256 KiB and has to ask
// again from the new offset.
constexpr uint32_t kMaxRead = 256 * 1024;

SftpRequest Req(std::string method, std::string path) {
  SftpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

SftpRequest WithAttrs(SftpRequest r, sftp_attributes a) {
  r.attrs = AttrsOf(a);
  return r;
}

// The state of one connection, used by the single loop in ServeSftp and therefore without a lock.
// The RootHandler is borrowed and must outlive the session.
class Session {
 public:
  Session(sftp_session sftp, RootHandler& h) : sftp_(sftp), h_(h) {}

  void Handle(sftp_client_message msg) {
    switch (sftp_client_message_get_type(msg)) {
      case SSH_FXP_OPEN: return Open(msg);
      case SSH_FXP_CLOSE: return Close(msg);
      case SSH_FXP_READ: return Read(msg);
      case SSH_FXP_WRITE: return Write(msg);
      case SSH_FXP_OPENDIR: return OpenDir(msg);
      case SSH_FXP_READDIR: return ReadDir(msg);
      case SSH_FXP_STAT:
      case SSH_FXP_LSTAT: return Stat(msg, Path(msg));
      // Answered through the path remembered at opening, not through the open file, so the reply
      // describes what has that name now. FSETSTAT below works the same way.
      case SSH_FXP_FSTAT: {
        auto* o = Find(msg);
        if (o == nullptr) return BadHandle(msg);
        return Stat(msg, o->path);
      }
      case SSH_FXP_SETSTAT: return Cmd(msg, WithAttrs(Req("Setstat", Path(msg)), msg->attr));
      case SSH_FXP_FSETSTAT: {
        auto* o = Find(msg);
        if (o == nullptr) return BadHandle(msg);
        return Cmd(msg, WithAttrs(Req("Setstat", o->path), msg->attr));
      }
      case SSH_FXP_MKDIR: return Cmd(msg, Req("Mkdir", Path(msg)));
      case SSH_FXP_RMDIR: return Cmd(msg, Req("Rmdir", Path(msg)));
      case SSH_FXP_REMOVE: return Cmd(msg, Req("Remove", Path(msg)));
      case SSH_FXP_RENAME: {
        // For a rename libssh hands over the new name as the data of the message and the old one
        // as its file name.
        const char* to = sftp_client_message_get_data(msg);
        SftpRequest r = Req("Rename", Path(msg));
        r.target = to ? to : "";
        return Cmd(msg, r);
      }
      case SSH_FXP_REALPATH: return RealPath(msg);
      case SSH_FXP_EXTENDED: {
        // The rename of OpenSSH's clients (whose plain rename is this one where the
        // server offers it), with the same rule: an existing target is refused.
        const char* ext = sftp_client_message_get_submessage(msg);
        if (ext != nullptr && std::string_view(ext) == "posix-rename@openssh.com") {
          const char* to = sftp_client_message_get_data(msg);
          SftpRequest r = Req("Rename", Path(msg));
          r.target = to ? to : "";
          return Cmd(msg, r);
        }
        return Reply(msg, SSH_FX_OP_UNSUPPORTED, kSftpErrUnsupported);
      }
      // Filelist knows no "Readlink", so this ends in the unsupported status.
      case SSH_FXP_READLINK: return List(msg, Req("Readlink", Path(msg)));
      default: return Reply(msg, SSH_FX_OP_UNSUPPORTED, kSftpErrUnsupported);
    }
  }

 private:
  static std::string Path(sftp_client_message msg) {
    const char* p = sftp_client_message_get_filename(msg);
    return p ? p : "";
  }

  void Reply(sftp_client_message msg, uint32_t status, std::string_view text) {
    sftp_reply_status(msg, status, std::string(text).c_str());
  }
  void Reply(sftp_client_message msg, const Error& e) { Reply(msg, StatusOf(e), e.msg); }
  void BadHandle(sftp_client_message msg) { Reply(msg, SSH_FX_FAILURE, "invalid handle"); }

  OpenHandle* Find(sftp_client_message msg) {
    // The handle bytes come from the client, so their length is checked before four of them are
    // copied. A null result stands for a malformed, unknown or already closed handle.
    if (msg->handle == nullptr || ssh_string_len(msg->handle) != sizeof(uint32_t)) return nullptr;
    uint32_t id;
    std::memcpy(&id, ssh_string_data(msg->handle), sizeof id);
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : &it->second;
  }

  // A new handle of an open file or folder.
  void ReplyHandle(sftp_client_message msg, std::string path, sfs::FilePtr file, std::unique_ptr<listerat> listing) {
    if (open_.size() >= kMaxHandles) return Reply(msg, SSH_FX_FAILURE, "too many open handles");
    // Counted up before use, so the first id is 1, and ids of closed handles are not handed out
    // again while the counter runs on.
    uint32_t id = ++next_id_;
    OpenHandle h;
    h.path = std::move(path);
    h.file = std::move(file);
    h.listing = std::move(listing);
    open_.emplace(id, std::move(h));
    ssh_string s = ssh_string_new(sizeof id);
    // The id goes out in host byte order, which is enough because the client returns the bytes
    // unread and Find copies them back the same way.
    ssh_string_fill(s, &id, sizeof id);
    sftp_reply_handle(msg, s);
    ssh_string_free(s);
  }

  void Open(sftp_client_message msg) {
    SftpRequest r = Req("", Path(msg));
    r.pflags = sftp_client_message_get_flags(msg);
    Result<sfs::FilePtr> f;
    // The write flag alone picks the branch. OpenOrCreate opens for reading and writing, so a
    // handle asked for with both flags serves both.
    if (r.pflags & kPFlagWrite) {
      r.method = "Put";
      f = h_.Filewrite(r);
    } else {
      r.method = "Get";
      f = h_.Fileread(r);
    }
    if (!f) return Reply(msg, f.error());
    ReplyHandle(msg, r.path, std::move(*f), nullptr);
  }

  void Close(sftp_client_message msg) {
    auto* o = Find(msg);
    if (o == nullptr) return BadHandle(msg);
    Status st = Ok();
    if (o->file) st = o->file->Close();
    uint32_t id;
    // The id is taken again because erase needs the key, and o is dangling afterwards. The entry
    // goes even when closing failed; the client still gets that error, but cannot use the handle
    // again.
    std::memcpy(&id, ssh_string_data(msg->handle), sizeof id);
    open_.erase(id);
    if (!st) return Reply(msg, st.error());
    Reply(msg, SSH_FX_OK, "");
  }

  void Read(sftp_client_message msg) {
    auto* o = Find(msg);
    if (o == nullptr || !o->file) return BadHandle(msg);
    buf_.resize(std::min(msg->len, kMaxRead));
    size_t got = 0;
    // One ReadAt may return less than asked, so the loop goes on until the buffer is full or the
    // file ends.
    while (got < buf_.size()) {
      auto n = o->file->ReadAt(std::span<char>(buf_.data() + got, buf_.size() - got),
                               static_cast<int64_t>(msg->offset + got));
      if (n && *n > 0) {
        got += *n;
        continue;
      }
      // Bytes already read are sent even if a later piece failed; the error then has a chance to
      // show on the client's next read. Only a failure before the first byte is reported here.
      if (got > 0 || (n && *n == 0) || (!n && n.error().Is(sfs::ErrEOF().error()))) break;
      return Reply(msg, n.error());
    }
    if (got == 0) return Reply(msg, SSH_FX_EOF, "EOF");
    sftp_reply_data(msg, buf_.data(), static_cast<int>(got));
  }

  void Write(sftp_client_message msg) {
    auto* o = Find(msg);
    if (o == nullptr || !o->file) return BadHandle(msg);
    std::string_view data;
    if (msg->data != nullptr) data = {static_cast<const char*>(ssh_string_data(msg->data)), ssh_string_len(msg->data)};
    size_t done = 0;
    while (done < data.size()) {
      auto n = o->file->WriteAt(data.substr(done), static_cast<int64_t>(msg->offset + done));
      if (!n) return Reply(msg, n.error());
      // Without this a WriteAt that accepts nothing would keep the loop running for ever.
      if (*n == 0) return Reply(msg, SSH_FX_FAILURE, "short write");
      done += *n;
    }
    Reply(msg, SSH_FX_OK, "");
  }

  void OpenDir(sftp_client_message msg) {
    SftpRequest r = Req("List", Path(msg));
    auto l = h_.Filelist(r);
    if (!l) return Reply(msg, l.error());
    ReplyHandle(msg, r.path, nullptr, std::move(*l));
  }

  void ReadDir(sftp_client_message msg) {
    auto* o = Find(msg);
    if (o == nullptr || !o->listing) return BadHandle(msg);
    std::vector<SftpEntry> window(kListWindow);
    auto [n, st] = o->listing->ListAt(window, o->next);
    // The end of the listing is reported only once no entry is left, so a short last window is
    // sent first and the next request gets EOF. An Info failure after some entries waits for the
    // next request in the same way.
    if (n == 0) return st ? Reply(msg, SSH_FX_EOF, "EOF") : Reply(msg, st.error());
    o->next += n;
    for (size_t i = 0; i < n; ++i) {
      sftp_attributes_struct a;
      FillAttrs(window[i], a);
      sftp_reply_names_add(msg, window[i].name.c_str(), LongName(window[i]).c_str(), &a);
    }
    sftp_reply_names(msg);
  }

  void Stat(sftp_client_message msg, const std::string& path) {
    auto l = h_.Filelist(Req("Stat", path));
    if (!l) return Reply(msg, l.error());
    auto e = h_.StatEntry(path);
    if (!e) return Reply(msg, e.error());
    sftp_attributes_struct a;
    FillAttrs(*e, a);
    sftp_reply_attr(msg, &a);
  }

  void List(sftp_client_message msg, const SftpRequest& r) {
    auto l = h_.Filelist(r);
    if (!l) return Reply(msg, l.error());
    Reply(msg, SSH_FX_OP_UNSUPPORTED, kSftpErrUnsupported);
  }

  void Cmd(sftp_client_message msg, const SftpRequest& r) {
    if (auto st = h_.Filecmd(r); !st) return Reply(msg, st.error());
    Reply(msg, SSH_FX_OK, "");
  }

  void RealPath(sftp_client_message msg) {
    // Works on the text alone, without asking the file system, so a missing path gets an answer
    // too. The leading slash anchors relative names at the login's root: an empty path gives "/".
    std::string p = sutils::CleanPath("/" + Path(msg));
    sftp_attributes_struct a;
    std::memset(&a, 0, sizeof a);
    sftp_reply_name(msg, p.c_str(), &a);
  }

  sftp_session sftp_;
  RootHandler& h_;
  std::map<uint32_t, OpenHandle> open_;
  uint32_t next_id_ = 0;
  std::vector<char> buf_;
};

}  // namespace

// Runs until libssh delivers no further message, then tells how the session ended. Session and
// channel stay the caller's; err gets a text when the result is kError.
SftpEnd ServeSftp(ssh_session session, ssh_channel channel, RootHandler& h, std::string& err) {
  sftp_session sftp = sftp_server_new(session, channel);
  if (sftp == nullptr) {
    err = ssh_get_error(session);
    return SftpEnd::kError;
  }
  if (sftp_server_init(sftp) < 0) {
    err = ssh_get_error(session);
    sftp_server_free(sftp);
    return SftpEnd::kError;
  }
  {
    // The inner scope destroys the session, with its open files and listings, before the sftp
    // object it points to is freed.
    Session s(sftp, h);
    while (sftp_client_message msg = sftp_get_client_message(sftp)) {
      s.Handle(msg);
      sftp_client_message_free(msg);
    }
  }
  sftp_server_free(sftp);
  // Tested before the error text, so a client that simply went away counts as disconnected even if
  // libssh left a message behind.
  if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel) || !ssh_is_connected(session)) {
    return SftpEnd::kDisconnected;
  }
  err = ssh_get_error(session);
  return err.empty() ? SftpEnd::kClean : SftpEnd::kError;
}

}  // namespace tvl::core::fsshare
