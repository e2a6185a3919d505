/*
 * Walks archives entry by entry and runs the background tasks that extract an archive or pack
 * files into a ZIP. OpenedArchive feeds a handler from libarchive or from a folder unpacked by a
 * program. The extract task walks it twice, first to add up sizes, then with Extractor writing
 * into a hidden folder that is renamed or merged into place. The compress task feeds a ZipOut and
 * renames its part file at the end. Passwords bypass the payload: the Start functions hold them in
 * a map by task uuid, and Run fetches and drops them.
 */
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/task-center/client.h"
#include "common/zipstream/zip_writer.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;
using taskcenter::TaskDO;
using vfs::VFSPtr;

// 262,144 bytes. Extraction checks for a cancel and the size caps once per block, so this also
// bounds the data handled between two checks.
constexpr size_t kBlock = 256 * 1024;
// The texts that end in a colon are prefixes: Unsafe appends the entry name to this one, and
// CheckMerge appends the destination path to kErrTypeConflict.
constexpr std::string_view kErrUnsafeEntry = "压缩包条目不安全: ";
constexpr std::string_view kErrTooLarge = "解压数据超过上限";
constexpr std::string_view kErrTooManyEntries = "压缩包条目过多";
constexpr std::string_view kErrTypeConflict = "目标已有同名的文件或文件夹: ";

// Guards the limits, the environment and the password map. LimitsRef, EnvRef and Passwords hand
// out bare references without locking, so their callers must hold it; it is not recursive, so code
// that holds it must not call Env or GetArchiveLimits.
std::mutex mu;
ArchiveLimits& LimitsRef() {
  // Allocated on first use and not freed, so the object outlives static destruction and stays
  // valid for a task thread still running at exit.
  static auto* l = new ArchiveLimits();
  return *l;
}
ArchiveEnv& EnvRef() {
  static auto* e = new ArchiveEnv();
  return *e;
}
// Returns a copy, so the hooks in it are called without the mutex held and may themselves use the
// functions that lock it.
ArchiveEnv Env() {
  std::lock_guard lk(mu);
  return EnvRef();
}
// Passwords of queued and running tasks, by task uuid. Never stored or logged.
std::map<std::string, std::string>& Passwords() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}
void HoldPassword(const std::string& uuid, const std::string& pw) {
  // An empty password is not stored. PasswordOf answers "" for an unknown uuid, so no password and
  // no entry read the same.
  if (pw.empty()) return;
  std::lock_guard lk(mu);
  Passwords()[uuid] = pw;
}
// Copies the password under the lock and leaves the entry in place; removal is the work of
// DropPassword.
std::string PasswordOf(const std::string& uuid) {
  std::lock_guard lk(mu);
  auto it = Passwords().find(uuid);
  return it == Passwords().end() ? "" : it->second;
}
void DropPassword(const std::string& uuid) {
  std::lock_guard lk(mu);
  Passwords().erase(uuid);
}
// Declared first in both Run methods, so the password leaves the map on every way out of them,
// early error returns included.
struct PasswordRelease {
  std::string uuid;
  ~PasswordRelease() { DropPassword(uuid); }
};

std::unexpected<Error> KeyFail(std::string_view key) { return std::unexpected(Error(core::i18n::TrDefault(key))); }

// The last element of the path: "docs/a.txt" is first made "/docs/a.txt" and gives "a.txt". The
// root gives an empty string. The added slash guarantees that rfind finds one.
std::string Base(std::string_view path) {
  std::string c = sutils::CleanPath(std::string("/") + std::string(path));
  return c.substr(c.rfind('/') + 1);
}
std::string Dir(std::string_view path) {
  std::string c = sutils::CleanPath(std::string("/") + std::string(path));
  auto slash = c.rfind('/');
  // "/docs/a.txt" gives "/docs". In "/a.txt" the slash is at 0, where the substr would be empty,
  // so the root is returned.
  return slash == 0 ? "/" : c.substr(0, slash);
}
std::string Join(std::string_view a, std::string_view b) { return sutils::JoinPath({"/", a, b}); }

std::string RandomHex(int n) {
  // One generator per thread, so no lock is needed. Each digit carries 4 bits: 16 digits make 64
  // bits. This serves to keep temporary names apart; the generator is not fit for secrets.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kHex[rng() % 16]);
  return s;
}

Result<VFSPtr> Load(const UGN& ugn, const ufi::UFI& u) {
  configs::VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

// Strict check that decides between UTF-8 and GBK in DecodeEntryName. n is the number of
// continuation bytes that the lead byte announces. Lead bytes 0xC0 and 0xC1 are refused because
// they could only start overlong forms, and those above 0xF4 because they exceed the Unicode
// range.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    // The last continuation byte is at i + n and must exist. A string that ends in the middle of a
    // character is invalid, and the loop below would read past its end.
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (n > 0) {
      // Some lead bytes narrow the range of the second byte: after 0xE0 and 0xF0 low values are
      // overlong forms, after 0xED high values are surrogates, and after 0xF4 values from 0x90 lie
      // above U+10FFFF.
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
        return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> FromGBK(const std::string& raw) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A two-byte GBK character takes at most three bytes in UTF-8, so twice the input leaves room to
  // spare; the 4 covers very short names.
  std::string out(raw.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* o = out.data();
  size_t out_left = out.size();
  size_t r = ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  // iconv answers -1 for an invalid or cut-off sequence. Such a name is given up as a whole rather
  // than returned half converted.
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// ---- Reading through libarchive --------------------------------------------------

// The archive file as libarchive's source.
struct Source {
  // Borrowed from OpenedArchive, which keeps the file open for the length of the walk.
  fs::File* f;
  // Lives here and not in ReadCb, because libarchive goes on using the returned pointer after the
  // callback has returned.
  std::vector<char> buf = std::vector<char>(kBlock);
};
la_ssize_t ReadCb(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  auto n = s->f->Read(std::span<char>(s->buf.data(), s->buf.size()));
  if (!n) {
    // libarchive takes 0 as the end of the input, while File reports the end as an error, so the
    // two are translated here. Real errors are stored in the archive so that archive_error_string
    // can return them later.
    if (fs::IsEOF(n.error())) return 0;
    archive_set_error(a, EIO, "%s", n.error().msg.c_str());
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}
la_int64_t SeekCb(struct archive*, void* data, la_int64_t off, int whence) {
  auto* s = static_cast<Source*>(data);
  auto r = s->f->Seek(off, whence);
  return r ? *r : ARCHIVE_FATAL;
}
la_int64_t SkipCb(struct archive*, void* data, la_int64_t n) {
  auto* s = static_cast<Source*>(data);
  auto r = s->f->Seek(n, 1);
  // Moves relative to the current position. After a failed seek the answer 0 says that nothing was
  // skipped, and libarchive reads over the bytes instead.
  return r ? n : 0;
}

enum class Kind { kOther, kZip, k7z, kRar };
Kind Sniff(fs::File& f) {
  char head[8] = {};
  auto n = f.ReadAt(std::span<char>(head, sizeof head), 0);
  // The view covers just the bytes that were read, so a file shorter than a signature cannot match
  // it, and a failed read gives an empty view and kOther.
  std::string_view h(head, n ? *n : 0);
  if (h.starts_with(std::string_view("7z\xBC\xAF\x27\x1C", 6))) return Kind::k7z;
  if (h.starts_with("Rar!\x1A\x07")) return Kind::kRar;
  if (h.starts_with("PK")) return Kind::kZip;
  return Kind::kOther;
}

// Whether a RAR 5 archive holds encrypted entries (or encrypted headers). libarchive
// does not tell: it hands out the cipher text of such an entry as its content. Reads
// the block headers only; a header that does not parse ends the look with "no".
bool Rar5Encrypted(fs::File& f, int64_t size) {
  constexpr int64_t kSignature = 8;
  // The two limits keep a damaged file from causing a huge allocation or a very long scan: a
  // header size above 2,097,152 bytes ends the look before head is resized, and at most 1,048,576
  // blocks are visited.
  constexpr uint64_t kMaxHeader = 2u << 20;
  constexpr int kMaxBlocks = 1 << 20;
  char sig[kSignature] = {};
  auto got = f.ReadAt(std::span<char>(sig, sizeof sig), 0);
  // The explicit length 8 is needed: the signature ends in a zero byte, which a string_view made
  // from the bare literal would drop.
  if (!got || *got != sizeof sig || std::string_view(sig, sizeof sig) != std::string_view("Rar!\x1A\x07\x01\x00", 8)) {
    return false;
  }
  // A vint of `buf` from `*pos`: 7 bits a byte, low bits first.
  auto vint = [](std::string_view buf, size_t* pos, uint64_t* out) {
    // The bytes 0x85 0x01 give 5 + (1 << 7) = 133: the high bit of the first byte says that
    // another one follows. Fails when the buffer ends first or when 10 bytes all carry that bit.
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && *pos < buf.size(); shift += 7) {
      auto b = static_cast<uint8_t>(buf[(*pos)++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;
  };
  int64_t off = kSignature;
  std::string head;
  for (int i = 0; i < kMaxBlocks && off < size; ++i) {
    char pre[14] = {};  // CRC-32 and the header size (a vint of at most 3 bytes in practice)
    auto n = f.ReadAt(std::span<char>(pre, sizeof pre), off);
    if (!n || *n < 5) return false;
    std::string_view pv(pre, *n);
    // Steps over the 4 bytes of the CRC, which is not checked. After the vint, pos is the distance
    // from the start of the block to its header, so a one-byte size leaves it at 5.
    size_t pos = 4;
    uint64_t hsize = 0;
    if (!vint(pv, &pos, &hsize) || hsize == 0 || hsize > kMaxHeader) return false;
    head.resize(hsize);
    auto h = f.ReadAt(std::span<char>(head.data(), head.size()), off + static_cast<int64_t>(pos));
    if (!h || *h != hsize) return false;
    std::string_view hv(head);
    size_t p = 0;
    // The order of the fields is fixed: type, flags, then the extra size if bit 1 is set and the
    // data size if bit 2 is set. Reading them in another order would give wrong values.
    uint64_t type = 0, flags = 0, extra = 0, data = 0;
    if (!vint(hv, &p, &type) || !vint(hv, &p, &flags)) return false;
    if ((flags & 1) && !vint(hv, &p, &extra)) return false;
    if ((flags & 2) && !vint(hv, &p, &data)) return false;
    if (type == 4) return true;  // the headers themselves are encrypted
    if ((type == 2 || type == 3) && (flags & 1) && extra <= hv.size()) {
      // The extra area is the tail of the header: with a header of 40 bytes and an extra size of
      // 12, its records start at 28. The bound in the condition above keeps the subtraction from
      // wrapping.
      size_t q = hv.size() - extra;
      while (q < hv.size()) {
        uint64_t rsize = 0, rtype = 0;
        size_t start = q;
        if (!vint(hv, &q, &rsize)) return false;
        // A record's size counts from its type field, so the next record starts at body + rsize,
        // however many bytes the type took.
        size_t body = q;
        if (!vint(hv, &q, &rtype)) return false;
        if (rtype == 1) return true;  // an encryption record
        if (rsize > hv.size() - body) return false;
        q = body + rsize;
        if (q <= start) return false;
      }
    }
    if (type == 5) return false;  // end of the archive
    // Checked before the cast and the addition, so that off cannot overflow. With off 8, pos 5, a
    // header of 30 and data of 100, the next block is at 143.
    if (data > static_cast<uint64_t>(size)) return false;
    off += static_cast<int64_t>(pos + hsize + data);
  }
  return false;
}

// Maps the file type bits of a mode to the type numbers of the file service. Anything unknown,
// including a mode without type bits, counts as a regular file (1), the type that the compress
// task packs.
uint8_t TypeOfMode(uint32_t m) {
  switch (m & S_IFMT) {
    case S_IFDIR: return 2;
    case S_IFLNK: return 7;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFCHR: return 3;
    default: return 1;
  }
}

// Builds the listing record of an entry. The name is the last element after trailing slashes are
// cut, so "docs/photos/" gives "photos"; without the cut a folder would get an empty name. The
// time is in milliseconds.
fs::TarveFileBasicInfoV2 InfoOf(const std::string& name, uint32_t mode, int64_t size, int64_t mtime_ms) {
  fs::TarveFileBasicInfoV2 i;
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  i.Name = n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
  i.Type = TypeOfMode(mode);
  i.IsDir = (mode & S_IFMT) == S_IFDIR;
  i.Size = size;
  i.Mtime = mtime_ms;
  return i;
}

// One archive opened for walking, possibly more than once. An encrypted 7z or RAR
// archive is unpacked by its program into a scratch folder at Open and walked there.
class OpenedArchive {
 public:
  // The object owns an open file and perhaps a scratch folder, both released in the destructor. A
  // copy would release them twice, hence the deleted copy operations.
  OpenedArchive() = default;
  OpenedArchive(const OpenedArchive&) = delete;
  OpenedArchive& operator=(const OpenedArchive&) = delete;
  ~OpenedArchive() {
    if (file_) (void)file_->Close();
    if (!scratch_.empty()) {
      std::error_code ec;
      // Takes the error_code form so that a failed removal cannot throw out of the destructor.
      stdfs::remove_all(scratch_, ec);
    }
  }

  // Opens the file, looks at its first bytes and chooses how Walk will read it. Call it once, and
  // call Walk only after it succeeded: with a password, a 7z or RAR archive is already unpacked
  // here, so this can take as long as a full extraction.
  Status Open(std::stop_token ctx, const UGN& ugn, const ufi::UFI& u, const std::string& password) {
    auto m = Load(ugn, u);
    if (!m) return std::unexpected(m.error());
    auto f = (*m)->Backend()->OpenFile(u.FullPath, O_RDONLY, 0);
    if (!f) return std::unexpected(f.error());
    file_ = std::move(*f);
    if (auto st = file_->Stat(); st) size_ = st->Size;
    kind_ = Sniff(*file_);
    password_ = password;
    name_ = Base(u.FullPath);
    if (!password.empty() && (kind_ == Kind::k7z || kind_ == Kind::kRar)) return Unpack(ctx);
    // Reached for RAR archives without a password only, since those with one have gone to Unpack
    // above. The result makes WalkLibarchive lock every entry's content.
    if (kind_ == Kind::kRar) rar5_encrypted_ = Rar5Encrypted(*file_, size_);
    return Ok();
  }

  int64_t Size() const { return size_; }

  // Each call starts from the first entry again, which the extract task relies on for its two
  // passes. A filled scratch_ is the mark that the content was unpacked to disk.
  Status Walk(std::stop_token ctx, const EntryHandler& h) {
    if (!scratch_.empty()) return WalkScratch(ctx, h);
    return WalkLibarchive(ctx, h);
  }

 private:
  Status Unpack(std::stop_token ctx) {
    const ArchiveLimits lim = GetArchiveLimits();
    std::string base = lim.scratch_dir.empty() ? sutils::RootPath("/tmp") : sutils::RootPath(lim.scratch_dir);
    std::error_code ec;
    stdfs::create_directories(base, ec);
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates
    // the folder for the current user only.
    std::string tmpl = base + "/tvl-unpack-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Err(std::string("scratch folder: ") + std::strerror(errno));
    // Stored before anything else can fail, so that the destructor removes the folder on every
    // later error.
    scratch_ = tmpl;
    std::string host;
    if (auto* mf = dynamic_cast<mountedfs::MountedFile*>(file_.get()); mf != nullptr) {
      // Names the file through this process's descriptor, so the program opens the very file that
      // was sniffed even if its path has changed since. It must carry the own pid, as "self" would
      // mean the child, and file_ must stay open while the program runs.
      host = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(mf->Fd());
    } else {
      // Not a host file: a private copy beside the scratch folder, within the caps.
      host = scratch_ + ".src";
      int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return Err(std::string("scratch copy: ") + std::strerror(errno));
      std::vector<char> buf(kBlock);
      (void)file_->Seek(0, 0);
      Status copied = Ok();
      for (;;) {
        auto n = file_->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) {
          if (!fs::IsEOF(n.error())) copied = std::unexpected(n.error());
          break;
        }
        if (*n == 0) break;
        // A partial write counts as a failure too, so the program does not get a truncated
        // archive.
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
          copied = Err("scratch copy: short write");
          break;
        }
      }
      ::close(fd);
      if (!copied) return copied;
    }
    std::string out = scratch_ + "/out";
    stdfs::create_directory(out, ec);
    Status st = UnpackWithProgram(ctx, kind_ == Kind::kRar, host, out, password_, size_);
    // Compared by name so that just the private copy is deleted and not the /proc path. Done
    // before st is looked at, so the copy also goes when the program fails.
    if (host == scratch_ + ".src") ::unlink(host.c_str());
    if (!st) return st;
    scratch_out_ = out;
    return Ok();
  }

  Status WalkScratch(std::stop_token ctx, const EntryHandler& h) {
    std::vector<std::string> rels;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(scratch_out_, stdfs::directory_options::none, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      rels.push_back(stdfs::relative(it->path(), scratch_out_).string());
    }
    if (ec) return Err("walk unpacked archive: " + ec.message());
    // Gives both walks the same order and puts a folder before its content, since "a" is a prefix
    // of "a/b" and sorts first.
    std::sort(rels.begin(), rels.end());
    for (const auto& rel : rels) {
      if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
      std::string host = scratch_out_ + "/" + rel;
      struct stat st {};
      if (::lstat(host.c_str(), &st) != 0) continue;
      ArchiveEntry e;
      // Marks folders with a trailing slash, as archive formats do. InfoOf cuts it off again for
      // the display name.
      e.name = S_ISDIR(st.st_mode) ? rel + "/" : rel;
      e.mode = st.st_mode;
      e.info = InfoOf(rel, st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, int64_t{st.st_mtime} * 1000);
      if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
        e.link_target = n > 0 ? target.substr(0, static_cast<size_t>(n)) : "";
        e.info.Size = 0;
      }
      int fd = -1;
      if (S_ISREG(st.st_mode)) fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // Usable only while the handler runs, because the descriptor is closed as soon as h returns.
      // An entry that is no regular file keeps fd at -1 and ends at once with 0 bytes.
      e.read = [fd](std::span<char> b) -> Result<size_t> {
        if (fd < 0) return size_t{0};
        ssize_t n = ::read(fd, b.data(), b.size());
        if (n < 0) return Err(std::string("read: ") + std::strerror(errno));
        return static_cast<size_t>(n);
      };
      auto r = h(ctx, e);
      if (fd >= 0) ::close(fd);
      if (!r) return std::unexpected(r.error());
      // The handler's way to stop early without an error. The other actions go on to the next
      // entry.
      if (*r == vfs::WalkAction::kSkipAll) return Ok();
    }
    return Ok();
  }

  Status WalkLibarchive(std::stop_token ctx, const EntryHandler& h) {
    // A new reader is made for each walk, but the file is shared with the walk before it, so its
    // position has to go back to the start.
    if (auto r = file_->Seek(0, 0); !r) return std::unexpected(r.error());
    struct archive* a = archive_read_new();
    // Frees the reader on every return below. Closures that captured the reader are dead from then
    // on.
    struct Closer {
      struct archive* a;
      ~Closer() { archive_read_free(a); }
    } closer{a};
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // ZIP, 7z and RAR carry passwords; the other formats get none.
    if (!password_.empty() && kind_ != Kind::kOther) archive_read_add_passphrase(a, password_.c_str());
    Source src{file_.get()};
    archive_read_set_callback_data(a, &src);
    archive_read_set_read_callback(a, ReadCb);
    // 7z and the central directory of a ZIP sit at places that need random access, so without a
    // seek callback these archives could not be read properly.
    archive_read_set_seek_callback(a, SeekCb);
    archive_read_set_skip_callback(a, SkipCb);
    if (archive_read_open1(a) != ARCHIVE_OK) return Unidentified(a);
    for (bool first = true;; first = false) {
      if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
      struct archive_entry* ae = nullptr;
      int r = archive_read_next_header(a, &ae);
      if (r == ARCHIVE_EOF) {
        // A lone compressed file of nothing reads as an empty archive: no archive.
        if (first && archive_filter_count(a) > 1 && archive_format(a) == ARCHIVE_FORMAT_EMPTY) {
          return KeyFail(kKeyArchiverFormatErr);
        }
        return Ok();
      }
      // The status codes are negative and fall with severity, so this lets success and warnings
      // through and stops at ARCHIVE_FAILED and ARCHIVE_FATAL. On the first header a failure means
      // that the format was not recognised.
      if (r < ARCHIVE_WARN) {
        if (first) return Unidentified(a);
        const char* es = archive_error_string(a);
        return Err(es ? es : "archive read error");
      }
      if (first && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
        return KeyFail(kKeyArchiverFormatErr);
      }
      ArchiveEntry e;
      const char* utf8 = archive_entry_pathname_utf8(ae);
      const char* mbs = archive_entry_pathname(ae);
      // Names without the UTF-8 mark come through as stored; GBK is decoded later.
      e.name = mbs ? mbs : (utf8 ? utf8 : "");
      // Takes libarchive's own conversion when the stored bytes are not valid UTF-8 but it could
      // convert them. When it could not, the raw bytes stay for DecodeEntryName.
      if (utf8 && !ValidUTF8(e.name)) e.name = utf8;
      e.mode = archive_entry_mode(ae);
      // A ZIP written as a stream may not give the size ahead of the data. Such an entry counts as
      // 0, so the total of the first extract pass can be smaller than what is written later.
      int64_t size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : 0;
      e.info = InfoOf(DecodeEntryName(e.name), e.mode, size, int64_t{archive_entry_mtime(ae)} * 1000);
      if (const char* l = archive_entry_symlink(ae); l) e.link_target = l;
      if (const char* hl = archive_entry_hardlink(ae); hl) e.hardlink = hl;
      // libarchive hands out the bytes of an encrypted RAR entry as they are stored (it
      // cannot decrypt RAR), and nothing decrypts an entry without a password: such an
      // entry is listed, but its content cannot be read.
      const bool locked = rar5_encrypted_ ||
                          (archive_entry_is_data_encrypted(ae) && (kind_ == Kind::kRar || password_.empty()));
      // Reads from the entry the reader currently stands on, so the handler has to take the
      // content before it returns; the next header moves the reader on. A locked entry fails here
      // and not earlier, which keeps listing possible.
      e.read = [a, locked](std::span<char> b) -> Result<size_t> {
        if (locked) return Err(std::string(kErrWrongPassword));
        la_ssize_t n = archive_read_data(a, b.data(), b.size());
        if (n < 0) {
          const char* es = archive_error_string(a);
          return Err(es ? es : "archive read error");
        }
        return static_cast<size_t>(n);
      };
      auto res = h(ctx, e);
      if (!res) return std::unexpected(res.error());
      if (*res == vfs::WalkAction::kSkipAll) return Ok();
    }
  }

  // The error of an archive that could not be identified: a lone compressed file holds
  // no entries ("error.fs.archiver_format_err"); anything else is the reader's error.
  Status Unidentified(struct archive* a) {
    // The filter count includes the pass-through layer at the bottom, so a value above 1 means
    // that a compression was recognised around the content.
    if (archive_filter_count(a) > 1 || archive_format(a) != 0) return KeyFail(kKeyArchiverFormatErr);
    static constexpr std::string_view kCompressed[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".z", ".br"};
    // Falls back to the file name when no compression was recognised. It is lowered first, so
    // "NOTES.GZ" matches ".gz".
    std::string lower = name_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto ext : kCompressed) {
      if (lower.ends_with(ext)) return KeyFail(kKeyArchiverFormatErr);
    }
    const char* es = archive_error_string(a);
    return Err(es ? es : "Unrecognized archive format");
  }

  // Owned, and open until the destructor runs: libarchive reads from it during a walk, and the
  // unpack program may read through its descriptor.
  fs::FilePtr file_;
  int64_t size_ = 0;
  Kind kind_ = Kind::kOther;
  bool rar5_encrypted_ = false;
  // scratch_ is empty unless Unpack has made the folder. scratch_out_ is its "out" subfolder and
  // is set only after the program succeeded.
  std::string password_, name_, scratch_, scratch_out_;
};

// ---- Extraction --------------------------------------------------------------------

// The components of a relative entry name, or nothing when the name is absolute or
// steps to a parent folder.
std::optional<std::vector<std::string>> SafeParts(std::string_view name) {
  // Both kinds of slash count as separators, so "a\..\b" is refused like "a/../b". Empty and "."
  // components are dropped: "./a//b/" gives a and b, and "./" gives an empty list, which is not
  // the same as a refusal.
  if (name.starts_with("/") || name.starts_with("\\")) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view p = name.substr(i, j - i);
    if (p == "..") return std::nullopt;
    if (!p.empty() && p != ".") parts.emplace_back(p);
    i = j + 1;
  }
  return parts;
}
std::string JoinParts(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// True when a link at `rel` with `target` stays inside the extraction root.
bool LinkStaysInside(const std::vector<std::string>& rel, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  // Starts in the folder that holds the link and follows the target by text alone. For a link at
  // a/b/l the stack is [a, b]: "../../x" ends at [x] and is accepted, while "../../../x" pops an
  // empty stack and is refused, even if it would lead back inside.
  std::vector<std::string> stack(rel.begin(), rel.end() - (rel.empty() ? 0 : 1));
  size_t i = 0;
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view p = target.substr(i, j - i);
    if (p == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!p.empty() && p != ".") {
      stack.emplace_back(p);
    }
    i = j + 1;
  }
  return true;
}

std::unexpected<Error> Unsafe(std::string_view name) {
  return std::unexpected(Error(std::string(kErrUnsafeEntry) + std::string(name)));
}

// Writes the entries of one walk below tmp_. One object must serve the whole archive, because the
// entry count, the byte count and the set of links add up over all entries.
class Extractor {
 public:
  Extractor(TaskDO& task, VFSPtr dm, std::string tmp, int64_t archive_size)
      : task_(task), dm_(std::move(dm)), tmp_(std::move(tmp)), archive_size_(archive_size),
        lim_(GetArchiveLimits()), on_block_(Env().on_block) {}

  // Handler for one entry: checks the count, the name and the links seen so far, creates the
  // parent folder and copies the content block by block. An error ends the walk, and the caller
  // then discards tmp_ as a whole, so a half-written file needs no cleanup here.
  vfs::WalkResult Entry(std::stop_token ctx, const ArchiveEntry& e) {
    if (ctx.stop_requested()) return std::unexpected(Error(std::string(kErrTaskCanceled)));
    // Counted before any entry is skipped, so folders and "./" use up the allowance too. With
    // max_entries at 1000, the entry numbered 1001 fails.
    if (++entries_ > lim_.max_entries) return std::unexpected(Error(std::string(kErrTooManyEntries)));
    const std::string name = ParseFullpathInArchiver(e);
    auto parts = SafeParts(name);
    if (!parts) return Unsafe(name);
    if (parts->empty()) return vfs::WalkAction::kContinue;
    const std::string rel = JoinParts(*parts);
    // Nothing is written beneath a link of the archive.
    for (const auto& l : links_) {
      // The added slash limits the match to whole components: a link "a" blocks "a/b" but not
      // "ab".
      if (rel.starts_with(l + "/")) return Unsafe(name);
    }
    const std::string target = Join(tmp_, rel);
    if (e.info.IsDir) {
      task_.IncrementProgress(e.info.Size);
      (void)dm_->Backend()->MkdirAll(target, 0755);
      return vfs::WalkAction::kContinue;
    }
    std::string copy_from;
    if (!e.link_target.empty() || (e.mode & S_IFMT) == S_IFLNK) {
      if (!LinkStaysInside(*parts, e.link_target)) return Unsafe(name);
      links_.insert(rel);
    }
    if (!e.hardlink.empty()) {
      // The name a hard link refers to is decoded and split under the same rules as an entry name,
      // so the copy source also stays below tmp_.
      auto hp = SafeParts(DecodeEntryName(e.hardlink));
      if (!hp || hp->empty()) return Unsafe(name);
      copy_from = Join(tmp_, JoinParts(*hp));
    }
    (void)dm_->Backend()->MkdirAll(Dir(target), 0755);
    auto out = dm_->Backend()->OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (!out) return std::unexpected(out.error());
    fs::FilePtr wf = std::move(*out);
    // Borrows the file from wf. Being declared after it, it is destroyed first and closes the file
    // while wf still owns it.
    struct Closer {
      fs::File* f;
      ~Closer() { (void)f->Close(); }
    } close_out{wf.get()};
    // A copy, since a hard link may replace it below. If the named file cannot be opened, the
    // entry's own reader stays in use.
    std::function<Result<size_t>(std::span<char>)> read = e.read;
    fs::FilePtr src;
    if (!copy_from.empty()) {
      // A hard link inside the archive: the content of the entry it names, written
      // before it.
      auto in = dm_->Backend()->OpenFile(copy_from, O_RDONLY, 0);
      if (in) {
        src = std::move(*in);
        // Turns the end-of-file error into 0, which the loop below takes as the end. It holds src
        // by reference, so src must live as long as read is used.
        read = [&src](std::span<char> b) -> Result<size_t> {
          auto n = src->Read(b);
          if (!n && fs::IsEOF(n.error())) return size_t{0};
          return n;
        };
      }
    }
    std::vector<char> buf(kBlock);
    Status copied = Ok();
    for (;;) {
      auto n = read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        copied = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      if (ctx.stop_requested()) {
        copied = Err(std::string(kErrTaskCanceled));
        break;
      }
      // Added before the write, so the block that crosses a cap does not reach the storage.
      written_ += static_cast<int64_t>(*n);
      // The ratio matters only above the floor. With a floor of 50 MB, a ratio of 100 and an
      // archive of 1 MB, 60 MB pass and 101 MB fail; an archive of 1 KB may still grow to 40 MB.
      // The max with 1 stands in for an archive size of 0.
      if (written_ > lim_.max_total_bytes ||
          (written_ > lim_.ratio_floor && written_ > lim_.max_ratio * std::max<int64_t>(archive_size_, 1))) {
        copied = Err(std::string(kErrTooLarge));
        break;
      }
      if (auto w = wf->Write(std::string_view(buf.data(), *n)); !w) {
        copied = std::unexpected(w.error());
        break;
      }
      task_.IncrementProgress(static_cast<int64_t>(*n));
      if (on_block_) on_block_(ctx);
    }
    if (src) (void)src->Close();
    if (!copied) return std::unexpected(copied.error());
    return vfs::WalkAction::kContinue;
  }

 private:
  // Held by reference, so the task must outlive the extractor.
  TaskDO& task_;
  VFSPtr dm_;
  std::string tmp_;
  int64_t archive_size_;
  // A copy taken at construction: a later SetArchiveLimits does not change a running extraction.
  ArchiveLimits lim_;
  std::function<void(std::stop_token)> on_block_;
  std::set<std::string> links_;
  int64_t entries_ = 0;
  int64_t written_ = 0;
};

// Whether everything below `from` can be moved onto `to`: files replace files and
// folders merge; a file against a folder cannot.
Status CheckMerge(const VFSPtr& m, const std::string& from, const std::string& to) {
  // The extract task runs this over the whole tree before Merge, so a conflict is found before
  // anything has moved. Where nothing exists at the destination the subtree needs no look, because
  // Merge moves it with a single rename.
  auto dst = m->Stat(to);
  if (!dst) return Ok();
  auto src = m->Stat(from);
  if (!src) return std::unexpected(src.error());
  if (src->IsDir != dst->IsDir) return std::unexpected(Error(std::string(kErrTypeConflict) + to));
  if (!src->IsDir) return Ok();
  auto entries = m->ReadDir(from);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (auto r = CheckMerge(m, Join(from, e->Name()), Join(to, e->Name())); !r) return r;
  }
  return Ok();
}
// Relies on CheckMerge having passed, as it does not compare types itself. If the destination has
// photos/1.jpg and the archive brings photos/1.jpg and photos/2.jpg, photos is entered, the first
// file replaces the old one and the second is moved in. Emptied source folders stay behind for the
// caller to remove.
Status Merge(const VFSPtr& m, const std::string& from, const std::string& to) {
  auto dst = m->Stat(to);
  if (!dst) return m->Backend()->Rename(from, to);
  if (!dst->IsDir) return m->Backend()->Rename(from, to);
  auto entries = m->ReadDir(from);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (auto r = Merge(m, Join(from, e->Name()), Join(to, e->Name())); !r) return r;
  }
  return Ok();
}

std::string TitlePath(const std::string& serialized) {
  auto u = ufi::NewUFIFromSerialize(serialized);
  // A text that does not parse is shown as it is, since the result is used for a title only.
  return u ? u->FullPath : serialized;
}

Status Request(std::shared_ptr<TaskDO> task) {
  auto env = Env();
  // When the environment supplies request_task, it takes the place of the task center, which then
  // need not be started.
  if (env.request_task) return env.request_task(std::move(task));
  auto client = taskcenter::Client();
  if (!client) return Err("task center not started");
  return client->RequestTask(task);
}

// ---- Compression -------------------------------------------------------------------

// Where the archive's bytes go: the ZIP writer of the file service, or libarchive's
// ZIP writer with AES-256 when there is a password.
class ZipOut {
 public:
  virtual ~ZipOut() = default;
  virtual Status Dir(const std::string& name, int64_t mtime_ms) = 0;
  virtual Status File(const std::string& name, int64_t mtime_ms, const zipstream::Reader& read) = 0;
  // Must be called once after the last entry: a ZIP has its directory at the end and cannot be
  // opened without it.
  virtual Status Close() = 0;
};

// Passes finished bytes straight on to the file, which it captures by reference and which must
// therefore outlive it.
class PlainZip : public ZipOut {
 public:
  explicit PlainZip(fs::File& f)
      : w_([&f](std::string_view b) -> Status {
          auto n = f.Write(b);
          if (!n) return std::unexpected(n.error());
          return Ok();
        }, 64 * 1024) {}
  Status Dir(const std::string& name, int64_t mtime_ms) override { return w_.AddDir(name, mtime_ms); }
  Status File(const std::string& name, int64_t mtime_ms, const zipstream::Reader& read) override {
    // 0100644 is a regular file with rw-r--r--. The flag after it is false for names of formats
    // that are compressed already.
    return w_.AddFile(name, mtime_ms, 0100644, !zipstream::IsCompressedFormat(name), read);
  }
  Status Close() override { return w_.Close(); }

 private:
  zipstream::ZipWriter w_;
};

// libarchive builds the archive and pushes the bytes through WriteCb into f_. A constructor has no
// return value, so its outcome is kept in ok_, and Put and Close refuse to work when it is false.
class EncryptedZip : public ZipOut {
 public:
  EncryptedZip(fs::File& f, const std::string& password) : f_(f) {
    a_ = archive_write_new();
    archive_write_set_format_zip(a_);
    // 0 turns off blocking, so output goes to the callback without being gathered into fixed
    // blocks or padded at the end.
    archive_write_set_bytes_per_block(a_, 0);
    ok_ = archive_write_set_options(a_, "zip:encryption=aes256,zip:compression=deflate,zip:hdrcharset=UTF-8") ==
              ARCHIVE_OK &&
          archive_write_set_passphrase(a_, password.c_str()) == ARCHIVE_OK &&
          archive_write_open(a_, this, nullptr, WriteCb, nullptr) == ARCHIVE_OK;
  }
  // Freeing an archive that was not closed makes libarchive close it, which can still call
  // WriteCb. The file behind f_ must be open at this point.
  ~EncryptedZip() override { archive_write_free(a_); }
  Status Dir(const std::string& name, int64_t mtime_ms) override { return Put(name + "/", AE_IFDIR | 0755, mtime_ms, nullptr); }
  Status File(const std::string& name, int64_t mtime_ms, const zipstream::Reader& read) override {
    return Put(name, AE_IFREG | 0644, mtime_ms, &read);
  }
  Status Close() override {
    if (!ok_) return Failed();
    if (archive_write_close(a_) != ARCHIVE_OK) return Failed();
    return Ok();
  }

 private:
  static la_ssize_t WriteCb(struct archive*, void* data, const void* buf, size_t n) {
    auto* self = static_cast<EncryptedZip*>(data);
    auto w = self->f_.Write(std::string_view(static_cast<const char*>(buf), n));
    if (!w) {
      // Keeps the storage's own message, because libarchive learns just -1 from the callback.
      // Failed prefers this text over libarchive's.
      self->sink_err_ = w.error().msg;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  Status Failed() {
    if (!sink_err_.empty()) return Err(sink_err_);
    const char* es = archive_error_string(a_);
    return Err(es ? es : "zip write error");
  }
  // Writes one entry from header to end. read is null for a folder, which has no content; for a
  // file it is called until it gives 0.
  Status Put(const std::string& name, unsigned mode, int64_t mtime_ms, const zipstream::Reader* read) {
    if (!ok_) return Failed();
    struct archive_entry* e = archive_entry_new();
    struct Free {
      struct archive_entry* e;
      ~Free() { archive_entry_free(e); }
    } free_e{e};
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_mode(e, mode);
    // The ZIP writer gets whole seconds, so 1500 ms becomes 1.
    archive_entry_set_mtime(e, mtime_ms / 1000, 0);
    // The source may change while it is read, so no size is promised ahead; the writer records the
    // real length after the data.
    if (read) archive_entry_unset_size(e);
    if (archive_write_header(a_, e) < ARCHIVE_WARN) return Failed();
    if (read) {
      std::vector<char> buf(kBlock);
      for (;;) {
        auto n = (*read)(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (archive_write_data(a_, buf.data(), *n) < 0) return Failed();
      }
    }
    if (archive_write_finish_entry(a_) < ARCHIVE_WARN) return Failed();
    return Ok();
  }

  fs::File& f_;
  struct archive* a_ = nullptr;
  bool ok_ = false;
  std::string sink_err_;
};

}  // namespace

// Affects work that starts later. Extractor and Unpack copy the limits once and keep their copy.
void SetArchiveLimits(ArchiveLimits l) {
  std::lock_guard lk(mu);
  LimitsRef() = std::move(l);
}
ArchiveLimits GetArchiveLimits() {
  std::lock_guard lk(mu);
  return LimitsRef();
}
void SetArchiveEnv(ArchiveEnv env) {
  std::lock_guard lk(mu);
  EnvRef() = std::move(env);
}

// UTF-8 is tried first because its rules are strict and GBK text seldom meets them. The bytes D6
// D0 fail, as D0 is no continuation byte, and are decoded as GBK to 中. A name that is neither
// comes back unchanged.
std::string DecodeEntryName(const std::string& raw) {
  if (ValidUTF8(raw)) return raw;
  if (auto g = FromGBK(raw); g) return *g;
  return raw;
}

std::string ParseFullpathInArchiver(const ArchiveEntry& e) { return DecodeEntryName(e.name); }

// Single walk for callers that only need the entries. The archive is closed and its scratch folder
// removed on return, so a handler must not keep an entry's read function.
Status WalkArchive(std::stop_token ctx, const UGN& ugn, const ufi::UFI& u, const std::string& password,
                   const EntryHandler& handler) {
  OpenedArchive a;
  if (auto r = a.Open(ctx, ugn, u, password); !r) return r;
  return a.Walk(ctx, handler);
}

void from_json(const nlohmann::json& j, CompressTaskRecord& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "request must be an object", &j);
  auto get = [&](const char* k, auto& out) {
    // A missing key or a null leaves the field at its default, while a value of the wrong type
    // throws.
    if (auto it = j.find(k); it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("srcUFIs", r.SrcUFIs);
  get("destPUFI", r.DestPUFI);
  get("destFilename", r.DestFilename);
  get("password", r.Password);
}

// The source is parsed here for the title, so a malformed one is refused at once. The destination
// text goes into the payload unparsed and is checked when the task runs.
Status StartExtractTask(const UGN& ugn, const std::string& src_ufi, const std::string& dest_pufi,
                        const std::string& password) {
  auto u = ufi::NewUFIFromSerialize(src_ufi);
  if (!u) return std::unexpected(u.error());
  // The stored payload never holds the password.
  nlohmann::json payload{{"srcUFI", src_ufi}, {"destUFI", dest_pufi}, {"password", ""}};
  auto task = taskcenter::NewTaskDOBuilder()
                  .UGN(ugn)
                  .TaskType(std::string(kTaskTypeExtract))
                  .TaskTitle(core::i18n::TrDefault("message.task.archiver_title", {u->FullPath}))
                  .Payload(payload)
                  .Build();
  task->UUID = taskcenter::NewUUID();
  // Must follow the uuid and precede the request: the task may start as soon as it is requested,
  // and Run looks the password up by that uuid.
  HoldPassword(task->UUID, password);
  auto st = Request(task);
  // A refused task does not reach Run, which would otherwise release the password.
  if (!st) DropPassword(task->UUID);
  return st;
}

Status StartCompressTask(const UGN& ugn, CompressTaskRecord rec) {
  // The title shows the name of the first source, so /docs/a.txt gives "a.txt...". Without sources
  // it shows the archive's name.
  std::string arg = rec.SrcUFIs.empty() ? rec.DestFilename : Base(TitlePath(rec.SrcUFIs[0])) + "...";
  nlohmann::json payload{{"srcUFIs", rec.SrcUFIs},
                         {"destPUFI", rec.DestPUFI},
                         {"destFilename", rec.DestFilename},
                         {"password", ""}};
  auto task = taskcenter::NewTaskDOBuilder()
                  .UGN(ugn)
                  .TaskType(std::string(kTaskTypeCompress))
                  .TaskTitle(core::i18n::TrDefault("message.task.compress_title", {arg}))
                  .Payload(payload)
                  .Build();
  task->UUID = taskcenter::NewUUID();
  HoldPassword(task->UUID, rec.Password);
  auto st = Request(task);
  if (!st) DropPassword(task->UUID);
  return st;
}

// ---- The extract task --------------------------------------------------------------

std::optional<taskcenter::TaskTypeDO> UncompressTaskProcessor::Config() {
  return taskcenter::NewTaskTypeDOBuilder()
      .TaskType(std::string(kTaskTypeExtract))
      .TaskName(core::i18n::TrDefault("message.task.archiver_task"))
      .NotifyType(taskcenter::NotifyUGN)
      .NotifyTimeInterval(333)
      .NotifyRate(true)
      .RateType(taskcenter::RateBytes)
      .Limit(10)
      .Persistent(false)
      .NewInstance(true)
      .Build();
}

std::shared_ptr<taskcenter::Processor> UncompressTaskProcessor::NewInstance(const nlohmann::json& payload) {
  auto p = std::make_shared<UncompressTaskProcessor>();
  if (payload.is_object()) {
    // The keys have to match those StartExtractTask writes: the destination is "destUFI" here but
    // "destPUFI" in the compress payload. A missing key gives an empty string.
    p->r_.SrcUFI = payload.value("srcUFI", "");
    p->r_.DestPUFI = payload.value("destUFI", "");
  }
  return p;
}

// Opens the archive, adds up the sizes, extracts into a hidden folder and moves the result into
// place. The destination itself is not touched before the whole archive has been extracted, so a
// bad entry, a cap or a cancel up to then leaves it as it was.
Status UncompressTaskProcessor::Run(TaskDO& task) {
  PasswordRelease release{task.UUID};
  const std::string password = PasswordOf(task.UUID);
  auto src = ufi::NewUFIFromSerialize(r_.SrcUFI);
  if (!src) return std::unexpected(src.error());
  auto dest = ufi::NewUFIFromSerialize(r_.DestPUFI);
  if (!dest) return std::unexpected(dest.error());
  auto dm = Load(task.UGN, *dest);
  if (!dm) return std::unexpected(dm.error());
  auto ctx = task.GetTaskCtx();

  OpenedArchive archive;
  if (auto r = archive.Open(ctx, task.UGN, *src, password); !r) return r;
  int64_t total = 0;
  // Looks at the entries' records only and reads no content; the sum serves as the progress total.
  auto counted = archive.Walk(ctx, [&](std::stop_token, const ArchiveEntry& e) -> vfs::WalkResult {
    total += e.info.Size;
    return vfs::WalkAction::kContinue;
  });
  if (!counted) return counted;
  task.StartProgress(total);

  // Entries go into a hidden folder beside the destination and move in at the end.
  const std::string target = sutils::CleanPath("/" + dest->FullPath);
  // For /docs/out this is /docs/.out.tvl-extract- and 16 hex digits. Being on the same storage, it
  // can be moved in by Rename. The root has no parent, so there the folder lies inside the
  // destination.
  const std::string tmp = target == "/" ? "/.tvl-extract-" + RandomHex(16)
                                        : Join(Dir(target), "." + Base(target) + ".tvl-extract-" + RandomHex(16));
  if (auto r = (*dm)->Backend()->MkdirAll(tmp, 0755); !r) return r;
  // Runs on every return below. After a merge it removes the emptied folders; after the rename of
  // the whole folder nothing is left under this name.
  struct Cleanup {
    VFSPtr m;
    std::string dir;
    ~Cleanup() { (void)m->Backend()->RemoveAll(dir); }
  } cleanup{*dm, tmp};
  Extractor x(task, *dm, tmp, archive.Size());
  auto walked = archive.Walk(ctx, [&](std::stop_token c, const ArchiveEntry& e) { return x.Entry(c, e); });
  if (!walked) return walked;
  // The last look at a cancel. From here on the move into place is not interrupted by one.
  if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
  if (!(*dm)->Stat(target)) {
    if (target != "/") (void)(*dm)->Backend()->MkdirAll(Dir(target), 0755);
    return (*dm)->Backend()->Rename(tmp, target);
  }
  if (auto r = CheckMerge(*dm, tmp, target); !r) return r;
  return Merge(*dm, tmp, target);
}

// ---- The compress task -------------------------------------------------------------

std::optional<taskcenter::TaskTypeDO> CompressTaskProcessor::Config() {
  return taskcenter::NewTaskTypeDOBuilder()
      .TaskType(std::string(kTaskTypeCompress))
      .TaskName(core::i18n::TrDefault("message.task.compress_task"))
      .NotifyType(taskcenter::NotifyUGN)
      .NotifyTimeInterval(333)
      .NotifyRate(true)
      .RateType(taskcenter::RateBytes)
      .Limit(10)
      .Persistent(false)
      .NewInstance(true)
      .Build();
}

std::shared_ptr<taskcenter::Processor> CompressTaskProcessor::NewInstance(const nlohmann::json& payload) {
  auto p = std::make_shared<CompressTaskProcessor>();
  try {
    // get builds a new record before the assignment, so a payload that throws leaves r_ at its
    // defaults.
    if (payload.is_object()) p->r_ = payload.get<CompressTaskRecord>();
  } catch (const std::exception& e) {
    core::log::Warnf("compress task payload: {}", e.what());
  }
  // Keeps the map as the single source of the password, whatever the payload contained.
  p->r_.Password.clear();
  return p;
}

// Goes through the sources twice, first to add up sizes and then to pack them. The first pass
// returns the error of a source that cannot be parsed, loaded or found before any output file
// exists.
Status CompressTaskProcessor::Run(TaskDO& task) {
  PasswordRelease release{task.UUID};
  const std::string password = PasswordOf(task.UUID);
  auto ctx = task.GetTaskCtx();
  // The total: files by their size, folders by the files below them.
  int64_t total = 0;
  for (const auto& s : r_.SrcUFIs) {
    auto u = ufi::NewUFIFromSerialize(s);
    if (!u) return std::unexpected(u.error());
    auto m = Load(task.UGN, *u);
    if (!m) return std::unexpected(m.error());
    auto st = (*m)->Stat(u->FullPath);
    if (!st) return std::unexpected(st.error());
    if (!st->IsDir) {
      total += st->Size;
      continue;
    }
    (void)vfs::WalkDir((*m)->Backend(), u->FullPath,
                       [&](const std::string&, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                         // An error ends the count of this folder only. The walk's result is
                         // ignored because the total merely drives the progress display.
                         if (!e || err) return std::unexpected(err ? *err : Error("no entry"));
                         if (!e->IsDir()) {
                           if (auto i = e->Info(); i) total += i->Size;
                         }
                         return vfs::WalkAction::kContinue;
                       });
  }
  task.StartProgress(total);

  auto out_ufi = ufi::NewUFIFromSerialize(sutils::JoinPath({r_.DestPUFI, r_.DestFilename}));
  if (!out_ufi) return std::unexpected(out_ufi.error());
  auto om = Load(task.UGN, *out_ufi);
  if (!om) return std::unexpected(om.error());
  const std::string out_path = sutils::CleanPath("/" + out_ufi->FullPath);
  // Written under a hidden name beside the archive; renamed when complete.
  const std::string part_prefix = "." + Base(out_path) + ".tvl-part-";
  const std::string part = Join(Dir(out_path), part_prefix + RandomHex(12));
  (void)(*om)->Backend()->MkdirAll(Dir(out_path), 0755);
  auto of = (*om)->Backend()->OpenFile(part, O_RDWR | O_CREAT | O_TRUNC, 0664);
  if (!of) return std::unexpected(of.error());
  fs::FilePtr file = std::move(*of);
  bool done = false;
  // Closes the file on every return and removes the part file unless done was set. done is a
  // reference, so its value at the moment of destruction counts.
  struct Cleanup {
    VFSPtr m;
    fs::File* f;
    std::string path;
    bool& done;
    ~Cleanup() {
      (void)f->Close();
      if (!done) (void)m->Backend()->RemoveAll(path);
    }
  } cleanup{*om, file.get(), part, done};

  // Declared after file and cleanup and therefore destroyed before them: the encrypted writer may
  // still flush into the file when it is freed.
  std::unique_ptr<ZipOut> zip;
  if (password.empty()) {
    zip = std::make_unique<PlainZip>(*file);
  } else {
    zip = std::make_unique<EncryptedZip>(*file, password);
  }
  // Reads an open source file, counting progress and stopping at a cancel.
  auto reader = [&](fs::File& f) {
    // Holds the source by reference, so the source must stay open until zip->File has returned.
    // The end-of-file error becomes 0, the sign both writers take as the end of an entry.
    return [&f, &task, ctx](std::span<char> b) -> Result<size_t> {
      if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
      auto n = f.Read(b);
      if (!n) {
        if (fs::IsEOF(n.error())) return size_t{0};
        return n;
      }
      task.IncrementProgress(static_cast<int64_t>(*n));
      return n;
    };
  };
  Status written = Ok();
  for (const auto& s : r_.SrcUFIs) {
    // After a failed write the archive is unusable, so the remaining sources are not read.
    if (!written) break;
    auto u = ufi::NewUFIFromSerialize(s);
    if (!u) continue;
    auto m = Load(task.UGN, *u);
    if (!m) continue;
    auto st = (*m)->Stat(u->FullPath);
    if (!st) continue;
    const std::string src = sutils::CleanPath("/" + u->FullPath);
    if (!st->IsDir) {
      auto f = (*m)->Backend()->OpenFile(src, O_RDONLY, 0);
      if (!f) continue;
      fs::FilePtr in = std::move(*f);
      written = zip->File(Base(src), st->Mtime, reader(*in));
      (void)in->Close();
      continue;
    }
    // A folder keeps its own name: names are relative to the folder above it.
    const std::string above = Dir(src);
    auto rel_of = [&](const std::string& p) {
      // For the source /docs/photos, above is /docs and /docs/photos/a.jpg becomes photos/a.jpg.
      // When above is the root just the leading slash is cut, since its length already includes
      // it.
      std::string r = above == "/" ? p.substr(1) : p.substr(above.size() + 1);
      return r;
    };
    auto w = vfs::WalkDir((*m)->Backend(), src,
                          [&](const std::string& path, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                            if (!e || err) return std::unexpected(err ? *err : Error("no entry"));
                            auto info = e->Info();
                            if (!info) return std::unexpected(info.error());
                            // The root has no name inside the archive. For a path equal to above,
                            // the substr in rel_of would start past the end and throw.
                            if (path == above || path == "/") return vfs::WalkAction::kContinue;
                            // The archive being written is never packed into itself.
                            if (Base(path).starts_with(part_prefix)) return vfs::WalkAction::kContinue;
                            if (info->IsDir) {
                              written = zip->Dir(rel_of(path), info->Mtime);
                              // The error stays in written, outside the walk. kSkipAll only ends
                              // the walk, and the outer loop then stops on written.
                              if (!written) return vfs::WalkAction::kSkipAll;
                              return vfs::WalkAction::kContinue;
                            }
                            // Packs regular files only; links, devices, pipes and sockets are left
                            // out.
                            if (info->Type != 1) return vfs::WalkAction::kContinue;
                            auto f = (*m)->Backend()->OpenFile(path, O_RDONLY, 0);
                            if (!f) return std::unexpected(f.error());
                            fs::FilePtr in = std::move(*f);
                            written = zip->File(rel_of(path), info->Mtime, reader(*in));
                            (void)in->Close();
                            if (!written) return vfs::WalkAction::kSkipAll;
                            return vfs::WalkAction::kContinue;
                          });
    (void)w;  // an entry that fails ends the walk of its folder only
  }
  if (written) written = zip->Close();
  if (!written) {
    core::log::Errorf("CompressTaskProcessor err: {}", written.error().msg);
    return written;
  }
  if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
  // Flushed before the rename, so the final name does not appear ahead of the content it stands
  // for.
  if (auto r = file->Sync(); !r) return r;
  if (auto r = (*om)->Backend()->Rename(part, out_path); !r) return r;
  // Set only after the rename succeeded; on each earlier return Cleanup removes the part file.
  done = true;
  return Ok();
}

}  // namespace tvl::stratafs::task
