#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/sync/async_mutex.hpp"
#include "portwick/frame.hpp"

namespace portwick {

/// One loopback TCP connection carrying frames. Owns the connection and closes it when it ends.
/// Shared by the tasks of one link (hence `shared_ptr`); every call runs on the connection's
/// executor, which the owner makes a strand when several threads run the context.
class Link : public std::enable_shared_from_this<Link> {
 public:
  explicit Link(boost::asio::ip::tcp::socket conn);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Writes one frame: the 5-byte header in one write, then the payload in a second, under the
  /// link's writing lock so that frames of different tasks never interleave. Gives the first
  /// write error (`WriteFailed`, or `TimedOut` once the deadline closed the connection); the
  /// payload is not written after a failed header.
  boost::asio::awaitable<tl::expected<void, FrameError>> send(FrameType type,
                                                              std::string_view payload);

  /// From now on, reads and writes fail with `TimedOut` once `after` has passed: the
  /// connection is closed then. Replaces an earlier deadline.
  void set_deadline(std::chrono::steady_clock::duration after);
  /// No deadline from now on.
  void clear_deadline() noexcept;
  bool timed_out() const noexcept { return timed_out_; }

  /// Closes the connection; pending reads and writes fail. A second close does nothing.
  void close() noexcept;

  boost::asio::ip::tcp::socket& conn() noexcept { return conn_; }

  /// Raised once the first bytes of the peer have been read; may be read from any thread.
  const std::shared_ptr<std::atomic<bool>>& heard() const noexcept { return heard_; }

 private:
  boost::asio::ip::tcp::socket conn_;
  keel::core::AsyncMutex writing_;
  boost::asio::steady_timer deadline_;
  bool timed_out_ = false;
  std::shared_ptr<std::atomic<bool>> heard_ = std::make_shared<std::atomic<bool>>(false);
};

/// The link's buffered reader: every read of a link goes through its one 65,536-byte buffer, so
/// bytes read ahead of one frame stay for the next. A payload at least the buffer's size is read
/// straight into its own buffer. Used on one task at a time.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  /// `link` must outlive the reader.
  explicit BufferedReader(Link& link);

  /// Reads one frame. Lengths of 0 or above `max_length` give `ImpossibleSize` before any of
  /// the payload is read or allocated. End of stream between frames is `EndOfStream`, inside
  /// one `CutShort`.
  boost::asio::awaitable<tl::expected<Frame, FrameError>> read(
      std::uint32_t max_length = kMaxFrameLength);

 private:
  Link& link_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace portwick
