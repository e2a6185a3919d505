/*
 * Exercises the helpers against the real system: a temporary directory tree, the process umask,
 * loopback sockets and the process-wide buffer pool. Masking is checked by table. The directory
 * test sets the umask to 022 itself, since the modes it expects depend on it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/internal/utils/utils.h"

namespace tvl::core::utils {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/coreutils.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    p = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

// The umask can only be read by setting it, so the old value is put back at once.
mode_t CurrentUmask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(RawEnsureDirExist, MakesMissingLeavesOthersAndKeepsUmask) {
  TempDir t;
  ::umask(022);
  fs::create_directories(t.p / "exists");
  ::chmod((t.p / "exists").c_str(), 0700);
  std::ofstream(t.p / "file") << "x";
  // "file/under" cannot be made because its parent is a regular file. "after" comes behind it to
  // show that the loop goes on.
  RawEnsureDirExist({(t.p / "exists").string(), (t.p / "file").string(), (t.p / "a/b/c").string(),
                     (t.p / "file/under").string(), (t.p / "after").string()});
  EXPECT_EQ(fs::status(t.p / "exists").permissions(), fs::perms(0700)) << "existing dir changed";
  EXPECT_TRUE(fs::is_regular_file(t.p / "file"));
  EXPECT_TRUE(fs::is_directory(t.p / "a/b/c"));
  EXPECT_EQ(fs::status(t.p / "a/b/c").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_directory(t.p / "after")) << "a failing path stopped the rest";
  EXPECT_EQ(CurrentUmask(), 022u);
}

TEST(RawFileExists, FilesLinksAndDirectories) {
  TempDir t;
  std::ofstream(t.p / "f") << "x";
  fs::create_symlink(t.p / "f", t.p / "link");
  fs::create_symlink(t.p / "gone", t.p / "dangling");
  EXPECT_TRUE(RawFileExists((t.p / "f").string()));
  EXPECT_TRUE(RawFileExists((t.p / "link").string()));
  // The link itself exists, but the test follows it to a target that does not.
  EXPECT_FALSE(RawFileExists((t.p / "dangling").string()));
  EXPECT_FALSE(RawFileExists(t.p.string()));
  EXPECT_FALSE(RawFileExists((t.p / "none").string()));
}

TEST(Masks, Table) {
  const std::vector<std::pair<std::string, std::string>> mobile = {
      {"13812345678", "*******5678"}, {"1234", "1234"}, {"12345", "*2345"}, {"", ""}};
  for (const auto& [in, want] : mobile) EXPECT_EQ(MaskMobile(in), want) << in;
  const std::vector<std::pair<std::string, std::string>> email = {
      {"abc@x.com", "a*c@x.com"},   {"ab@x.com", "a*@x.com"},   {"a@x.com", "a@x.com"},
      {"@x.com", "@x.com"},         {"abcdef@", "a****f@"},     {"no-at.com", "no-at.com"},
      {"a@b@c", "a@b@c"},           {"long.name@ab", "l*******e@ab"}};
  for (const auto& [in, want] : email) EXPECT_EQ(MaskEmail(in), want) << in;
}

TEST(GetFreePort, GivesABindablePort) {
  auto p = GetFreePort();
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  EXPECT_GT(*p, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*p));
  // Binding works only if GetFreePort has closed its own listener.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(CopyBufferPool, ReusesOnlyWholeBuffers) {
  auto& pool = CopyBufferPool::Instance();
  auto b = pool.Get();
  ASSERT_EQ(b->size(), kCopyBufferSize);
  // Kept to recognise the same buffer after ownership has gone to the pool and back.
  auto* raw = b.get();
  pool.Put(std::move(b));
  auto again = pool.Get();
  EXPECT_EQ(again.get(), raw);
  // At 10 bytes the buffer is refused by Put, so the next Get must supply one of full size.
  again->resize(10);
  pool.Put(std::move(again));
  EXPECT_EQ(pool.Get()->size(), kCopyBufferSize);
}

}  // namespace
}  // namespace tvl::core::utils
