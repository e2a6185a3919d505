// The read routes through the real tarvellecore program as the run script starts it:
// its own sandbox root, free ports, and the OS service played by the shared stand-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/sanitizers.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"


namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so the template must be a writable array and not a
    // literal.
    char t[] = "/tmp/sfs-core.XXXXXX";
    root_ = ::mkdtemp(t);
    stdfs::create_directories(root_ / "home/alice/main/syspool/docs");
    std::ofstream(root_ / "home/alice/main/syspool/docs/hello.txt") << "hello from the pool";
    stdfs::create_directories(root_ / "home/bob/main/syspool");
    std::ofstream(root_ / "home/bob/main/syspool/bob.txt") << "BOB-SECRET";
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    Start();
  }
  // Starts the program and waits until it is ready.
  void Start() { core_.Start(root_, os_.Base()); }
  // The program stops before its root is removed, so it cannot write into a tree that is being
  // deleted. The error code keeps a failed clean-up from throwing.
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  // Kills the program at once, as a power cut would.
  void Kill() { core_.Kill(); }
  std::string Url(const std::string& path) { return core_.Url(path); }
  // Posts as alice. A request without a reply gives null, and a body that is not JSON gives a
  // discarded value instead of an exception.
  nlohmann::json Post(const std::string& path, std::string body = "") {
    web::ClientRequest req;
    req.method = "POST";
    req.url = Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.body = std::move(body);
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto all = (*r)->ReadAll();
    return nlohmann::json::parse(all ? *all : "", nullptr, false);
  }
  // A failed request returns status 0, which no assertion here accepts. The x-username header
  // claims bob with and without a login, so each use of this helper also tests that the claim is
  // ignored.
  std::pair<int, std::string> Get(const std::string& path, bool login = true) {
    web::ClientRequest req;
    req.url = Url(path);
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    }
    // Claimed identity headers of the client never count.
    req.headers.Set("x-username", "bob");
    auto r = client_.Do(std::move(req));
    if (!r) return {0, ""};
    auto body = (*r)->ReadAll();
    return {(*r)->Status(), body ? *body : ""};
  }

  stdfs::path root_;
  testing::CoreProgram core_;
  testing::OSStandIn os_;
  web::Client client_;
};

TEST_F(CoreProgramTest, LoggedInUserListsAndDownloadsThroughTheCoreServer) {
  auto file = Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt");
  EXPECT_EQ(file.first, 200);
  EXPECT_EQ(file.second, "hello from the pool");
  // bob.txt does exist in bob's space and the request claims to be bob. The 404 shows that the
  // path was resolved in the space of the token's user.
  auto missing = Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/bob.txt");
  EXPECT_EQ(missing.first, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.second, nullptr, false),
            nlohmann::json({{"code", "A00404"}, {"data", nullptr}, {"msg", "not found"}}))
      << missing.second;
  // Ranges of the file as the program sends it (the web layer sends the open file).
  for (auto [range, status, body] : {std::tuple<std::string, int, std::string>{"bytes=0-4", 206, "hello"},
                                     {"bytes=-4", 206, "pool"},
                                     {"bytes=11-", 206, "the pool"},
                                     {"bytes=90-99", 416, ""}}) {
    // The file has 19 bytes, offsets 0 to 18. "bytes=-4" is the last four, "bytes=11-" runs from
    // the "t" of "the" to the end, and a start of 90 lies past the file, hence 416.
    web::ClientRequest req;
    req.url = Url("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.headers.Set("Range", range);
    auto r = client_.Do(std::move(req));
    ASSERT_TRUE(r) << range;
    auto got = (*r)->ReadAll();
    EXPECT_EQ((*r)->Status(), status) << range;
    // Only the partial replies have a body worth comparing; for the 416 the status is enough.
    if (status == 206) {
      EXPECT_EQ(got ? *got : "", body) << range;
      EXPECT_EQ((*r)->ResponseHeaders().Get("X-Content-Type-Options"), "nosniff");
    }
  }
  auto no_login = nlohmann::json::parse(Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt", false).second,
                                        nullptr, false);
  EXPECT_EQ(no_login["code"], "A00401");

  web::ClientRequest req;
  req.method = "POST";
  req.url = Url("/tvl/v2/fs/object/list");
  req.headers.Set("x-token", "tok");
  req.headers.Set("x-device-id", "dev1");
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"pufi":"/ufi/pool-raw/syspool/docs","page":1,"pageSize":10})";
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r);
  auto list = nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false);
  EXPECT_EQ(list["code"], "A00200");
  ASSERT_EQ(list["data"]["data"].size(), 1u);
  EXPECT_EQ(list["data"]["data"][0]["name"], "hello.txt");
  EXPECT_EQ(list["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/docs/hello.txt");
  // A folder that cannot be listed is an error reply, never an empty page, and names
  // no path of the host.
  auto failed = Post("/tvl/v2/fs/object/list", R"({"pufi":"/ufi/pool-raw/syspool/none","page":1,"pageSize":10})");
  EXPECT_EQ(failed["code"], "A00500") << failed.dump();
  EXPECT_TRUE(failed["data"].is_null()) << failed.dump();
  ASSERT_TRUE(failed["msg"].is_string()) << failed.dump();
  EXPECT_FALSE(failed["msg"].get<std::string>().empty());
  // The message may say what went wrong but must not contain the sandbox root, which stands for
  // the real location on the host.
  EXPECT_EQ(failed["msg"].get<std::string>().find(root_.string()), std::string::npos) << failed.dump();
  auto zip = Get("/tvl/v2/fs/package?ufi=/ufi/pool-raw/syspool/docs");
  EXPECT_EQ(zip.first, 200);
  // These four bytes open the first entry of a ZIP archive, so the folder came back as an archive
  // and not as an error envelope.
  EXPECT_TRUE(zip.second.starts_with("PK\x03\x04"));
}

using sutils::testing::ResidentKiB;

TEST_F(CoreProgramTest, MemoryOfLargeListingsGoesBackToTheSystem) {
  const stdfs::path many = root_ / "home/alice/main/syspool/many";
  stdfs::create_directories(many);
  for (int i = 0; i < 10000; ++i) {
    // Plain system calls keep the making of 10,000 empty files cheap. Each descriptor is closed at
    // once, so the limit on open files is not met.
    int fd = ::open((many / ("entry-" + std::to_string(i) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Each on a connection of its own, as separate clients come: each may meet another
  // handler thread of the program.
  auto whole = [&] {
    web::Client fresh;
    web::ClientRequest req;
    req.method = "POST";
    req.url = Url("/tvl/v2/fs/object/list");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    // A page size of 1001 brings all 10,000 entries in one reply, as the checks below confirm.
    // That makes each request build the largest listing this folder can give.
    req.body = R"({"pufi":"/ufi/pool-raw/syspool/many","page":1,"pageSize":1001})";
    auto r = fresh.Do(std::move(req));
    ASSERT_TRUE(r);
    auto all = (*r)->ReadAll();
    auto j = nlohmann::json::parse(all ? *all : "", nullptr, false);
    ASSERT_EQ(j["code"], "A00200") << j.dump().substr(0, 300);
    EXPECT_EQ(j["data"]["total"], 10000);
    EXPECT_EQ(j["data"]["data"].size(), 10000u);
  };
  whole();  // the first listing makes what stays for good (collator, caches)
  // The baseline is taken after the first listing, so that only growth over repeated listings
  // counts.
  const int64_t idle = ResidentKiB(core_.Pid());
  ASSERT_GT(idle, 0);
  for (int i = 0; i < 20; ++i) whole();
  // Freed memory goes back after the allocator's decay time: awaited, bounded (not
  // under the sanitizers, whose allocators keep freed blocks back).
  const int64_t bound = idle + 100 * 1024;
  // The bound is 100 MiB above the baseline. Where memory figures mean something the check waits
  // up to 90 seconds for the process to get below it; elsewhere the wait is zero and the
  // comparison is skipped.
  const int64_t now =
      sutils::testing::ResidentKiBOnceAtMost(core_.Pid(), bound, sutils::testing::kMemoryFiguresHold ? 90s : 0s);
  if (sutils::testing::kMemoryFiguresHold) {
    EXPECT_LE(now, bound) << "idle " << idle << " KiB";
  }
}

TEST_F(CoreProgramTest, WriteRoutesThroughTheCoreServer) {
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir/all?ufi=/ufi/pool-raw/syspool/new/deep")["code"], "A00200");
  EXPECT_EQ(Post("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/new/deep/n.txt", "uploaded")["code"], "A00200");
  EXPECT_EQ(Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/new/deep/n.txt").second, "uploaded");
  // The plain remove refuses a folder that still has something in it; only remove/all takes the
  // whole tree.
  EXPECT_EQ(Post("/tvl/v2/fs/remove?ufi=/ufi/pool-raw/syspool/new")["code"], "A00500");
  EXPECT_EQ(Post("/tvl/v2/fs/remove/all?ufi=/ufi/pool-raw/syspool/new")["code"], "A00200");
  EXPECT_FALSE(stdfs::exists(root_ / "home/alice/main/syspool/new"));
  // The copy form reaches the copy task's checks.
  auto into_itself = Post("/tvl/v2/fs/copy", R"({"srcUFIs":["/ufi/pool-raw/syspool/docs"],
      "destUFI":"/ufi/pool-raw/syspool/docs/x","destNamespace":"main"})");
  EXPECT_EQ(into_itself["code"], "A00500");
  // Copying a folder into itself must fail because of the copy's own check. Without this line a
  // program whose task center never came up would pass as well, since it too answers with a
  // failure.
  EXPECT_NE(into_itself["msg"], "task center not started");
  // An empty source list is refused, and the next check makes sure neither refused request touched
  // the existing file.
  EXPECT_EQ(Post("/tvl/v2/fs/rename", R"({"srcUFIs":[]})")["code"], "A00500");
  EXPECT_TRUE(stdfs::exists(root_ / "home/alice/main/syspool/docs/hello.txt"));
  // Without a login nothing is written.
  web::ClientRequest req;
  req.method = "POST";
  req.url = Url("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/anon.txt");
  // The name of a real user without a token must not count as a login.
  req.headers.Set("x-username", "alice");
  req.body = "anon";
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false)["code"], "A00401");
  EXPECT_FALSE(stdfs::exists(root_ / "home/alice/main/syspool/anon.txt"));
}

TEST_F(CoreProgramTest, UploadCutByAKillResumesToAnEqualFile) {
  std::string src(8u << 20, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 1021 shifts the pattern as it goes, so a
  // resume that wrote at a wrong offset shows up in the comparison.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>((i * 7 + i / 1021) & 0xff);
  const auto target = root_ / "home/alice/main/syspool/up/big.bin";

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(core_.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The request is written by hand because it must stay unfinished: it promises 8 MiB, but only 3
  // MiB follow, so the server is still waiting for the rest when it is killed.
  std::string head = "POST /tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/up/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "x-token: tok\r\nx-device-id: dev1\r\nContent-Length: " +
                     std::to_string(src.size()) + "\r\n\r\n";
  std::string first = head + src.substr(0, 3u << 20);
  // send may take only part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // makes a dropped connection an error that the assertion reports, instead of a SIGPIPE that ends
  // the test process.
  for (size_t off = 0; off < first.size();) {
    ssize_t n = ::send(fd, first.data() + off, first.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  // The body is streaming in: part of it is on disk when the server dies.
  auto size = [&]() -> uintmax_t {
    // A file that is not there yet counts as size 0, so the loop below can start polling before
    // the upload has created it.
    std::error_code ec;
    auto n = stdfs::file_size(target, ec);
    return ec ? 0 : n;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline && size() < (1u << 20);) {
    std::this_thread::sleep_for(10ms);
  }
  // At least 1 MiB must be on disk before the kill; otherwise the test would restart from nothing
  // and prove no resume.
  ASSERT_GE(size(), 1u << 20);
  Kill();
  ::close(fd);

  Start();
  // The size on disk, not the number of bytes sent, decides where to go on, as data still inside
  // the program dies with it. It can be at most the 3 MiB that were sent.
  auto have = stdfs::file_size(target);
  ASSERT_LE(have, 3u << 20);
  std::ifstream in(target, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // Compared inside ASSERT_TRUE so that a mismatch does not print megabytes of binary data.
  ASSERT_TRUE(got == src.substr(0, have));
  // The offset tells the server where the body belongs: with have at 2 MiB the remaining 6 MiB are
  // sent. The file already exists, and the request says so with cover=true.
  auto r = Post("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/up/big.bin&cover=true&offset=" + std::to_string(have),
                src.substr(have));
  EXPECT_EQ(r["code"], "A00200") << r.dump();
  std::ifstream again(target, std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(again)), {});
  EXPECT_TRUE(whole == src);
}

TEST_F(CoreProgramTest, ChunkedUploadCutByAKillResumesWithTheChunksNotStored) {
  const int64_t chunk = 1 << 20;
  // Six chunks with the last one 1000 bytes short, 1,047,576 bytes, so the join has to cope with a
  // chunk below the full size.
  std::string src(6 * chunk - 1000, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
  // substr stops at the end of the string, which gives the last chunk its shorter length without a
  // special case.
  auto piece = [&](int64_t i) { return src.substr(i * chunk, chunk); };
  // The etag of a chunk is the hex XXH3-64 of its bytes. The same helper fills the description and
  // each upload, so the two agree.
  auto xxh = [](const std::string& s) {
    auto h = utils::NewXXH3_64();
    h->Write(s);
    return h->HexDigest();
  };
  nlohmann::json chunks = nlohmann::json::array();
  for (int64_t i = 0; i < 6; ++i) chunks.push_back({{"index", i}, {"etag", xxh(piece(i))}});
  // The same text is sent before and after the kill, which is what lets the server find the
  // session again instead of opening a new one.
  const std::string desc = nlohmann::json{{"feid", "k1"}, {"ufi", "/ufi/pool-raw/syspool/up/chunked.bin"},
                                          {"size", src.size()}, {"chunkSize", chunk}, {"chunks", chunks},
                                          {"mtime", 1}}.dump();
  // Collects the indexes into a set, so the order in the reply does not matter. A reply without
  // the list gives an empty set.
  auto lack = [](const nlohmann::json& r) {
    std::set<int64_t> out;
    if (r["data"]["lackChunks"].is_array())
      for (const auto& c : r["data"]["lackChunks"]) out.insert(c["index"].get<int64_t>());
    return out;
  };
  // Returns the HTTP status alone, with 0 for a request that got no reply.
  auto send = [&](const std::string& id, int64_t i) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = Url("/tvl/v2/fs/chunk/sfs/upload?taskUUID=" + id + "&index=" + std::to_string(i) +
                  "&etag=" + xxh(piece(i)));
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.body = piece(i);
    auto r = client_.Do(std::move(req));
    return r ? (*r)->Status() : 0;
  };

  auto start = Post("/tvl/v2/fs/chunk/sfs/start", desc);
  ASSERT_EQ(start["code"], "A00200") << start.dump();
  std::string id = start["data"]["taskUUID"];
  // Chunk 2 is left out on purpose, so the missing ones form a gap and not just a tail. A server
  // that remembered only how far it got would fail below.
  for (int64_t i : {0, 1, 3}) ASSERT_EQ(send(id, i), 200);

  // Chunk 4 is half sent when the server dies.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(core_.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The header announces the whole chunk of 1,048,576 bytes but only half of it follows, so this
  // chunk can never be complete when the program dies.
  std::string first = "POST /tvl/v2/fs/chunk/sfs/upload?taskUUID=" + id + "&index=4&etag=" + xxh(piece(4)) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-token: tok\r\nx-device-id: dev1\r\nContent-Length: " +
                      std::to_string(chunk) + "\r\n\r\n" + piece(4).substr(0, chunk / 2);
  for (size_t off = 0; off < first.size();) {
    ssize_t n = ::send(fd, first.data() + off, first.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  // No wait for the disk is needed here: however much of the half chunk arrived, chunk 4 has to be
  // reported as missing.
  Kill();
  ::close(fd);

  Start();
  auto again = Post("/tvl/v2/fs/chunk/sfs/start", desc);
  ASSERT_EQ(again["code"], "A00200") << again.dump();
  // The new process knows the old task id, so the session was kept on disk and not in memory
  // alone.
  EXPECT_EQ(again["data"]["taskUUID"], id);
  // Chunks 2 and 5 were never sent and 4 was cut off. The three that were acknowledged with 200
  // before the kill must not be asked for again.
  EXPECT_EQ(lack(again), (std::set<int64_t>{2, 4, 5}));
  // Joining before the rest arrives is refused and keeps the session.
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id)["code"], "A00500");
  // Sent out of order, as the index in the query and not the time of arrival sets a chunk's place
  // in the file.
  for (int64_t i : {5, 2, 4}) ASSERT_EQ(send(id, i), 200);
  auto md5 = utils::NewMD5();
  md5->Write(src);
  // The md5 covers the whole joined file, while the etags before covered one chunk each.
  auto done = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&hash=md5&etag=" + md5->HexDigest());
  EXPECT_EQ(done["code"], "A00200") << done.dump();
  std::ifstream in(root_ / "home/alice/main/syspool/up/chunked.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == src);
  // A successful join also clears away what the session had stored, so nothing is left under the
  // chunks folder.
  EXPECT_TRUE(stdfs::is_empty(root_ / "home/alice/main/syspool/.tarvelle/chunks"));
  // Without a login no session starts.
  web::ClientRequest req;
  req.method = "POST";
  req.url = Url("/tvl/v2/fs/chunk/sfs/start");
  req.body = desc;
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false)["code"], "A00401");
}

TEST_F(CoreProgramTest, HashRoutesThroughTheCoreServer) {
  auto md5 = utils::NewMD5();
  md5->Write("hello from the pool");
  auto r = nlohmann::json::parse(Get("/tvl/v2/fs/object/md5sum?ufi=/ufi/pool-raw/syspool/docs/hello.txt").second,
                                 nullptr, false);
  EXPECT_EQ(r["code"], "A00200");
  EXPECT_EQ(r["data"], md5->HexDigest());
  auto whole = nlohmann::json::parse(
      Get("/tvl/v2/fs/object/range/hash?ufi=/ufi/pool-raw/syspool/docs/hello.txt").second, nullptr, false);
  auto level3 = nlohmann::json::parse(
      Get("/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/docs/hello.txt&level=3").second, nullptr, false);
  // 32 hex digits are a 128-bit digest. The range route gives one without a database, unlike the
  // level 3 hash asked for beside it.
  EXPECT_EQ(whole["data"].get<std::string>().size(), 32u);
  // The object hash is stored in the file's node row as it is computed: with no
  // database behind this core the route answers the failure, never an unstored hash.
  EXPECT_EQ(level3["code"], "A00500") << level3.dump();
  EXPECT_TRUE(level3["data"].is_null()) << level3.dump();
  // Another space's file is not reached.
  auto other = nlohmann::json::parse(Get("/tvl/v2/fs/object/md5sum?ufi=/ufi/pool-raw/syspool/bob.txt").second,
                                     nullptr, false);
  EXPECT_EQ(other["code"], "A00500");
}

TEST_F(CoreProgramTest, HandleRoutesThroughTheCoreServer) {
  // Reads the reply only when there is one; a failed request gives JSON null, which the assertions
  // on its fields then reject.
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.body = std::move(body);
    auto r = client_.Do(std::move(req));
    return r ? nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false) : nlohmann::json();
  };
  auto open = call("GET", "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/docs/hello.txt&flag=2");
  ASSERT_EQ(open["code"], "A00200") << open.dump();
  ASSERT_EQ(open["data"]["error"], "");
  std::string fd = std::to_string(open["data"]["n"].get<int64_t>());
  auto read = call("GET", "/tvl/v2/file/read?fd=" + fd + "&bufLen=5");
  EXPECT_EQ(read["data"]["n"], 5);
  EXPECT_EQ(read["data"]["content"], "aGVsbG8=");  // "hello"
  // Five bytes replace five at offset 0, so the rest of the text must survive, as the download
  // after the close shows.
  EXPECT_EQ(call("POST", "/tvl/v2/file/write/at?fd=" + fd + "&offset=0", "HELLO")["data"]["n"], 5);
  EXPECT_EQ(call("POST", "/tvl/v2/file/close?fd=" + fd)["data"]["error"], "");
  EXPECT_EQ(Get("/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt").second, "HELLO from the pool");
  // Without a login no file opens.
  web::ClientRequest req;
  req.url = Url("/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/docs/hello.txt");
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false)["code"], "A00401");
}

// Through the program: a member who may only read a group space gets read handles
// there and nothing that writes (the file stays whole, nothing is made); flags the open
// does not know are refused; a mode asked for with setuid, setgid or sticky makes a
// file with its permission bits only.
TEST_F(CoreProgramTest, ReadHandlesNeverWriteAndNewFilesCarryNoSpecialBits) {
  const stdfs::path shared = root_ / "home/group/common/syspool";
  stdfs::create_directories(shared);
  std::ofstream(shared / "family.txt") << "family photo list";
  os_.Set("/os/fs/group/space/perm", testing::Envelope("A00200", 1));  // read only
  auto call = [&](const std::string& method, const std::string& path, const std::string& ns) {
    web::ClientRequest req;
    req.method = method;
    req.url = Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    // The namespace header picks the space: "common" leads to the group's folder, and without the
    // header the request stays in alice's own.
    if (!ns.empty()) req.headers.Set("x-namespace", ns);
    auto r = client_.Do(std::move(req));
    if (!r) return nlohmann::json();
    auto body = (*r)->ReadAll();
    return nlohmann::json::parse(body ? *body : "", nullptr, false);
  };
  const std::string family = "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/family.txt";

  auto read = call("GET", family + "&flag=" + std::to_string(O_RDONLY), "common");
  ASSERT_EQ(read["code"], "A00200") << read.dump();
  ASSERT_EQ(read["data"]["error"], "") << read.dump();
  const std::string fd = std::to_string(read["data"]["n"].get<int64_t>());
  // "ZmFtaWx5" is base64 for "family". Six bytes fill two groups of four characters exactly, so
  // there is no padding.
  EXPECT_EQ(call("GET", "/tvl/v2/file/read?fd=" + fd + "&bufLen=6", "common")["data"]["content"], "ZmFtaWx5");
  EXPECT_EQ(call("POST", "/tvl/v2/file/close?fd=" + fd, "common")["data"]["error"], "");

  // O_APPEND alone has read-only as its access mode, yet it must count as writing. The O_TRUNC row
  // matters because an open with that flag empties a file before a single write is made.
  struct Writing {
    std::string name, target;
  } writing[] = {
      {"emptying it", family + "&flag=" + std::to_string(O_RDWR | O_TRUNC)},
      {"writing it", family + "&flag=" + std::to_string(O_WRONLY)},
      {"appending", family + "&flag=" + std::to_string(O_APPEND)},
      {"making another",
       "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/new.txt&flag=" + std::to_string(O_WRONLY | O_CREAT)},
  };
  for (const auto& w : writing) {
    SCOPED_TRACE(w.name);
    // Missing permission is told by the envelope's code, unlike a flag the open does not know,
    // which leaves the code at "A00200" and fills the error inside data.
    EXPECT_EQ(call("GET", w.target, "common")["code"], "A00403");
  }
  EXPECT_EQ(sutils::testing::ReadAll(shared / "family.txt"), "family photo list");
  EXPECT_FALSE(stdfs::exists(shared / "new.txt"));

  // In the caller's own space: flags the open does not know are the parameter error.
  for (int flag : {O_PATH, O_RDWR | O_TMPFILE, O_WRONLY | O_RDWR}) {
    auto got = call("GET", "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/docs/hello.txt&flag=" + std::to_string(flag),
                    "");
    EXPECT_EQ(got["code"], "A00200") << flag;
    EXPECT_NE(got["data"]["error"], "") << flag;
  }
  EXPECT_EQ(sutils::testing::ReadAll(root_ / "home/alice/main/syspool/docs/hello.txt"), "hello from the pool");
  auto made = call("GET",
                   "/tvl/v2/file/open?ufi=/ufi/pool-raw/syspool/docs/run.sh&perm=6777&flag=" +
                       std::to_string(O_RDWR | O_CREAT),
                   "");
  ASSERT_EQ(made["data"]["error"], "") << made.dump();
  const std::string made_fd = std::to_string(made["data"]["n"].get<int64_t>());
  EXPECT_EQ(call("POST", "/tvl/v2/file/close?fd=" + made_fd, "")["data"]["error"], "");
  struct stat sb {};
  ASSERT_EQ(::stat((root_ / "home/alice/main/syspool/docs/run.sh").c_str(), &sb), 0);
  // The permission bits themselves depend on the program's umask, so only the three special bits
  // are checked here.
  EXPECT_EQ(sb.st_mode & 07000, 0u) << std::oct << sb.st_mode;
}

// A start in normal mode mounts the stored mounts again in the background, and files of
// a storage without previews of its own get their thumbnails from the OS service's
// cache, asked for as the storage's owner.
TEST(CoreProgramStartTest, StoredMountsComeBackAndThumbnailsComeFromTheOSCache) {
  // Written without the fixture, because the stored mounts must lie in the root before the program
  // starts.
  char t[] = "/tmp/sfs-core-start.XXXXXX";
  stdfs::path root = ::mkdtemp(t);
  std::ofstream(root / "tarvelle-mode") << "3";
  // The folder stands for the plugged-in stick. The record below names it as "/media/STICK", which
  // the program has to find below its sandbox root.
  stdfs::create_directories(root / "media/STICK/photos");
  std::ofstream(root / "media/STICK/photos/p.png") << "png bytes";
  stdfs::create_directories(root / "tarvelle/mnt/system/fs/shared/usb");
  // A stored mount as the start reads it: the file is named after the storage's uuid. Its owner is
  // syspool and not alice, which decides the user name expected in the thumbnail request further
  // down.
  std::ofstream(root / "tarvelle/mnt/system/fs/shared/usb/STICK") << nlohmann::json{
      {"ugn", {{"username", "syspool"}, {"groupname", "syspool"}, {"namespace", "common"}}},
      {"storageType", "usb"},
      {"uuid", "STICK"},
      {"configs", {{"BlockDevice", {{"name", "sdb1"}, {"tran", "usb"}, {"label", "STICK"}}},
                   {"storageType", "usb"}, {"uuid", "STICK"}, {"root", "/media/STICK"}}},
      {"vfsDesc", nullptr}}.dump(1);
  // A damaged file beside it hides nothing.
  std::ofstream(root / "tarvelle/mnt/system/fs/shared/usb/BROKEN") << "{not json";
  testing::OSStandIn os;
  os.Set("/os/user/token/validate",
         testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
  os.Set("/os/user/name/list", testing::Envelope("A00200", {"alice"}));
  // A plain reply and not an envelope, as the cache hands out the image bytes themselves.
  os.Set("/os/fs/thumbnail/data/cache", testing::Reply{200, "", "cached thumbnail", {}});
  testing::CoreProgram core;
  core.Start(root, os.Base(), {{"NATS_PORT", std::to_string(sutils::testing::FreeServerPort())}});
  // The stored mount answers once the start has mounted it again; without that the
  // storage could not be mounted (its record is only in the file).
  nlohmann::json list;
  // The mounting runs in the background, so early listings may fail. The loop asks again every 50
  // ms for up to 20 seconds and keeps the last answer for the failure message.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    list = core.Post("/tvl/v2/fs/object/list", R"({"pufi":"/ufi/usb/STICK/photos","page":1,"pageSize":10})");
    if (list["code"] == "A00200") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list["code"], "A00200") << list.dump() << core.StderrTail();
  ASSERT_EQ(list["data"]["data"].size(), 1u);
  EXPECT_EQ(list["data"]["data"][0]["name"], "p.png");

  web::Client client;
  web::ClientRequest req;
  req.url = core.Url("/tvl/v2/fs/object?ufi=/ufi/usb/STICK/photos/p.png&thumbnailType=pixel256");
  req.headers.Set("x-token", "tok");
  req.headers.Set("x-device-id", "dev1");
  auto r = client.Do(std::move(req));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Status(), 200);
  EXPECT_EQ(*(*r)->ReadAll(), "cached thumbnail");
  auto asked = os.RequestsTo("/os/fs/thumbnail/data/cache");
  // Exactly one request: the thumbnail is fetched once, and the listings before it asked for none.
  ASSERT_EQ(asked.size(), 1u);
  auto key = utils::NewMD5();
  // The cache key is the MD5 of storage type, uuid, path inside the storage and thumbnail size,
  // joined by hyphens. The path keeps its leading slash; a change to any part of this text would
  // miss the thumbnails already cached.
  key->Write("usb-STICK-/photos/p.png-pixel256");
  EXPECT_EQ(asked[0].raw_query, "cacheUUID=" + key->HexDigest());
  // The login belongs to alice, but the cache is asked in the name of the mount's owner from the
  // stored record.
  EXPECT_EQ(asked[0].headers.Get("x-username"), "syspool");
  core.Stop();
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::stratafs
