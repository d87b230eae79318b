// A wait for bytes to read that costs no system call, for a socket whose last read emptied it.
//
// Asio's async_wait modifies the socket's epoll registration (an epoll_ctl) each time: one more
// system call per request or message beside the read and the write. The registration is
// edge-triggered and always includes reads, so it is enough to queue the wait where the reactor
// looks when an edge comes. It goes in as one of the reactor's reads, one that reads nothing and
// reports the socket exhausted: the reactor then runs the next one only after a later edge, or
// at once when an edge came in between. So the caller may wait this way only after a read of its
// own that emptied the socket (or would block): bytes that come after that read raise an edge.
//
// The reactor's note that the socket is exhausted holds for its other reads of the socket too:
// a reader whose last read did not empty the socket re-arms the registration with async_wait
// before the socket goes to another reader.
//
// It reaches into Boost 1.81's epoll reactor; elsewhere QS_READINESS_WAIT is not defined and
// callers wait through async_wait.
#pragma once

#include <boost/asio/recycling_allocator.hpp>
#include <boost/version.hpp>

#include <memory>
#include <utility>

#include "common/socket.hpp"

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING)
#define QS_READINESS_WAIT 1
#endif

#ifdef QS_READINESS_WAIT
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>

namespace qs {

namespace readiness_detail {

using Service = boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>;

struct SocketAccess : Socket {
  static auto& object(Socket& s) { return s.*(&SocketAccess::impl_); }
};

struct ServiceAccess : Service {
  static constexpr auto startOp = &ServiceAccess::start_op;
};

template <class Handler, class Alloc>
class Wait final : public boost::asio::detail::reactor_op {
 public:
  static void start(Socket& socket, Handler handler) {
    Wait* op = OpAlloc().allocate(1);
    new (op) Wait(std::move(handler));
    auto& object = SocketAccess::object(socket);
    (object.get_service().*ServiceAccess::startOp)(object.get_implementation(),
                                                   boost::asio::detail::reactor::read_op, op,
                                                   /*is_continuation=*/false,
                                                   /*allow_speculative=*/true, /*noop=*/false);
  }

 private:
  using OpAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Wait>;
  using error_code = boost::system::error_code;

  explicit Wait(Handler h)
      : reactor_op(error_code(), &Wait::perform, &Wait::complete), handler_(std::move(h)) {}

  static status perform(reactor_op*) { return done_and_exhausted; }

  // owner is null when the io_context is destroyed with the wait pending: no call then.
  static void complete(void* owner, boost::asio::detail::operation* base, const error_code&,
                       std::size_t) {
    auto* op = static_cast<Wait*>(base);
    const error_code ec = op->ec_;
    Handler handler = std::move(op->handler_);
    op->~Wait();
    OpAlloc().deallocate(op, 1);
    if (owner) handler(ec);
  }

  Handler handler_;
};

}  // namespace readiness_detail

// Calls handler(error_code) once socket may have bytes to read (or has failed). Only after a read
// of the caller's own that emptied the socket or would block. The wait's memory comes from Alloc:
// Asio's recycling blocks by default, which are fast but may be larger than the wait.
template <class Alloc = boost::asio::recycling_allocator<void>, class Handler>
void awaitReadableDrained(Socket& socket, Handler handler) {
  readiness_detail::Wait<Handler, Alloc>::start(socket, std::move(handler));
}

}  // namespace qs
#endif
