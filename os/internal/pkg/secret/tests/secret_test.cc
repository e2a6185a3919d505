/*
 * Exercises the identity store, the encrypted records, the wrapping of pool keys, the host name
 * and the LUKS helpers against real files and commands. Apart from the host-name test, each test
 * works in a temporary root folder: the functions under test reach it through the scoped root,
 * while the tests look at the same files by host path. Tests of records and device keys call
 * EnsureSecretExist first, because encryption needs the key pair it makes. The LUKS tests also put
 * a logging wrapper in front of `cryptsetup`, so they can inspect the command lines afterwards.
 */
#include "os/internal/pkg/secret/secret.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/testing/capture.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "tarveapt/secret/secret.h"
#include "common/sutils/root.h"

namespace tvl::secret {
namespace {

namespace fs = std::filesystem;

// A sandbox root of its own (a ScopedRoot); the previous root is restored.
class Root {
 public:
  Root() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tvl-secret-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
  }
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the process.
  ~Root() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    scoped_root_.reset();
  }
  // Gives a host path: "serial" becomes "<root>/userdata/tarvelle/.secret/serial", and an empty
  // `rel` the folder itself. kSecretDir brings its own leading slash.
  std::string Secret(const std::string& rel = "") const {
    return root_ + std::string(kSecretDir) + (rel.empty() ? "" : "/" + rel);
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
  // Optional because it can only be made once mkdtemp has supplied the folder name.
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

// The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit also
// fails a comparison with 0600. A missing file gives 0, which none of the expected modes equals.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The serial and board name are captured by value, but `hostname` as a pointer, so the string must
// outlive the calls made with this environment. It stays untouched when the setter isn't called,
// which the tests use as a signal.
IdentityEnv Env(std::string serial, std::string board, std::string* hostname) {
  IdentityEnv env;
  env.device_serial = [serial] { return serial; };
  env.board_name = [board] { return board; };
  env.set_hostname = [hostname](const std::string& h) { *hostname = h; };
  return env;
}

// The "unknown" fallback can't match: it is 10 characters long and has letters outside a-f.
const std::regex kUUID("^[0-9a-f]{32}$");

TEST(Identity, FreshStoreIsCompleteAndPrivate) {
  Root root;
  std::string host;
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "ZQ9 MAX", &host)));
  const std::string uuid = GetUUID();
  EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
  // The JSON form is 32 characters plus two quotes, 34 bytes. That fits one piece of 245, and a
  // 2048-bit key turns each piece into 256 bytes.
  EXPECT_EQ(fs::file_size(root.Secret("encrypt/UUID")), 256u);
  EXPECT_EQ(sutils::ReadFile(root.Secret("serial")).value(), "SER-1");
  // Of 32 characters, substr(28) leaves the last 4, used in the host name, and substr(27) below
  // leaves the last 5.
  std::string upper = uuid.substr(28);
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(host, "ZQ9MAX-" + upper);
  EXPECT_EQ(GetShortUUID(), uuid.substr(27));
  EXPECT_EQ(GetShortUUIDUpper(), upper);

  EXPECT_EQ(ModeOf(root.Secret()), 0700u);
  EXPECT_EQ(ModeOf(root.Secret("encrypt")), 0700u);
  for (const char* f : {"key.pem", "public.pem", "serial", "encrypt/UUID"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ModeOf(root.Secret(f)), 0600u);
  }
  // umask can only be read by setting it, and the call returns the old value. The check therefore
  // expects the test process to have been started with 022.
  EXPECT_EQ(::umask(022), 022u);  // the process umask is left alone
  auto pem = sutils::ReadFile(root.Secret("key.pem")).value();
  // The label is matched in this exact mixed case, which differs from the usual "RSA PRIVATE KEY".
  EXPECT_NE(pem.find("-----BEGIN RSA Private Key-----"), std::string::npos);

  // The update tool's own reader finds the same uuid.
  EXPECT_EQ(kup::secret::GetUUID(), uuid);

  // A second start with the store complete changes nothing.
  std::string host2;
  // host2 stays empty because a complete store needs no rebuild, and the host name is set only
  // with one.
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "ZQ9 MAX", &host2)));
  EXPECT_EQ(GetUUID(), uuid);
  EXPECT_EQ(host2, "");
}

// Each case builds a store in mode 3, changes or removes its serial file, starts again in the
// case's mode and compares the uuids.
TEST(Identity, ModesAndSerials) {
  struct Case {
    std::string name;
    int mode;
    bool keep_serial_file;
    std::string stored_serial;  // written over "serial" before the start
    std::string current_serial;
    bool same_uuid;
  };
  // Mode 2 ignores blanks around the stored serial, and treats a missing serial file like a
  // foreign one. Mode 3 keeps the identity whatever the serial file says.
  const std::vector<Case> cases = {
      {"initial, same serial with blanks", 2, true, "  SER-1\n", "SER-1", true},
      {"initial, other serial", 2, true, "SER-1", "SER-2", false},
      {"initial, no serial file", 2, false, "", "SER-1", false},
      {"normal, other serial keeps the identity", 3, true, "SER-1", "SER-2", true},
      {"normal, no serial file keeps the identity", 3, false, "", "SER-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    std::string host;
    ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
    const std::string first = GetUUID();
    EXPECT_EQ(host, GetShortUUIDUpper());  // no board name: the short uuid alone
    if (c.keep_serial_file) {
      ASSERT_TRUE(sutils::WriteFile(root.Secret("serial"), c.stored_serial, 0600));
    } else {
      fs::remove(root.Secret("serial"));
    }
    ASSERT_TRUE(EnsureSecretExist(c.mode, Env(c.current_serial, "", &host)));
    const std::string second = GetUUID();
    EXPECT_TRUE(std::regex_match(second, kUUID)) << second;
    // In the case without a serial file both starts use "SER-1". The uuids still differ because
    // the creation time in milliseconds goes into the MD5.
    EXPECT_EQ(second == first, c.same_uuid);
  }
}

// A first start builds the store without an error line; another device's leftovers
// and a damaged store are errors.
TEST(Identity, ErrorLinesOnlyForOldOrDamagedStores) {
  struct Case {
    std::string name;
    std::function<void(const Root&)> before;  // run on a complete store; null: no store
    std::vector<std::string> errors;          // the error lines, in order
  };
  // An empty folder counts as a first start. Without the serial file, mode 2 logs that it clears
  // old data; with a matching serial but no uuid record, the store isn't wiped as foreign and the
  // failed check of uuid and key pair is logged instead.
  const std::vector<Case> cases = {
      {"first start", nullptr, {}},
      {"empty store folder", [](const Root& r) { fs::remove_all(r.Secret()); fs::create_directories(r.Secret()); }, {}},
      {"keys without their serial", [](const Root& r) { fs::remove(r.Secret("serial")); }, {"清理旧数据"}},
      {"uuid record lost", [](const Root& r) { fs::remove(r.Secret("encrypt/UUID")); },
       {"uuid、根秘钥对校验失败"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    std::string host;
    if (c.before) {
      ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
      c.before(root);
    }
    // Capturing starts only after the store has been prepared, so lines from that earlier start
    // don't mix with the expected ones.
    log::testing::LogCapture cap;
    ASSERT_TRUE(EnsureSecretExist(2, Env("SER-1", "", &host)));
    EXPECT_TRUE(std::regex_match(GetUUID(), kUUID));
    std::vector<std::string> errors;
    std::istringstream lines(cap.Text());
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("[error] ");
      if (at == std::string::npos) continue;
      // 8 is the length of "[error] ". The location is cut next, so "[secret.cc:12] text" becomes
      // "text" and the expectations don't depend on source positions.
      std::string text = line.substr(at + 8);
      if (text.starts_with("[secret.cc:")) text.erase(0, text.find("] ") + 2);  // the source location
      errors.push_back(text);
    }
    EXPECT_EQ(errors, c.errors) << cap.Text();
  }
}

// The uuid record is still there but can't be decrypted without the private key, so the old uuid
// is lost for good and the next start has to make a new one.
TEST(Identity, MissingPrivateKeyRebuildsTheStore) {
  Root root;
  std::string host;
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
  const std::string first = GetUUID();
  fs::remove(root.Secret("key.pem"));
  EXPECT_TRUE(GetUUID().starts_with("unknown"));
  ASSERT_TRUE(EnsureSecretExist(5, Env("SER-1", "", &host)));
  EXPECT_NE(GetUUID(), first);
  EXPECT_TRUE(std::regex_match(GetUUID(), kUUID));
}

TEST(Identity, AbsentStoreGivesTheUnknownFallback) {
  Root root;
  const std::regex fallback("^unknown[0-9]{3}$");
  std::set<std::string> seen;
  // With three random digits, twenty equal draws are practically impossible, so the check for more
  // than one value is stable.
  for (int i = 0; i < 20; ++i) {
    auto u = GetUUID();
    EXPECT_TRUE(std::regex_match(u, fallback)) << u;
    seen.insert(u);
    EXPECT_TRUE(std::regex_match(GetShortUUID(), fallback));
    EXPECT_TRUE(std::regex_match(GetShortUUIDUpper(), fallback));
  }
  EXPECT_GT(seen.size(), 1u);  // drawn anew on each call
  // Asking for the uuid must not create a store as a side effect.
  EXPECT_FALSE(fs::exists(root.Secret("key.pem")));
}

TEST(Records, BlockBoundaryAndDamage) {
  Root root;
  std::string host;
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
  struct Case {
    size_t plain_len;
    size_t file_len;
  };
  // A 256-byte modulus less 11 bytes of padding takes 245 plain bytes. So 245 fills one block, 246
  // needs two, 490 fills two and 491 needs three; empty data gives an empty file.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 256}, {245, 256}, {246, 512}, {490, 512}, {491, 768}}) {
    SCOPED_TRACE(c.plain_len);
    std::string plain(c.plain_len, 'x');
    // 245 isn't a multiple of 26, so the pieces start with different letters ('a', 'l', 'w') and
    // swapped pieces would be noticed.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = char('a' + i % 26);
    ASSERT_TRUE(WriteFile("rec", plain));
    EXPECT_EQ(fs::file_size(root.Secret("encrypt/rec")), c.file_len);
    auto back = ReadFile("rec");
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, plain);
  }
  // Damage: a length that is not a whole number of blocks, then a flipped byte.
  ASSERT_TRUE(WriteFile("rec", "\"value\""));
  auto data = sutils::ReadFile(root.Secret("encrypt/rec")).value();
  ASSERT_TRUE(sutils::WriteFile(root.Secret("encrypt/rec"), data.substr(0, 255), 0600));
  EXPECT_FALSE(ReadFile("rec"));
  // `data` was read before the cut, so the file has its full 256 bytes again and only this byte
  // differs. XOR with a nonzero value is certain to change it.
  data[100] = char(data[100] ^ 0x5a);
  ASSERT_TRUE(sutils::WriteFile(root.Secret("encrypt/rec"), data, 0600));
  EXPECT_FALSE(ReadFile("rec"));
  EXPECT_FALSE(ReadFile("nothing"));

  // Typed records, also at an absolute path of their own.
  ASSERT_TRUE(WriteSysEncFile("/userdata/other/rec.bin", std::vector<int>{1, 2, 3}, true));
  auto v = ReadSysEncFile<std::vector<int>>("/userdata/other/rec.bin", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<int>{1, 2, 3}));
  // Decryption succeeds here; it is the JSON array that can't be converted to an int.
  EXPECT_FALSE(ReadSysEncFile<int>("/userdata/other/rec.bin", true));  // wrong type
}

// Writing needs only the public key. A file that isn't PEM and a missing file give different
// errors, and since the key is read on each call, both show at once.
TEST(Records, KeyFileProblems) {
  Root root;
  std::string host;
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
  ASSERT_TRUE(sutils::WriteFile(root.Secret("public.pem"), "not a pem", 0600));
  auto st = WriteFile("rec", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, kErrCert);
  fs::remove(root.Secret("public.pem"));
  st = WriteFile("rec", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, kErrNoFile);
}

TEST(DeviceKey, PoolKeysAreStoredEncrypted) {
  Root root;
  std::string host;
  ASSERT_TRUE(EnsureSecretExist(3, Env("SER-1", "", &host)));
  auto a = EncryptWithDeviceKey("0123456789ab");
  auto b = EncryptWithDeviceKey("0123456789ab");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsEncryptedWithDeviceKey(*a));
  EXPECT_EQ(a->find("0123456789ab"), std::string::npos);
  EXPECT_NE(*a, *b);  // random padding
  EXPECT_EQ(DecryptWithDeviceKey(*a).value(), "0123456789ab");
  EXPECT_EQ(DecryptWithDeviceKey(*b).value(), "0123456789ab");
  // A key stored plain by an older version reads as it is.
  EXPECT_EQ(DecryptWithDeviceKey("0123456789ab").value(), "0123456789ab");
  // The prefix marks the text as encrypted, so bad base64 must be an error and not come back as a
  // plain value.
  EXPECT_FALSE(DecryptWithDeviceKey("enc:!!!"));
  // 256 bytes make 344 characters of padded base64. Without the last four, 255 bytes remain: still
  // valid base64, but not a whole block.
  EXPECT_FALSE(DecryptWithDeviceKey(a->substr(0, a->size() - 4)));
}

// Blanks go from inside the name as well as from its ends, and an empty name brings no dash.
TEST(Hostname, BoardNameAndShortUUID) {
  EXPECT_EQ(HostnameFor("ZQ9 MAX", "B3F9"), "ZQ9MAX-B3F9");
  EXPECT_EQ(HostnameFor(" A B ", "0001"), "AB-0001");
  EXPECT_EQ(HostnameFor("", "B3F9"), "B3F9");
}

// ---------------------------------------------------------------- LUKS

// The virtual appliance with a `cryptsetup` first on PATH that records its arguments
// before running the stand-in, so that a key in an argument would show.
class Luks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
    shim_ = root_.path() + "/shim";
    fs::create_directories(shim_);
    // This lookup has to come before PATH is changed. Otherwise it would find the wrapper, which
    // would then exec itself without end.
    const std::string real = sutils::RunCmdWithRes(sutils::Cmd("sh", {"-c", "command -v cryptsetup"})).out;
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is run. `exec` hands on the arguments and standard input unchanged, so keys still reach
    // the real command.
    std::ofstream(shim_ + "/cryptsetup") << "#!/bin/sh\necho \"$*\" >> " << root_.path() << "/args.log\nexec "
                                        << real.substr(0, real.find('\n')) << " \"$@\"\n";
    fs::permissions(shim_ + "/cryptsetup", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    setenv("PATH", (shim_ + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process; left as it is, later tests would search a folder that no
  // longer exists.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string Args() { return sutils::ReadFile(root_.path() + "/args.log").value_or(""); }

  Root root_;
  std::string shim_;
  std::string old_path_;
};

TEST_F(Luks, FormatOpenRekeyClose) {
  const std::string uuid = "5f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  const std::string k1 = "a1b2c3d4e5f6", k2 = "0f9e8d7c6b5a", k3 = "112233445566";
  ASSERT_TRUE(LUKSFormat("sda", uuid, "disk-abcde-" + uuid, k1));
  // The refused open must not leave the mapper name taken, or the next open as "m1" would fail.
  EXPECT_FALSE(LUKSOpen(uuid, "m1", "wrongwrong12"));
  ASSERT_TRUE(LUKSOpen(uuid, "m1", k1));
  EXPECT_TRUE(fs::exists(root_.path() + "/dev/mapper/m1"));
  EXPECT_TRUE(LUKSTestKey(uuid, k1));

  // Change, and the same change again after it was done.
  ASSERT_TRUE(LUKSChangeKey(uuid, k1, k2));
  // k1 no longer opens the volume but k2 does, so the repeated change counts as done.
  EXPECT_TRUE(LUKSChangeKey(uuid, k1, k2));
  EXPECT_FALSE(LUKSTestKey(uuid, k1));
  // k2 is the active key now, so k1 can't unlock the volume and the check with k3 fails as well.
  auto bad = LUKSChangeKey(uuid, k1, k3);  // neither old nor new key works
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().msg.find("No key available"), std::string::npos);

  // A second key beside the first, then the first removed.
  ASSERT_TRUE(LUKSAddKey(uuid, k2, k3));
  EXPECT_TRUE(LUKSTestKey(uuid, k2));
  ASSERT_TRUE(LUKSRemoveKey(uuid, k2));
  EXPECT_FALSE(LUKSTestKey(uuid, k2));
  EXPECT_TRUE(LUKSTestKey(uuid, k3));

  ASSERT_TRUE(LUKSClose("m1"));
  EXPECT_FALSE(fs::exists(root_.path() + "/dev/mapper/m1"));
  auto closed = LUKSClose("m1");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().msg.find("is not active"), std::string::npos);

  // Read at the end, so that the log covers all the commands above, including the failed ones.
  const std::string args = Args();
  EXPECT_NE(args.find("luksFormat -c aes-xts-plain64 -s 256 -h sha256 --uuid=" + uuid), std::string::npos);
  for (const auto& k : {k1, k2, k3}) EXPECT_EQ(args.find(k), std::string::npos) << "key in arguments";
}

// No device has this uuid, so the wait for its link runs out first and the test can take about a
// second.
TEST_F(Luks, OpenWithoutDeviceWaitsThenFails) {
  auto st = LUKSOpen("00000000-0000-0000-0000-000000000000", "m2", "a1b2c3d4e5f6");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace tvl::secret
