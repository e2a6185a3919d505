// Chunked upload through a real HTTP server on 127.0.0.1, over the pool space backend
// of a sandbox root, with the OS service played by the shared stand-in.
#include "core/modules/tvlcore/pkg/stratafs/shards/chunker/sfs/sfschunk.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/escape.h"
#include "common/sutils/testing/files.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/dailyjobs/dailyjobs.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfschunk {
namespace {

namespace stdfs = std::filesystem;

// What one request came back with. Post returns a default Reply when the request itself fails, and
// its status 0 matches none of the statuses the tests expect.
struct Reply {
  int status = 0;
  std::string body;
  // With exceptions switched off, a body that is no JSON parses to a discarded value. Code() then
  // sees no object and gives "", so an empty body fails a comparison of codes instead of throwing.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Code() const {
    auto j = Json();
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
  }
};

using sutils::testing::ReadAll;

// Takes the hasher from the same factory the handlers use, so a kind text picks the same algorithm
// on both sides. This alone cannot show that the algorithm is the right one; the test that runs
// md5sum and xxhsum does that.
std::string HashOf(std::string_view kind, std::string_view data) {
  auto h = utils::NewChunkHasher(kind);
  h->Write(data);
  return h->HexDigest();
}

// Bytes that differ in every chunk.
std::string Source(size_t n, int seed) {
  std::string s(n, '\0');
  // The i / 997 term keeps chunks apart. 4096 * 131 is a multiple of 256, so without it every
  // 4096-byte chunk would hold the same bytes, and a chunk written at the wrong place would go
  // unnoticed. With it, byte 0 is seed and byte 4096 is seed + 4.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997 + seed) & 0xff);
  return s;
}

// Two users differ in both user and group but share the namespace, which is enough to give each a
// space, and so sessions, of their own.
web::Headers Owner(const std::string& user) {
  web::Headers h;
  h.Set("x-username", user);
  h.Set("x-group-name", user);
  h.Set("x-namespace", "main");
  return h;
}

// Runs the four handlers behind a real server, so each test goes through query parsing, body
// streaming and handler threads. The session table is global to the process, so both SetUp and
// TearDown clear it; otherwise sessions would carry over from one test to the next.
class ChunkUploadTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the macro makes it
    // end this one as well, before root_ is used.
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    ResetForTest();
    // The handlers read time through this lambda, so expiry moves only when a test changes now_.
    // It captures the fixture, which is why TearDown has to replace it.
    SetClock([this] { return now_.load(); });
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_);
    // Bob gets a real space too, so his own starts can succeed and the refusals he meets come from
    // ownership, not from a missing directory.
    stdfs::create_directories(root_ + "/home/bob/main/syspool");
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/fs/chunk/sfs");
    g.POST("/start", Start);
    g.POST("/upload", Upload);
    g.POST("/concat", Concat);
    g.POST("/abort", Abort);
    web::ServerOptions opts;
    // More than the five uploads that the parallel test sends at once.
    opts.handler_threads = 8;
    server_ = std::make_unique<web::Server>(app, opts);
    // Port 0 lets the system choose a free port, so test runs on the same machine do not collide.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p);
    port_ = *p;
    server_->Start();
  }
  void TearDown() override {
    // The server goes first: its handlers use the session table and the clock that the next lines
    // reset. It gets up to 3 seconds.
    server_->Shutdown(std::chrono::milliseconds(3000));
    ResetForTest();
    // An empty function makes the table fall back to the system clock and drops the lambda that
    // points at this fixture.
    SetClock(nullptr);
    // Puts the default caps back after a test that lowered them; they are global like the table.
    SetChunkLimits({});
    SpacesTest::TearDown();
  }

  // Builds a client for each call and shares nothing writable, so tests may call it from several
  // threads at once. Failures are reported with EXPECT, since the ASSERT macros cannot be used in
  // a function that returns a value.
  Reply Post(const std::string& target, const std::string& body = "", const std::string& user = "alice") {
    web::Client client;
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = Owner(user);
    req.body = body;
    auto r = client.Do(std::move(req));
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    Reply out{(*r)->Status(), ""};
    if (auto all = (*r)->ReadAll(); all) out.body = *all;
    return out;
  }

  // A start body for `data` cut into chunks of `chunk` bytes, etags of `kind`.
  static nlohmann::json Describe(const std::string& data, int64_t chunk, const std::string& path,
                                 const std::string& kind = "xxh64", const std::string& feid = "f1") {
    nlohmann::json chunks = nlohmann::json::array();
    // Rounds up, with at least one chunk: 2500 bytes in chunks of 1000 give (2500 + 999) / 1000 =
    // 3, and empty data still gives one chunk of length 0.
    int64_t n = std::max<int64_t>(1, (static_cast<int64_t>(data.size()) + chunk - 1) / chunk);
    // substr stops at the end of the data, so the last etag covers just the remainder, for example
    // 500 bytes of 2500.
    for (int64_t i = 0; i < n; ++i)
      chunks.push_back({{"index", i}, {"etag", HashOf(kind, std::string_view(data).substr(i * chunk, chunk))}});
    // feid and mtime go into the session id, so their fixed defaults let a second call with the
    // same data and path find the same session. An expireTime of 0 asks for the default lifetime.
    return {{"feid", feid}, {"ufi", "/ufi/pool-raw/syspool" + path}, {"size", data.size()}, {"chunkSize", chunk},
            {"chunks", chunks}, {"expireTime", 0}, {"mtime", 1700000000000}};
  }
  Reply StartUpload(const nlohmann::json& d, const std::string& user = "alice") {
    return Post("/tvl/v2/fs/chunk/sfs/start", d.dump(), user);
  }
  // Cuts the piece out of the whole source by index, as a client would. Passing an etag claims a
  // hash of the test's choosing instead of the true one. Only the status comes back, because
  // upload answers without a body.
  int SendChunk(const std::string& id, const std::string& data, int64_t chunk, int64_t index,
                const std::string& kind = "xxh64", std::optional<std::string> etag = std::nullopt,
                const std::string& user = "alice") {
    std::string piece = std::string(data).substr(index * chunk, chunk);
    std::string e = etag ? *etag : HashOf(kind, piece);
    return Post("/tvl/v2/fs/chunk/sfs/upload?taskUUID=" + id + "&index=" + std::to_string(index) + "&etag=" + e +
                    "&hash=" + sutils::QueryEscape(kind),
                piece, user)
        .status;
  }
  // The server writes null, not an empty array, when nothing is missing, and that gives an empty
  // set. A refused start has null data and gives an empty set as well, so an empty result alone
  // does not prove that the session is complete.
  static std::set<int64_t> Lack(const Reply& r) {
    std::set<int64_t> out;
    auto j = r.Json();
    if (j["data"]["lackChunks"].is_array())
      for (const auto& c : j["data"]["lackChunks"]) out.insert(c["index"].get<int64_t>());
    return out;
  }
  std::vector<std::string> CacheFiles(const std::string& space) {
    std::vector<std::string> out;
    // With an error code, a directory that does not exist yet yields an empty list instead of an
    // exception; the sort below makes up for the unspecified order of directory entries.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(space + "/.tarvelle/chunks", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Unix milliseconds. Atomic because handler threads read it while the test thread moves it.
  std::atomic<int64_t> now_{1'800'000'000'000};
  std::string space_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

TEST_F(ChunkUploadTest, ParallelOutOfOrderChunksJoinIntoTheFile) {
  // An odd length, so that chunk offsets do not fall on block or page boundaries.
  const int64_t chunk = 64 * 1024 + 3;
  // Nine full chunks and a last one of 1234 bytes, ten in all.
  std::string data = Source(chunk * 9 + 1234, 1);
  auto d = Describe(data, chunk, "/in/deep/big.bin");
  auto start = StartUpload(d);
  ASSERT_EQ(start.Code(), "A00200") << start.body;
  std::string id = start.Json()["data"]["taskUUID"];
  // The id of a cache-file session is an MD5 in hex, hence 32 digits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(start.Json()["data"]["ufi"], "/ufi/pool-raw/syspool/in/deep/big.bin");
  // The description asks for lifetime 0, which stands for the default of 24 hours in milliseconds.
  // Equality is exact because the clock stands still.
  EXPECT_EQ(start.Json()["data"]["expireAt"], now_.load() + 86'400'000);
  EXPECT_EQ(Lack(start).size(), 10u);

  // Odd chunks first, in parallel, from the end.
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  // Sends 9, 7, 5, 3 and 1. Each thread takes its own copy of i, while id, data and bad are shared
  // by reference and outlive the joins.
  for (int64_t i = 9; i >= 0; i -= 2)
    ts.emplace_back([&, i] { bad += SendChunk(id, data, chunk, i) != 200; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);

  // A resumed start answers the same session with only the chunks still missing; the
  // lifetime does not change the session.
  d["expireTime"] = 3600;
  auto again = StartUpload(d);
  EXPECT_EQ(again.Json()["data"]["taskUUID"], id);
  EXPECT_EQ(Lack(again), (std::set<int64_t>{0, 2, 4, 6, 8}));

  // A chunk that does not match its etag is refused and may be sent again.
  EXPECT_EQ(SendChunk(id, data, chunk, 0, "xxh64", std::string(16, '0')), 422);
  ts.clear();
  // These uploads also cover chunk 0, whose refused copy was written into the file but left it
  // marked as missing.
  for (int64_t i = 0; i < 10; i += 2) ts.emplace_back([&, i] { bad += SendChunk(id, data, chunk, i) != 200; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Sent again under its accepted etag: accepted without change.
  EXPECT_EQ(SendChunk(id, data, chunk, 3), 200);
  auto full = StartUpload(d);
  EXPECT_TRUE(full.Json()["data"]["lackChunks"].is_null()) << full.body;

  // The chunks were hashed as xxh64 and no earlier whole-file check named a kind, so the running
  // digest is not MD5. Concat has to drop it and read the joined file from the start.
  auto c = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf("md5", data) + "&hash=md5");
  EXPECT_EQ(c.Code(), "A00200") << c.body;
  // SetUp made only the space itself; concat creates /in/deep before it renames the cache file
  // onto the target.
  EXPECT_EQ(ReadAll(space_ + "/in/deep/big.bin"), data);
  EXPECT_TRUE(CacheFiles(space_).empty());
  // The session is over.
  EXPECT_EQ(SendChunk(id, data, chunk, 0), 503);
  auto ended = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id);
  EXPECT_EQ(ended.status, 200);
  // Concat took the session out of the table, so a second one is answered like an unknown id.
  EXPECT_EQ(ended.Code(), "A00400") << ended.body;
}

// A concat that names no live session of the caller's is the client's mistake: the
// parameter error with status 200, never a server error, and nothing is written.
TEST_F(ChunkUploadTest, ConcatWithoutALiveSessionIsAParameterError) {
  std::string data = Source(1500, 9);
  auto started = StartUpload(Describe(data, 1000, "/c.bin"));
  ASSERT_EQ(started.Code(), "A00200") << started.body;
  const std::string id = started.Json()["data"]["taskUUID"];
  // Concat looks at the query string alone, so the rows that carry something in the body end the
  // same way as a request without any id.
  struct Case {
    std::string name, target, body;
  } cases[] = {
      {"no taskUUID", "/tvl/v2/fs/chunk/sfs/concat", ""},
      {"empty taskUUID", "/tvl/v2/fs/chunk/sfs/concat?taskUUID=&etag=abc", ""},
      {"unknown taskUUID", "/tvl/v2/fs/chunk/sfs/concat?taskUUID=0123456789abcdef0123456789abcdef", ""},
      {"escaped garbage", "/tvl/v2/fs/chunk/sfs/concat?taskUUID=%00%ff%2F..%2F&hash=md5", ""},
      {"a body that is no JSON", "/tvl/v2/fs/chunk/sfs/concat", "{\"taskUUID\": " + std::string(200, '[')},
      {"the session id in the body only", "/tvl/v2/fs/chunk/sfs/concat", nlohmann::json{{"taskUUID", id}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Code(), "A00400") << r.body;
  }
  // The session still lacks both of its chunks here, so a concat that did find it would have
  // answered A00500 instead.
  EXPECT_TRUE(IsLive(id)) << "the live session is left alone";
  EXPECT_FALSE(stdfs::exists(space_ + "/c.bin"));
}

TEST_F(ChunkUploadTest, HashKindsOfChunksAndWholeFile) {
  // Kind names are matched exactly and in lower case: only "md5" and "crc32" are special. "xxh64",
  // the empty text and "MD5" all fall through to the 64-bit XXH3, which prints 16 digits.
  struct Case {
    std::string kind;
    size_t digits;
  } cases[] = {{"md5", 32}, {"crc32", 8}, {"xxh64", 16}, {"", 16}, {"MD5", 16}};
  const int64_t chunk = 1000;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("kind '" + c.kind + "'");
    std::string data = Source(2500, ++n);
    std::string path = "/kinds/f" + std::to_string(n);
    auto start = StartUpload(Describe(data, chunk, path, c.kind));
    ASSERT_EQ(start.Code(), "A00200");
    std::string id = start.Json()["data"]["taskUUID"];
    for (int64_t i = 0; i < 3; ++i) {
      std::string piece = data.substr(i * chunk, chunk);
      std::string etag = HashOf(c.kind, piece);
      EXPECT_EQ(etag.size(), c.digits);
      // The etag is compared without regard to case.
      for (auto& ch : etag) ch = static_cast<char>(std::toupper(ch));
      EXPECT_EQ(SendChunk(id, data, chunk, i, c.kind, etag), 200);
    }
    // Each round's check sets the digest kind for the next round's upload. The crc32 round
    // therefore runs an MD5 digest that concat cannot use, while the "" and "MD5" rounds follow an
    // XXH3 check and can use theirs.
    auto done = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf(c.kind, data) +
                     "&hash=" + sutils::QueryEscape(c.kind));
    EXPECT_EQ(done.Code(), "A00200") << done.body;
    EXPECT_EQ(ReadAll(space_ + path), data);
  }
}

TEST_F(ChunkUploadTest, WholeFileEtagThatDiffersEndsTheSession) {
  std::string data = Source(3000, 7);
  auto start = StartUpload(Describe(data, 1024, "/w.bin"));
  std::string id = start.Json()["data"]["taskUUID"];
  for (int64_t i = 0; i < 3; ++i) ASSERT_EQ(SendChunk(id, data, 1024, i), 200);
  auto other = data;
  // One flipped bit in the last byte, so only a digest that reaches the very end of the file can
  // notice it.
  other[2999] ^= 1;
  // Without a hash parameter the kind falls back to XXH3, the same one that "xxh64" selects.
  auto r = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf("xxh64", other));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.Code(), "A00500");
  EXPECT_FALSE(stdfs::exists(space_ + "/w.bin"));
  // The session had already left the table when the digest was compared, so a mismatch cannot be
  // retried: the cache file goes too, and every chunk must be sent again.
  EXPECT_TRUE(CacheFiles(space_).empty());
  // A new start begins from an empty cache file.
  auto fresh = StartUpload(Describe(data, 1024, "/w.bin"));
  EXPECT_EQ(Lack(fresh).size(), 3u);
}

// The whole-file digest is kept up while the chunks arrive (of the kind the last
// whole-file check asked for), so concat reads only what it lacks; a chunk written
// again after it was taken in, or a check of another kind, makes concat read the whole
// file. Whatever the timing, concat compares the digest of exactly the bytes the
// target gets.
TEST_F(ChunkUploadTest, WholeFileDigestKeptDuringTheUploadFollowsTheStoredBytes) {
  const int64_t chunk = 4096;
  // Polls because a folder thread may still be adding chunks after the last upload was answered;
  // FoldedChunks gives -1 while one runs. The 30 seconds only bound a failing run.
  auto folded = [](const std::string& id, int64_t want) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      if (FoldedChunks(id) == want) return true;
    }
    return false;
  };
  std::string data = Source(chunk * 4 + 100, 11);
  {
    SCOPED_TRACE("taken in whole, then compared");
    auto start = StartUpload(Describe(data, chunk, "/fold/a.bin", "md5"));
    std::string id = start.Json()["data"]["taskUUID"];
    for (int64_t i = 0; i < 5; ++i) ASSERT_EQ(SendChunk(id, data, chunk, i, "md5"), 200);
    // With all five chunks taken in, concat starts reading at min(5 * 4096, 16484) = 16484, the
    // end of the file. The 422 below thus rests on the kept digest alone.
    ASSERT_TRUE(folded(id, 5));
    auto other = data;
    other[7] ^= 1;
    EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf("md5", other) + "&hash=md5")
                  .status,
              422);
  }
  {
    SCOPED_TRACE("a chunk taken in and then written again");
    auto start = StartUpload(Describe(data, chunk, "/fold/b.bin", "md5"));
    std::string id = start.Json()["data"]["taskUUID"];
    for (int64_t i = 0; i < 5; ++i) ASSERT_EQ(SendChunk(id, data, chunk, i, "md5"), 200);
    ASSERT_TRUE(folded(id, 5));
    auto changed = data;
    // XOR with a nonzero value changes every byte of chunk 1 and leaves the others as they were.
    for (int64_t i = chunk; i < 2 * chunk; ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5a);
    // The new bytes carry a new etag, so the upload is not answered early as already stored. Index
    // 1 lies below the five chunks taken in, which gives the running digest up for good.
    ASSERT_EQ(SendChunk(id, changed, chunk, 1, "md5"), 200);
    EXPECT_EQ(FoldedChunks(id), -1);
    auto c = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf("md5", changed) + "&hash=md5");
    EXPECT_EQ(c.Code(), "A00200") << c.body;
    EXPECT_EQ(ReadAll(space_ + "/fold/b.bin"), changed);
  }
  // Chunks of several kinds, and whole-file checks of one kind after another.
  int n = 0;
  // The check in the block before asked for md5, and each round inherits the kind of the previous
  // one. The kept digests are md5, md5, crc32, crc32 and xxh3, so the first and third rounds use
  // theirs and the other three read the whole file.
  for (const char* whole : {"md5", "crc32", "crc32", "xxh64", "md5"}) {
    SCOPED_TRACE(std::string("whole file by ") + whole);
    std::string path = "/fold/c" + std::to_string(++n) + ".bin";
    auto start = StartUpload(Describe(data, chunk, path, "md5"));
    std::string id = start.Json()["data"]["taskUUID"];
    // Each upload names its own hash kind, so one chunk checked by crc32 among md5 ones must not
    // disturb the whole-file digest.
    for (int64_t i = 0; i < 5; ++i) ASSERT_EQ(SendChunk(id, data, chunk, i, i == 2 ? "crc32" : "md5"), 200);
    ASSERT_TRUE(folded(id, 5));
    auto c = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf(whole, data) + "&hash=" + whole);
    EXPECT_EQ(c.Code(), "A00200") << c.body;
    EXPECT_EQ(ReadAll(space_ + path), data);
  }
}

// Chunks sent in order are taken into the whole-file digest as their bytes pass:
// once the last one is answered the digest is whole, with no read of the file, and
// it equals what md5sum and xxhsum say of the source.
TEST_F(ChunkUploadTest, InOrderChunksKeepTheWholeFileDigestAsTheyPass) {
  const int64_t chunk = (1 << 20) + 17;
  std::string data = Source(chunk * 3 + 5000, 5);
  std::string src = root_ + "/source.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tools read it.
  std::ofstream(src, std::ios::binary) << data;
  // Runs an outside program on the source file and cuts the hex digest out of its output, giving
  // an expected value that does not come from the project's own hashers.
  auto tool = [&](const std::string& prog, std::vector<std::string> args) {
    args.push_back(src);
    auto r = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd(prog, args), std::chrono::seconds(30)));
    EXPECT_TRUE(r.ok()) << prog << ": " << r.err;
    std::string out = r.out;
    // "<hex>  <file>", or "XXH3 (<file>) = <hex>".
    if (auto eq = out.rfind(" = "); eq != std::string::npos) return out.substr(eq + 3, out.find('\n', eq) - eq - 3);
    // Output without " = " begins with the digest, which ends at the first space.
    return out.substr(0, out.find(' '));
  };
  struct Case {
    std::string whole_kind, etag;
  } cases[] = {{"md5", tool("md5sum", {})}, {"xxh64", tool("xxhsum", {"-H3", "--tag"})}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole_kind);
    ResetForTest();  // no earlier whole-file check names another kind
    // Ties the kind names to the real algorithms: "xxh64" has to equal what xxhsum prints for -H3.
    ASSERT_EQ(c.etag, HashOf(c.whole_kind, data));
    std::string path = "/passed/" + std::to_string(++n) + ".bin";
    auto start = StartUpload(Describe(data, chunk, path, c.whole_kind));
    std::string id = start.Json()["data"]["taskUUID"];
    for (int64_t i = 0; i < 4; ++i) ASSERT_EQ(SendChunk(id, data, chunk, i, c.whole_kind), 200);
    // No polling here. Each chunk is the next one due, so its own request feeds the digest and
    // counts the chunk before it answers. No folder thread starts, since the following chunk is
    // never stored yet.
    EXPECT_EQ(FoldedChunks(id), 4);
    auto r = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + c.etag + "&hash=" + c.whole_kind);
    EXPECT_EQ(r.Code(), "A00200") << r.body;
    EXPECT_EQ(ReadAll(space_ + path), data);
  }
}

TEST_F(ChunkUploadTest, ConcatWithAChunkMissingKeepsTheSession) {
  std::string data = Source(5000, 3);
  auto start = StartUpload(Describe(data, 2000, "/m.bin"));
  std::string id = start.Json()["data"]["taskUUID"];
  ASSERT_EQ(SendChunk(id, data, 2000, 0), 200);
  // Skips chunk 1, leaving a hole between two stored chunks.
  ASSERT_EQ(SendChunk(id, data, 2000, 2), 200);
  auto r = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id);
  EXPECT_EQ(r.Code(), "A00500");
  EXPECT_FALSE(stdfs::exists(space_ + "/m.bin"));
  EXPECT_EQ(CacheFiles(space_).size(), 1u);
  // Filling the hole lets a folder thread start on chunk 2, which was stored earlier. Concat waits
  // for that thread before it goes on, so the request below may follow at once.
  ASSERT_EQ(SendChunk(id, data, 2000, 1), 200);
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id).Code(), "A00200");
  EXPECT_EQ(ReadAll(space_ + "/m.bin"), data);
}

TEST_F(ChunkUploadTest, UploadRefusals) {
  std::string data = Source(2500, 4);
  auto start = StartUpload(Describe(data, 1000, "/r.bin"));
  std::string id = start.Json()["data"]["taskUUID"];
  auto send = [&](const std::string& query, const std::string& body, const std::string& user = "alice") {
    return Post("/tvl/v2/fs/chunk/sfs/upload?" + query, body, user).status;
  };
  // The full first chunk, and the last one of 500 bytes.
  std::string c0 = data.substr(0, 1000), last = data.substr(2000);
  // The rows follow the order of the checks: etag, session, index, length, then the hash of the
  // received bytes. Each row is sound up to the check it is meant to fail.
  struct Case {
    std::string name, query, body, user;
    int status;
  } cases[] = {
      {"empty etag", "taskUUID=" + id + "&index=0&etag=", c0, "alice", 400},
      {"unknown session", "taskUUID=0&index=0&etag=" + HashOf("", c0), c0, "alice", 503},
      {"another space's session", "taskUUID=" + id + "&index=0&etag=" + HashOf("", c0), c0, "bob", 503},
      {"index past the chunks", "taskUUID=" + id + "&index=3&etag=" + HashOf("", c0), c0, "alice", 400},
      {"negative index", "taskUUID=" + id + "&index=-1&etag=" + HashOf("", c0), c0, "alice", 400},
      {"index no number", "taskUUID=" + id + "&index=x&etag=" + HashOf("", c0), c0, "alice", 400},
      {"short middle chunk", "taskUUID=" + id + "&index=1&etag=" + HashOf("", c0.substr(1)), c0.substr(1), "alice",
       422},
      {"last chunk past size", "taskUUID=" + id + "&index=2&etag=" + HashOf("", last + "x"), last + "x", "alice",
       422},
      {"last chunk short of size", "taskUUID=" + id + "&index=2&etag=" + HashOf("", last.substr(1)), last.substr(1),
       "alice", 422},
      {"hash of another kind", "taskUUID=" + id + "&index=0&hash=md5&etag=" + HashOf("", c0), c0, "alice", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.query, c.body, c.user), c.status);
  }
  // The start answers the live session, and all three chunks are still missing. That includes
  // chunk 0, whose bytes reached the file in the last row but failed their hash.
  EXPECT_EQ(Lack(StartUpload(Describe(data, 1000, "/r.bin"))).size(), 3u);
  // Another space never sees the session: concat and abort leave it alone.
  auto others = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id, "", "bob");
  EXPECT_EQ(others.status, 200);
  EXPECT_EQ(others.Code(), "A00400") << others.body;
  // Bob gets a success although nothing was removed: his ufi names a mount he can load, and the id
  // belongs to another space's live session, so its file is left alone.
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/abort?taskUUID=" + id + "&ufi=/ufi/pool-raw/syspool/x", "", "bob").Code(),
            "A00200");
  EXPECT_TRUE(IsLive(id));
  EXPECT_EQ(CacheFiles(space_).size(), 1u);
}

TEST_F(ChunkUploadTest, StartRefusals) {
  std::string data = Source(2500, 5);
  auto good = Describe(data, 1000, "/s.bin");
  // Small caps let the rows step just one past a limit. TearDown restores the defaults.
  SetChunkLimits({.max_size = 1 << 20, .max_chunks = 100, .max_chunk_size = 1 << 16});
  // A00400 marks a description that is malformed or breaks a bound; A00500 marks a readable one
  // whose target cannot be used. For size 1999, the two chunks before the last already cover 2000
  // bytes, which leaves the last one -1.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string code;
  } cases[] = {
      {"no ufi", [](auto& j) { j["ufi"] = ""; }, "A00400"},
      {"negative lifetime", [](auto& j) { j["expireTime"] = -1; }, "A00400"},
      {"no chunks", [](auto& j) { j["chunks"] = nlohmann::json::array(); }, "A00400"},
      {"chunk size 0", [](auto& j) { j["chunkSize"] = 0; }, "A00400"},
      {"duplicate index", [](auto& j) { j["chunks"][1]["index"] = 0; }, "A00400"},
      {"gap", [](auto& j) { j["chunks"][1]["index"] = 5; }, "A00400"},
      {"negative index", [](auto& j) { j["chunks"][0]["index"] = -1; }, "A00400"},
      {"size the chunks cannot reach", [](auto& j) { j["size"] = 1999; }, "A00400"},
      {"size over the cap", [](auto& j) { j["size"] = (1 << 20) + 1; }, "A00400"},
      {"chunk over the cap", [](auto& j) { j["chunkSize"] = (1 << 16) + 1; }, "A00400"},
      {"overflowing chunk offsets", [](auto& j) { j["chunkSize"] = int64_t{1} << 62; }, "A00400"},
      {"size of the wrong type", [](auto& j) { j["size"] = "big"; }, "A00400"},
      {"storage without a backend", [](auto& j) { j["ufi"] = "/ufi/nowhere/x/s.bin"; }, "A00500"},
      {"the storage root", [](auto& j) { j["ufi"] = "/ufi/pool-raw/syspool/"; }, "A00500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = good;
    c.change(j);
    EXPECT_EQ(StartUpload(j).Code(), c.code);
  }
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/start", "{not json").Code(), "A00400");
  // Each refusal comes before a cache file is created, so none is left behind.
  EXPECT_TRUE(CacheFiles(space_).empty());
  // The unchanged description passes under the same caps, so each refusal above came from its one
  // change.
  EXPECT_EQ(StartUpload(good).Code(), "A00200");
}

TEST_F(ChunkUploadTest, SessionIdsFollowTheDescription) {
  std::string data = Source(2500, 6);
  auto base = Describe(data, 1000, "/i.bin");
  std::string id = StartUpload(base).Json()["data"]["taskUUID"];
  // Only what tells one upload from another enters the id. Lifetime and etags are left out, and
  // chunks are sorted by index before hashing, so a client may change those and still resume.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    bool same;
  } cases[] = {
      {"lifetime", [](auto& j) { j["expireTime"] = 99; }, true},
      {"etags", [](auto& j) { j["chunks"][0]["etag"] = "abc"; }, true},
      {"chunk order", [](auto& j) { std::swap(j["chunks"][0], j["chunks"][2]); }, true},
      {"feid", [](auto& j) { j["feid"] = "f2"; }, false},
      {"mtime", [](auto& j) { j["mtime"] = 1; }, false},
      {"size", [](auto& j) { j["size"] = 2501; }, false},
      {"chunk size", [](auto& j) { j["chunkSize"] = 1250; j["size"] = 2500; j["chunks"].erase(2); }, false},
      {"ufi", [](auto& j) { j["ufi"] = "/ufi/pool-raw/syspool/j.bin"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = base;
    c.change(j);
    auto r = StartUpload(j);
    // Each variant must itself be a valid description, or comparing ids would mean nothing. That
    // is why the chunk size row also drops the third chunk: two of 1250 make 2500.
    ASSERT_EQ(r.Code(), "A00200") << r.body;
    EXPECT_EQ(r.Json()["data"]["taskUUID"] == id, c.same);
  }
  // Another space's identical description is another session.
  EXPECT_NE(StartUpload(base, "bob").Json()["data"]["taskUUID"], id);
}

TEST_F(ChunkUploadTest, RestartReopensTheCacheFileAndRechecksItsChunks) {
  const int64_t chunk = 4096;
  std::string data = Source(chunk * 4 + 100, 8);
  auto d = Describe(data, chunk, "/re.bin");
  std::string id = StartUpload(d).Json()["data"]["taskUUID"];
  for (int64_t i = 0; i < 5; ++i) ASSERT_EQ(SendChunk(id, data, chunk, i), 200);
  // Clears the table only; the cache file stays on disk, as it would after a real restart.
  ResetForTest();  // the core server restarted: no live session
  auto files = CacheFiles(space_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(id + "_"));
  // One byte of chunk 2 damaged on disk.
  {
    std::fstream f(space_ + "/.tarvelle/chunks/" + files[0], std::ios::in | std::ios::out | std::ios::binary);
    // Offset 2 * 4096 + 17 = 8209 lies inside chunk 2. The stream closes with its block, so the
    // damage is in the file before the next start reads it.
    f.seekp(2 * chunk + 17);
    f.put(static_cast<char>(data[2 * chunk + 17] ^ 0x40));
  }
  // Moves time on so that a file name built from a new expiry would differ from the old one.
  now_ += 1000;
  auto again = StartUpload(d);
  EXPECT_EQ(again.Json()["data"]["taskUUID"], id);
  // The reopened file is hashed chunk by chunk against the etags of the new start. This works
  // because Describe makes XXH3 etags by default, the one kind that recheck computes.
  EXPECT_EQ(Lack(again), (std::set<int64_t>{2}));
  EXPECT_EQ(CacheFiles(space_), files);  // the name, and its first expiry, stays
  ASSERT_EQ(SendChunk(id, data, chunk, 2), 200);
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id).Code(), "A00200");
  EXPECT_EQ(ReadAll(space_ + "/re.bin"), data);
}

TEST_F(ChunkUploadTest, AbortDeletesOnlyTheSessionsOwnFile) {
  std::string data = Source(3000, 9);
  std::string id = StartUpload(Describe(data, 1000, "/a.bin")).Json()["data"]["taskUUID"];
  ASSERT_EQ(SendChunk(id, data, 1000, 0), 200);
  const std::string dir = space_ + "/.tarvelle/chunks/";
  // Files that a loose prefix match would take.
  std::ofstream(dir + "0") << "x";
  std::ofstream(dir + "0abc_1") << "x";
  std::ofstream(dir + id) << "no underscore";
  auto before = CacheFiles(space_);
  const std::string ufi = "&ufi=/ufi/pool-raw/syspool/a.bin";
  // Aborting an id that is not the caller's live session still succeeds as long as the ufi loads,
  // so a client may repeat an abort. Only a missing or unloadable ufi is an error.
  struct Case {
    std::string name, query, user, code;
  } cases[] = {
      {"id 0", "taskUUID=0" + ufi, "alice", "A00200"},
      {"empty id", "taskUUID=" + ufi, "alice", "A00200"},
      {"a prefix of the id", "taskUUID=" + id.substr(0, 8) + ufi, "alice", "A00200"},
      {"another space's live session", "taskUUID=" + id + ufi, "bob", "A00200"},
      {"unknown session without ufi", "taskUUID=0123456789abcdef0123456789abcdef", "alice", "A00400"},
      {"ufi without a mount", "taskUUID=0" + std::string("&ufi=/ufi/nowhere/x/y"), "alice", "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/abort?" + c.query, "", c.user).Code(), c.code);
    EXPECT_EQ(CacheFiles(space_), before);
  }
  EXPECT_TRUE(IsLive(id));
  // The owner needs no ufi here, because the live session knows its own mount.
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/abort?taskUUID=" + id).Code(), "A00200");
  EXPECT_FALSE(IsLive(id));
  auto after = CacheFiles(space_);
  EXPECT_EQ(after, (std::vector<std::string>{"0", "0abc_1", id}));
  EXPECT_EQ(SendChunk(id, data, 1000, 1), 503);

  // After a restart the owner's abort with the ufi removes the leftover file.
  std::string id2 = StartUpload(Describe(data, 1000, "/b.bin")).Json()["data"]["taskUUID"];
  // With the session forgotten, only the ufi tells abort which mount holds the file.
  ResetForTest();
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/abort?taskUUID=" + id2 + "&ufi=/ufi/pool-raw/syspool/b.bin").Code(), "A00200");
  EXPECT_EQ(CacheFiles(space_), after);
}

TEST_F(ChunkUploadTest, DailyCleanKeepsLiveSessionsAndOddNames) {
  const int64_t t0 = now_.load();
  std::string data = Source(3000, 10);
  auto d = Describe(data, 1000, "/c.bin");
  d["expireTime"] = 60;
  std::string id = StartUpload(d).Json()["data"]["taskUUID"];
  ASSERT_EQ(SendChunk(id, data, 1000, 0), 200);
  ResetForTest();  // restart; the file's name keeps the expiry t0+60s
  now_ = t0 + 30'000;
  auto again = StartUpload(d);  // the session now lives until t0+90s
  // The new session counts its 60 seconds from the restart at t0+30s, while the file name still
  // says t0+60s.
  EXPECT_EQ(again.Json()["data"]["expireAt"], t0 + 90'000);
  const std::string dir = space_ + "/.tarvelle/chunks/";
  std::ofstream(dir + "no-underscore") << "x";
  std::ofstream(dir + "abc_notanumber") << "x";
  std::ofstream(dir + "old_" + std::to_string(t0 + 69'999)) << "x";
  // Expires at the very instant of the clean, and stays: only names with an earlier expiry are
  // removed, as the neighbour one millisecond older shows.
  std::ofstream(dir + "edge_" + std::to_string(t0 + 70'000)) << "x";
  now_ = t0 + 70'000;
  CleanExpiredChunks();
  auto files = CacheFiles(space_);
  // The session's own file, the two names without a readable expiry, and the edge file. The first
  // is past the expiry in its name and stays only because its session is live.
  EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  EXPECT_FALSE(stdfs::exists(dir + "old_" + std::to_string(t0 + 69'999)));
  EXPECT_TRUE(stdfs::exists(dir + "edge_" + std::to_string(t0 + 70'000)));
  // Chunk 0 survived the clean. This start finds the live session and does not extend it, so it
  // still ends at t0+90s.
  EXPECT_EQ(Lack(StartUpload(d)), (std::set<int64_t>{1, 2}));

  // Past its own expiry the session leaves memory and its file goes with the clean.
  now_ = t0 + 90'001;
  EXPECT_FALSE(IsLive(id));
  EXPECT_EQ(SendChunk(id, data, 1000, 1), 503);
  CleanExpiredChunks();
  // The edge file has expired by now as well. Names whose expiry cannot be read are never removed.
  EXPECT_EQ(CacheFiles(space_), (std::vector<std::string>{"abc_notanumber", "no-underscore"}));
}

// The scheduled clean at 02:10 on a clock moved by hand: an abandoned session's file
// goes, the file of a session still live stays and its upload goes on to the end.
TEST_F(ChunkUploadTest, ScheduledDailyCleanKeepsTheLiveSession) {
  using namespace std::chrono_literals;
  // 02:09:50 UTC of a day in 2027; the session table reads the same clock.
  const cron::Seconds start{std::chrono::seconds(1'800'000'000 - 1'800'000'000 % 86'400 + 2 * 3600 + 9 * 60 + 50)};
  // Shared by the session table and the scheduler, so one Set moves both. The lambda below holds
  // its own reference, which keeps the clock alive until TearDown replaces it.
  auto clock = std::make_shared<cron::ManualClock>(start);
  SetClock([clock] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch()).count(); });
  std::string data = Source(3000, 11);
  auto live = Describe(data, 1000, "/live.bin");
  live["expireTime"] = 3600;
  std::string id = StartUpload(live).Json()["data"]["taskUUID"];
  ASSERT_EQ(SendChunk(id, data, 1000, 0), 200);
  auto gone = Describe(Source(2000, 12), 1000, "/gone.bin", "xxh64", "f2");
  // One second ends this session at 02:09:51, before the clean is due, while the other runs for an
  // hour.
  gone["expireTime"] = 1;
  std::string gone_id = StartUpload(gone).Json()["data"]["taskUUID"];
  ASSERT_FALSE(gone_id.empty());
  ASSERT_EQ(CacheFiles(space_).size(), 2u);

  core::dailyjobs::Env env;
  env.clock = clock;
  // A zone offset of zero makes 02:10 local time the same instant as 02:10 UTC on the manual
  // clock.
  env.zone = cron::FixedZone(0s);
  ASSERT_TRUE(core::dailyjobs::StartCron(env));
  clock->Set(start + 10s);  // 02:10:00: the abandoned session has expired, the other has not
  // Waits up to 500 * 10 ms = 5 seconds instead of assuming that the clean is done when Set
  // returns.
  for (int i = 0; i < 500 && CacheFiles(space_).size() != 1; ++i) std::this_thread::sleep_for(10ms);
  // Stopped before the assertions, so a failing one cannot leave the scheduler running into later
  // tests.
  core::dailyjobs::Stop();
  auto files = CacheFiles(space_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(id + "_")) << files[0];
  // Going on out of order after the clean shows that the open file is still the one concat will
  // rename, with chunk 0 from before in place.
  ASSERT_EQ(SendChunk(id, data, 1000, 2), 200);
  ASSERT_EQ(SendChunk(id, data, 1000, 1), 200);
  auto done = Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id + "&etag=" + HashOf("xxh64", data) + "&hash=xxh64");
  EXPECT_EQ(done.Code(), "A00200") << done.body;
  EXPECT_EQ(ReadAll(space_ + "/live.bin"), data);
}

}  // namespace
}  // namespace tvl::stratafs::sfschunk
