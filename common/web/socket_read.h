// A read of a plain TCP socket that tells the reactor when it left the socket empty
// (internal to the web layer).
//
// The epoll reactor keeps, per socket, whether a read should first try the socket
// at once before it waits for the socket to become readable. It clears that only at
// the end of a stream, so the read that follows each request or reply tries once for
// nothing: a system call that finds no byte. A read through ReadSomeOnce that takes
// fewer bytes than it had room for emptied the socket; it tells the reactor so from
// inside the reactor's own lock on the socket, right after the receive, so that the
// next read waits for readability at once. Bytes or an end that arrive after that
// receive reach the reactor as an event, which makes the next read try at once
// again: nothing that arrives is missed.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TVL_WEB_SHORT_READ_EMPTIES 1
#endif

namespace tvl::web {

#ifdef TVL_WEB_SHORT_READ_EMPTIES
namespace socket_read {

using Reactor = boost::asio::detail::epoll_reactor;

// The socket's implementation (a protected member of the socket).
template <class Socket>
struct Access : Socket {
  static auto& Of(Socket& s) { return s.*(&Access::impl_); }
};

// Makes op's receive report a read short of its buffer as one that emptied the
// socket, and starts it on the socket's reactor. In upstream_pool.cc, where the
// reactor's private state is reached.
void Start(boost::asio::detail::reactor_op* op, boost::asio::detail::socket_type fd,
           Reactor::per_descriptor_data& data, bool is_continuation);

}  // namespace socket_read
#endif

// As s.async_read_some(b, h), with the socket known empty after a short read (see
// above). Reads with a cancellation slot, or on a socket not yet in non-blocking
// mode, go the usual way.
template <class Executor, class Handler>
void ReadSomeOnce(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& s,
                  const boost::asio::mutable_buffer& b, Handler&& h) {
#ifdef TVL_WEB_SHORT_READ_EMPTIES
  namespace d = boost::asio::detail;
  using H = std::decay_t<Handler>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  auto& impl = socket_read::Access<Socket>::Of(s);
  auto& in = impl.get_implementation();
  if (b.size() == 0 || !(in.state_ & d::socket_ops::non_blocking) || !in.reactor_data_ ||
      boost::asio::get_associated_cancellation_slot(h).is_connected()) {
    s.async_read_some(b, std::forward<Handler>(h));
    return;
  }
  H handler(std::forward<Handler>(h));
  using Op = d::reactive_socket_recv_op<boost::asio::mutable_buffer, H, Executor>;
  const bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(boost::system::error_code(), in.socket_, in.state_, b, 0, handler, impl.get_executor());
  socket_read::Start(p.p, in.socket_, in.reactor_data_, cont);
  p.v = p.p = nullptr;
#else
  s.async_read_some(b, std::forward<Handler>(h));
#endif
}

}  // namespace tvl::web
