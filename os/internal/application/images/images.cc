/*
 * Makes thumbnails of stored files and of image bytes sent by a caller, and keeps them on disk.
 * For a stored file, GetThumbnailPath checks the source and its cache, takes a token from a pool
 * chosen by size, and passes an open descriptor to Generate. Generate turns video, PDF and audio
 * sources into a raw picture first, and ImageStep makes the requested kind from that or from the
 * image itself. Request data takes a shorter way with its own pool and an age-limited cache.
 * Tokens are held by scope, so early returns give them back.
 */
#include "os/internal/application/images/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"
#include "common/mime/ext.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/application/images/audio_cover.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace tvl::images {

namespace {

namespace fs = std::filesystem;
using osentity::ThumbnailType;

// With no preview in use, a source up to and including 2 MiB goes to L0, one below 20 MiB to L1,
// one below 100 MiB to L2, and the rest to L3.
constexpr int64_t kL0Max = 2 * 1024 * 1024;
constexpr int64_t kL1Max = 20 * 1024 * 1024;
constexpr int64_t kL3Min = 100 * 1024 * 1024;
constexpr std::string_view kProbeFail = "文件信息获取失败";


// An empty string passes, so a bare "pixel" or "scalex" counts as a valid kind.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A fresh open file description of the same file, so that parallel readers never
// share an offset.
Result<vfs::Fd> Reopen(int fd) {
  // Opening through /proc gives a new offset starting at 0 and needs no path to the source; dup
  // would share the offset.
  int n = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (n < 0) return Err(fmt::format("reopen: {}", std::strerror(errno)));
  return vfs::Fd(n);
}

// A token held until the end of the scope.
struct Token {
  CustomWorker* w;
  std::string name;
  // Create a Token only after TakeOne has answered true, or a token is returned that was never
  // taken.
  ~Token() {
    if (w) w->ReturnOne(name);
  }
};

Error TooEarly() { return Error(std::string(kErrTooEarly)); }

}  // namespace

// ---- Token pools ------------------------------------------------------------------------

Status CustomWorker::RegisterWorker(const std::string& name, int tokens) {
  std::lock_guard l(mu_);
  if (pools_.contains(name)) return Err("任务池已存在");
  pools_[name] = {tokens, tokens};
  return Ok();
}

bool CustomWorker::TakeOne(const std::string& name, std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  // The iterator stays valid while the wait releases the lock, because pools are added to the map
  // but not erased from it.
  auto it = pools_.find(name);
  // ReturnOne ignores unknown names as well, so taking and returning stay balanced.
  if (it == pools_.end()) return true;
  if (!cv_.wait_for(l, wait, [&] { return it->second.first > 0; })) return false;
  --it->second.first;
  return true;
}

// All pools share one condition variable. Waking a single thread could pick one that waits for
// another pool, so every waiter is woken and checks its own count.
void CustomWorker::ReturnOne(const std::string& name) {
  {
    std::lock_guard l(mu_);
    auto it = pools_.find(name);
    if (it == pools_.end()) return;
    // The count never rises above the registered total, even after a surplus return.
    if (it->second.first < it->second.second) ++it->second.first;
  }
  cv_.notify_all();
}

int CustomWorker::Free(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = pools_.find(name);
  return it == pools_.end() ? -1 : it->second.first;
}

// ---- Checks -------------------------------------------------------------------------------

bool ValidThumbnailType(std::string_view kind) {
  // "pixel256" passes and "pixel12345" or "pixel-1" fails; a kind with neither prefix, such as
  // "all", is let through unchecked.
  for (std::string_view prefix : {std::string_view("scalex"), std::string_view("pixel")}) {
    if (kind.starts_with(prefix)) {
      auto rest = kind.substr(prefix.size());
      return rest.size() <= 4 && AllDigits(rest);
    }
  }
  return true;
}

// The accepted text becomes a file name in the cache, so letting through only hexadecimal digits
// and hyphens keeps out slashes and dots.
bool ValidCacheUUID(std::string_view u) {
  // The core server names the thumbnails of its storages by a hex MD5 digest.
  if (u.size() == 32) return std::all_of(u.begin(), u.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Parameters are cut off first: "text/html; charset=utf-8" becomes "text/html" and gives "text".
// Of the application types only PDF has a handler.
std::string HandlerKey(std::string_view path) {
  std::string ext = mime::ExtOf(path);
  if (ext.empty()) return "";
  std::string type = mime::TypeByExtension(ext);
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  size_t slash = type.find('/');
  // Exactly one slash with text on both sides is required.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= type.size() ||
      type.find('/', slash + 1) != std::string::npos)
    return "";
  std::string top = type.substr(0, slash);
  if (top == "text" || top == "audio" || top == "image" || top == "video") return top;
  if (type == "application/pdf") return type;
  return "";
}

// ---- Pool files ---------------------------------------------------------------------------

Images::Images(Options o) : o_(std::move(o)) {
  // GetThumbnailPath uses previews without a null check, so it must be set from here on.
  if (!o_.previews) o_.previews = std::make_shared<AvatarControl>();
  (void)workers_.RegisterWorker(std::string(kPoolL0), o_.l0);
  (void)workers_.RegisterWorker(std::string(kPoolL1), o_.l1);
  (void)workers_.RegisterWorker(std::string(kPoolL2), o_.l2);
  (void)workers_.RegisterWorker(std::string(kPoolL3), o_.l3);
  (void)workers_.RegisterWorker(std::string(kPoolExt), o_.ext);
}

Result<std::string> Images::GetThumbnailPath(const vfs::Session& s, std::string_view path, const ThumbnailType& kind) {
  if (!ValidThumbnailType(kind.value))
    return std::unexpected(I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr)));
  // O_NONBLOCK keeps the open from hanging on a FIFO before its type is known.
  auto src = s.OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (!src) return std::unexpected(src.error());
  struct stat st {};
  if (::fstat(src->get(), &st) < 0) return Err(fmt::format("stat: {}", std::strerror(errno)));
  // Only regular files have thumbnails (a FIFO or device is never read).
  if (!S_ISREG(st.st_mode)) return Err(std::string(kErrNotImplemented));
  std::string handler = HandlerKey(path);
  if (handler.empty()) return Err(std::string(kErrNotImplemented));
  const std::string dir = s.GetCachePathByInode(static_cast<uint64_t>(st.st_ino));
  const std::string file = kind.ToCacheFilePath(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  const std::string stamp = SourceStamp(st);
  struct stat fst {};
  // The stamp check must come first, since it removes files made from older content. An empty file
  // counts as missing and is made again.
  if (CheckCacheStamp(dir, stamp) && ::lstat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size > 0)
    return file;

  // Asked only after a cache miss, so a finished thumbnail is answered without this wait.
  if (o_.write_finished && !o_.write_finished(static_cast<uint32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)))
    return std::unexpected(TooEarly());

  std::string pool;
  const int64_t size = st.st_size;
  vfs::Fd preview;
  std::string name(path);
  const std::string ext = mime::ExtOf(path);
  std::string group = mime::TypeByExtension(ext);
  // "image/jpeg" becomes "image"; a type without a slash stays whole.
  group = group.substr(0, group.find('/'));
  bool use_preview = false;
  // The order matters. Small sources are read directly even if their format could have a preview.
  // Larger ones with a preview go to L1 whatever their size, so a 30 MiB photo takes L1 with a
  // preview and L2 without.
  if (size <= kL0Max) {
    pool = kPoolL0;
  } else if (fsevent::IfFileHasAvatar(group, ext, size)) {
    pool = kPoolL1;
    use_preview = true;
  } else if (size < kL1Max) {
    pool = kPoolL1;
  } else if (size >= kL3Min) {
    pool = kPoolL3;
  } else {
    pool = kPoolL2;
  }
  if (!workers_.TakeOne(pool, o_.token_wait)) return std::unexpected(TooEarly());
  // Held until the function returns, so the preview run and the thumbnail run both count against
  // the pool.
  Token token{&workers_, pool};
  int fd = src->get();
  int64_t src_size = size;
  if (use_preview) {
    // From here the preview stands in for the source. Its path replaces the name, and IfCanHandle
    // accepts it by its last element although it has no extension.
    auto av = o_.previews->GenerateAvatarFile(s, static_cast<uint64_t>(st.st_ino), path);
    if (!av) return std::unexpected(av.error());
    int pfd = ::open(av->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return Err(fmt::format("open {}: {}", *av, std::strerror(errno)));
    // preview owns the descriptor and lives past the Generate call below; fd is only borrowed.
    preview = vfs::Fd(pfd);
    fd = pfd;
    name = *av;
    struct stat pst {};
    // If this fails, the size of the original source stays in use.
    if (::fstat(pfd, &pst) == 0) src_size = pst.st_size;
  }
  if (auto g = Generate(handler, dir, fd, name, src_size, kind); !g) return std::unexpected(g.error());
  return file;
}

Result<vfs::Fd> Images::GetThumbnail(const vfs::Session& s, std::string_view path, const ThumbnailType& kind) {
  auto p = GetThumbnailPath(s, path, kind);
  if (!p) return std::unexpected(p.error());
  int fd = ::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err("未获取到缩略图");
  return vfs::Fd(fd);
}

// Returns an error for text. For video and PDF it first puts a raw picture into dir, then treats
// that picture as an image source.
Status Images::Generate(const std::string& handler, const std::string& dir, int fd, std::string_view name,
                        int64_t size, const ThumbnailType& kind) {
  if (handler == "text") return Err("未实现");
  if (handler == "image") return ImageStep(dir, fd, name, size, kind);
  if (handler == "audio") return AudioCover(dir, fd, kind);
  if (handler == "video" || handler == "application/pdf") {
    const std::string raw = dir + "/" + std::string(kRawFile);
    struct stat rst {};
    // A raw picture found here belongs to the current content, because GetThumbnailPath has
    // already cleared the folder if the stamp differed.
    bool have = ::lstat(raw.c_str(), &rst) == 0 && S_ISREG(rst.st_mode) && rst.st_size > 0;
    if (handler == "video") {
      // A frame already taken is used again, so the different kinds of one video show the same
      // moment. A PDF page is converted on every call.
      if (!have)
        if (auto v = VideoFrame(dir, fd); !v) return v;
    } else {
      if (auto p = PdfPage(dir, fd); !p) return p;
    }
    int rfd = ::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) return Err(handler == "video" ? std::string(kProbeFail) : std::string("转换图像失败"));
    vfs::Fd owned(rfd);
    struct stat st {};
    (void)::fstat(rfd, &st);
    auto r = ImageStep(dir, rfd, raw, st.st_size, kind);
    // For a PDF the cause from ImageStep is replaced by one message; for a video it is passed on.
    if (!r && handler == "application/pdf") return Err("pdf文件缩略图保存失败");
    return r;
  }
  return Err(std::string(kErrNotImplemented));
}

Status Images::ImageStep(const std::string& dir, int fd, std::string_view name, int64_t size, const ThumbnailType& kind) {
  if (!IfCanHandle(name, size)) return Err(std::string(kErrNotImplemented));
  // For video, audio and PDF sources the raw picture is already in the folder at this point, so no
  // further work is needed.
  if (kind.value == osentity::kThumbRaw) return Ok();
  // Makes the 128 and 256 pixel kinds in parallel by calling this method again with each single
  // kind. Each thread opens the source anew, because a shared offset would mix up their reads.
  if (kind.value == "all") {
    Status r128 = Ok(), r256 = Ok();
    auto run = [&](Status& out, const char* k) {
      concurrent::RunGuarded([&] {
        auto own = Reopen(fd);
        out = own ? ImageStep(dir, own->get(), name, size, ThumbnailType(k)) : Status(std::unexpected(own.error()));
      });
    };
    {
      // Both threads are joined at the end of this block, before r128 and r256 are read.
      std::jthread a([&] { run(r128, osentity::kThumbPixel128.data()); });
      std::jthread b([&] { run(r256, osentity::kThumbPixel256.data()); });
    }
    if (!r128) return r128;
    return r256;
  }
  auto own = Reopen(fd);
  if (!own) return std::unexpected(own.error());
  // A placeholder, since the type needs a value; both branches below overwrite it.
  Result<libvips::Image> img = std::unexpected(Error(""));
  // A scalex kind loads the whole picture and sets its width; other kinds are made directly from
  // the descriptor with the same limit for width and height.
  if (kind.IsScaleX()) {
    auto whole = libvips::LoadFd(own->get());
    if (!whole) return Err("打开图片失败");
    img = libvips::ScaleToWidth(*whole, kind.ToPixel());
    if (!img) return std::unexpected(img.error());
  } else {
    int px = kind.ToPixel();
    img = libvips::ThumbnailFd(own->get(), px, px);
    if (!img) return Err("此图片格式处理失败");
  }
  // The 128 pixel kind is stored as WebP, the others as JPEG.
  auto bytes = kind.value == osentity::kThumbPixel128 ? libvips::EncodeWebp(*img, 1, 10) : libvips::EncodeJpeg(*img);
  if (!bytes || bytes->empty()) return Err("生成缩略图失败");
  const std::string file = kind.ToCacheFilePath(dir);
  // WriteCacheFile wants a bare name, so the last element is cut from the same path that
  // GetThumbnailPath returns.
  return WriteCacheFile(dir, file.substr(file.rfind('/') + 1), *bytes);
}

// Stores one frame from the first 15 seconds as the raw picture. ffprobe supplies the duration, a
// random whole second within it is chosen, and ffmpeg writes the frame to a temporary file that is
// then renamed.
Status Images::VideoFrame(const std::string& dir, int fd) {
  const std::string raw = dir + "/" + std::string(kRawFile);
  ::unlink(raw.c_str());
  auto in = Reopen(fd);
  if (!in) return Err(std::string(kProbeFail));
  auto probe = sutils::WithTimeout(
      sutils::Cmd(o_.ffprobe, {"-v", "quiet", "-show_format", "-show_streams", "-print_format", "json", "/dev/stdin"}),
      o_.converter_limit);
  probe.stdin_fd = in->get();
  auto out = sutils::RunCmdWithRes(probe);
  // Output on the error stream counts as a failure even when the program reports success.
  if (!out.ok() || !out.err.empty()) return Err(std::string(kProbeFail));
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err(std::string(kProbeFail));
  double duration = 0;
  // A missing "format" object, a duration that is not a string, or text that is not a number ends
  // up as 0 and is refused below.
  try {
    auto d = j.at("format").value("duration", std::string("0"));
    duration = std::stod(d);
  } catch (const std::exception&) {
    duration = 0;
  }
  if (!(duration > 0)) return Err(std::string(kProbeFail));
  // A video of 8.7 s gives 8 and a start from 0 to 7; one of 40 s gives 15 and a start from 0 to
  // 14. One of 0.6 s gives 0 and is refused.
  auto whole = static_cast<int64_t>(std::trunc(std::min(duration, 15.0)));
  if (whole < 1) return Err(std::string(kProbeFail));
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  int64_t at = std::uniform_int_distribution<int64_t>(0, whole - 1)(rng);
  // ffprobe has moved the offset of the first descriptor, so ffmpeg gets a fresh one that starts
  // at 0.
  auto in2 = Reopen(fd);
  if (!in2) return Err(std::string(kProbeFail));
  // Process and thread id keep parallel runs apart, and ffmpeg chooses the output format from the
  // ".jpg" ending.
  const std::string tmp = fmt::format("{}/.tmp-raw-{}-{}.jpg", dir, ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  auto c = sutils::WithTimeout(sutils::Cmd(o_.ffmpeg, {"-ss", std::to_string(at), "-i", "/dev/stdin", "-threads", "1",
                                                       "-frames:v", "1", "-q:v", "2", "-y", tmp}),
                               o_.converter_limit);
  c.stdin_fd = in2->get();
  Status st = sutils::RunCmd(c);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  ::chmod(tmp.c_str(), 0664);
  if (::rename(tmp.c_str(), raw.c_str()) < 0) {
    ::unlink(tmp.c_str());
    return Err(fmt::format("rename {}: {}", raw, std::strerror(errno)));
  }
  return Ok();
}

// The cover is encoded as JPEG whatever its own format, saved as the raw picture, and opened again
// as the source for ImageStep.
Status Images::AudioCover(const std::string& dir, int fd, const ThumbnailType& kind) {
  auto cover = ReadAudioCover(fd);
  if (!cover) return std::unexpected(cover.error());
  auto img = libvips::LoadBuffer(*cover);
  if (!img) return Err("音频文件封面读取失败");
  auto jpg = libvips::EncodeJpeg(*img);
  if (!jpg || jpg->empty()) return Err("音频文件封面转码失败");
  if (!WriteCacheFile(dir, kRawFile, *jpg)) return Err("音频文件封面保存失败");
  const std::string raw = dir + "/" + std::string(kRawFile);
  int rfd = ::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return Err("音频文件封面保存失败");
  vfs::Fd owned(rfd);
  // The encoded length serves as the file size, which ImageStep needs for its limit.
  if (auto st = ImageStep(dir, rfd, raw, static_cast<int64_t>(jpg->size()), kind); !st)
    return Err("音频文件封面缩略图保存失败:" + st.error().msg);
  return Ok();
}

Result<std::string> Images::MagickPolicyHome() {
  // The temporary file has a fixed name, so two threads of this instance must not write it at
  // once.
  std::lock_guard l(policy_mu_);
  const std::string home = o_.magick_policy_dir.empty() ? sutils::RootPath(kMagickPolicyHome) : o_.magick_policy_dir;
  const std::string dir = home + "/.config/ImageMagick";
  struct stat pst {};
  // An existing regular policy file is kept as it is; its content is not compared.
  if (::lstat((dir + "/policy.xml").c_str(), &pst) == 0 && S_ISREG(pst.st_mode)) return home;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  static constexpr std::string_view kPolicy =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<policymap>\n"
      "  <policy domain=\"coder\" rights=\"read\" pattern=\"PDF\" />\n"
      "</policymap>\n";
  const std::string file = dir + "/policy.xml";
  const std::string tmp = file + ".tmp";
  {
    // The inner block closes the stream before the file is renamed, and the flush brings write
    // errors to light while they can still be reported.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kPolicy;
    if (!out.flush()) return Err(fmt::format("write {}", tmp));
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), file.c_str()) < 0) return Err(fmt::format("rename {}: {}", file, std::strerror(errno)));
  return home;
}

// Has convert render the page into a temporary file and renames it to the raw picture, so that
// Generate does not open a half-written one.
Status Images::PdfPage(const std::string& dir, int fd) {
  const std::string raw = dir + "/" + std::string(kRawFile);
  auto in = Reopen(fd);
  if (!in) return Err("转换图像失败");
  const std::string tmp = fmt::format("{}/.tmp-pdf-{}-{}.jpg", dir, ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // The source is read only as PDF, whatever its bytes claim to be.
  auto c = sutils::WithTimeout(sutils::Cmd(o_.convert, {"pdf:-[0]", "jpg:" + tmp}), o_.converter_limit);
  // "-" stands for this standard input, and "[0]" selects the first page only.
  c.stdin_fd = in->get();
  // convert runs with a home of our own, whose policy allows the PDF coder: the
  // system's policy forbids it, and a user's policy is read after the system's.
  auto home = MagickPolicyHome();
  if (!home) {
    TVL_LOGE("PDF policy: {}", home.error().msg);
    return Err("转换图像失败");
  }
  std::vector<std::string> env;
  // The inherited values are dropped first so that each of the two names appears once, with our
  // value.
  for (auto& e : sutils::ChildEnvironment())
    if (!e.starts_with("HOME=") && !e.starts_with("XDG_CONFIG_HOME=")) env.push_back(std::move(e));
  env.push_back("HOME=" + *home);
  env.push_back("XDG_CONFIG_HOME=" + *home + "/.config");
  c.env = std::move(env);
  if (auto st = sutils::RunCmd(c); !st) {
    ::unlink(tmp.c_str());
    return Err("转换图像失败");
  }
  ::chmod(tmp.c_str(), 0664);
  if (::rename(tmp.c_str(), raw.c_str()) < 0) {
    ::unlink(tmp.c_str());
    return Err("转换图像失败");
  }
  return Ok();
}

// ---- Request data -------------------------------------------------------------------------

std::string Images::ExtCacheFile(const osentity::UserGroupNamespace& ugn, std::string_view uuid) const {
  // uuid becomes the last path element unchanged, so callers check it with ValidCacheUUID first.
  return sutils::RootPath(ugn.GetSysCachePrefix("syspool")) + "/" + std::string(kExtCacheDir) + "/" +
         std::string(uuid);
}

Result<std::string> Images::ParseDataToThumbnailData(const osentity::UserGroupNamespace& ugn, std::string_view uuid,
                                                     std::string_view data, const ThumbnailType& kind) {
  // An empty uuid is allowed and means that the result is not cached.
  if (!ValidThumbnailType(kind.value) || (!uuid.empty() && !ValidCacheUUID(uuid)))
    return std::unexpected(I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr)));
  if (!workers_.TakeOne(std::string(kPoolExt), o_.token_wait)) return std::unexpected(TooEarly());
  Token token{&workers_, std::string(kPoolExt)};
  int px = kind.ToPixel();
  auto img = libvips::ThumbnailBuffer(data, px, px);
  if (!img) return std::unexpected(img.error());
  auto jpg = libvips::EncodeJpeg(*img);
  if (!jpg) return std::unexpected(jpg.error());
  if (!uuid.empty()) {
    std::string file = ExtCacheFile(ugn, uuid);
    std::string dir = file.substr(0, file.rfind('/'));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A failure to cache is ignored, because the caller still gets the picture.
    if (!ec) (void)WriteCacheFile(dir, uuid, *jpg);
  }
  return jpg;
}

// The uuid is checked before it becomes part of a path that may be deleted below.
Result<vfs::Fd> Images::TryGetThumbnailDataCache(const osentity::UserGroupNamespace& ugn, std::string_view uuid) {
  if (uuid.empty()) return Err("缓存不存在");
  if (!ValidCacheUUID(uuid)) return std::unexpected(I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr)));
  std::string file = ExtCacheFile(ugn, uuid);
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("open {}: {}", file, std::strerror(errno)));
  vfs::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return Err(fmt::format("stat {}: {}", file, std::strerror(errno)));
  // A folder can be opened for reading too, so the type is tested. A folder or an empty file under
  // this name is removed and reported as no cache.
  if (!S_ISDIR(st.st_mode) && st.st_size > 0) return owned;
  std::error_code ec;
  fs::remove_all(file, ec);
  return Err("缓存不存在");
}

void Images::CleanExpiredCache(const std::vector<osentity::UserGroupNamespace>& spaces,
                               std::chrono::system_clock::time_point now) {
  // Entries exactly 72 hours old are kept; only older ones go.
  const auto limit = now - std::chrono::hours(72);
  for (const auto& ugn : spaces) {
    std::string dir = sutils::RootPath(ugn.GetSysCachePrefix("syspool")) + "/" + std::string(kExtCacheDir);
    std::error_code ec;
    std::vector<fs::path> entries;
    // The listing is finished before the first removal, so deleting does not disturb the walk. A
    // missing folder sets ec and yields no entries.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      entries.push_back(it->path());
    // Deepest first, so that a folder emptied here goes too.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      struct stat st {};
      // lstat judges a link by its own age; an entry that has vanished meanwhile is skipped.
      if (::lstat(e->c_str(), &st) < 0) continue;
      auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (mtime >= limit) continue;
      // A failed removal is ignored and the loop goes on with the next entry.
      std::error_code rec;
      if (S_ISDIR(st.st_mode)) fs::remove(*e, rec);  // only when empty
      else fs::remove(*e, rec);
    }
  }
}

// ---- The start ---------------------------------------------------------------------------------

Result<std::shared_ptr<Images>> StartImages(Options o) {
  // libvips must be running before an instance can be handed out, since the thumbnail methods call
  // it directly.
  if (!libvips::Start()) return Err("libvips did not start");
  return std::make_shared<Images>(std::move(o));
}

}  // namespace tvl::images
