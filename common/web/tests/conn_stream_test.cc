// The server connection's stream: a read's or a write's completion runs on the
// connection's strand unless its handler names an executor of its own, and then
// runs there; a TLS stream over it and a stream moved from it keep that strand.
// The I/O context runs on several threads at once, as a lane's does while a
// handler blocks, so a completion run off the strand is seen as such.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>

#include "common/web/conn_stream.h"

namespace tvl::web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A loopback connection: the server side as a ConnStream on an I/O context that
// three threads run, the client side as a blocking socket.
struct Conn {
  net::io_context ioc{3};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::io_context client_ioc;
  tcp::socket client{client_ioc};
  std::optional<ConnStream> stream;
  std::vector<std::thread> threads;

  Conn() {
    tcp::acceptor acc(client_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    ConnStream::socket_type s(ioc.get_executor());
    s.assign(tcp::v4(), acc.accept().release());
    stream.emplace(std::move(s));
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // The stream ends on its strand; its context's deadline sweep then stops, and
  // the threads with it.
  ~Conn() {
    net::post(stream->get_executor(), [this] { stream.reset(); });
    work.reset();
    for (auto& t : threads) t.join();
  }
};

// Where a completion ran.
struct Seen {
  bool on_conn_strand = false, on_other = false;
  error_code ec;
  size_t n = 0;
};

TEST(ConnStream, ACompletionRunsOnTheConnectionsStrandUnlessItsHandlerNamesAnother) {
  enum class Bound { kNone, kContext, kOtherStrand };
  enum class Op { kRead, kWrite, kComposedWrite };
  struct Case {
    const char* name;
    Op op;
    Bound bound;
  } cases[] = {
      {"a read", Op::kRead, Bound::kNone},
      {"a write", Op::kWrite, Bound::kNone},
      {"a write of several steps", Op::kComposedWrite, Bound::kNone},
      {"a read bound to the I/O context", Op::kRead, Bound::kContext},
      {"a write bound to another strand", Op::kWrite, Bound::kOtherStrand},
      {"a write of several steps bound to another strand", Op::kComposedWrite, Bound::kOtherStrand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    auto other = net::make_strand(conn.ioc);
    std::promise<Seen> done;
    auto handler = [&](error_code ec, size_t n) {
      Seen s;
      s.on_conn_strand = conn.stream->get_executor().running_in_this_thread();
      s.on_other = c.bound == Bound::kOtherStrand ? other.running_in_this_thread()
                                                  : conn.ioc.get_executor().running_in_this_thread();
      s.ec = ec;
      s.n = n;
      done.set_value(s);
    };
    // More than both ends' socket buffers hold: the write takes several steps
    // while the client reads.
    std::string big(8u << 20, 'x');
    std::string small = "hello";
    char room[16];
    auto start = [&](auto h) {
      net::post(conn.stream->get_executor(), [&, h = std::move(h)]() mutable {
        switch (c.op) {
          case Op::kRead:
            conn.stream->async_read_some(net::buffer(room), std::move(h));
            break;
          case Op::kWrite:
            conn.stream->async_write_some(net::buffer(small), std::move(h));
            break;
          case Op::kComposedWrite:
            net::async_write(*conn.stream, net::buffer(big), std::move(h));
            break;
        }
      });
    };
    switch (c.bound) {
      case Bound::kNone:
        start(handler);
        break;
      case Bound::kContext:
        start(net::bind_executor(conn.ioc.get_executor(), handler));
        break;
      case Bound::kOtherStrand:
        start(net::bind_executor(other, handler));
        break;
    }
    const size_t want = c.op == Op::kRead ? 4 : c.op == Op::kWrite ? small.size() : big.size();
    if (c.op == Op::kRead) {
      net::write(conn.client, net::buffer("ping", 4));
    } else {
      std::string got(want, '\0');
      net::read(conn.client, net::buffer(got));
      EXPECT_EQ(got, c.op == Op::kWrite ? small : big);
    }
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Seen s = f.get();
    EXPECT_FALSE(s.ec) << s.ec.message();
    EXPECT_EQ(s.n, want);
    EXPECT_EQ(s.on_conn_strand, c.bound == Bound::kNone);
    if (c.bound != Bound::kNone) {
      EXPECT_TRUE(s.on_other);
    }
  }
}

TEST(ConnStream, ATlsStreamOverItAndAStreamMovedFromItKeepItsStrand) {
  Conn conn;
  const auto strand = conn.stream->get_executor();
  net::ssl::context ctx(net::ssl::context::tls_server);
  boost::beast::ssl_stream<ConnStream> tls(std::move(*conn.stream), ctx);
  static_assert(std::is_same_v<decltype(tls.get_executor()), ConnStream::executor_type>);
  EXPECT_EQ(tls.get_executor(), strand);
  EXPECT_EQ(tls.next_layer().get_executor(), strand);
  EXPECT_EQ(conn.stream->get_executor(), strand);  // the stream moved from
  EXPECT_FALSE(conn.stream->socket().is_open());
  // The connection's own stream again, for the fixture's close.
  conn.stream.emplace(std::move(tls.next_layer()));
  EXPECT_EQ(conn.stream->get_executor(), strand);
}

}  // namespace
}  // namespace tvl::web
