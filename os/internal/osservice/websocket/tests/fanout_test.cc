// The hub's fan-out: one notice to many clients, each client's notices in the order
// they were sent, and a client that stops reading held to its own queue's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/wait.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::osservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "tvl-hub-fanout-XXXXXX").string();
  return mkdtemp(t.data());
}

// Many clients of the hub on one I/O context of two threads. After its greeting each
// client reads every message and checks that it is the next notice: {"seq":N} with
// N counting up from 0.
class Crowd {
 public:
  Crowd() : ssl_(ssl::context::tls_client) {
    ssl_.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Crowd() {
    for (auto& c : conns_) {
      asio::post(c->stream.get_executor(), [c] {
        beast::error_code ec;
        beast::get_lowest_layer(c->stream).socket().close(ec);
      });
    }
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Connects n clients as devices "c0" … of `user` in its space "main", at most 64
  // handshakes at a time; returns how many were greeted within `limit`.
  int Join(int port, const std::string& user, int n, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < n && std::chrono::steady_clock::now() < until; ++i) {
      auto c = std::make_shared<Conn>(ioc_, ssl_);
      conns_.push_back(c);
      c->Start(port, user, "c" + std::to_string(i), &settled_);
      while (i + 1 - settled_.load() > 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    sutils::testing::WaitUntil([&] { return settled_.load() == int(conns_.size()); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    int greeted = 0;
    for (auto& c : conns_) greeted += c->greeted.load() ? 1 : 0;
    return greeted;
  }
  // Waits until every client has `count` notices; how many have them.
  int WaitAll(int count, std::chrono::seconds limit) {
    auto all = [&] {
      for (auto& c : conns_) {
        if (c->got.load() < count) return false;
      }
      return true;
    };
    sutils::testing::WaitUntil(all, limit);
    int n = 0;
    for (auto& c : conns_) n += c->got.load() >= count ? 1 : 0;
    return n;
  }
  // Clients that saw a notice out of its turn (or a message that is not one).
  int Disordered() const {
    int n = 0;
    for (auto& c : conns_) n += c->disordered.load() ? 1 : 0;
    return n;
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buf;
    std::atomic<bool> greeted{false}, disordered{false};
    std::atomic<int> got{0};
    Conn(asio::io_context& ioc, ssl::context& ctx) : stream(asio::make_strand(ioc), ctx) {}

    void Start(int port, const std::string& user, const std::string& device, std::atomic<int>* settled) {
      auto self = shared_from_this();
      auto fail = [settled](beast::error_code) { ++*settled; };
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
      beast::get_lowest_layer(stream).expires_after(60s);
      beast::get_lowest_layer(stream).async_connect(ep, [self, user, device, settled, fail](beast::error_code ec) {
        if (ec) return fail(ec);
        self->stream.next_layer().async_handshake(ssl::stream_base::client, [self, user, device, settled,
                                                                             fail](beast::error_code ec2) {
          if (ec2) return fail(ec2);
          beast::get_lowest_layer(self->stream).expires_never();
          self->stream.set_option(ws::stream_base::decorator([user, device](ws::request_type& r) {
            r.set("x-username", user);
            r.set("x-group-name", user);
            r.set("x-namespace", "main");
            r.set("x-device-id", device);
            r.set("x-token", "tok-" + user + "-" + device);
          }));
          self->stream.async_handshake("127.0.0.1", "/ws", [self, settled, fail](beast::error_code ec3) {
            if (ec3) return fail(ec3);
            self->Read(settled);
          });
        });
      });
    }
    void Read(std::atomic<int>* settled) {
      auto self = shared_from_this();
      stream.async_read(buf, [self, settled](beast::error_code ec, size_t) {
        if (ec) {
          if (!self->greeted.load()) ++*settled;
          return;
        }
        std::string text = beast::buffers_to_string(self->buf.data());
        self->buf.consume(self->buf.size());
        if (!self->greeted.load()) {
          if (text != "connected") self->disordered = true;
          self->greeted = true;
          ++*settled;
        } else {
          auto j = nlohmann::json::parse(text, nullptr, false);
          if (!j.is_object() || !j.contains("seq") || j["seq"] != self->got.load()) self->disordered = true;
          ++self->got;
        }
        self->Read(settled);
      });
    }
  };

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  ssl::context ssl_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<int> settled_{0};
};

class HubFanoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    fx_ = std::make_unique<testing::HubFixture>(dir_, std::make_shared<testing::TokenUsers>(
                                                          std::vector<std::string>{"alice", "bob"}));
    ASSERT_GT(fx_->port, 0) << "the hub did not listen";
  }
  void TearDown() override {
    fx_.reset();
    std::filesystem::remove_all(dir_);
  }
  // One notice to every connection of the user, looked up as the notice service does.
  void Notify(const std::string& user, int seq, const std::string& pad = {}) {
    auto conns = fx_->hub->GetUserConns(user);
    ASSERT_TRUE(conns.has_value()) << conns.error().msg;
    nlohmann::json msg{{"eventName", "server_notify"}, {"seq", seq}};
    if (!pad.empty()) msg["pad"] = pad;
    conns->WsSendMsg(msg);
  }

  std::string dir_;
  std::unique_ptr<testing::HubFixture> fx_;
};

TEST_F(HubFanoutTest, AThousandClientsGetEveryNoticeOfABurstInOrder) {
  constexpr int kClients = 1000, kNotices = 100;
  Crowd crowd;
  ASSERT_EQ(crowd.Join(fx_->port, "alice", kClients, 120s), kClients);
  auto conns = fx_->hub->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  ASSERT_EQ(conns->size(), size_t(kClients));
  // Another user's client gets none of them.
  auto bob = fx_->Join("bob", "bob", "main", "b1");
  ASSERT_NE(bob, nullptr);

  for (int i = 0; i < kNotices; ++i) Notify("alice", i);
  EXPECT_EQ(crowd.WaitAll(kNotices, 120s), kClients) << "clients without every notice";
  EXPECT_EQ(crowd.Disordered(), 0) << "clients that got a notice out of its turn";
  // Nothing more than the burst: a last notice to bob only, then bob's first message
  // is that one.
  Notify("bob", 0);
  EXPECT_EQ(bob->Recv().value_or(""), R"({"eventName":"server_notify","seq":0})");
}

TEST_F(HubFanoutTest, AClientThatStopsReadingIsHeldToItsOwnBound) {
  auto stalled = fx_->Join("alice", "alice", "main", "slow");
  ASSERT_NE(stalled, nullptr);
  // The kernel keeps little for it: what it does not read waits in its queue.
  stalled->LimitReceiveBuffer(4096);
  std::vector<std::unique_ptr<testing::HubClient>> live;
  for (const char* d : {"fast1", "fast2"}) {
    live.push_back(fx_->Join("alice", "alice", "main", d));
    ASSERT_NE(live.back(), nullptr);
  }
  auto registered = [&] { return fx_->hub->GetUserGroupNamespaceDeviceConns("slow", {"alice", "alice", "main"}).has_value(); };

  // Rounds of notices of 60 KiB: the live clients read each round before the next
  // one goes out, while the stalled one's queue grows until it passes the bound of
  // 16 MiB (far more than the kernel holds for it) and the hub drops it.
  const std::string pad(60u << 10, 'p');
  constexpr int kPerRound = 16, kMostRounds = 64;  // 16 rounds pass the bound; 64 rounds: 60 MiB
  int seq = 0, rounds = 0;
  for (; rounds < kMostRounds && registered(); ++rounds) {
    for (int i = 0; i < kPerRound; ++i) Notify("alice", seq + i, pad);
    for (auto& c : live) {
      for (int i = 0; i < kPerRound; ++i) {
        auto m = c->Recv(30s);
        ASSERT_TRUE(m.has_value()) << "a live client waited behind the stalled one, notice " << seq + i;
        auto j = nlohmann::json::parse(*m, nullptr, false);
        ASSERT_TRUE(j.is_object());
        ASSERT_EQ(j["seq"], seq + i) << "out of order";
      }
    }
    seq += kPerRound;
  }
  // Dropped only once its queue passed the bound, as any client that does not read.
  EXPECT_GE(rounds, 16 * 1024 / (60 * kPerRound)) << "dropped before its queue reached the bound";
  EXPECT_TRUE(sutils::testing::WaitUntil([&] { return !registered(); }, 30s)) << "the stalled client is still registered";
  // The others stay.
  auto conns = fx_->hub->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  EXPECT_EQ(conns->size(), live.size());
  Notify("alice", seq, "");
  for (auto& c : live) {
    auto j = nlohmann::json::parse(c->Recv().value_or("{}"), nullptr, false);
    EXPECT_EQ(j.value("seq", -1), seq);
  }
}

}  // namespace
}  // namespace tvl::osservice
