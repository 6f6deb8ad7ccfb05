/*
 * Carries frames over one TCP connection with coroutines: Link writes them and keeps the deadline,
 * BufferedReader reads them through a FrameDecoder. An expired deadline closes the socket, which
 * ends pending operations with an error that io_error() reports as TimedOut. A BufferedReader
 * keeps bytes past the end of a frame for its next read(), so a second reader on the same link
 * would miss them.
 */
#include "portwick/link.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace portwick {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

FrameError io_error(const Link& link, FrameErrc code, const error_code& ec) {
  // Checked first, because a close by the deadline reaches the pending operation as an ordinary
  // error.
  if (link.timed_out()) return FrameError{FrameErrc::TimedOut};
  if (ec == asio::error::eof) return FrameError{code};
  // Only a clean end of stream keeps CutShort or EndOfStream; other read errors become ReadFailed.
  // The number is kept only for system errors, since FrameError::text() gives it to strerror.
  return FrameError{code == FrameErrc::WriteFailed ? FrameErrc::WriteFailed : FrameErrc::ReadFailed,
                    ec.category() == boost::system::system_category() ? ec.value() : 0};
}

}  // namespace

Link::Link(asio::ip::tcp::socket conn) : conn_(std::move(conn)), deadline_(conn_.get_executor()) {}

asio::awaitable<tl::expected<void, FrameError>> Link::send(FrameType type,
                                                           std::string_view payload) {
  // Held across both writes, so another sender's frame cannot land between this header and its
  // payload. The payload is only a view: its bytes must live until send() finishes.
  auto guard = co_await writing_.lock();
  const auto header = frame_header(type, payload.size());
  error_code ec;
  co_await asio::async_write(conn_, asio::buffer(header),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(io_error(*this, FrameErrc::WriteFailed, ec));
  if (!payload.empty()) {
    co_await asio::async_write(conn_, asio::buffer(payload.data(), payload.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(io_error(*this, FrameErrc::WriteFailed, ec));
  }
  co_return tl::expected<void, FrameError>{};
}

void Link::set_deadline(std::chrono::steady_clock::duration after) {
  // Setting a new expiry cancels a wait still pending, whose handler then returns on its error.
  // The link must be owned by a shared_ptr, or the weak reference is empty and the deadline does
  // nothing.
  deadline_.expires_after(after);
  // The timer may fire after the link is gone; it holds only a weak reference.
  deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timed_out_ = true;
      self->close();
    }
  });
}

void Link::clear_deadline() noexcept { deadline_.cancel(); }

void Link::close() noexcept {
  // Errors are dropped, so a second close is harmless.
  error_code ignored;
  conn_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  conn_.close(ignored);
}

BufferedReader::BufferedReader(Link& link) : link_(link), buffer_(kBufferSize) {}

asio::awaitable<tl::expected<Frame, FrameError>> BufferedReader::read(std::uint32_t max_length) {
  FrameDecoder decoder(max_length);
  for (;;) {
    if (begin_ < end_) {
      std::string_view buffered(buffer_.data() + begin_, end_ - begin_);
      auto r = decoder.take(buffered);
      // take() trims the view from the front, so the rest still ends at end_: with 100 bytes
      // buffered and 40 used, 60 remain and begin_ becomes 40.
      begin_ = end_ - buffered.size();
      if (!r) co_return tl::unexpected(r.error());
      if (*r) co_return std::move(**r);
      // Without a frame or an error, take() has used up the buffer, so the next pass reads the
      // socket.
      continue;
    }
    begin_ = end_ = 0;
    const auto room = decoder.room();
    // A large payload is read straight into place, saving a copy; the read asks for no more
    // than the frame still lacks, so bytes of the next frame never land there.
    const bool direct = room.size() >= kBufferSize;
    const auto into = direct ? asio::buffer(room.data(), room.size()) : asio::buffer(buffer_);
    error_code ec;
    const std::size_t n =
        co_await link_.conn().async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const FrameErrc end = decoder.mid_frame() ? FrameErrc::CutShort : FrameErrc::EndOfStream;
      co_return tl::unexpected(io_error(link_, end, ec));
    }
    // Even part of a frame counts as heard; accept_links() passes this flag to the gate.
    link_.heard()->store(true, std::memory_order_relaxed);
    if (direct) {
      auto r = decoder.commit(n);
      if (!r) co_return tl::unexpected(r.error());
      if (*r) co_return std::move(**r);
    } else {
      end_ = n;
    }
  }
}

}  // namespace portwick
