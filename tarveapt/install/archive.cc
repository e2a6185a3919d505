/*
 * Unpacks zip packages of module archives and root-file-system tarballs. For a module, the open
 * zip entry is the data source of a second libarchive reader: ReadEntry hands it block after block
 * and hashes each on the way, so the inner archive is never stored as a file. UnpackTar writes the
 * entries into a staging folder, Drain completes the hash, and only a matching digest leads to the
 * rename. A root-file-system tarball is instead read twice, once for its headers and once by the
 * system's tar.
 */
#include "tarveapt/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/sutils/cmd.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/utils/log.h"

namespace tvl::kup::install {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;

// Freeing also closes an open archive, so early returns need no cleanup of their own.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Digests are compared in lower case, as HexDigest writes them. The unsigned char parameter
// matters because tolower is undefined for negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The error string is null when libarchive has stored no message, hence the fallback.
Error ArchiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, msg ? msg : "archive error"));
}

// Reads errno, so it has to run right after the failed call.
Error Errno(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return {};
}

// The reader of one module archive's bytes straight out of the zip entry: hashes
// what passes and checks the gzip magic on the first bytes.
struct EntryStream {
  // Borrowed, and positioned on the module's zip entry; it must not move to another header while
  // the stream is in use.
  archive* outer = nullptr;
  EVP_MD_CTX* md = nullptr;
  // libarchive keeps using this memory after ReadEntry returns, until the next call, so the buffer
  // belongs to the stream and not to the callback.
  std::vector<char> buf = std::vector<char>(kBlock);
  bool first = true;
  bool not_gzip = false;
  bool read_failed = false;
};

// Read callback of the inner reader: returns the number of bytes placed behind `out`, 0 at the end
// of the entry and -1 on failure.
la_ssize_t ReadEntry(archive* inner, void* data, const void** out) {
  auto* s = static_cast<EntryStream*>(data);
  la_ssize_t n = archive_read_data(s->outer, s->buf.data(), s->buf.size());
  if (n < 0) {
    s->read_failed = true;
    // UnpackTar only sees the inner reader, so the outer reader's message is copied over to it.
    archive_set_error(inner, EIO, "%s", archive_error_string(s->outer) ? archive_error_string(s->outer) : "read");
    return -1;
  }
  // Hashing comes before the header check, so a rejected first block still counts in the checksum.
  EVP_DigestUpdate(s->md, s->buf.data(), static_cast<size_t>(n));
  if (s->first && n > 0) {
    s->first = false;
    // Without this check libarchive would also accept an uncompressed tar, since it passes data
    // through when no filter matches.
    if (n < 2 || static_cast<unsigned char>(s->buf[0]) != 0x1f || static_cast<unsigned char>(s->buf[1]) != 0x8b) {
      s->not_gzip = true;
      archive_set_error(inner, EINVAL, "gzip: invalid header");
      return -1;
    }
  }
  *out = s->buf.data();
  return n;
}

// Copies the current tar entry's data into `path`, created with `mode`.
Status WriteFile(archive* inner, const fs::path& path, mode_t mode, la_int64_t size_hint) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The process's
  // umask still applies to `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(Errno("open", path.string()));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  Status st;
  for (;;) {
    int r = archive_read_data_block(inner, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      st = Err(ArchiveError(inner, "tar"));
      break;
    }
    const char* p = static_cast<const char*>(block);
    size_t done = 0;
    while (done < size) {
      // Blocks carry their own offset, which keeps holes in sparse files. After a short write of
      // 1000 out of 3000 bytes at offset 4096, the next round writes 2000 bytes at 5096.
      ssize_t w = ::pwrite(fd, p + done, size - done, offset + static_cast<la_int64_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Err(Errno("write", path.string()));
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (!st) break;
  }
  // Sparse holes at the end: the file still gets its full size.
  if (st && size_hint > 0 && ::ftruncate(fd, size_hint) != 0) st = Err(Errno("truncate", path.string()));
  // Closing can report a delayed write error; it counts only if nothing failed earlier.
  if (::close(fd) != 0 && st) st = Err(Errno("close", path.string()));
  return st;
}

// Unpacks the tar entries of the stream into `dir`.
Status UnpackTar(archive* inner, const fs::path& dir) {
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(inner, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Err(ArchiveError(inner, "tar"));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!SafeEntryName(name)) return Err(fmt::format("unsafe entry name in module archive: \"{}\"", name));
    fs::path path = (dir / name).lexically_normal();
    // Tested apart from the type, because a hard link can present itself as a regular file.
    if (archive_entry_hardlink(e) != nullptr) return Err(kErrFileType);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        if (auto st = MakeDirs(path); !st) return st;
        break;
      case AE_IFREG: {
        if (auto st = MakeDirs(path.parent_path()); !st) return st;
        // Keeps the permission bits only; set-user-ID, set-group-ID and sticky bits are dropped.
        mode_t mode = archive_entry_perm(e) & 0777;
        if (auto st = WriteFile(inner, path, mode, archive_entry_size(e)); !st) return st;
        break;
      }
      default:
        return Err(kErrFileType);
    }
  }
}

// Reads the rest of the zip entry so that the checksum covers every byte.
Status Drain(EntryStream& s) {
  for (;;) {
    la_ssize_t n = archive_read_data(s.outer, s.buf.data(), s.buf.size());
    if (n < 0) return Err(ArchiveError(s.outer, "zip"));
    if (n == 0) return {};
    EVP_DigestUpdate(s.md, s.buf.data(), static_cast<size_t>(n));
  }
}

// Finalizes the context, so it can be called once per digest. Each byte gives two digits, high
// half first: 0x1f becomes "1f".
std::string HexDigest(EVP_MD_CTX* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// One module archive: staged, hashed while read, moved into `final_dir` when its
// checksum matches.
Status UnpackModule(archive* outer, const std::string& name, const std::string& want, const fs::path& target,
                    const fs::path& final_dir) {
  // Entry "m.tar.gz" is staged in ".m.tar.gz-install.partial" under the target, the same tree as
  // the final folder, because a rename cannot cross file systems.
  fs::path stage = target / ("." + name + kInstallSuffix + ".partial");
  std::error_code ec;
  // Removes what an interrupted run may have left, so that old files do not mix with new ones.
  fs::remove_all(stage, ec);
  if (auto st = MakeDirs(stage); !st) return st;
  auto cleanup = [&] { fs::remove_all(stage, ec); };

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  EntryStream s;
  s.outer = outer;
  s.md = md.get();

  ArchivePtr inner(archive_read_new());
  archive_read_support_filter_gzip(inner.get());
  archive_read_support_format_tar(inner.get());
  Status st;
  // Opening already pulls the first block through ReadEntry, so a wrong gzip header fails here.
  if (archive_read_open(inner.get(), &s, nullptr, ReadEntry, nullptr) != ARCHIVE_OK) {
    st = Err(ArchiveError(inner.get(), "gzip"));
  } else {
    st = UnpackTar(inner.get(), stage);
  }
  // The inner reader is released before Drain reuses the buffer they share.
  inner.reset();
  // The checksum covers the whole archive even when unpacking stopped early: a
  // damaged or altered archive is reported as such, not by the first fault it causes.
  if (auto drained = Drain(s); !drained && st) st = drained;
  std::string got = HexDigest(md.get());
  // A mismatch replaces any unpacking error. After a failed read the digest is incomplete, so the
  // read error stands instead.
  if (!s.read_failed && got != Lower(want)) {
    utils::Logf("升级包MD5校验失败: {}, md5:[{}], 校验md5:[{}]", name, got, want);
    st = Err(PkgErr());
  }
  if (!st) {
    cleanup();
    return st;
  }
  // A rename cannot replace a folder that has content, so the previous installation is removed
  // first, and only after the checksum has matched.
  fs::remove_all(final_dir, ec);
  fs::rename(stage, final_dir, ec);
  if (ec) {
    cleanup();
    return Err(fmt::format("rename {}: {}", final_dir.string(), ec.message()));
  }
  ::chmod(final_dir.c_str(), 0755);
  return {};
}

}  // namespace

Error PkgErr() { return I18nError(codes::kFail, "error.upgrade_pkg_err"); }

// Compares whole components: "a/../b" is refused, while "a..b" passes. The empty name is refused
// too.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status unzipTarGz(const Checksums& sums, const std::string& zip_path, const std::string& target) {
  // Names unpacked with a matching checksum, compared with the table at the end to find missing
  // modules.
  std::set<std::string> verified;
  ArchivePtr outer(archive_read_new());
  archive_read_support_format_zip(outer.get());
  if (archive_read_open_filename(outer.get(), zip_path.c_str(), kBlock) != ARCHIVE_OK) {
    return Err(ArchiveError(outer.get(), "zip"));
  }
  fs::path root(target);
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(outer.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Err(ArchiveError(outer.get(), "zip"));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!SafeEntryName(name)) return Err(fmt::format("unsafe entry name in package: \"{}\"", name));
    if (archive_entry_filetype(e) == AE_IFDIR) {
      std::error_code ec;
      fs::path dir = (root / name).lexically_normal();
      fs::create_directories(dir, ec);
      if (!ec) ::chmod(dir.c_str(), archive_entry_perm(e) & 0777);
      continue;
    }
    fs::path folder = (root / (name + kInstallSuffix)).lexically_normal();
    // Any other file only gets an empty "-install" folder; its data is skipped when the next
    // header is read.
    if (name.find("tar.gz") == std::string::npos) {
      if (auto st = MakeDirs(folder); !st) return st;
      continue;
    }
    auto it = sums.find(name);
    if (it == sums.end() || it->second.empty()) {
      utils::Logf("升级包含有未登记校验值的模块: {}", name);
      return Err(PkgErr());
    }
    if (auto st = MakeDirs(folder.parent_path()); !st) return st;
    if (auto st = UnpackModule(outer.get(), name, it->second, root, folder); !st) return st;
    verified.insert(name);
  }
  // An entry listed with an empty checksum may be absent from the package, but it is refused above
  // when present.
  for (const auto& [name, sum] : sums) {
    if (!sum.empty() && !verified.contains(name)) {
      utils::Logf("升级包缺少模块: {}", name);
      return Err(PkgErr());
    }
  }
  return {};
}

// The first pass reads headers only and writes nothing, so a refused entry anywhere in the tarball
// stops the installation before tar starts.
Status extractTarGz(const std::string& path, const std::string& target) {
  {
    ArchivePtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
      return Err(ArchiveError(a.get(), "tar"));
    }
    archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Err(ArchiveError(a.get(), "tar"));
      const char* raw = archive_entry_pathname(e);
      std::string name = raw ? raw : "";
      if (!SafeEntryName(name)) return Err(fmt::format("unsafe entry name in package: \"{}\"", name));
      auto type = archive_entry_filetype(e);
      // Symbolic links and devices fail the type test; hard links need the separate one.
      if (archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) return Err(kErrFileType);
    }
  }
  return sutils::RunCmd(sutils::Cmd("tar", {"xzf", path, "-C", target}));
}

}  // namespace tvl::kup::install
