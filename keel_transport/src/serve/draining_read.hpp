#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

namespace keel::transport::serve::detail {

/// A receive buffer whose read tells the event loop when it emptied the socket: a read that
/// took less than its room left nothing behind, so the next read waits for the socket to be
/// readable instead of first trying a receive that can only fail. A keep-alive connection
/// then costs one system call less a request.
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer b) noexcept : mutable_buffer(b) {}
};

// The reactor keeps a flag per socket, set by every readiness event and cleared when a read
// reports the socket exhausted; while it is clear a new read waits for the next event rather
// than receiving at once. Its own receive reports exhaustion only at the end of the stream;
// this one also after a short read. The flag is set under the same lock as the read queue, so
// bytes that arrive after the short read always wake the waiting read. Only where that reactor
// is known (epoll, this Asio); elsewhere the buffer reads as a plain one.
#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
inline constexpr bool kDrainingReads = true;
#else
inline constexpr bool kDrainingReads = false;
#endif

}  // namespace keel::transport::serve::detail

#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace boost::asio::detail {

template <>
inline reactor_op::status
reactive_socket_recv_op_base<keel::transport::serve::detail::DrainingBuffer>::do_perform(
    reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const std::size_t room = o->buffers_.size();
  if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), room, o->flags_,
                                      (o->state_ & socket_ops::stream_oriented) != 0, o->ec_,
                                      o->bytes_transferred_)) {
    return not_done;
  }
  const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
  return stream && o->bytes_transferred_ < room ? done_and_exhausted : done;
}

}  // namespace boost::asio::detail
#endif
