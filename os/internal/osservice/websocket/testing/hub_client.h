// A TLS websocket client of the hub for tests and benchmarks (Boost.Beast). Every
// call is bounded in time; a read that times out stays pending and the next Recv
// goes on waiting for the same message.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvl::osservice::testing {

class HubClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using ms = std::chrono::milliseconds;

  HubClient() : ssl_(boost::asio::ssl::context::tls_client), ws_(ioc_, ssl_) {
    ssl_.set_verify_mode(boost::asio::ssl::verify_none);
  }

  // Connects and upgrades. 101 on success; the refusal's HTTP status; 0 when the
  // connection or the TLS handshake failed.
  int Connect(int port, const std::string& target, const Headers& headers = {}, ms limit = ms(10000)) {
    namespace beast = boost::beast;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(limit);
    boost::system::error_code ec = boost::asio::error::would_block;
    bool done = false;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    tcp.async_connect(ep, [&](boost::system::error_code e) {
      if (e) {
        ec = e;
        done = true;
        return;
      }
      ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::client, [&](boost::system::error_code e2) {
        if (e2) {
          ec = e2;
          done = true;
          return;
        }
        ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& r) {
          for (const auto& [k, v] : headers) r.set(k, v);
        }));
        ws_.async_handshake(res_, "127.0.0.1", target, [&](boost::system::error_code e3) {
          ec = e3;
          done = true;
        });
      });
    });
    RunUntil([&] { return done; }, limit);
    tcp.expires_never();
    if (!done) return 0;
    if (!ec) {
      ws_.read_message_max(64u << 20);
      ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::ping) ++pings_;
      });
      open_ = true;
      return 101;
    }
    return res_.result_int();
  }

  // The next message (text or binary); nullopt on a time-out (the read stays
  // pending) or when the connection ended (Ended() then says so).
  std::optional<std::string> Recv(ms limit = ms(10000)) {
    if (ended_) return std::nullopt;
    if (!reading_) {
      reading_ = true;
      got_ = false;
      ws_.async_read(buf_, [this](boost::system::error_code e, size_t) {
        reading_ = false;
        got_ = true;
        if (e) {
          ended_ = true;
          end_error_ = e;
        }
      });
    }
    RunUntil([&] { return got_; }, limit);
    if (!got_ || ended_) return std::nullopt;
    got_ = false;
    last_binary_ = ws_.got_binary();
    std::string m = boost::beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return m;
  }
  bool LastBinary() const { return last_binary_; }
  // Pings seen so far (counted while a Recv runs).
  int Pings() const { return pings_; }
  bool Ended() const { return ended_; }
  // Waits until the server ends the connection; true when it did within `limit`.
  bool WaitEnded(ms limit = ms(10000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      (void)Recv(std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now()));
    }
    return ended_;
  }

  bool Send(const std::string& m, bool binary = false, ms limit = ms(10000)) {
    if (ended_) return false;
    bool done = false;
    boost::system::error_code ec;
    ws_.binary(binary);
    ws_.async_write(boost::asio::buffer(m), [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil([&] { return done; }, limit);
    return done && !ec;
  }

  // A close frame, then waits for the server's end.
  void Close(ms limit = ms(5000)) {
    if (ended_ || !open_) return;
    bool done = false;
    ws_.async_close(boost::beast::websocket::close_code::normal, [&](boost::system::error_code) { done = true; });
    RunUntil([&] { return done && !reading_; }, limit);
    ended_ = true;
  }
  // Caps the kernel's receive buffer of the connection (a client that stops reading
  // then soon holds the server's writes).
  void LimitReceiveBuffer(int bytes) {
    boost::beast::get_lowest_layer(ws_).socket().set_option(boost::asio::socket_base::receive_buffer_size(bytes));
  }
  // Ends the TCP connection without a close frame.
  void Drop() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
    ended_ = true;
  }

 private:
  template <class Pred>
  void RunUntil(Pred done, ms limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(until - now);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
  boost::beast::websocket::response_type res_;
  boost::beast::flat_buffer buf_;
  bool open_ = false, reading_ = false, got_ = false, ended_ = false, last_binary_ = false;
  boost::system::error_code end_error_;
  int pings_ = 0;
};

}  // namespace tvl::osservice::testing
