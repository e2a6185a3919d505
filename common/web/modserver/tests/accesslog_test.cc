// The access log: credentials left out of every line, the line written without a
// JSON tree, the queue to the writer, and the file rolled, gzipped and pruned while
// requests go on.
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "common/web/client.h"
#include "common/web/modserver/accesslog.h"
#include "common/web/modserver/tests/helpers.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

TEST(AccessLogTest, CredentialsNeverReachTheLog) {
  TempDir dir;
  Registry reg;
  RegisterStandardModules(reg);
  ModServer srv(reg);
  int port = FreePort();
  json c = OneServer(port, 0, json::array({{{"handle", {Static("ok")}}}}));
  fs::path log = dir.path / "log/access.log";
  c["logs"] = {{"default", {{"file", log.string()}}}};
  c["servers"]["srv0"]["access_log"] = {
      {"log", "default"},
      {"redact_headers", {"authorization", "cookie", "x-token"}},
      {"redact_query",
       {"token", "verifyCode", "eToken", "eDeviceId", "code", "refresh_token", "access_token", "password"}}};
  ASSERT_TRUE(srv.Load(c));
  struct Case {
    std::string target, header;
    std::string secret;     // must not appear
    std::string kept_uri;   // the uri as logged
  };
  const std::vector<Case> cases = {
      {"/a?token=S1&x=1", "", "S1", "/a?x=1"},
      {"/a?verifyCode=S2", "", "S2", "/a"},
      {"/a?eToken=S3&eDeviceId=S4&y=2", "", "S3", "/a?y=2"},
      {"/a?code=S5", "", "S5", "/a"},
      {"/a?refresh_token=S6&access_token=S7", "", "S6", "/a"},
      {"/a?password=S8", "", "S8", "/a"},
      {"/a?%74oken=S9", "", "S9", "/a"},  // an encoded key
      {"/a", "Authorization: Bearer S10\r\n", "S10", "/a"},
      {"/a", "Cookie: sid=S11\r\n", "S11", "/a"},
      {"/a", "X-Token: S12\r\n", "S12", "/a"},
      {"/a", "x-token: S13\r\n", "S13", "/a"},
  };
  for (const auto& k : cases) Get(port, k.target, "GET", k.header + "X-Other: kept\r\n");
  srv.Stop();
  std::string text = ReadFile(log);
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(text.find(cases[i].secret + "\""), std::string::npos) << cases[i].secret;
    EXPECT_EQ(text.find(cases[i].secret + "&"), std::string::npos) << cases[i].secret;
    EXPECT_EQ(lines[i]["request"]["uri"], cases[i].kept_uri) << text;
    EXPECT_EQ(lines[i]["request"]["headers"]["X-Other"][0], "kept");
    EXPECT_EQ(lines[i]["status"], 200);
    EXPECT_EQ(lines[i]["logger"], "http.log.access.default");
  }
}

// The decompressed text of a gzip file.
std::string Gunzip(const fs::path& p) {
  gzFile g = gzopen(p.c_str(), "rb");
  if (!g) return "";
  std::string out;
  char buf[16384];
  for (int n; (n = gzread(g, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

// Sets a process-wide hook of the access log for one test.
struct HookGuard {
  ~HookGuard() {
    RollingFile::SetBeforeCompressHook(nullptr);
    RollingFile::SetBeforeWriteHook(nullptr);
    RollingFile::SetWhileTakingHook(nullptr);
  }
};

TEST(AccessLogTest, FileRollsGzipsAndKeepsTheNewest) {
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "a.log").string();
  o.roll_size = 1000;
  o.keep = 2;
  {
    RollingFile f(o);
    ASSERT_TRUE(f.Open());
    // Lines of 101 bytes with the line end: nine fit in one file.
    std::string line(99, 'x');
    for (int i = 0; i < 55; ++i) f.Write(line + std::to_string(i % 10));
    f.Drain();
  }
  std::vector<fs::path> rolled;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path() != o.file) rolled.push_back(e.path());
  ASSERT_EQ(rolled.size(), 2u);
  for (const auto& p : rolled) {
    EXPECT_TRUE(p.filename().string().starts_with("a-")) << p;
    EXPECT_EQ(p.extension(), ".gz") << p;
    EXPECT_EQ(Gunzip(p).size(), 909u) << p;  // nine whole lines
  }
  EXPECT_EQ(fs::file_size(o.file), 101u);
}

// Lines of several threads taken in one batch go to the file in the order they were
// handed in, and the file rolls before the first line that would take it past the
// roll size, wherever that line falls among the threads' lines: each file holds what
// a line-at-a-time writer would have put there.
TEST(AccessLogTest, OneBatchOfSeveralThreadsRollsAtTheLineThatWouldPassTheSize) {
  HookGuard hooks;
  struct Case {
    std::string what;
    int lines;
    std::function<int(int)> thread;     // of line i, one of kThreads
    std::function<size_t(int)> length;  // of line i, without its line end
  };
  constexpr int kThreads = 3;
  constexpr uint64_t kRoll = 1000;
  const std::vector<Case> cases = {
      {"one thread", 55, [](int) { return 0; }, [](int) { return size_t(100); }},
      {"threads in turn", 55, [](int i) { return i % kThreads; }, [](int) { return size_t(100); }},
      {"runs of four", 60, [](int i) { return i / 4 % kThreads; }, [](int) { return size_t(100); }},
      {"uneven lengths", 80, [](int i) { return i * 7 / 5 % kThreads; },
       [](int i) { return size_t(20 + i * 37 % 300); }},
      {"lines longer than the roll size", 9, [](int i) { return i % 2; },
       [](int i) { return size_t(i % 3 == 0 ? 1500 : 400); }},
  };
  for (const auto& k : cases) {
    TempDir dir;
    RollOptions o;
    o.file = (dir.path / "b.log").string();
    o.roll_size = kRoll;
    o.gzip = false;
    o.keep = 0;
    o.keep_days = 0;
    std::mutex mu;
    std::vector<std::string> rolled;  // in the order of the rolls
    RollingFile::SetBeforeCompressHook([&](const std::string& p) {
      std::lock_guard lk(mu);
      rolled.push_back(p);
    });
    Gate gate;
    std::atomic<bool> held{false};
    RollingFile::SetBeforeWriteHook([&] {
      if (!held.exchange(true)) gate.Pass();
    });
    std::vector<std::string> lines;
    for (int i = 0; i < k.lines; ++i) {
      std::string l = fmt::format("{:03d} ", i);
      l.resize(k.length(i), char('a' + i % 26));
      lines.push_back(std::move(l));
    }
    {
      RollingFile f(o);
      ASSERT_TRUE(f.Open());
      f.Write("first");
      ASSERT_TRUE(gate.WaitEntered(1)) << k.what;  // the writer holds "first": the rest is one batch
      // The threads hand their lines in strictly in turn.
      std::mutex turn_mu;
      std::condition_variable turn_cv;
      int turn = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < k.lines; ++i) {
            if (k.thread(i) != t) continue;
            std::unique_lock lk(turn_mu);
            turn_cv.wait(lk, [&] { return turn == i; });
            f.Write(lines[size_t(i)]);
            ++turn;
            turn_cv.notify_all();
          }
        });
      for (auto& th : threads) th.join();
      gate.Open();
      f.Drain();
      EXPECT_EQ(f.Dropped(), 0u) << k.what;
    }
    // What a line-at-a-time writer gives: a new file before a line that would pass
    // the roll size, unless the file is empty.
    std::vector<std::string> want(1, "first\n");
    for (const auto& l : lines) {
      if (!want.back().empty() && want.back().size() + l.size() + 1 > kRoll) want.emplace_back();
      want.back() += l + "\n";
    }
    std::vector<std::string> got;
    {
      std::lock_guard lk(mu);
      for (const auto& p : rolled) got.push_back(ReadFile(p));
    }
    got.push_back(ReadFile(o.file));
    ASSERT_EQ(got.size(), want.size()) << k.what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << k.what << ": file " << i;
    RollingFile::SetBeforeCompressHook(nullptr);
    RollingFile::SetBeforeWriteHook(nullptr);
  }
}

// A rolled file larger than the compressor's pieces reads back whole, byte for byte,
// as one gzip file.
// The compressor runs at the lowest priority, and its rolled file is still a gzip
// file that reads back whole.
TEST(AccessLogTest, TheCompressorRunsAtTheLowestPriority) {
  HookGuard hooks;
  TempDir dir;
  std::atomic<int> nice{-100};
  RollingFile::SetBeforeCompressHook([&](const std::string&) {
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  RollOptions o;
  o.file = (dir.path / "n.log").string();
  o.roll_size = 100;
  {
    RollingFile f(o);
    ASSERT_TRUE(f.Open());
    f.Write(std::string(99, 'n'));
    f.Write("next");  // rolls the first line's file
    f.Drain();
  }
  EXPECT_EQ(nice.load(), 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine) << "the caller's own stays";
  std::vector<fs::path> rolled;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path() != o.file) rolled.push_back(e.path());
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(Gunzip(rolled[0]), std::string(99, 'n') + "\n");
}

TEST(AccessLogTest, LargeRolledFileReadsBackWhole) {
  // Distinct lines of 1000 bytes with their ends, so that a piece lost or repeated
  // shows; and lines of random bytes, which do not compress.
  std::mt19937_64 gen(7);
  struct Case {
    std::string what;
    std::function<std::string(int)> line;
  };
  const std::vector<Case> cases = {
      {"repeated text", [](int i) { return fmt::format("{:07d}", i) + std::string(992, char('a' + i % 26)); }},
      {"random bytes",
       [&](int i) {
         std::string l = fmt::format("{:07d}", i);
         while (l.size() < 999) {
           const char c = char(1 + gen() % 255);
           l.push_back(c == '\n' ? 'n' : c);
         }
         return l;
       }},
  };
  for (const auto& k : cases) {
    TempDir dir;
    RollOptions o;
    o.file = (dir.path / "big.log").string();
    o.roll_size = 3'000'000;  // three of the compressor's pieces, the last one short
    std::string written;
    {
      RollingFile f(o);
      ASSERT_TRUE(f.Open());
      for (int i = 0; i < 3000; ++i) {
        std::string line = k.line(i);
        f.Write(line);
        written += line + "\n";
      }
      f.Write("next");  // rolls the full file
      f.Drain();
    }
    std::vector<fs::path> rolled;
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path() != o.file) rolled.push_back(e.path());
    ASSERT_EQ(rolled.size(), 1u) << k.what;
    EXPECT_EQ(rolled[0].extension(), ".gz") << k.what;
    EXPECT_TRUE(Gunzip(rolled[0]) == written) << k.what << ": the rolled file's text differs from the lines written";
    EXPECT_EQ(fs::file_size(o.file), 5u) << k.what;
  }
}

// The line as the JSON tree gave it: the same object, dumped by nlohmann.
std::string TreeLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                     const std::string& logger, double ts) {
  json headers = json::object();
  for (const auto& [name, value] : ctx.RequestHeaders().Fields()) {
    bool hide = false;
    for (const auto& h : r.headers) hide = hide || strcasecmp(h.c_str(), name.c_str()) == 0;
    if (!hide) headers[name].push_back(value);
  }
  json line = {
      {"level", "info"},
      {"ts", ts},
      {"logger", logger},
      {"msg", "handled request"},
      {"request",
       {{"remote_ip", ctx.RemoteIP()},
        {"remote_addr", ctx.RemoteAddr()},
        {"proto", "HTTP/1.1"},
        {"method", ctx.Method()},
        {"host", ctx.Header("Host")},
        {"uri", RedactTarget(ctx.Target(), r.query)},
        {"headers", headers},
        {"tls", ctx.IsTLS()}}},
      {"duration", seconds},
      {"size", size},
      {"status", status},
  };
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(AccessLogTest, LineHasTheBytesOfTheTreeDump) {
  const Redaction credentials{{"authorization", "cookie", "x-token"}, {"token", "code"}};
  struct Case {
    std::string what, method, target, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls;
    int status;
    size_t size;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"plain", "GET", "/a", "127.0.0.1:5000", {{"Host", "nas.local"}, {"User-Agent", "curl/8"}}, false, 200, 2, 0.000123},
      {"no headers", "HEAD", "/", "127.0.0.1:1", {}, false, 204, 0, 0},
      {"redacted and repeated", "POST", "/b?token=s&x=1&code=c", "[::1]:8080",
       {{"X-B", "2"}, {"Authorization", "Bearer s"}, {"X-A", "1"}, {"X-B", "3"}, {"cookie", "s"}, {"x-b", "low"}},
       true, 500, 123456789, 12.5},
      {"escapes", "GET", "/c?q=\"x\"", "10.0.0.2:3",
       {{"X-Q", "a\"b\\c"}, {"X-Ctl", "t\tn\nr\rb\bf\f\x01\x1f\x7f"}}, false, 404, 9, 1e-9},
      {"utf-8", "GET", "/%E6%96%87", "127.0.0.1:9", {{"X-Name", "文件 ünï"}, {"X-Emoji", "\xF0\x9F\x98\x80"}}, false, 200,
       1, 3.0},
      {"bad utf-8", "GET", "/d", "127.0.0.1:9",
       {{"X-Bad", "a\xFF" "b"}, {"X-Cut", "\xE6\x96"}, {"X-Over", "\xC0\xAF"}, {"X-Sur", "\xED\xA0\x80"}}, false, 200, 1,
       0.25},
      {"names that part late",
       "GET",
       "/p",
       "127.0.0.1:5",
       {{"X-Tarvelle-Zeta", "1"},
        {"X-Tarvelle-Alpha", "2"},
        {"X-Tarvelle-Al", "3"},
        {"X-Tarvelle-Alpha2", "4"},
        {"x-tarvelle-alpha", "5"},
        {"X-Tarvelle-\xC3\xA9", "6"},
        {"X-Tarvelle-~", "7"},
        {"X-Tarvelle-Alphb", "8"},
        {"X-Tarvelle-Alpha", "9"},
        {"X-Tarvelle-Alpha-Beta-Gamma-Delta", "10"},
        {"X-Tarvelle-Alpha-Beta-Gamma-Delt", "11"},
        {"X-Tarvelle-Alpha-Beta-Gamma-Delta\x80", "12"}},
       false,
       200,
       1,
       0.5},
      {"long duration", "PUT", "/e", "127.0.0.1:2", {{"Host", "h"}}, false, 201, 0, 1e20},
      {"two hosts", "GET", "/g", "127.0.0.1:4", {{"X-A", "1"}, {"host", "first.local"}, {"HOST", "second.local"}}, false,
       200, 0, 0.5},
      {"hidden host", "GET", "/h", "127.0.0.1:4", {{"Authorization", "s"}, {"Host", "nas.local"}}, false, 200, 0, 0.5},
      {"largest size", "GET", "/i", "127.0.0.1:4", {}, false, 599, std::numeric_limits<size_t>::max(), 0.5},
      {"size of twenty digits", "GET", "/i", "127.0.0.1:4", {}, false, 100, 10'000'000'000'000'000'000u, 0.5},
      {"size of nineteen digits", "GET", "/i", "127.0.0.1:4", {}, false, 99, 9'999'999'999'999'999'999u, 0.5},
      // Targets whose query is empty, or only a redacted parameter, or holds a '?'.
      {"empty query", "GET", "/a?", "127.0.0.1:4", {}, false, 200, 0, 0.5},
      {"only a question mark", "GET", "?", "127.0.0.1:4", {}, false, 200, 0, 0.5},
      {"two question marks", "GET", "/a??", "127.0.0.1:4", {}, false, 200, 0, 0.5},
      {"only a redacted parameter", "GET", "/a?token=s", "127.0.0.1:4", {}, false, 200, 0, 0.5},
      {"a question mark in the query", "GET", "/a?x=?&token=s", "127.0.0.1:4", {}, false, 200, 0, 0.5},
      // Names a letter or a byte away from a redacted one, in length or case.
      {"near the redacted names", "GET", "/r", "127.0.0.1:4",
       {{"X-TOKEN", "s1"}, {"x-toke", "k1"}, {"x-tokens", "k2"}, {"X-Token", "s2"}, {"Cookie", "s3"}, {"cookiE", "s4"},
        {"cookie2", "k3"}, {"cooki", "k4"}, {"AUTHORIZATION", "s5"}, {"authorizatioN", "s6"}, {"authorizatio", "k5"},
        {"authorization-", "k6"}, {"x_token", "k7"}, {"y-token", "k8"}, {"x-tokeN", "s7"}},
       false, 200, 0, 0.5},
      // Four-byte names that are "host" or one byte from it, in any case.
      {"names like host", "GET", "/h", "127.0.0.1:4",
       {{"Hosx", "a"}, {"hos", "b"}, {"hostx", "c"}, {"Ho\x13t", "d"}, {"HoST", "first.local"}, {"hOst", "second.local"}},
       false, 200, 0, 0.5},
      {"host in capitals", "GET", "/h", "127.0.0.1:4", {{"X-A", "1"}, {"HOST", "caps.local"}}, false, 200, 0, 0.5},
      {"host after a host-like name", "GET", "/h", "127.0.0.1:4", {{"Hosu", "no"}, {"Gost", "no"}, {"hosT", "yes"}},
       false, 200, 0, 0.5},
      // Names that order by their first, middle or last bytes, by their length only
      // (a prefix first), by bytes from 0x80 up and by a zero byte, out of order.
      {"names in every order", "GET", "/o", "127.0.0.1:4",
       {{"abcdefghij", "1"}, {"abcdefgh", "2"}, {"abcdefgi", "3"}, {"abcdefghi", "4"}, {"abcdefg", "5"},
        {"abcdefa", "6"}, {"abcd", "7"}, {"abce", "8"}, {"abc", "9"}, {"abb", "10"}, {"ab", "11"},
        {"aa", "12"}, {"a", "13"}, {"b", "14"}, {"abcdefgha", "15"}, {"\xC3\xA9", "16"}, {"\x80", "17"},
        {"a\x80", "18"}, {"abcdefg\x80", "19"}, {"abcdefgh\x80", "20"}, {"ab\x7f", "21"}, {"B", "22"},
        {std::string("a\0", 2), "23"}, {std::string("a\0\x01", 3), "24"}, {"a\x01", "25"},
        {std::string("abcdefg\0", 8), "26"}, {std::string("abcdefg\0x", 9), "27"}, {"abcd", "28"}, {"a", "29"}},
       false, 200, 0, 0.5},
  };
  // Redacted names of one byte, of 62 (the longest with a length of its own in the
  // check of lengths) and longer, where names of 63 bytes and more share one.
  const Redaction long_names{{"x", std::string(62, 'n'), std::string(64, 'n'), std::string(70, 'n')}, {}};
  std::vector<std::pair<std::string, std::string>> long_headers = {{"X", "s"}, {"y", "k"}, {"xx", "k"}};
  for (size_t len : {61, 62, 63, 64, 65, 69, 70, 71, 127}) {
    std::string name(len, 'n');
    long_headers.emplace_back(name, fmt::format("{}", len));
    name[len / 2] = 'N';
    long_headers.emplace_back(name, fmt::format("{} in capitals", len));
    name[len - 1] = 'm';
    long_headers.emplace_back(name, fmt::format("{} other", len));
  }
  const std::vector<Case> long_cases = {
      {"redacted names of any length", "GET", "/l", "127.0.0.1:4", long_headers, false, 200, 0, 0.5}};
  // Texts of 1 to 35 bytes with one byte to escape or check at each place, across
  // and within the eight- and sixteen-byte blocks the writer reads.
  std::vector<Case> all = cases;
  for (std::string_view odd : {"\"", "\\", "\x1f", "\x7f", "\xC3\xA9", "\xFF"}) {
    Case k{"one byte at each place", "GET", "/f", "127.0.0.1:7", {}, false, 200, 0, 0.5};
    for (size_t len = 1; len < 36; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string v(len, 'a');
        v.replace(at, 1, odd);
        k.headers.emplace_back(fmt::format("X-{:02d}-{:02d}", len, at), v);
      }
    }
    all.push_back(k);
  }
  // Sizes and status codes at the ends of the short forms of small numbers.
  for (int n : {0, 9, 10, 99, 100, 999, 1000, 1001})
    all.push_back({fmt::format("small numbers {}", n), "GET", "/n", "127.0.0.1:4", {}, false, n, size_t(n), 0.5});
  // The same lines queued straight into a file, one after another.
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "lines.log").string();
  RollingFile file(o);
  ASSERT_TRUE(file.Open());
  std::vector<std::pair<const Case*, const Redaction*>> runs;
  for (const auto& k : all) runs.emplace_back(&k, &credentials);
  for (const auto& k : long_cases) runs.emplace_back(&k, &long_names);
  for (const auto& [kp, rp] : runs) {
    const Case& k = *kp;
    const Redaction& r = *rp;
    for (bool parsed_head : {false, true}) {
      std::string why = k.what + (parsed_head ? " (parsed head)" : " (listed)");
      Context ctx;
      if (parsed_head) {
        // As the server hands a request over: the fields as views, never listed.
        ctx.BeginRequest(k.method, k.target, k.remote, k.tls);
        for (const auto& [n, v] : k.headers) ctx.AddRequestHeaderView(n, v);
      } else {
        Headers h;
        for (const auto& [n, v] : k.headers) h.Add(n, v);
        ctx.InitRequest(k.method, k.target, h, k.remote, k.tls);
      }
      std::string line = AccessLine(ctx, k.status, k.size, k.seconds, r, "http.log.access.default");
      json parsed = json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << why << ": " << line;
      EXPECT_EQ(line,
                TreeLine(ctx, k.status, k.size, k.seconds, r, "http.log.access.default", parsed["ts"].get<double>()))
          << why;
      file.WriteAccessLine(ctx, k.status, k.size, k.seconds, r, "http.log.access.default");
      file.Flush();
      std::string text = ReadFile(o.file);
      ASSERT_TRUE(text.ends_with('\n')) << why;
      text.pop_back();
      std::string queued = text.substr(text.rfind('\n') + 1);
      json q = json::parse(queued, nullptr, false);
      ASSERT_FALSE(q.is_discarded()) << why << " (queued): " << queued;
      EXPECT_EQ(queued, TreeLine(ctx, k.status, k.size, k.seconds, r, "http.log.access.default", q["ts"].get<double>()))
          << why << " (queued)";
    }
  }
}

// The line's numbers against the JSON library's own writing of the same double.
TEST(AccessLogTest, DoublesHaveTheBytesOfTheLibrary) {
  auto ours = [](double v) {
    char buf[40];
    return std::string(buf, JsonDoubleChars(buf, v));
  };
  auto mismatches = [&](auto&& values) {
    // The first few that differ, as "ours != the library's".
    std::string bad;
    int n = 0;
    for (double v : values) {
      std::string want = json(v).dump();
      if (std::string got = ours(v); got != want && n++ < 5) bad += fmt::format("{} != {}; ", got, want);
    }
    return bad;
  };
  // A duration is a count of nanoseconds read as seconds: every count up to 10 ms,
  // every microsecond up to 10 s, every millisecond up to 20 minutes.
  struct Range {
    std::string what;
    uint64_t step, count;
  };
  for (const Range& r : {Range{"nanoseconds", 1, 10'000'000}, Range{"microseconds", 1'000, 10'000'000},
                         Range{"milliseconds", 1'000'000, 1'200'000}}) {
    std::vector<double> values;
    values.reserve(r.count);
    for (uint64_t i = 0; i < r.count; ++i)
      values.push_back(std::chrono::duration<double>(std::chrono::nanoseconds(i * r.step)).count());
    EXPECT_EQ(mismatches(values), "") << r.what;
  }
  // Counts of any size up to days, drawn the same way each run.
  std::mt19937_64 gen(20261220);
  std::vector<double> drawn;
  for (int i = 0; i < 2'000'000; ++i) {
    uint64_t ns = gen() >> (gen() % 64);
    drawn.push_back(double(ns) / 1e9);
  }
  EXPECT_EQ(mismatches(drawn), "") << "drawn counts";
  // Clock readings as the line's time has them (nanoseconds since 1970 as seconds,
  // from 2017 to 2049), and numbers of any size from 1 to 2^52 with any fraction.
  std::vector<double> clock, any;
  for (int i = 0; i < 2'000'000; ++i) {
    uint64_t ns = 1'500'000'000'000'000'000ull + gen() % 1'000'000'000'000'000'000ull;
    clock.push_back(std::chrono::duration<double>(std::chrono::nanoseconds(ns)).count());
    uint64_t bits = (uint64_t(1023 + gen() % 52) << 52) | (gen() >> 12);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    any.push_back(v);
  }
  EXPECT_EQ(mismatches(clock), "") << "clock readings";
  EXPECT_EQ(mismatches(any), "") << "from 1 to 2^52";
  // Short decimals, exact halves between them, and their neighbours.
  std::vector<double> near;
  for (double base : {1.5, 2.25, 10.0, 100.5, 1797631234.5, 1797631234.123456, 1797631234.1234567, 4503599627370495.5}) {
    double v = base;
    for (int i = 0; i < 40; ++i, v = std::nextafter(v, 1e300)) near.push_back(v);
    v = base;
    for (int i = 0; i < 40; ++i, v = std::nextafter(v, 0.0)) near.push_back(v);
  }
  EXPECT_EQ(mismatches(near), "") << "near short decimals";
  // Beyond durations: what the short path must leave to the library.
  const std::vector<double> table = {0.0,    -0.0,     1.0,    0.5,      1e-9,   1e-5,  1e-4,     0.0001234, 12.5,
                                     1e15,   1e16,     1e20,   1e300,    5e-324, 0.1,   1.0 / 3,  2.0 / 3,   -1.5,
                                     -1e-9,  999999.999999999, 1e6, 1048576.0, 0.25, 0.125, 1.7e9 + 0.123456789,
                                     123456789.123456789, std::nextafter(1.0, 2.0), std::nextafter(1e-3, 0.0),
                                     // Edges of the forms, and times of day with trailing zeros.
                                     1e-7, 1e21, 1797841134.0, 1797841134.5, 1797841134.1, 1797841134.25,
                                     1797841134.125, 1797841134.000001, 1797841134.9999998, 0.00012, 0.120000001};
  EXPECT_EQ(mismatches(table), "") << "table";
  // Numbers whose rounding interval has a short decimal near one of its ends, where
  // the library's narrowed interval and the exact one may part: a double a and the
  // next one, when a decimal of about as many digits as tell them apart lies within
  // a thirty-second of a unit in the last place of their midpoint.
  std::vector<double> edges;
  for (int i = 0; i < 3'000'000; ++i) {
    const bool clock_like = i % 2 == 0;
    uint64_t bits = clock_like ? (uint64_t(1023 + 30) << 52) | (gen() >> 12)
                               : (uint64_t(1023 + gen() % 52) << 52) | (gen() >> 12);
    double a;
    std::memcpy(&a, &bits, sizeof a);
    const uint64_t mant = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const int shift = 1075 - int(bits >> 52);
    // The midpoint times 10^k is (2 mant + 1) 10^k / 2^(shift + 1); a unit in the
    // last place is 2 * 10^k of those.
    __extension__ using Wide = unsigned __int128;
    int k = 0;
    for (uint64_t p = 1; p < (uint64_t(1) << shift); p *= 10) ++k;
    for (int j = std::max(0, k - 2); j <= k + 1 && j <= 19; ++j) {
      Wide ten = 1;
      for (int t = 0; t < j; ++t) ten *= 10;
      const Wide m = Wide(2 * mant + 1) * ten, one = Wide(1) << (shift + 1);
      const Wide rest = m % one, d = std::min(rest, one - rest);
      if (32 * d < 2 * ten) {
        edges.push_back(a);
        edges.push_back(std::nextafter(a, 1e300));
        break;
      }
    }
  }
  EXPECT_GT(edges.size(), 100'000u);
  EXPECT_EQ(mismatches(edges), "") << "near the ends of the interval";
  // Powers of ten and their neighbours (where the notation and the short paths'
  // ranges change), whole numbers and halves, subnormals, and the negatives of all.
  std::vector<double> more;
  for (int e = -323; e <= 308; ++e) {
    const double p = std::strtod(fmt::format("1e{}", e).c_str(), nullptr);
    double up = p, down = p;
    for (int i = 0; i < 8; ++i, up = std::nextafter(up, 1e308), down = std::nextafter(down, 0.0)) {
      more.push_back(up);
      more.push_back(down);
    }
  }
  for (uint64_t n = 0; n <= 200'000; ++n) more.push_back(double(n)), more.push_back(double(n) + 0.5);
  for (int i = 0; i < 200'000; ++i) {
    more.push_back(double(gen() >> (11 + gen() % 53)));
    uint64_t bits = gen() >> 12;  // a subnormal
    double v;
    std::memcpy(&v, &bits, sizeof v);
    more.push_back(v);
  }
  more.push_back(std::numeric_limits<double>::denorm_min());
  more.push_back(std::numeric_limits<double>::min());
  more.push_back(std::numeric_limits<double>::max());
  for (size_t i = 0, n = more.size(); i < n; ++i) more.push_back(-more[i]);
  for (const auto* set : {&drawn, &clock, &any, &near}) {
    for (size_t i = 0; i < set->size(); i += 16) more.push_back(-(*set)[i]);
  }
  EXPECT_EQ(mismatches(more), "") << "powers of ten, whole numbers, subnormals, negatives";
  EXPECT_EQ(ours(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(ours(std::nan("")), "null");
}

// A line's time is the wall clock when its reply ended: from the steady reading the
// caller took then, or the wall clock now when it gave none.
TEST(AccessLogTest, TheLineTimeIsTheWallClockAtTheReplysEnd) {
  auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  // Readings spread over more than the offset's life, each 2 s in the past.
  for (int i = 0; i < 40; ++i) {
    const double want = wall() - 2;
    const double got = WallSeconds(std::chrono::steady_clock::now() - std::chrono::seconds(2));
    EXPECT_NEAR(got, want, 0.05) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 == 0 ? 12 : 1));
  }
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "ts.log").string();
  RollingFile file(o);
  ASSERT_TRUE(file.Open());
  Context ctx;
  ctx.BeginRequest("GET", "/a", "127.0.0.1:4", false);
  const double before = wall();
  file.WriteAccessLine(ctx, 200, 1, 0.001, {}, "l", std::chrono::steady_clock::now() - std::chrono::seconds(30));
  file.WriteAccessLine(ctx, 200, 1, 0.001, {}, "l");
  file.Flush();
  std::vector<double> ts;
  std::istringstream in(ReadFile(o.file));
  for (std::string l; std::getline(in, l);) ts.push_back(json::parse(l)["ts"].get<double>());
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_NEAR(ts[0], before - 30, 0.5);
  EXPECT_NEAR(ts[1], before, 0.5);
}

TEST(AccessLogTest, LinesDropOnlyOnAFullQueueAndAreCounted) {
  HookGuard hooks;
  const std::string line(100, 'y');  // 101 bytes with the line end: ten fill the queue
  struct Case {
    int written;  // while the writer is held
    uint64_t dropped;
  };
  const std::vector<Case> cases = {{0, 0}, {9, 0}, {10, 0}, {11, 1}, {25, 15}};
  for (const auto& k : cases) {
    TempDir dir;
    RollOptions o;
    o.file = (dir.path / "q.log").string();
    QueueOptions q;
    q.max_bytes = 10 * 101;
    Gate gate;
    std::atomic<bool> held{false};
    RollingFile::SetBeforeWriteHook([&] {
      if (!held.exchange(true)) gate.Pass();
    });
    RollingFile f(o, q);
    ASSERT_TRUE(f.Open());
    f.Write("first");
    ASSERT_TRUE(gate.WaitEntered(1));  // the writer holds "first" and waits
    for (int i = 0; i < k.written; ++i) f.Write(line.substr(0, 98) + fmt::format("{:02d}", i));
    EXPECT_EQ(f.Dropped(), k.dropped) << k.written;
    gate.Open();
    f.Flush();
    std::string want = "first\n";
    for (int i = 0; i < k.written - static_cast<int>(k.dropped); ++i)
      want += line.substr(0, 98) + fmt::format("{:02d}", i) + "\n";
    EXPECT_EQ(ReadFile(o.file), want) << k.written;
    // Room again once written.
    f.Write("after");
    f.Flush();
    EXPECT_EQ(f.Dropped(), k.dropped) << k.written;
    RollingFile::SetBeforeWriteHook(nullptr);
  }
}

// The writer writes at most once an interval, but a line that comes after a quiet
// spell is not held for an interval first: with an interval of an hour the first
// line reaches the file at once, the next one waits for the interval (or a flush),
// and both are there, in order.
TEST(AccessLogTest, FirstLineAfterAQuietSpellIsWrittenAtOnceTheNextWaitsForTheInterval) {
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "quiet.log").string();
  QueueOptions q;
  q.interval = std::chrono::hours(1);
  RollingFile f(o, q);
  ASSERT_TRUE(f.Open());
  f.Write("one");
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = ReadFile(o.file) == "one\n";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << ReadFile(o.file);
  f.Write("two");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(o.file), "one\n");  // within the interval of the last write
  f.Flush();
  EXPECT_EQ(ReadFile(o.file), "one\ntwo\n");
}

// Each thread writes to its own part of the queue: a sequence of lines handed on
// from thread to thread (as a connection's requests may run on different threads)
// keeps its order in the file, and the lines of threads that ended are all there.
TEST(AccessLogTest, LinesHandedOnBetweenThreadsKeepTheirOrder) {
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "t.log").string();
  constexpr int kChains = 8, kRounds = 150, kThreads = 4;
  {
    RollingFile f(o);
    ASSERT_TRUE(f.Open());
    std::thread pool_thread([&] { f.Write("from a thread that ends first"); });
    pool_thread.join();
    // Chain c's line i is written by thread (c + i) % kThreads, once line i - 1 was
    // handed in by another; every 50 rounds a new thread takes the first one's place.
    std::barrier step(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          for (int c = 0; c < kChains; ++c)
            if ((c + i) % kThreads == t) f.Write(fmt::format("{} {} {}", c, i, std::string(40 + (c * 7 + i) % 50, 'x')));
          if (t == 0 && i % 50 == 49) f.Flush();
          step.arrive_and_wait();
          if (t == 0 && i % 50 == 0) {
            // Lines of a thread that ends in between.
            std::thread([&] { f.Write(fmt::format("ended {}", i)); }).join();
          }
          step.arrive_and_wait();
        }
      });
    for (auto& th : threads) th.join();
    f.Flush();
    EXPECT_EQ(f.Dropped(), 0u);
  }
  std::istringstream in(ReadFile(o.file));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "from a thread that ends first");
  std::vector<int> next(kChains, 0);
  int lines = 0;
  int ended = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("ended ")) {
      EXPECT_EQ(l, fmt::format("ended {}", ended * 50));
      ++ended;
      continue;
    }
    ++lines;
    int c = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &c, &i), 2) << l;
    ASSERT_TRUE(c >= 0 && c < kChains) << l;
    EXPECT_EQ(i, next[c]) << "chain " << c;
    next[c] = i + 1;
  }
  EXPECT_EQ(lines, kChains * kRounds);
  EXPECT_EQ(ended, kRounds / 50);
}

// A thread that runs what it is given, one thing at a time, until it is ended.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() { End(); }
  // Runs fn on the thread; false when it has not finished within 10 s.
  bool Run(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    job_ = std::move(fn);
    done_ = false;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_; });
  }
  void End() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || job_; });
      if (!job_) return;
      auto fn = std::move(job_);
      job_ = nullptr;
      lk.unlock();
      fn();
      lk.lock();
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

// The writer takes the threads' parts one at a time: a thread hands lines in while
// the writer is taking the others' (it never waits for the whole take), and a line
// handed in then, to a part already taken or to one not yet taken, is written after
// every line handed in before it, in the next batch; a thread that ends meanwhile
// keeps its line.
TEST(AccessLogTest, LinesHandedInWhileTheWriterTakesWaitForTheNextBatch) {
  HookGuard hooks;
  struct Case {
    std::string what;
    std::vector<std::string> during;  // "a" or "b": that thread hands a line in; "-b": b ends
    std::string then;                 // the lines after the batch, in order
  };
  const std::vector<Case> cases = {
      {"the part taken, then one not yet taken", {"a", "b"}, "a2\nb2\n"},
      {"the part not yet taken, then the one taken", {"b", "a"}, "b2\na2\n"},
      {"a thread of a part not yet taken ends after its line", {"b", "-b", "a"}, "b2\na2\n"},
      {"two lines of the part taken around one of the other", {"a", "b", "a"}, "a2\nb2\na3\n"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    RollOptions o;
    o.file = (dir.path / "w.log").string();
    QueueOptions q;
    q.interval = std::chrono::hours(1);  // batches only on a flush
    RollingFile f(o, q);
    ASSERT_TRUE(f.Open());
    Worker a, b;  // a's part is made first, so the writer takes it first
    ASSERT_TRUE(a.Run([&] { f.Write("a0"); }));
    ASSERT_TRUE(b.Run([&] { f.Write("b0"); }));
    f.Flush();
    ASSERT_TRUE(a.Run([&] { f.Write("a1"); }));
    ASSERT_TRUE(b.Run([&] { f.Write("b1"); }));
    std::atomic<bool> fired{false};
    bool handed_in = true;
    RollingFile::SetWhileTakingHook([&] {
      if (fired.exchange(true)) return;  // after the first part of the flush's batch
      int n[2] = {2, 2};
      for (const auto& d : k.during) {
        if (d == "-b") {
          b.End();
          continue;
        }
        Worker& w = d == "a" ? a : b;
        const std::string line = d + std::to_string(n[d == "b"]++);
        handed_in = w.Run([&f, line] { f.Write(line); }) && handed_in;
      }
    });
    f.Flush();
    RollingFile::SetWhileTakingHook(nullptr);
    EXPECT_TRUE(fired.load()) << k.what;
    EXPECT_TRUE(handed_in) << k.what << ": a thread waited for the writer's take";
    EXPECT_EQ(ReadFile(o.file), "a0\nb0\na1\nb1\n") << k.what;
    f.Flush();
    EXPECT_EQ(ReadFile(o.file), "a0\nb0\na1\nb1\n" + k.then) << k.what;
    EXPECT_EQ(f.Dropped(), 0u) << k.what;
  }
}

TEST(AccessLogTest, BurstKeepsEveryLineInOrderWhileTheRolledFileWaits) {
  HookGuard hooks;
  TempDir dir;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> rolled;  // in the order of the rolls
  RollingFile::SetBeforeCompressHook([&](const std::string& p) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = rolled.empty();
      rolled.push_back(p);
    }
    if (first) gate.Pass();  // the compressor stays here until the burst is answered
  });
  constexpr int kConns = 8, kRequests = 60;
  fs::path log = dir.path / "log/access.log";
  {
    Registry reg;
    RegisterStandardModules(reg);
    ModServer srv(reg);
    int port = FreePort();
    json c = OneServer(port, 0, json::array({{{"handle", {Static("ok")}}}}));
    c["logs"] = {{"default", {{"file", log.string()}, {"roll_size_mb", 0.02}, {"roll_keep", 0}, {"roll_keep_days", 0}}}};
    c["servers"]["srv0"]["access_log"] = {{"log", "default"}};
    ASSERT_TRUE(srv.Load(c));
    std::atomic<int> answered{0};
    std::vector<std::thread> conns;
    for (int k = 0; k < kConns; ++k)
      conns.emplace_back([&, k] {
        Client client;
        for (int i = 0; i < kRequests; ++i) {
          ClientRequest req;
          req.url = fmt::format("http://127.0.0.1:{}/burst", port);
          req.headers.Set("X-Conn", std::to_string(k));
          req.headers.Set("X-Seq", std::to_string(i));
          req.headers.Set("X-Pad", std::string(300, 'p'));
          auto res = client.Do(std::move(req));
          if (res && (*res)->Status() == 200 && (*res)->ReadAll()) answered.fetch_add(1);
        }
      });
    for (auto& t : conns) t.join();
    // Every request was answered while the first rolled file waits to be compressed.
    EXPECT_EQ(answered.load(), kConns * kRequests);
    ASSERT_TRUE(gate.WaitEntered(1));
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(fs::exists(rolled.front())) << "the held file is not compressed yet";
    }
    gate.Open();
    srv.Stop();  // its log written and compressed
  }
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu);
    names = rolled;
  }
  ASSERT_GE(names.size(), 5u);
  std::string text;
  for (const auto& p : names) {
    EXPECT_FALSE(fs::exists(p)) << p;
    ASSERT_TRUE(fs::exists(p + ".gz")) << p;
    std::string chunk = Gunzip(p + ".gz");
    EXPECT_LE(chunk.size(), size_t(0.02 * (1u << 20))) << p;
    text += chunk;
  }
  text += ReadFile(log);
  std::vector<int> next(kConns, 0);
  std::istringstream in(text);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    json j = json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "line " << lines << " is not whole: " << l.substr(0, 80);
    int k = std::stoi(j["request"]["headers"]["X-Conn"][0].get<std::string>());
    int i = std::stoi(j["request"]["headers"]["X-Seq"][0].get<std::string>());
    ASSERT_TRUE(k >= 0 && k < kConns);
    EXPECT_EQ(i, next[k]) << "connection " << k;
    next[k] = i + 1;
  }
  EXPECT_EQ(lines, kConns * kRequests);
  for (int k = 0; k < kConns; ++k) EXPECT_EQ(next[k], kRequests) << k;
}

TEST(AccessLogTest, RedactTargetTable) {
  const std::vector<std::string> q = {"token", "code"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p", "/p"},           {"/p?", "/p"},
      {"/p?a=1", "/p?a=1"},   {"/p?token=1&a=2&code=3", "/p?a=2"},
      {"/p?tokenx=1", "/p?tokenx=1"}, {"/p?token", "/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactTarget(in, q), want) << in;
}

}  // namespace
}  // namespace tvl::web::modserver
