// The client against a real HTTPS server that writes down each request it gets
// (tests/recorder.py): connections and TLS sessions carried from one exchange to the
// next, and nothing else carried along.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/curlhttp/client.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/wait.h"

extern char** environ;

namespace tvl::curlhttp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string SourceDir() {
  const char* s = std::getenv("TARVELLE_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// The recording server, started once for the whole program.
class Recorder {
 public:
  Recorder() {
    char tmpl[] = "/tmp/curlhttp-reuse-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    auto st = sutils::RunCmd(sutils::WithTimeout(
        sutils::Cmd(SourceDir() + "/platform/sim/registry/mkcerts", {dir_ + "/certs"}), std::chrono::seconds(60)));
    EXPECT_TRUE(st.has_value()) << "mkcerts failed";
    const std::string port_file = dir_ + "/port";
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/common/curlhttp/tests/recorder.py",
                                     "--cert", dir_ + "/certs/server.pem", "--key", dir_ + "/certs/server.key",
                                     "--log", Log(), "--port-file", port_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_GT(pid_, 0) << "cannot start the recorder";
    const bool up = sutils::testing::WaitUntil([&] { return fs::exists(port_file); }, std::chrono::seconds(20));
    EXPECT_TRUE(up) << "the recorder did not start";
    if (up) std::ifstream(port_file) >> port_;
  }
  ~Recorder() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string CA() const { return dir_ + "/certs/ca.pem"; }
  std::string Log() const { return dir_ + "/requests.jsonl"; }
  void Clear() const { std::ofstream(Log(), std::ios::trunc); }
  // The requests written down since the last Clear (each is written before its answer).
  std::vector<json> Requests() const {
    std::vector<json> out;
    std::ifstream f(Log());
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Reuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rec_ = new Recorder(); }
  static void TearDownTestSuite() { delete rec_; }
  void SetUp() override {
    rec_->Clear();
    ClientConfig cfg;
    cfg.ca_file = rec_->CA();
    cfg.ca_only = true;
    cfg.connect_timeout = std::chrono::seconds(10);
    cfg.timeout = std::chrono::seconds(30);
    cfg.read_ahead = 64 << 10;
    cfg.log = false;
    client_ = std::make_unique<Client>(cfg);
  }

  Result<Response> Get(const std::string& path) { return client_->Do({.url = rec_->URL(path)}); }

  static Recorder* rec_;
  std::unique_ptr<Client> client_;
};
Recorder* Reuse::rec_ = nullptr;

BodySource StringSource(std::shared_ptr<std::string> data) {
  auto pos = std::make_shared<size_t>(0);
  BodySource s;
  s.length = int64_t(data->size());
  s.read = [data, pos](std::span<char> out) -> Result<size_t> {
    size_t n = std::min(out.size(), data->size() - *pos);
    std::copy_n(data->data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
  s.rewind = [pos]() -> Status {
    *pos = 0;
    return Ok();
  };
  return s;
}

TEST_F(Reuse, RequestsInARowShareOneConnectionAndCarryOnlyTheirOwnParts) {
  // The request headers a case may set; each request must carry exactly its own.
  const std::vector<std::string> watched = {"x-one", "x-two", "authorization", "range", "content-type"};
  struct Case {
    Request req;
    std::string want_body;                // as the server got it
    std::set<std::string> want_headers;   // of `watched`
  };
  Part field;
  field.name = "note";
  field.data = "in a form";
  std::vector<Case> cases;
  cases.push_back({{.method = "GET", .url = rec_->URL("/a"), .headers = {{"X-One", "1"}}, .bearer = "tok-a",
                    .range = Range{0, 9}},
                   "",
                   {"x-one", "authorization", "range"}});
  cases.push_back({{.method = "POST", .url = rec_->URL("/b"), .headers = {{"X-Two", "2"}}, .body = "hello",
                    .content_type = "text/plain"},
                   "hello",
                   {"x-two", "content-type"}});
  cases.push_back({{.method = "PUT", .url = rec_->URL("/c"),
                    .source = StringSource(std::make_shared<std::string>("streamed"))},
                   "streamed",
                   {}});
  cases.push_back({{.method = "DELETE", .url = rec_->URL("/d"), .bearer = "tok-d"}, "", {"authorization"}});
  cases.push_back({{.method = "HEAD", .url = rec_->URL("/e")}, "", {}});
  cases.push_back({{.method = "POST", .url = rec_->URL("/f"), .parts = {field}}, "", {"content-type"}});
  cases.push_back({{.method = "GET", .url = rec_->URL("/g")}, "", {}});
  // An empty POST goes as an empty form (libcurl's own type), whatever came before.
  cases.push_back({{.method = "POST", .url = rec_->URL("/h")}, "", {"content-type"}});

  for (const auto& c : cases) {
    auto res = client_->Do(c.req);
    ASSERT_TRUE(res.has_value()) << c.req.method << " " << c.req.url << ": " << res.error().msg;
    EXPECT_EQ(res->status, 200) << c.req.url;
    const std::string path = c.req.url.substr(c.req.url.rfind('/'));
    EXPECT_EQ(res->body, c.req.method == "HEAD" ? "" : c.req.method + " " + path);
  }
  auto got = rec_->Requests();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = got[i];
    SCOPED_TRACE(c.req.method + " " + c.req.url);
    EXPECT_EQ(r["method"], c.req.method);
    EXPECT_EQ(r["conn"], got[0]["conn"]) << "a new connection for request " << i;
    const auto& h = r["headers"];
    for (const auto& name : watched) EXPECT_EQ(h.contains(name), c.want_headers.contains(name)) << name;
    if (c.req.parts.empty()) {
      EXPECT_EQ(r["body"], c.want_body);
    } else {
      EXPECT_NE(r["body"].get<std::string>().find("in a form"), std::string::npos);
    }
    const bool has_body = c.req.body || c.req.source || !c.req.parts.empty() || c.req.method == "POST";
    EXPECT_EQ(h.contains("content-length"), has_body);
  }
  EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer tok-a");
  EXPECT_EQ(got[0]["headers"]["range"], "bytes=0-9");
  EXPECT_EQ(got[3]["headers"]["authorization"], "Bearer tok-d");
  EXPECT_EQ(got[7]["headers"]["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(Reuse, StreamedBodyKeepsItsConnectionOnlyWhenReadToTheEnd) {
  std::vector<char> buf(1 << 16);
  {
    auto b = client_->Open({.url = rec_->URL("/long")});
    ASSERT_TRUE(b.has_value()) << b.error().msg;
    size_t total = 0;
    for (;;) {
      auto n = (*b)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().msg;
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, size_t(1) << 20);
    (*b)->Close();
  }
  ASSERT_TRUE(Get("/after-whole").has_value());
  {
    auto b = client_->Open({.url = rec_->URL("/long")});
    ASSERT_TRUE(b.has_value()) << b.error().msg;
    auto n = (*b)->Read(std::span<char>(buf.data(), 1));
    ASSERT_TRUE(n.has_value());
    (*b)->Close();  // most of the body unread: the connection goes with it
  }
  auto res = Get("/after-part");
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ(res->body, "GET /after-part");

  auto got = rec_->Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1]["conn"], got[0]["conn"]);
  EXPECT_EQ(got[2]["conn"], got[0]["conn"]);
  EXPECT_NE(got[3]["conn"], got[2]["conn"]);
  EXPECT_FALSE(got[0]["resumed"].get<bool>());
  EXPECT_TRUE(got[3]["resumed"].get<bool>()) << "the new connection made a full TLS handshake";
}

TEST_F(Reuse, AFailedOrCanceledExchangeLeavesNothingToTheNext) {
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want_error;  // part of the failed exchange's error
  };
  Request tagged{.method = "PUT", .url = rec_->URL("/tagged"), .headers = {{"X-One", "1"}}, .bearer = "secret",
                 .body = "payload", .content_type = "text/plain", .range = Range{5, std::nullopt}};
  auto stream = [this, tagged](StreamSink sink, std::stop_token stop) -> Status {
    auto r = client_->DoStream(tagged, sink, stop);
    if (r) return Ok();
    return std::unexpected(r.error());
  };
  std::vector<Case> cases = {
      {"refused head",
       [&] {
         StreamSink s;
         s.on_head = [](int, const HeaderMap&) -> Status { return Err("not wanted"); };
         return stream(s, {});
       },
       "not wanted"},
      {"canceled while answering",
       [&] {
         std::stop_source src;
         StreamSink s;
         s.on_head = [&](int, const HeaderMap&) -> Status {
           src.request_stop();
           return Ok();
         };
         s.on_body = [](std::string_view) -> Status { return Ok(); };
         return stream(s, src.get_token());
       },
       std::string(kErrCanceled)},
      {"body over the limit",
       [&]() -> Status {
         auto r = client_->Do({.method = "PUT", .url = rec_->URL("/long"), .headers = {{"X-One", "1"}},
                               .bearer = "secret", .body = "payload"},
                              {}, 1000);
         if (r) return Ok();
         return std::unexpected(r.error());
       },
       "larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->Clear();
    auto st = c.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().msg.find(c.want_error), std::string::npos) << st.error().msg;
    auto res = Get("/next");
    ASSERT_TRUE(res.has_value()) << res.error().msg;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "GET /next");
    auto got = rec_->Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer secret");
    const auto& next = got[1];
    EXPECT_EQ(next["method"], "GET");
    EXPECT_EQ(next["body"], "");
    for (const char* name : {"x-one", "authorization", "range", "content-type", "content-length"}) {
      EXPECT_FALSE(next["headers"].contains(name)) << name;
    }
  }
}

TEST_F(Reuse, AConnectionTheServerClosedIsReplacedForTheNextRequest) {
  auto first = Get("/drop");
  ASSERT_TRUE(first.has_value()) << first.error().msg;
  auto second = client_->Do({.method = "POST", .url = rec_->URL("/after-drop"), .body = "z"});
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  EXPECT_EQ(second->body, "POST /after-drop");
  auto got = rec_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1]["conn"], got[0]["conn"]);
  EXPECT_EQ(got[1]["body"], "z");
  EXPECT_TRUE(got[1]["resumed"].get<bool>());
}

TEST_F(Reuse, ThreadsOfOneClientKeepTheirRequestsApart) {
  constexpr int kThreads = 4, kEach = 8;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto r = client_->Do({.method = "POST", .url = rec_->URL(path), .headers = {{"X-Thread", std::to_string(t)}},
                                .body = path});
          if (!r || r->body != "POST " + path) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  auto got = rec_->Requests();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach));
  std::set<int> conns;
  for (const auto& r : got) {
    const std::string path = r["path"];
    EXPECT_EQ(r["body"], path);
    EXPECT_EQ(path.substr(2, path.find('/', 1) - 2), r["headers"]["x-thread"].get<std::string>()) << path;
    conns.insert(r["conn"].get<int>());
  }
  // Connections are taken up again: no more than there were requests at once.
  EXPECT_LE(conns.size(), size_t(kThreads));
}

}  // namespace
}  // namespace tvl::curlhttp
