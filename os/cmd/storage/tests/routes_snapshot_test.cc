// The snapshot routes through the real program as `make run` starts it: a sandbox root
// with the virtual appliance in normal mode and a space dataset on the system pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// The payload of a chunked body.
std::string Dechunk(const std::string& body) {
  // Each round reads a hexadecimal size line, copies that many bytes and skips the CRLF after
  // them. For "5\r\nhello\r\n0\r\n\r\n" the line end is at 1, "hello" is copied from 3, and i
  // becomes 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A body cut short yields what has
  // arrived.
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t eol = body.find("\r\n", i);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    i = eol + 2 + n + 2;
  }
  return out;
}

// args[0] is the program and must be present. TARVELLE_ROOT points the command at the sandbox, and
// PATH is passed on from the test's own environment, where it has to be set. Only success or
// failure is reported.
bool Zfs(const TempRoot& root, std::vector<std::string> args) {
  auto c = sutils::Cmd(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  return sutils::RunCmd(sutils::WithTimeout(std::move(c), std::chrono::seconds(60))).has_value();
}

const std::string kAlice = "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\n";

TEST(SnapshotProgramTest, SnapshotRoutesActOnTheCallersOwnSpace) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root, "sdb"));
  // The mountpoint is written as seen inside the sandbox; the test itself reaches it under
  // root.path(). With -p the missing parent syspool/alice is created too.
  ASSERT_TRUE(Zfs(root, {"zfs", "create", "-p", "-o", "mountpoint=/home/alice/main/syspool", "syspool/alice/main"}));
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  // Requests can start only once the program answers; on a timeout its stderr is printed.
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::string space = root.path() + "/home/alice/main/syspool";

  auto list = Json(Request(port, "GET", "/os/fs/snapshot/list", kAlice));
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  EXPECT_TRUE(list["data"].empty());

  // Written before the snapshot, so the rollback below must keep it, while the file added after
  // the snapshot must vanish.
  std::ofstream(space + "/kept.txt") << "kept";
  auto created = Json(Request(port, "POST", "/os/fs/snapshot/create?snapshot=first", kAlice));
  ASSERT_EQ(created.value("code", ""), "A00200") << created.dump();
  list = Json(Request(port, "GET", "/os/fs/snapshot/list?poolName=syspool", kAlice));
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  // The stored name is the given one plus "_" and the pool: "first" becomes "first_syspool". The
  // later routes take this full name.
  EXPECT_EQ(list["data"][0]["name"], "first_syspool");

  // Bad names and identities are refused before anything runs.
  struct Bad {
    // Percent escapes carry the characters through the query string: %40 is @, %2C a comma, %25 a
    // percent sign and %2F a slash. The first three have a meaning of their own in zfs snapshot
    // arguments.
    const char* target;
    std::string headers;
  } bad[] = {
      {"/os/fs/snapshot/create?snapshot=", kAlice},
      {"/os/fs/snapshot/create?snapshot=a%40b", kAlice},
      {"/os/fs/snapshot/create?snapshot=a%2Cb", kAlice},
      {"/os/fs/snapshot/destroy?snapshot=first_syspool%25x", kAlice},
      {"/os/fs/snapshot/rollback?snapshot=x/y", kAlice},
      {"/os/fs/snapshot/create?snapshot=s&poolName=..%2Fetc", kAlice},
      {"/os/fs/snapshot/create?snapshot=s", "x-username: ../alice\r\nx-namespace: main\r\n"},
  };
  for (const auto& b : bad) {
    auto r = Json(Request(port, "POST", b.target, b.headers));
    EXPECT_EQ(r.value("code", ""), "A00400") << b.target << " " << r.dump();
  }

  // Another user sees nothing of alice's and cannot remove her snapshot.
  const std::string bob = "x-username: bob\r\nx-group-name: bob\r\nx-namespace: main\r\n";
  EXPECT_TRUE(Json(Request(port, "GET", "/os/fs/snapshot/list", bob))["data"].empty());
  // The name is well formed, so the refusal is A00500 and not the parameter error A00400.
  EXPECT_EQ(Json(Request(port, "POST", "/os/fs/snapshot/destroy?snapshot=first_syspool", bob)).value("code", ""), "A00500");

  // The diff streams one JSON line per change, paths decoded and below the space.
  std::ofstream(space + "/new file.txt") << "new";
  auto diff = Request(port, "GET", "/os/fs/snapshot/diff?snapshot=first_syspool", kAlice);
  ASSERT_EQ(diff.status, 200);
  EXPECT_NE(diff.head.find("chunked"), std::string::npos) << diff.head;
  // Chunk borders need not fall on line ends, so the framing is removed from the whole body before
  // it is split into lines.
  std::string lines = Dechunk(diff.body);
  bool found = false;
  for (size_t i = 0, nl; (nl = lines.find('\n', i)) != std::string::npos; i = nl + 1) {
    auto j = nlohmann::json::parse(lines.substr(i, nl - i), nullptr, false);
    // The space in the file name matters: zfs diff prints it as an octal escape, so only a decoded
    // path matches. "+" marks an added entry.
    if (j.value("path", "") == "/new file.txt" && j.value("changeType", "") == "+") found = true;
  }
  EXPECT_TRUE(found) << lines;
  // With an unknown snapshot the answer is an ordinary error envelope that parses without removing
  // any chunk framing.
  auto missing = Json(Request(port, "GET", "/os/fs/snapshot/diff?snapshot=nope", kAlice));
  EXPECT_EQ(missing.value("code", ""), "A00500") << missing.dump();

  auto rolled = Json(Request(port, "POST", "/os/fs/snapshot/rollback?snapshot=first_syspool", kAlice));
  ASSERT_EQ(rolled.value("code", ""), "A00200") << rolled.dump();
  EXPECT_FALSE(std::filesystem::exists(space + "/new file.txt"));
  EXPECT_TRUE(std::filesystem::exists(space + "/kept.txt"));

  auto destroyed = Json(Request(port, "POST", "/os/fs/snapshot/destroy?snapshot=first_syspool", kAlice));
  ASSERT_EQ(destroyed.value("code", ""), "A00200") << destroyed.dump();
  // An empty list confirms that the snapshot is really gone, beyond the success code.
  EXPECT_TRUE(Json(Request(port, "GET", "/os/fs/snapshot/list", kAlice))["data"].empty());
}

}  // namespace
}  // namespace tvl::cmd
