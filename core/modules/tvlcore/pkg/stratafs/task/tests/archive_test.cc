// Compress and extract tasks on the real task-center client over a real NATS server,
// with pool spaces of a sandbox root. Archives are made here: ZIP entries byte by byte
// (so that hostile names and GBK names are exactly as an attacker or an old packer
// writes them), TAR through libarchive, 7z through Debian's 7zz, RAR (also encrypted RAR 5) byte by byte.
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/task_center_fixture.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;
using testing::Put;

// Every path under `dir` with its content; folders and links marked.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = stdfs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadAll(it->path().string());
    }
  }
  return out;
}

// A ZIP entry as written by hand: stored, no flags, a Unix mode when given.
struct ZipItem {
  std::string name, data;
  uint32_t mode = 0;  // 0: none recorded
};
void Le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::string StoredZip(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const auto& it : items) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size()));
    uint64_t offset = out.size();
    Le(out, 0x04034b50, 4);
    Le(out, 20, 2);
    Le(out, 0, 2);
    Le(out, 0, 2);
    Le(out, 0, 4);
    Le(out, crc, 4);
    Le(out, it.data.size(), 4);
    Le(out, it.data.size(), 4);
    Le(out, it.name.size(), 2);
    Le(out, 0, 2);
    out += it.name + it.data;
    Le(central, 0x02014b50, 4);
    Le(central, it.mode ? (3 << 8) | 20 : 20, 2);
    Le(central, 20, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 4);
    Le(central, crc, 4);
    Le(central, it.data.size(), 4);
    Le(central, it.data.size(), 4);
    Le(central, it.name.size(), 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, 0, 2);
    Le(central, static_cast<uint64_t>(it.mode) << 16, 4);
    Le(central, offset, 4);
    central += it.name;
  }
  uint64_t cd = out.size();
  out += central;
  Le(out, 0x06054b50, 4);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, items.size(), 2);
  Le(out, items.size(), 2);
  Le(out, central.size(), 4);
  Le(out, cd, 4);
  Le(out, 0, 2);
  return out;
}

// A TAR (or, with a filter, a compressed TAR) through libarchive.
struct TarItem {
  std::string name, data, hardlink, symlink;
  bool dir = false;
};
std::string Tar(const std::vector<TarItem>& items, bool gzip = false) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    if (it.dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (!it.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.symlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      if (!it.hardlink.empty()) archive_entry_set_hardlink(e, it.hardlink.c_str());
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    }
    archive_write_header(a, e);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A RAR archive (the format of RAR 2.9 to 4.x) written by hand, entries stored:
// nothing in Debian writes RAR. Names are given as the archive keeps them ("\\"
// between folders). With a password the entries are marked encrypted and carry a
// salt, but their bytes stay plain: no program here makes a RAR cipher text, so such
// an archive never opens, whatever the password.
std::string StoredRar(const std::vector<std::pair<std::string, std::string>>& items, bool encrypted = false) {
  auto block = [](uint8_t type, uint16_t flags, const std::string& body) {
    std::string rest;
    Le(rest, type, 1);
    Le(rest, flags, 2);
    Le(rest, 7 + body.size(), 2);
    rest += body;
    std::string out;
    Le(out, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())) & 0xffff, 2);
    return out + rest;
  };
  std::string out("Rar!\x1a\x07\x00", 7);
  out += block(0x73, 0, std::string(6, '\0'));
  for (const auto& [name, data] : items) {
    std::string salt = encrypted ? std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) : "";
    std::string payload = data;
    if (encrypted) payload.resize((data.size() + 15) / 16 * 16, '\0');
    std::string body;
    Le(body, payload.size(), 4);  // packed size
    Le(body, data.size(), 4);     // unpacked size
    Le(body, 3, 1);               // made on Unix
    Le(body, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
    Le(body, 0x5A210000, 4);  // 2025-01-01 in DOS time
    Le(body, 29, 1);          // version needed
    Le(body, 0x30, 1);        // stored
    Le(body, name.size(), 2);
    Le(body, 0100644, 4);
    body += name + salt;
    // 0x8000: sizes follow; 0x0004: encrypted; 0x0400: a salt follows the name.
    uint16_t flags = 0x8000 | (encrypted ? 0x0404 : 0);
    out += block(0x74, flags, body) + payload;
  }
  out += block(0x7b, 0x4000, "");
  return out;
}

// A RAR 5 archive written by hand, entries stored; with a password each entry is
// AES-256 encrypted as RAR 5 does it (key by PBKDF2-HMAC-SHA256 of the password with
// the entry's salt, CBC with the entry's IV, no password check value).
void Vint(std::string& s, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    s.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
}
std::string Rar5Block(uint64_t type, uint64_t flags, const std::string& fields, const std::string& extra = "",
                      int64_t data_size = -1) {
  std::string body;
  Vint(body, type);
  Vint(body, flags);
  if (flags & 1) Vint(body, extra.size());
  if (flags & 2) Vint(body, static_cast<uint64_t>(data_size));
  body += fields + extra;
  std::string sized;
  Vint(sized, body.size());
  sized += body;
  std::string out;
  Le(out, crc32(0, reinterpret_cast<const Bytef*>(sized.data()), static_cast<uInt>(sized.size())), 4);
  return out + sized;
}
std::string Rar5(const std::vector<std::pair<std::string, std::string>>& items, const std::string& password = "") {
  constexpr int kLog2Rounds = 15;
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  std::string main;
  Vint(main, 0);
  out += Rar5Block(1, 0, main);
  for (const auto& [name, data] : items) {
    std::string payload = data, extra;
    if (!password.empty()) {
      unsigned char salt[16], iv[16], key[32];
      RAND_bytes(salt, sizeof salt);
      RAND_bytes(iv, sizeof iv);
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1 << kLog2Rounds,
                        EVP_sha256(), sizeof key, key);
      std::string plain = data;
      plain.resize((data.size() + 15) / 16 * 16, '\0');
      payload.assign(plain.size(), '\0');
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
      EVP_CIPHER_CTX_set_padding(c, 0);
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(payload.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
      EVP_CIPHER_CTX_free(c);
      std::string rec;
      Vint(rec, 1);  // encryption record
      Vint(rec, 0);  // AES-256
      Vint(rec, 0);  // no check value, plain checksums
      rec.push_back(static_cast<char>(kLog2Rounds));
      rec.append(reinterpret_cast<const char*>(salt), sizeof salt);
      rec.append(reinterpret_cast<const char*>(iv), sizeof iv);
      Vint(extra, rec.size());
      extra += rec;
    }
    std::string f;
    Vint(f, 0x0004);  // a CRC-32 follows
    Vint(f, data.size());
    Vint(f, 0100644);
    Le(f, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
    Vint(f, 0);  // stored
    Vint(f, 1);  // made on Unix
    Vint(f, name.size());
    f += name;
    out += Rar5Block(2, 0x0002 | (extra.empty() ? 0 : 0x0001), f, extra, static_cast<int64_t>(payload.size())) +
           payload;
  }
  std::string end;
  Vint(end, 0);
  out += Rar5Block(5, 0, end);
  return out;
}

// The entries of a ZIP file read back with libarchive: name -> content (folders "").
// Error when an entry's data cannot be read (a missing or wrong password).
Result<std::map<std::string, std::string>> ReadZip(const std::string& path, const char* password = nullptr) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (password) archive_read_add_passphrase(a, password);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return Err("open");
  }
  std::map<std::string, std::string> out;
  struct archive_entry* e;
  Status st = Ok();
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      st = Err(archive_error_string(a) ? archive_error_string(a) : "read");
      break;
    }
    out[archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  if (!st) return std::unexpected(st.error());
  return out;
}

class ArchiveTaskTest : public testing::TaskCenterTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartTaskCenter(
        {std::make_shared<UncompressTaskProcessor>(), std::make_shared<CompressTaskProcessor>()}));
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_);
    ArchiveLimits lim;
    lim.scratch_dir = "/scratch";
    SetArchiveLimits(lim);

    ArchiveEnv env;
    env.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) {
      last_payload_ = t->Payload.dump();
      last_title_ = t->TaskTitle;
      return RequestTask(t);
    };
    env.on_block = [this](std::stop_token ctx) {
      if (gate_) gate_->Hold(ctx);
    };
    SetArchiveEnv(env);
  }
  void TearDown() override {
    StopTaskCenter();
    SetArchiveEnv({});
    SetArchiveLimits({});
    TaskCenterTest::TearDown();
  }
  static UGN Alice() { return {"alice", "alice", "main"}; }
  static std::string Raw(const std::string& p) { return "/ufi/pool-raw/syspool" + p; }

  std::string Extract(const std::string& archive, const std::string& dest, const std::string& password = "") {
    ForgetLastTask();
    auto st = StartExtractTask(Alice(), Raw(archive), Raw(dest), password);
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    if (!st) return "refused";
    return WaitLastTask();
  }
  std::string Compress(CompressTaskRecord rec) {
    ForgetLastTask();
    auto st = StartCompressTask(Alice(), std::move(rec));
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    if (!st) return "refused";
    return WaitLastTask();
  }
  static std::string Make7z(const std::string& dir, const std::string& out, const std::string& password) {
    std::vector<std::string> args{"a", "-bd", "-y"};
    if (!password.empty()) args.insert(args.end(), {"-p" + password, "-mhe=on"});
    args.insert(args.end(), {out, "."});
    auto c = sutils::Cmd("7zz", args);
    c.dir = dir;
    auto r = sutils::RunCmdWithRes(c);
    return r.ok() ? "" : r.err + r.out;
  }

  std::string space_;
  std::shared_ptr<testing::Gate> gate_;
  std::string last_payload_, last_title_;
};

TEST(ArchiveNames, UTF8StaysGBKIsDecodedAnythingElseStaysAsStored) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"docs/a.txt", "docs/a.txt"},
      {"文档/说明.txt", "文档/说明.txt"},
      {"\xce\xc4\xb5\xb5/\xcb\xb5\xc3\xf7.txt", "文档/说明.txt"},  // GBK
      {"bad\xff\xfe", "bad\xff\xfe"},                                // neither
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEntryName(c.raw), c.want) << c.raw;
}

TEST_F(ArchiveTaskTest, ZipTarAnd7zExtractIntoTheFolder) {
  stdfs::create_directories(root_ + "/src7z/sub");
  Put(root_ + "/src7z/sub/b.txt", "beta");
  Put(root_ + "/src7z/a.txt", "alpha");
  ASSERT_EQ(Make7z(root_ + "/src7z", space_ + "/p.7z", ""), "");
  Put(space_ + "/p.zip", StoredZip({{"sub/", ""}, {"sub/b.txt", "beta"}, {"a.txt", "alpha"}}));
  Put(space_ + "/p.tar.gz", Tar({{"sub", "", "", "", true}, {"sub/b.txt", "beta"}, {"a.txt", "alpha"}}, true));
  Put(space_ + "/p.tar", Tar({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
  for (const char* name : {"/p.zip", "/p.tar.gz", "/p.tar", "/p.7z"}) {
    SCOPED_TRACE(name);
    std::string dest = std::string("/out") + (name + 2);
    ASSERT_EQ(Extract(name, dest), "success") << ErrMsg();
    EXPECT_EQ(ReadAll(space_ + dest + "/a.txt"), "alpha");
    EXPECT_EQ(ReadAll(space_ + dest + "/sub/b.txt"), "beta");
  }
  // Nothing of the work folders is left beside the destinations.
  for (const auto& [rel, content] : Tree(space_)) EXPECT_EQ(rel.find(".tvl-extract-"), std::string::npos) << rel;
}

TEST_F(ArchiveTaskTest, GBKNamedEntriesExtractWithTheirChineseNames) {
  Put(space_ + "/gbk.zip", StoredZip({{"\xce\xc4\xb5\xb5/\xcb\xb5\xc3\xf7.txt", "gbk"}, {"plain.txt", "p"}}));
  ASSERT_EQ(Extract("/gbk.zip", "/gbk"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/gbk/文档/说明.txt"), "gbk");
  EXPECT_EQ(ReadAll(space_ + "/gbk/plain.txt"), "p");
  std::vector<std::string> names;
  auto w = WalkArchive({}, Alice(), *ufi::NewUFIFromSerialize(Raw("/gbk.zip")), "",
                       [&](std::stop_token, const ArchiveEntry& e) -> vfs::WalkResult {
                         names.push_back(ParseFullpathInArchiver(e));
                         return vfs::WalkAction::kContinue;
                       });
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(names, (std::vector<std::string>{"文档/说明.txt", "plain.txt"}));
}

// Every hostile archive fails as a whole: nothing is written outside the destination,
// and the destination keeps exactly what it held.
TEST_F(ArchiveTaskTest, HostileArchivesAreRefusedAndWriteNothing) {
  struct Case {
    std::string what, file, bytes;
  } cases[] = {
      {"absolute name", "abs.zip", StoredZip({{"good.txt", "g"}, {"/evil.txt", "x"}})},
      {"parent step", "dots.zip", StoredZip({{"good.txt", "g"}, {"../evil.txt", "x"}})},
      {"parent step inside", "dots2.zip", StoredZip({{"good.txt", "g"}, {"a/../../evil.txt", "x"}})},
      {"backslash parent", "dots3.zip", StoredZip({{"good.txt", "g"}, {"..\\evil.txt", "x"}})},
      {"symlink out", "link.zip", StoredZip({{"good.txt", "g"}, {"evil", "/etc", S_IFLNK | 0777}})},
      {"symlink up", "link2.zip", StoredZip({{"good.txt", "g"}, {"evil", "../..", S_IFLNK | 0777}})},
      {"entry beneath a link", "link3.zip",
       StoredZip({{"good.txt", "g"}, {"l", "sub", S_IFLNK | 0777}, {"l/evil.txt", "x"}})},
      {"tar symlink out", "link.tar", Tar({{"good.txt", "g"}, {"evil", "", "", "/tmp"}})},
      {"hard link out", "hard.tar", Tar({{"good.txt", "g"}, {"evil.txt", "", "../../../outside.txt"}})},
      {"hard link absolute", "hard2.tar", Tar({{"good.txt", "g"}, {"evil.txt", "", "/etc/passwd"}})},
      {"rar parent step", "dots.rar", StoredRar({{"good.txt", "g"}, {"..\\evil.txt", "x"}})},
      {"rar absolute name", "abs.rar", StoredRar({{"good.txt", "g"}, {"\\evil.txt", "x"}})},
  };
  Put(space_ + "/dest/keep.txt", "kept");
  Put(root_ + "/outside.txt", "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(space_ + "/" + c.file, c.bytes);
    auto before = Tree(root_);
    EXPECT_EQ(Extract("/" + c.file, "/dest"), "failed");
    EXPECT_EQ(ErrMsg().rfind("压缩包条目不安全: ", 0), 0u) << ErrMsg();
    EXPECT_EQ(Tree(root_), before);
    EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/evil.txt"));
  EXPECT_FALSE(stdfs::exists("/evil.txt"));
}

// Links inside the destination are harmless: their entries are kept as files, never
// as links.
TEST_F(ArchiveTaskTest, LinksInsideTheFolderNeverBecomeLinks) {
  Put(space_ + "/in.tar", Tar({{"a.txt", "alpha"}, {"l", "", "", "a.txt"}, {"h.txt", "", "a.txt"}}));
  ASSERT_EQ(Extract("/in.tar", "/in"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/in/h.txt"), "alpha");
  EXPECT_FALSE(stdfs::is_symlink(space_ + "/in/l"));
}

TEST_F(ArchiveTaskTest, BombsStopAtTheCapsAndLeaveTheFolderAsItWas) {
  std::string zeros(4u << 20, '\0');
  Put(space_ + "/bomb.tar.gz", Tar({{"a.bin", zeros}, {"b.bin", zeros}}, true));
  ASSERT_LT(stdfs::file_size(space_ + "/bomb.tar.gz"), 64u * 1024);
  struct Case {
    std::string what;
    int64_t total, ratio, floor;
  } cases[] = {
      {"total", 1 << 20, 1000, int64_t{1} << 30},
      {"ratio", int64_t{1} << 30, 10, 64 * 1024},
  };
  Put(space_ + "/dest/keep.txt", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLimits lim;
    lim.scratch_dir = "/scratch";
    lim.max_total_bytes = c.total;
    lim.max_ratio = c.ratio;
    lim.ratio_floor = c.floor;
    SetArchiveLimits(lim);
    EXPECT_EQ(Extract("/bomb.tar.gz", "/dest"), "failed");
    EXPECT_EQ(ErrMsg(), "解压数据超过上限");
    EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
  }
  // Within the caps the same archive unpacks.
  SetArchiveLimits({});
  EXPECT_EQ(Extract("/bomb.tar.gz", "/dest"), "success") << ErrMsg();
  EXPECT_EQ(stdfs::file_size(space_ + "/dest/b.bin"), zeros.size());
}

TEST_F(ArchiveTaskTest, Encrypted7zOpensWithTheRightPasswordOnly) {
  stdfs::create_directories(root_ + "/src/sub");
  Put(root_ + "/src/sub/secret.txt", "the secret");
  ASSERT_EQ(Make7z(root_ + "/src", space_ + "/enc.7z", "right horse"), "");
  Put(space_ + "/dest/keep.txt", "kept");
  for (const char* wrong : {"wrong", ""}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(Extract("/enc.7z", "/dest", wrong), "failed");
    EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
  }
  ASSERT_EQ(Extract("/enc.7z", "/dest", "right horse"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/dest/sub/secret.txt"), "the secret");
  EXPECT_EQ(ReadAll(space_ + "/dest/keep.txt"), "kept");
  // The stored task never held the password, and no scratch folder is left.
  EXPECT_EQ(last_payload_.find("right horse"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(root_ + "/scratch"));
}

// RAR archives: read by libarchive, or by unar once a password is given (encrypted RAR
// is beyond libarchive). Both roads give the same tree, and unar's output is checked
// like libarchive's entries.
TEST_F(ArchiveTaskTest, RarExtractsThroughTheReaderAndThroughUnar) {
  Put(space_ + "/p.rar", StoredRar({{"a.txt", "alpha"}, {"sub\\b.txt", "beta"}}));
  for (const char* password : {"", "any"}) {
    SCOPED_TRACE(password);
    std::string dest = std::string("/out-") + password;
    ASSERT_EQ(Extract("/p.rar", dest, password), "success") << ErrMsg();
    EXPECT_EQ(Tree(space_ + dest), (std::map<std::string, std::string>{
                                       {"a.txt", "alpha"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}}));
  }
  // A step out is refused on the program's road too: unar names it "__Parent__",
  // inside the work folder, so it lands below the destination or nowhere.
  Put(space_ + "/dots.rar", StoredRar({{"good.txt", "g"}, {"..\\evil.txt", "x"}}));
  ASSERT_EQ(Extract("/dots.rar", "/out-dots", "any"), "success") << ErrMsg();
  EXPECT_FALSE(stdfs::exists(space_ + "/evil.txt"));
  EXPECT_EQ(ReadAll(space_ + "/out-dots/good.txt"), "g");
  for (const auto& [rel, content] : Tree(space_)) EXPECT_EQ(rel.find(".tvl-extract-"), std::string::npos) << rel;
  EXPECT_TRUE(stdfs::is_empty(root_ + "/scratch"));
}

// An encrypted RAR opens through unar with the right password only; a wrong one, or
// none, leaves the destination as it was, and the password is never stored.
TEST_F(ArchiveTaskTest, EncryptedRarOpensWithTheRightPasswordOnly) {
  Put(space_ + "/enc5.rar", Rar5({{"sub/secret.txt", "the rar secret"}, {"b.txt", "beta"}}, "right horse"));
  Put(space_ + "/dest/keep.txt", "kept");
  for (const char* wrong : {"wrong", ""}) {
    SCOPED_TRACE(std::string("password: ") + wrong);
    EXPECT_EQ(Extract("/enc5.rar", "/dest", wrong), "failed");
    EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
    // Without a password the reader would take the cipher text for the content.
    if (*wrong == '\0') { EXPECT_EQ(ErrMsg(), kErrWrongPassword); }
  }
  ASSERT_EQ(Extract("/enc5.rar", "/dest", "right horse"), "success") << ErrMsg();
  EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"},
                                                                         {"b.txt", "beta"},
                                                                         {"sub", "<dir>"},
                                                                         {"sub/secret.txt", "the rar secret"}}));
  EXPECT_EQ(last_payload_.find("right horse"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(root_ + "/scratch"));
  // A RAR 5 archive without a password is read by libarchive.
  Put(space_ + "/p5.rar", Rar5({{"a.txt", "alpha"}}));
  ASSERT_EQ(Extract("/p5.rar", "/p5"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/p5/a.txt"), "alpha");
}

// An encrypted RAR whose entries do not decrypt with the password fails as a whole and
// leaves the destination as it was; the password stays out of the stored task.
// Without a password the reader would hand out the stored bytes as they are: they are
// never taken for the content, though the entries are still listed.
TEST_F(ArchiveTaskTest, EncryptedRarThatDoesNotOpenLeavesTheFolderAsItWas) {
  Put(space_ + "/enc.rar", StoredRar({{"secret.txt", "the secret"}}, true));
  Put(space_ + "/dest/keep.txt", "kept");
  for (const char* password : {"wrong horse", ""}) {
    SCOPED_TRACE(std::string("password: ") + password);
    EXPECT_EQ(Extract("/enc.rar", "/dest", password), "failed");
    EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
    if (*password == '\0') { EXPECT_EQ(ErrMsg(), kErrWrongPassword); }
  }
  EXPECT_EQ(last_payload_.find("wrong horse"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(root_ + "/scratch"));
  std::vector<std::string> names;
  auto w = WalkArchive({}, Alice(), *ufi::NewUFIFromSerialize(Raw("/enc.rar")), "",
                       [&](std::stop_token, const ArchiveEntry& e) -> vfs::WalkResult {
                         names.push_back(ParseFullpathInArchiver(e));
                         return vfs::WalkAction::kContinue;
                       });
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(names, (std::vector<std::string>{"secret.txt"}));
}

TEST_F(ArchiveTaskTest, MergesIntoAnExistingFolderButNeverAFileOverAFolder) {
  Put(space_ + "/m.zip", StoredZip({{"a.txt", "new"}, {"sub/b.txt", "b"}}));
  Put(space_ + "/dest/a.txt", "old");
  Put(space_ + "/dest/other.txt", "other");
  ASSERT_EQ(Extract("/m.zip", "/dest"), "success") << ErrMsg();
  EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{
                                        {"a.txt", "new"}, {"other.txt", "other"}, {"sub", "<dir>"}, {"sub/b.txt", "b"}}));
  // A file where the archive has a folder: refused before anything moves.
  Put(space_ + "/c.zip", StoredZip({{"x.txt", "x"}, {"other.txt/inner.txt", "i"}}));
  auto before = Tree(space_ + "/dest");
  EXPECT_EQ(Extract("/c.zip", "/dest"), "failed");
  EXPECT_EQ(Tree(space_ + "/dest"), before);
}

TEST_F(ArchiveTaskTest, ALoneCompressedFileIsNoArchive) {
  Put(space_ + "/empty.txt.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
  Put(root_ + "/note.txt", "just some text, no archive inside");
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("gzip", {"-k", root_ + "/note.txt"})));
  stdfs::copy_file(root_ + "/note.txt.gz", space_ + "/note.txt.gz");
  for (const char* name : {"/empty.txt.gz", "/note.txt.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Extract(name, "/dest"), "failed");
    EXPECT_EQ(ErrMsg(), core::i18n::TrDefault(kKeyArchiverFormatErr));
    EXPECT_FALSE(stdfs::exists(space_ + "/dest"));
  }
}

TEST_F(ArchiveTaskTest, ACancelledExtractionLeavesTheFolderUnchanged) {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
  Put(space_ + "/big.tar", Tar({{"one.bin", big}, {"two.bin", big}}));
  Put(space_ + "/dest/keep.txt", "kept");
  gate_ = std::make_shared<testing::Gate>();
  ForgetLastTask();
  ASSERT_TRUE(StartExtractTask(Alice(), Raw("/big.tar"), Raw("/dest"), ""));
  ASSERT_TRUE(gate_->WaitReached());
  std::string subject = "tarve_task_center." + LastTask();
  ASSERT_TRUE(conn_.Publish(subject, "cancel"));
  EXPECT_EQ(WaitLastTask(), taskcenter::kStatusCancel);
  task_center_->Shutdown();  // every run has ended
  EXPECT_EQ(Tree(space_ + "/dest"), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
  for (const auto& [rel, content] : Tree(space_)) EXPECT_EQ(rel.find(".tvl-extract-"), std::string::npos) << rel;
}

TEST_F(ArchiveTaskTest, CompressedFoldersKeepTheirNameAndFilesTheirBaseName) {
  Put(space_ + "/docs/a.txt", "alpha");
  Put(space_ + "/docs/sub/b.txt", "beta");
  Put(space_ + "/one.txt", "one");
  Put(space_ + "/pic.jpg", "not really a jpeg");
  ASSERT_EQ(Compress({{Raw("/docs"), Raw("/one.txt"), Raw("/pic.jpg")}, Raw("/out"), "all.zip", ""}),
            "success")
      << ErrMsg();
  auto got = ReadZip(space_ + "/out/all.zip");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"docs/", ""},
                                                      {"docs/a.txt", "alpha"},
                                                      {"docs/sub/", ""},
                                                      {"docs/sub/b.txt", "beta"},
                                                      {"one.txt", "one"},
                                                      {"pic.jpg", "not really a jpeg"}}));
  ASSERT_EQ(Compress({{Raw("/one.txt")}, Raw("/"), "single.zip", ""}), "success") << ErrMsg();
  EXPECT_EQ(*ReadZip(space_ + "/single.zip"), (std::map<std::string, std::string>{{"one.txt", "one"}}));
  EXPECT_EQ(last_title_, core::i18n::TrDefault("message.task.compress_title", {"one.txt..."}));
  // The archive read back extracts to the same files.
  ASSERT_EQ(Extract("/out/all.zip", "/back"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/back/docs/sub/b.txt"), "beta");
  // No temporary archive is left.
  EXPECT_EQ(Tree(space_ + "/out"), (std::map<std::string, std::string>{{"all.zip", ReadAll(space_ + "/out/all.zip")}}));
}

// Packing a folder into an archive inside it: the archive being written is left out,
// so the run ends and the archive holds only what was there.
TEST_F(ArchiveTaskTest, AnArchiveInsideTheFolderItPacksIsNotPackedIntoItself) {
  std::string big(2u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 301) & 0xff);
  Put(space_ + "/docs/a.bin", big);
  Put(space_ + "/docs/b.txt", "beta");
  ASSERT_EQ(Compress({{Raw("/docs")}, Raw("/docs"), "self.zip", ""}), "success") << ErrMsg();
  auto got = ReadZip(space_ + "/docs/self.zip");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"docs/", ""}, {"docs/a.bin", big}, {"docs/b.txt", "beta"}}));
  ASSERT_EQ(Compress({{Raw("/")}, Raw("/"), "all.zip", ""}), "success") << ErrMsg();
  auto all = ReadZip(space_ + "/all.zip");
  ASSERT_TRUE(all) << all.error().msg;
  for (const auto& [name, data] : *all) EXPECT_EQ(name.find("tvl-part"), std::string::npos) << name;
  EXPECT_EQ((*all)["docs/b.txt"], "beta");
}

TEST_F(ArchiveTaskTest, ACompressedArchiveWithAPasswordOpensOnlyWithIt) {
  Put(space_ + "/docs/a.txt", "alpha secret");
  ASSERT_EQ(Compress({{Raw("/docs")}, Raw("/"), "locked.zip", "open sesame"}), "success") << ErrMsg();
  EXPECT_FALSE(ReadZip(space_ + "/locked.zip"));
  EXPECT_FALSE(ReadZip(space_ + "/locked.zip", "wrong"));
  auto got = ReadZip(space_ + "/locked.zip", "open sesame");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ((*got)["docs/a.txt"], "alpha secret");
  EXPECT_EQ(ReadAll(space_ + "/locked.zip").find("alpha secret"), std::string::npos);
  EXPECT_EQ(last_payload_.find("open sesame"), std::string::npos);
  // Extraction with the password gives the file back.
  ASSERT_EQ(Extract("/locked.zip", "/back", "open sesame"), "success") << ErrMsg();
  EXPECT_EQ(ReadAll(space_ + "/back/docs/a.txt"), "alpha secret");
}

}  // namespace
}  // namespace tvl::stratafs::task
