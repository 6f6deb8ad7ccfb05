#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "keel/core/sync/stop_signal.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/registry.hpp"

namespace keel::transport::quic {
class Stream;
}

/// Serving HTTP/1.1 on connections: the per-connection layers, one connection's request loop,
/// and the set of connection tasks a listener drains when it stops.
namespace keel::transport::serve {

/// Puts the connection's context on every request (replacing one already there).
http::ServicePtr connection_context_layer(transport::ConnectionContext ctx, http::ServicePtr inner);

/// Counts every request as a stream of the connection from its start until its answer's body
/// has been sent or dropped. A stream is marked failed when its answer has a status of 500 or
/// above, its body fails or is dropped unsent, or the request fails without an answer. The
/// bodies of its answers must end while `ctx` lives (a connection ends them before it ends).
http::ServicePtr count_streams(transport::ConnectionContext ctx, http::ServicePtr inner);

/// The service one connection serves: the stream counter around the context layer around
/// `router`.
http::ServicePtr connection_service(http::ServicePtr router,
                                    const transport::ConnectionContext& ctx);

struct ServeOptions {
  /// The head of each request (and its body) must arrive within this time, counted from when
  /// the connection starts waiting for it; an idle persistent connection closes after it too.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  /// A write to the client that makes no progress for this long (the client stopped reading)
  /// ends the connection.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  /// Largest request head.
  std::size_t header_limit = 32 * 1024;
};

/// How serving one connection ended.
struct ServeEnd {
  /// Empty when the connection ended cleanly (peer closed between requests, stop, or the
  /// last answer said close).
  boost::system::error_code error;
  /// The head (or body) of a request did not arrive in time.
  bool timed_out = false;
  /// A write to the client made no progress within the write timeout.
  bool write_stalled = false;
  /// An exception ended it; it has been logged.
  bool failed = false;
};

/// Whether a connection waits for a request, and since when. The connection's own, among the
/// members it touches for every request: a place apart from it was one more cold line a request
/// with a thousand connections open. Its place in the listener reads it under its own lock.
class WaitingState {
 public:
  /// The connection waits for a request from now on, as the newest of those waiting. Only a
  /// busy state becomes waiting: one given away before it last stopped waiting stays given.
  void enter() noexcept {
    std::int64_t busy = kBusy;
    state_.compare_exchange_strong(busy, now_stamp(), std::memory_order_acq_rel);
  }
  /// The connection has a whole head (or stops waiting for one): false when its place went to
  /// another first, and the connection then ends without answering.
  bool leave() noexcept {
    std::int64_t s = state_.load(std::memory_order_acquire);
    while (s != kGiven) {
      if (state_.compare_exchange_weak(s, kBusy, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  /// For the listener: since when it waits (steady clock ticks), or 0 when it does not.
  std::int64_t waiting_since() const noexcept {
    const std::int64_t s = state_.load(std::memory_order_acquire);
    return s > kBusy ? s : 0;
  }
  /// For the listener: gives the place away if it still waits since `since`.
  bool give_away(std::int64_t since) noexcept {
    return state_.compare_exchange_strong(since, kGiven, std::memory_order_acq_rel);
  }

  /// The connection streams an answer, and a byte of it moved now (or it just began).
  void stream_moved() noexcept { moved_.store(now_stamp(), std::memory_order_relaxed); }
  /// The answer has gone out (or no longer streams).
  void stream_ended() noexcept { moved_.store(kBusy, std::memory_order_relaxed); }
  /// For the listener: when the answer being streamed last moved a byte (steady clock ticks),
  /// or 0 when none streams.
  std::int64_t stream_moved_at() const noexcept {
    const std::int64_t s = moved_.load(std::memory_order_relaxed);
    return s > kBusy ? s : 0;
  }
  /// For the listener: takes the place of a stream that has not moved since `at`.
  bool give_away_stream(std::int64_t at) noexcept {
    return moved_.compare_exchange_strong(at, kGiven, std::memory_order_acq_rel);
  }

 private:
  // Not waiting, given away, or else the time it began to wait (never one of the other two).
  static constexpr std::int64_t kBusy = 0;
  static constexpr std::int64_t kGiven = -1;
  static std::int64_t now_stamp() noexcept {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return t > 0 ? t : 1;
  }
  std::atomic<std::int64_t> state_{kBusy};
  // Apart from the waiting state: an answer streams while the connection does not wait.
  std::atomic<std::int64_t> moved_{kBusy};
};

/// A TCP connection's place among its listener's connections: waiting for a request (idle
/// between requests, or with a head not yet whole) or streaming an answer. A listener at its
/// cap gives the place of the connection that has waited longest to a new connection, else
/// that of the stream that has stood still longest (none moved a byte for a while); requests
/// being read or answered otherwise never give way. The connection changes its state from its
/// own strand; the listener keeps the order under its own lock.
class WaitingPlace {
 public:
  virtual ~WaitingPlace() = default;
  /// How the connection is told that its place went to another (called at most once, from any
  /// thread, while it waits or streams; it only posts to the connection's strand), and the
  /// state the listener reads from now on, which outlives the place. Called before the
  /// connection first waits.
  virtual void attach(std::function<void()> give_way, WaitingState& state) = 0;
  /// Ends the connection's task at once: whatever it awaits ends as cancelled (an answer's
  /// body waiting for its next piece too). Called on the connection's strand.
  virtual void abort() = 0;
};

/// Whether an end means the client went away (closed mid-message, timed out, reset, ...)
/// rather than a failure of the server.
bool client_went_away(const ServeEnd& end) noexcept;

/// Serves persistent HTTP/1.1 on `socket` with `service` until the peer closes, an error, or
/// `stop`: then an idle connection closes at once and a request in progress is answered first.
/// Answers to pipelined requests are written together. Every byte read and written is added to
/// `bytes`. With a `place`, the connection gives way when its listener takes that place while
/// it waits for a request (its answers so far are sent first). Runs on the socket's executor,
/// which must be a strand (or one thread); terminal cancellation aborts it.
boost::asio::awaitable<ServeEnd> serve_http(boost::asio::ip::tcp::socket socket,
                                            http::ServicePtr service, core::StopSignal stop,
                                            ServeOptions options,
                                            std::shared_ptr<transport::ByteCounter> bytes,
                                            std::shared_ptr<WaitingPlace> place = nullptr);

/// `serve_http` on one bidirectional QUIC stream (a connection of the remote door's tunnel): the
/// same parser, limits, deadlines and answers; bodies are written through the stream (it has
/// no file or splice path), and the end of the answers finishes the stream. Runs on the
/// awaiting coroutine's executor, which must be a strand (or one thread).
boost::asio::awaitable<ServeEnd> serve_http(quic::Stream stream, http::ServicePtr service,
                                            core::StopSignal stop, ServeOptions options,
                                            std::shared_ptr<transport::ByteCounter> bytes);

/// A new strand for one connection over `ex`. Over an io_context's own executor the strand
/// fits inside `any_io_executor` without an allocation, so the connection's completions neither
/// allocate nor count references for their executor.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& ex);

/// Answers 503 on a connection that will not be served (the listener is full) and closes it,
/// without waiting: what cannot be written at once is not sent.
void refuse_busy(boost::asio::ip::tcp::socket& socket);

/// Reads one request head from `bytes` as a connection does (the same parser and head limit);
/// a body is left unread. Nullopt when the bytes hold no complete, valid head.
std::optional<http::Request> parse_request_head(std::string_view bytes,
                                                std::size_t header_limit = 32 * 1024);

/// The connection tasks of one listener. Used from one strand only (the owner's); tasks run on
/// their own strands and report their end back to it.
class ConnectionSet {
 public:
  explicit ConnectionSet(boost::asio::any_io_executor owner);
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  /// Starts `task` on `strand` (a strand, or one thread) as a member of the set. Its failures
  /// are discarded. Emitting `cancel` (on `strand`) aborts the task as `abort_all` does.
  void spawn(boost::asio::any_io_executor strand, boost::asio::awaitable<void> task,
             std::shared_ptr<boost::asio::cancellation_signal> cancel = nullptr);
  std::size_t size() const noexcept;
  /// Asks every task to end at once (terminal cancellation of what it awaits).
  void abort_all();

  struct State;

 private:
  friend boost::asio::awaitable<void> wait_for_connections(ConnectionSet& set,
                                                           std::chrono::nanoseconds grace);
  std::shared_ptr<State> state_;
};

/// Waits until every task of `set` has ended or `grace` has passed; then aborts the rest and
/// waits until each has ended.
boost::asio::awaitable<void> wait_for_connections(ConnectionSet& set,
                                                  std::chrono::nanoseconds grace);

}  // namespace keel::transport::serve
