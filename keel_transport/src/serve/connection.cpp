#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory_resource>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/core/log.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/serve.hpp"
#include "keel/transport/tcp.hpp"
#include "serve/draining_read.hpp"
#include "serve/request_head.hpp"

namespace keel::transport::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// A usual request head's fields fit here; a larger head borrows from the heap.
constexpr std::size_t kHeadRoom = 2 * 1024;
// Small answers wait in the output buffer so pipelined answers leave in one write; larger ones
// go out at once without being copied.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
constexpr std::size_t kOutputHighWater = 64 * 1024;
// One sendfile call copies at most this much, so one answer cannot hold the thread for long.
constexpr std::uint64_t kSendfileStep = 1024 * 1024;

using detail::FieldsAllocator;
using detail::Parser;

// "Tue, 15 Dec 2026 06:52:19 GMT", made once a second per thread.
std::string_view http_date() {
  thread_local time_t cached_sec = -1;
  thread_local std::array<char, 40> buf{};
  thread_local std::size_t len = 0;
  const time_t now = ::time(nullptr);
  if (now != cached_sec) {
    struct tm tm {};
    ::gmtime_r(&now, &tm);
    len = ::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return {buf.data(), len};
}

void append_number(std::string& out, std::uint64_t n) {
  std::array<char, 24> tmp{};
  auto [end, ec] = std::to_chars(tmp.data(), tmp.data() + tmp.size(), n);
  out.append(tmp.data(), end);
}

void append_hex(std::string& out, std::uint64_t n) {
  std::array<char, 24> tmp{};
  auto [end, ec] = std::to_chars(tmp.data(), tmp.data() + tmp.size(), n, 16);
  out.append(tmp.data(), end);
}

bool is_framing_header(std::string_view name) {
  return http::iequals(name, "Connection") || http::iequals(name, "Transfer-Encoding") ||
         http::iequals(name, "Content-Length") || http::iequals(name, "Date") ||
         http::iequals(name, "Keep-Alive");
}

// Header values with line breaks would split the answer; such a header is dropped.
bool safe_header(const http::Headers::Field& f) {
  if (f.name.empty()) return false;
  for (char c : f.name) {
    if (c <= ' ' || c == ':' || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  for (char c : f.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Calls `f` with each non-empty element of a comma-separated header list, blanks trimmed.
template <class F>
void for_each_element(std::string_view list, F f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) f(part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool contains_token(std::string_view value, std::string_view token) {
  bool found = false;
  for_each_element(value,
                   [&](std::string_view part) { found = found || http::iequals(part, token); });
  return found;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Why a request head cannot be served, as the status and message of the refusal: its body's
// length must be beyond doubt, and the Host check needs the one Host there is.
struct Refusal {
  unsigned status;
  std::string_view message;
};

std::optional<Refusal> refuse_head(const Parser::value_type& msg) {
  std::size_t hosts = 0;
  bool encoded = false;
  std::size_t codings = 0;
  std::string_view last_coding;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    encoded = true;
    for_each_element(f.value(), [&](std::string_view coding) {
      ++codings;
      last_coding = coding;
    });
  }
  if (hosts != 1) return Refusal{400, "a request needs exactly one Host header"};
  if (!encoded) return std::nullopt;
  // Any other last coding leaves the body's end unknown: its bytes would be read as the next
  // request.
  if (codings == 0 || msg.version() < 11 || !http::iequals(last_coding, "chunked")) {
    return Refusal{400, "the request body's length cannot be determined"};
  }
  if (codings > 1) return Refusal{501, "transfer codings other than chunked are not supported"};
  return std::nullopt;
}

std::string simple_error(unsigned status, std::string_view code, std::string_view message) {
  std::string body = R"({"error":{"code":")";
  body.append(code);
  body += R"(","message":")";
  body.append(message);
  body += R"("}})";
  std::string out = "HTTP/1.1 ";
  append_number(out, status);
  out += ' ';
  out.append(http::reason_phrase(status));
  out += "\r\nDate: ";
  out.append(http_date());
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  append_number(out, body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Holds the socket's small segments back for as long as it lives, so a head and the bytes the
// kernel copies after it leave in full segments.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) const { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

// Since when a write has been waiting for the client to take more bytes. Atomic: a spliced
// body writes from its own strand while the watchdog reads this on the connection's.
class WriteProgress {
 public:
  /// The client owes progress from now on, unless it already did.
  void waiting() noexcept {
    Clock::rep idle = kIdle;
    since_.compare_exchange_strong(idle, now(), std::memory_order_relaxed);
  }
  /// The client took bytes; `more` when the write goes on (it owes progress again from now).
  void progressed(bool more) noexcept {
    since_.store(more ? now() : kIdle, std::memory_order_relaxed);
    if (stream_ != nullptr) stream_->stream_moved();
  }
  /// While an answer streams, its progress is noted in `stream` (the listener reads it there);
  /// null when none streams.
  void streaming(WaitingState* stream) noexcept { stream_ = stream; }
  std::optional<Clock::time_point> since() const noexcept {
    const Clock::rep v = since_.load(std::memory_order_relaxed);
    if (v == kIdle) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  static constexpr Clock::rep kIdle = std::numeric_limits<Clock::rep>::min();
  static Clock::rep now() noexcept { return Clock::now().time_since_epoch().count(); }
  std::atomic<Clock::rep> since_{kIdle};
  // Set and cleared on the connection's strand, while no spliced body writes.
  WaitingState* stream_ = nullptr;
};

// Over a TCP socket, or over any other byte stream (a QUIC stream of the remote door), which
// has none of the socket's kernel paths and is woken from a wait by cancellation instead.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  static constexpr bool kTcp = std::is_same_v<Socket, tcp::socket>;

  Connection(Socket socket, asio::any_io_executor ex, http::ServicePtr service,
             core::StopSignal stop, ServeOptions options,
             std::shared_ptr<transport::ByteCounter> bytes,
             std::shared_ptr<WaitingPlace> place = nullptr)
      : socket_(std::move(socket)),
        ex_(std::move(ex)),
        timer_(ex_),
        service_(std::move(service)),
        stop_(std::move(stop)),
        options_(options),
        bytes_(std::move(bytes)),
        place_(std::move(place)),
        in_(options.header_limit + kReadChunk) {}

  asio::awaitable<ServeEnd> run() {
    auto self = this->shared_from_this();
    const auto ex = ex_;
    stop_.async_wait(ex, asio::bind_cancellation_slot(
                             stop_cancel_.slot(), asio::bind_executor(ex, [self](error_code ec) {
                               if (!ec) self->on_stop();
                             })));
    asio::co_spawn(ex, watchdog(self), asio::detached);
    if (place_) {
      // The listener decides under its lock; the connection learns it on its own strand.
      place_->attach(
          [weak = this->weak_from_this(), ex] {
            asio::post(ex, [weak] {
              if (auto c = weak.lock()) c->give_way();
            });
          },
          waiting_state_);
    }

    // Whatever way run() is left (an abort throws out of any await), the watchdog and the stop
    // wait must let go of the connection.
    struct Cleanup {
      Connection& c;
      ~Cleanup() {
        c.drop_pending(http::BodyEnd::Dropped);
        c.closed_ = true;
        c.timer_.cancel();
        c.stop_cancel_.emit(asio::cancellation_type::terminal);
        c.close_socket();
      }
    } cleanup{*this};

    ServeEnd end;
    std::exception_ptr failure;
    try {
      end.error = co_await serve_loop();
      if (!end.error) {
        // The rest of the output, then a half-close so the peer reads every byte before the end.
        end.error = co_await flush();
        shutdown_send();
        // A stream's unread rest never resets what was sent before it.
        if (kTcp && !end.error && linger_) co_await linger();
      }
    } catch (const boost::system::system_error& e) {
      end.error = e.code();  // an abort, or a failed socket call
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      end.failed = true;
      KEEL_ERROR("a connection ended with an exception peer={} error={}", peer_text(),
                 exception_text(failure));
      if (!answering_) co_await answer_failure();
    }
    end.timed_out = timed_out_;
    end.write_stalled = write_stalled_;
    co_return end;
  }

 private:
  void on_stop() {
    stopping_ = true;
    // An idle connection ends now; one in the middle of a request finishes it first.
    if (idle_) cancel_read();
  }

  // The listener gave this connection's place to a new one while it waited for a request, or
  // while its answer stood still.
  void give_way() {
    given_away_ = true;
    if (head_read_) {
      cancel_read();
    } else if (streaming_) {
      end_answer();
    }
  }

  // An answer that may take long is going out: the client's going is noticed at once, and
  // the listener may take its place while it stands still. `sized` when its length is known.
  void begin_stream(bool sized) {
    if constexpr (kTcp) {
      streaming_ = true;
      stream_sized_ = sized;
      waiting_state_.stream_moved();
      progress_.streaming(&waiting_state_);
      // What came before the wait would not wake it: looked at now, and the wait armed.
      peer_readable();
    }
  }

  void end_stream() {
    if constexpr (kTcp) {
      streaming_ = false;
      progress_.streaming(nullptr);
      waiting_state_.stream_ended();
    }
  }

  // Waits for the client to send while an answer streams: nothing is read from it then, so a
  // close would otherwise be seen only by a write, which an event stream makes every 15 s.
  void watch_peer() {
    if constexpr (kTcp) {
      if (watching_ || closed_) return;
      watching_ = true;
      socket_.async_wait(tcp::socket::wait_read,
                         asio::bind_executor(ex_, [self = this->shared_from_this()](error_code ec) {
                           self->watching_ = false;
                           if (ec != asio::error::operation_aborted) self->peer_readable();
                         }));
    }
  }

  void peer_readable() {
    if constexpr (kTcp) {
      if (closed_ || !streaming_ || client_gone_ || given_away_) return;
      // What the client sends meanwhile is its next request; it waits in the input. A full
      // input is watched no further (the answer's writes still see the client go). The wait
      // wakes on a change only, so the socket is read until it has nothing more.
      for (;;) {
        const std::size_t room = in_.max_size() - in_.size();
        if (room == 0) return;
        const auto buffer = in_.prepare(std::min(room, kReadChunk));
        const ssize_t n =
            ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          in_.commit(static_cast<std::size_t>(n));
          bytes_->add_received(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          watch_peer();
          return;
        }
        // The client's end. One that only stopped sending may still read an answer of known
        // length (the reset a closed one sends for the next bytes that reach it wakes the
        // wait); an endless one, an event stream, has nobody left to read it.
        if (n == 0 && stream_sized_) {
          watch_peer();
          return;
        }
        break;
      }
      // Closed or reset: nobody reads the rest of the answer.
      client_gone_ = true;
      end_answer();
    }
  }

  // Ends the answer in progress and the connection: the socket's waits (a spliced body's too)
  // wake, and so does whatever the body waits for.
  void end_answer() {
    if constexpr (kTcp) {
      ::shutdown(socket_.native_handle(), SHUT_RDWR);
      if (place_) place_->abort();
    }
  }

  // Wakes the read in progress, which then ends with operation_aborted.
  void cancel_read() {
    if constexpr (kTcp) {
      error_code ignored;
      socket_.cancel(ignored);
    } else {
      read_cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  // Before a head is read further: false when the place is gone and the connection ends.
  bool wait_for_head() {
    if (given_away_) return false;
    if (place_ && !waiting_) {
      waiting_state_.enter();
      waiting_ = true;
    }
    return true;
  }

  // Once the head is whole (or its reading ended): false when the place went to another first.
  bool stop_waiting() {
    if (!waiting_) return !given_away_;
    waiting_ = false;
    return waiting_state_.leave();
  }

  std::string peer_text() const {
    if constexpr (kTcp) {
      error_code ec;
      const auto peer = socket_.remote_endpoint(ec);
      return peer.address().to_string() + ":" + std::to_string(peer.port());
    } else {
      return "stream " + std::to_string(socket_.id());
    }
  }

  void close_socket() {
    if constexpr (kTcp) {
      error_code ignored;
      socket_.close(ignored);
    }
    // A stream ends when its handle goes: reset unless it was finished.
  }

  void shutdown_send() {
    if constexpr (kTcp) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      socket_.finish();
    }
  }

  // Ends a read that waits too long.
  void abort_read() {
    if constexpr (kTcp) {
      close_socket();
    } else {
      read_cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  // Not a coroutine of its own: the read is the answer, one coroutine frame fewer a request.
  template <class Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(const Buffers& buffers) {
    if constexpr (kTcp && detail::kDrainingReads) {
      return socket_.async_read_some(detail::DrainingBuffer(buffers),
                                     asio::as_tuple(asio::use_awaitable));
    } else if constexpr (kTcp) {
      return socket_.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
    } else {
      return socket_.async_read_some(
          buffers,
          asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    }
  }

  // A new connection's first request is usually there by the time it is accepted: taken at
  // once, it is answered without waiting for a read completion behind every other
  // connection's turn. Later reads go through the reactor (an answer has just gone out; the
  // next request is rarely there yet). False when nothing was read.
  bool read_at_once(asio::mutable_buffer buffer, std::tuple<error_code, std::size_t>& got) {
    if constexpr (kTcp) {
      if (!std::exchange(first_read_, false)) return false;
      ssize_t n = -1;
      do {
        n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      const int err = n < 0 ? errno : 0;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return false;
      if (n > 0) {
        got = {error_code{}, static_cast<std::size_t>(n)};
      } else if (n == 0) {
        got = {error_code(asio::error::eof), 0};
      } else {
        got = {error_code(err, asio::error::get_system_category()), 0};
      }
      return true;
    } else {
      return false;
    }
  }

  // The answer to a failure that came before the current request's answer began.
  asio::awaitable<void> answer_failure() {
    out_ += simple_error(500, "internal", "internal error");
    try {
      co_await flush();
    } catch (const boost::system::system_error&) {
      // aborted meanwhile
    }
  }

  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
    for (;;) {
      self->timer_.expires_at(self->next_check());
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) co_return;
      const auto now = Clock::now();
      if (self->reading_ && now >= self->deadline_) {
        self->timed_out_ = true;
        self->abort_read();
        co_return;
      }
      if (self->write_stalled(now)) {
        self->abort_stalled_write();
        co_return;
      }
    }
  }

  // Whether a write has waited for the client for the whole write timeout while the bytes
  // the system holds for it did not move either: a slow reader takes them without waking the
  // writer (a full send buffer wakes it only once much of it has gone).
  bool write_stalled(Clock::time_point now) {
    const auto since = progress_.since();
    if (!since) return false;
    if constexpr (kTcp) {
      int queued = -1;
      if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued != queued_) {
        queued_ = queued;
        queue_moved_at_ = now;
      }
    }
    return now - std::max(*since, queue_moved_at_) >= options_.write_timeout;
  }

  // Wakes up by every deadline that may come: the read's, and the write's, looking at a
  // waiting write a few times per timeout.
  Clock::time_point next_check() const {
    const auto now = Clock::now();
    const auto read_at = reading_ ? deadline_ : now + options_.header_timeout;
    return std::min(read_at, now + options_.write_timeout / 4);
  }

  // A shutdown rather than a close: it also wakes a spliced body that waits on the socket from
  // its own strand. Reset at the close, so the unsent bytes are dropped at once.
  void abort_stalled_write() {
    write_stalled_ = true;
    if constexpr (kTcp) {
      const int fd = socket_.native_handle();
      const ::linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(fd, SHUT_RDWR);
    } else {
      write_cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  void start_reading() {
    reading_ = true;
    deadline_ = Clock::now() + options_.header_timeout;
  }

  // Feeds buffered bytes to the parser and reads more until the head (or the whole message)
  // is there. `closed` reports a clean end between requests.
  asio::awaitable<error_code> fill(Parser& parser, bool head_only, bool& closed) {
    // Empty lines skipped before the request line: they count toward the head's limit.
    std::size_t skipped = 0;
    // How much of the unparsed head in `in_` has been looked at for a bare LF.
    std::size_t scanned = 0;
    for (;;) {
      // Empty lines before a request line are skipped; a lone CR waits for what follows it.
      bool open_line = false;
      if (head_only && !parser.got_some() && in_.size() > 0) {
        const auto lines =
            detail::leading_empty_lines({static_cast<const char*>(in_.data().data()), in_.size()});
        in_.consume(lines.bytes);
        open_line = lines.open;
        skipped += lines.bytes;
        if (skipped >= options_.header_limit) co_return bhttp::error::header_limit;
        parser.header_limit(static_cast<std::uint32_t>(options_.header_limit - skipped));
      }
      if (in_.size() > 0 && !open_line) {
        error_code ec;
        const std::size_t n = parser.put(in_.data(), ec);
        in_.consume(n);
        const bool need_more = ec == bhttp::error::need_more;
        if (ec && !need_more) co_return ec;
        if (head_only ? parser.is_header_done() : parser.is_done()) co_return error_code{};
        // The parser waits for a CRLF that a bare LF will never become (an empty line of LF
        // alone would leave it waiting for good): refused as a bare LF anywhere else is.
        if (head_only) {
          scanned = scanned > n ? scanned - n : 0;
          const std::string_view rest(static_cast<const char*>(in_.data().data()), in_.size());
          if (detail::has_bare_lf(rest, scanned)) co_return bhttp::error::bad_line_ending;
          scanned = rest.size();
        }
        if (!need_more && in_.size() > 0) continue;
      }
      // From here the connection waits for the client; the answers it owes still go out.
      if (head_only && !wait_for_head()) {
        closed = true;
        co_return error_code{};
      }
      if (!flush_at_once()) {
        if (auto ec = co_await flush()) co_return ec;
      } else if (flush_failed_) {
        co_return std::exchange(flush_failed_, error_code{});
      }
      const bool fresh = head_only && !parser.got_some() && in_.size() == 0;
      if (fresh && stopping_) {
        closed = true;
        co_return error_code{};
      }
      // Only a chunk line or trailer the parser cannot end can fill the buffer (the head has
      // its own, smaller limit).
      const std::size_t room = in_.max_size() - in_.size();
      if (room == 0) co_return bhttp::error::buffer_overflow;
      const auto buffer = in_.prepare(std::min(room, kReadChunk));
      std::tuple<error_code, std::size_t> got;
      if (!read_at_once(buffer, got)) {
        idle_ = fresh;
        head_read_ = head_only;
        got = co_await read_some(buffer);
        idle_ = false;
        head_read_ = false;
        if (given_away_) {
          closed = true;
          co_return error_code{};
        }
      }
      auto [ec, n] = got;
      if (ec) {
        if (fresh &&
            (ec == asio::error::eof || (stopping_ && ec == asio::error::operation_aborted))) {
          closed = true;
          co_return error_code{};
        }
        if (ec == asio::error::eof) co_return bhttp::error::partial_message;
        co_return ec;
      }
      in_.commit(n);
      bytes_->add_received(n);
    }
  }

  asio::awaitable<error_code> serve_loop() {
    // One request for the connection's life: each head refills it, so its lists are made once.
    http::Request req;
    for (;;) {
      // The last head's fields are gone with its parser: their room is the next head's.
      head_arena_.release();
      Parser parser(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldsAllocator(&head_arena_)));
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);
      start_reading();
      bool closed = false;
      error_code ec = co_await fill(parser, true, closed);
      if (!stop_waiting() || closed) co_return error_code{};
      if (ec) co_return co_await refuse(ec);

      auto& msg = parser.get();
      if (const auto refusal = refuse_head(msg)) {
        out_ += simple_error(refusal->status, refusal->status == 400 ? "bad_request" : "internal",
                             refusal->message);
        linger_ = true;
        co_return error_code{};
      }
      detail::reuse_request(msg, req);

      bool keep_alive = msg.keep_alive();
      if (!parser.is_done()) {
        const std::size_t limit = service_->body_limit(req.path());
        const auto length = parser.content_length();
        if (length && *length > limit) {
          req.body_too_large = true;
        } else {
          parser.body_limit(limit);
          parser.eager(true);
          if (auto expect = req.headers.get("Expect");
              expect && http::iequals(*expect, "100-continue") && in_.size() == 0) {
            out_ += "HTTP/1.1 100 Continue\r\n\r\n";
          }
          start_reading();
          ec = co_await fill(parser, false, closed);
          if (ec == bhttp::error::body_limit) {
            req.body_too_large = true;
          } else if (ec) {
            co_return co_await refuse(ec);
          } else {
            req.body = std::move(msg.body());
          }
        }
        if (req.body_too_large) {
          // The rest of the body is never read, so the connection cannot go on.
          keep_alive = false;
          linger_ = true;
        }
      }
      reading_ = false;

      http::Response res;
      try {
        res = co_await service_->call(req);
      } catch (...) {
        KEEL_ERROR("request failed with an exception path={} error={}", req.path(),
                   exception_text(std::current_exception()));
        res = http::Response::with_body(
            500, "application/json", R"({"error":{"code":"internal","message":"internal error"}})");
      }
      if (auto c = res.headers.get("Connection"); c && contains_token(*c, "close"))
        keep_alive = false;
      if (stopping_) keep_alive = false;
      answering_ = true;
      // Most answers just wait in the output for the next read's send: no coroutine for them.
      const Queued queued = queue_answer(req, res, keep_alive);
      // What the request carried is let go now, not when the next head comes.
      req.extensions.clear();
      const bool streams = queued.rest == Rest::Stream || queued.rest == Rest::Body;
      if (streams) begin_stream(queued.rest == Rest::Body || (queued.size && !queued.chunked));
      ec = queued.rest == Rest::None ? error_code{} : co_await write_rest(res, queued);
      if (streams) end_stream();
      answering_ = false;
      if (ec) co_return ec;
      if (!keep_alive) co_return error_code{};
    }
  }

  // Answers a request that could not be read, when the peer is still there to read it.
  asio::awaitable<error_code> refuse(error_code ec) {
    if (ec == bhttp::error::header_limit) {
      out_ += simple_error(431, "bad_request", "request header fields too large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::partial_message) {
      out_ += simple_error(400, "bad_request", "bad request");
    } else {
      co_return ec;
    }
    linger_ = true;
    co_return error_code{};
  }

  // What an answer still needs once `queue_answer` put its head in the output.
  enum class Rest {
    None,    // nothing now: it waits in the output
    Flush,   // the output is past its high water mark
    Body,    // a large in-memory body, the last of `pending_`, goes out after the output
    Stream,  // a body source
  };
  struct Queued {
    Rest rest = Rest::None;
    bool chunked = false;
    std::optional<std::uint64_t> size;
  };

  asio::awaitable<error_code> write_rest(http::Response& res, Queued queued) {
    switch (queued.rest) {
      case Rest::None:
        break;
      case Rest::Flush:
        co_return co_await flush();
      case Rest::Body: {
        const std::string_view sending = pending_.back().data();
        co_return co_await flush(sending);
      }
      case Rest::Stream:
        co_return co_await write_stream(res.body, queued.chunked, queued.size);
    }
    co_return error_code{};
  }

  // Puts the head (and a small in-memory body) into the output.
  Queued queue_answer(const http::Request& req, http::Response& res, bool& keep_alive) {
    const bool head = req.method == http::Method::Head;
    const unsigned status = res.status;
    const bool no_body = status < 200 || status == 204 || status == 304;
    const std::optional<std::uint64_t> size = res.body.size();
    const bool chunked = !no_body && !head && !size && req.version >= 11;
    if (!no_body && !head && !size && !chunked) keep_alive = false;  // HTTP/1.0: ends at close

    std::string& out = out_;
    out += req.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    append_number(out, status);
    out += ' ';
    const std::string_view reason = http::reason_phrase(status);
    out.append(reason.empty() ? std::string_view("Unknown") : reason);
    out += "\r\nDate: ";
    out.append(http_date());
    out += "\r\n";
    for (const auto& f : res.headers.fields()) {
      if (is_framing_header(f.name) || !safe_header(f)) continue;
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    if (!no_body) {
      const auto declared = res.headers.get("Content-Length");
      if (size && !(head && *size == 0 && declared)) {
        out += "Content-Length: ";
        append_number(out, *size);
        out += "\r\n";
      } else if (head && declared) {
        out += "Content-Length: ";
        out.append(*declared);
        out += "\r\n";
      } else if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      }
    } else if (status == 304) {
      if (auto declared = res.headers.get("Content-Length")) {
        out += "Content-Length: ";
        out.append(*declared);
        out += "\r\n";
      }
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (req.version < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";

    if (head || no_body) {
      pending_.push_back(std::move(res.body));
      return {out_.size() > kOutputHighWater ? Rest::Flush : Rest::None};
    }
    if (!res.body.is_stream()) {
      if (res.body.data().size() <= kCoalesceLimit) {
        out_ += res.body.data();
        pending_.push_back(std::move(res.body));
        return {out_.size() > kOutputHighWater ? Rest::Flush : Rest::None};
      }
      pending_.push_back(std::move(res.body));
      return {Rest::Body};
    }
    return {Rest::Stream, chunked, size};
  }

  asio::awaitable<error_code> write_stream(http::Body& body, bool chunked,
                                           std::optional<std::uint64_t> size) {
    if constexpr (kTcp) {
      if (size && !chunked && body.source()->has_file_runs()) {
        co_return co_await write_file_runs(body, *size);
      }
      if (size && !chunked && body.source()->can_splice()) {
        co_return co_await write_spliced(body, *size);
      }
    }
    if (auto ec = co_await flush()) {
      body.finish(http::BodyEnd::Dropped);
      co_return ec;
    }
    std::uint64_t sent = 0;
    std::string frame;
    for (;;) {
      auto piece = co_await body.source()->next();
      if (!piece && (client_gone_ || given_away_)) {
        body.finish(http::BodyEnd::Dropped);
        co_return asio::error::connection_reset;
      }
      if (!piece) {
        KEEL_DEBUG("a response body failed error={}", piece.error().text());
        body.finish(http::BodyEnd::Failed);
        co_return asio::error::connection_aborted;  // the framing cannot be completed
      }
      const std::string_view data = *piece;
      if (data.empty()) break;
      if (size && sent + data.size() > *size) {
        body.finish(http::BodyEnd::Failed);
        co_return asio::error::message_size;
      }
      sent += data.size();
      frame.clear();
      if (chunked) {
        append_hex(frame, data.size());
        frame += "\r\n";
      }
      std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(data),
                                             asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
      auto [ec, n] = co_await write_all(bufs);
      bytes_->add_sent(n);
      if (ec) {
        body.finish(http::BodyEnd::Dropped);
        co_return ec;
      }
    }
    if (size && sent != *size) {
      body.finish(http::BodyEnd::Failed);
      co_return asio::error::message_size;
    }
    if (chunked) out_ += "0\r\n\r\n";
    pending_.push_back(std::move(body));
    co_return error_code{};
  }

  // Readies the socket for the kernel to copy into it (sendfile and splice cannot be told
  // MSG_NOSIGNAL, and they need a non-blocking socket) and sends the head; the caller corks.
  asio::awaitable<error_code> start_kernel_copy() {
    transport::tcp::ignore_sigpipe();
    error_code ec;
    // Once set it stays set: asking again cost a system call per answer.
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    if (!ec) ec = co_await flush_more();
    co_return ec;
  }

  // A body that is a run of a file: the kernel copies it from the file to the socket. The
  // socket is corked meanwhile, so the head, the runs and the bytes each run holds back leave
  // in full segments and no small one waits for an acknowledgement.
  asio::awaitable<error_code> write_file_runs(http::Body& body, std::uint64_t size) {
    Cork cork(socket_.native_handle());
    auto ec = co_await start_kernel_copy();
    if (ec) {
      body.finish(http::BodyEnd::Dropped);
      co_return ec;
    }
    std::uint64_t sent = 0;
    for (;;) {
      auto run = co_await body.source()->next_run();
      if (!run) {
        KEEL_DEBUG("a response body failed error={}", run.error().text());
        body.finish(http::BodyEnd::Failed);
        co_return asio::error::connection_aborted;  // the framing cannot be completed
      }
      if (run->length == 0) break;
      if (run->length > size - sent) {
        body.finish(http::BodyEnd::Failed);
        co_return asio::error::message_size;
      }
      bool file_failed = false;
      ec = co_await send_file(*run, file_failed);
      if (ec) {
        body.finish(file_failed ? http::BodyEnd::Failed : http::BodyEnd::Dropped);
        co_return file_failed ? error_code(asio::error::connection_aborted) : ec;
      }
      sent += run->length;
    }
    if (sent != size) {
      body.finish(http::BodyEnd::Failed);
      co_return asio::error::message_size;
    }
    pending_.push_back(std::move(body));
    co_return error_code{};
  }

  // The connection's socket as a spliced body sees it. The body may wait on it from its own
  // strand: the connection itself does nothing with the socket until the body is done.
  class Sink final : public http::SpliceSink {
   public:
    Sink(tcp::socket& socket, transport::ByteCounter& bytes, WriteProgress& progress)
        : socket_(socket), bytes_(bytes), progress_(progress) {}
    int fd() const noexcept override { return socket_.native_handle(); }
    asio::awaitable<error_code> writable() override {
      progress_.waiting();
      auto [ec] =
          co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    void sent(std::size_t n) noexcept override {
      progress_.progressed(false);
      bytes_.add_sent(n);
    }

   private:
    tcp::socket& socket_;
    transport::ByteCounter& bytes_;
    WriteProgress& progress_;
  };

  // A body that moves itself from its own socket to this one; corked as for file runs.
  asio::awaitable<error_code> write_spliced(http::Body& body, std::uint64_t size) {
    Cork cork(socket_.native_handle());
    if (auto ec = co_await start_kernel_copy()) {
      body.finish(http::BodyEnd::Dropped);
      co_return ec;
    }
    Sink sink(socket_, *bytes_, progress_);
    auto end = co_await body.source()->splice_to(sink, size);
    if (end.client) {
      body.finish(http::BodyEnd::Dropped);
      co_return end.client;
    }
    if (end.failed || end.sent != size) {
      if (end.failed) KEEL_DEBUG("a response body failed error={}", end.failed->text());
      body.finish(http::BodyEnd::Failed);
      co_return asio::error::connection_aborted;  // the framing cannot be completed
    }
    pending_.push_back(std::move(body));
    co_return error_code{};
  }

  // Copies one run with sendfile on the non-blocking socket, waiting whenever it is full.
  asio::awaitable<error_code> send_file(const http::FileRun& run, bool& file_failed) {
    if (run.offset > static_cast<std::uint64_t>(INT64_MAX) - run.length) {
      file_failed = true;
      co_return asio::error::invalid_argument;
    }
    auto offset = static_cast<off_t>(run.offset);
    std::uint64_t left = run.length;
    while (left > 0) {
      const auto step = static_cast<std::size_t>(std::min(left, kSendfileStep));
      const ssize_t n = ::sendfile(socket_.native_handle(), run.fd, &offset, step);
      if (n > 0) {
        progress_.progressed(false);
        left -= static_cast<std::uint64_t>(n);
        bytes_->add_sent(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {  // the file is shorter than it was
        file_failed = true;
        co_return asio::error::eof;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        progress_.waiting();
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        continue;
      }
      // EPIPE, ECONNRESET, ENOTCONN are the peer; anything else is the file.
      file_failed = err != EPIPE && err != ECONNRESET && err != ENOTCONN;
      co_return error_code(err, asio::error::get_system_category());
    }
    co_return error_code{};
  }

  // Writes the buffered output marked as more to come; the bodies it carried then count as
  // sent. The socket must be non-blocking.
  asio::awaitable<error_code> flush_more() {
    std::string_view rest = out_;
    error_code ec;
    while (!rest.empty()) {
      const ssize_t n =
          ::send(socket_.native_handle(), rest.data(), rest.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n >= 0) {
        progress_.progressed(false);
        rest.remove_prefix(static_cast<std::size_t>(n));
        bytes_->add_sent(static_cast<std::size_t>(n));
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        progress_.waiting();
        auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
        if (wec) {
          ec = wec;
          break;
        }
        continue;
      }
      ec = error_code(err, asio::error::get_system_category());
      break;
    }
    out_.clear();
    drop_pending(ec ? http::BodyEnd::Dropped : http::BodyEnd::Complete);
    co_return ec;
  }

  // Sends as much of `bufs` as the socket takes now, without waiting; `sent` counts what went.
  // An empty error with bytes left means the socket is full.
  template <std::size_t N>
  error_code send_now(const std::array<asio::const_buffer, N>& bufs, std::size_t& sent) {
    sent = 0;
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    while (sent < total) {
      std::array<iovec, N> iov{};
      std::size_t count = 0;
      std::size_t skip = sent;
      for (const auto& b : bufs) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        iov[count].iov_base = const_cast<char*>(static_cast<const char*>(b.data()) + skip);
        iov[count].iov_len = b.size() - skip;
        skip = 0;
        ++count;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        progress_.progressed(false);
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      return error_code(err, asio::error::get_system_category());
    }
    return {};
  }

  // `flush` without waiting, when the socket takes all of the output at once (most answers
  // fit its buffer): false when some is left for `flush` to write. A failed send ends the
  // output as `flush` does and leaves its error in `flush_failed_`.
  bool flush_at_once() {
    if (out_.empty()) {
      drop_pending(http::BodyEnd::Complete);
      return true;
    }
    if constexpr (kTcp) {
      std::size_t sent = 0;
      const std::array<asio::const_buffer, 1> bufs{asio::buffer(out_)};
      const error_code ec = send_now(bufs, sent);
      bytes_->add_sent(sent);
      if (!ec && sent < out_.size()) {
        out_.erase(0, sent);
        return false;
      }
      out_.clear();
      drop_pending(ec ? http::BodyEnd::Dropped : http::BodyEnd::Complete);
      flush_failed_ = ec;
      return true;
    } else {
      return false;
    }
  }

  // Writes the buffered output (and `extra` after it); the bodies it carried then count as sent.
  asio::awaitable<error_code> flush(std::string_view extra = {}) {
    if (out_.empty() && extra.empty()) {
      drop_pending(http::BodyEnd::Complete);
      co_return error_code{};
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra)};
    auto [ec, n] = co_await write_all(bufs);
    bytes_->add_sent(n);
    out_.clear();
    drop_pending(ec ? http::BodyEnd::Dropped : http::BodyEnd::Complete);
    co_return ec;
  }

  // Writes all of `bufs`; every piece the client takes counts as progress.
  template <std::size_t N>
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(
      std::array<asio::const_buffer, N> bufs) {
    progress_.progressed(true);
    auto more = [this](const error_code& ec, std::size_t n) {
      progress_.progressed(true);
      return asio::transfer_all()(ec, n);
    };
    std::tuple<error_code, std::size_t> result;
    if constexpr (kTcp) {
      // What the socket takes at once needs no completion; only the rest waits for room.
      std::size_t sent = 0;
      if (const error_code ec = send_now(bufs, sent); ec || sent == asio::buffer_size(bufs)) {
        progress_.progressed(false);
        co_return std::tuple{ec, sent};
      }
      std::size_t skip = sent;
      for (auto& b : bufs) {
        const std::size_t used = std::min(skip, b.size());
        b += used;
        skip -= used;
      }
      result = co_await asio::async_write(socket_, bufs, more, asio::as_tuple(asio::use_awaitable));
      std::get<1>(result) += sent;
    } else {
      result = co_await asio::async_write(
          socket_, bufs, more,
          asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    }
    progress_.progressed(false);
    co_return result;
  }

  // The vector keeps its room: every answer passes through it.
  void drop_pending(http::BodyEnd end) {
    std::swap(pending_, finishing_);
    for (auto& b : finishing_) b.finish(end);
    finishing_.clear();
  }

  // After answering a request whose rest was not read: read and discard for a moment, so the
  // system does not reset the connection (and lose the answer) over unread bytes.
  asio::awaitable<void> linger() {
    reading_ = true;
    deadline_ = Clock::now() + std::min<std::chrono::nanoseconds>(options_.header_timeout,
                                                                  std::chrono::seconds(2));
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < 1024 * 1024) {
      auto [ec, n] = co_await read_some(asio::buffer(sink));
      if (ec) break;
      total += n;
      bytes_->add_received(n);
    }
  }

  Socket socket_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  http::ServicePtr service_;
  core::StopSignal stop_;
  ServeOptions options_;
  std::shared_ptr<transport::ByteCounter> bytes_;
  // Before the place, which reads it until it goes.
  WaitingState waiting_state_;
  std::shared_ptr<WaitingPlace> place_;
  beast::flat_buffer in_;
  // Its room is the last member (a plain array, there from the start): the members every
  // request reads stay together in a few lines rather than on both sides of 2 KiB.
  std::pmr::monotonic_buffer_resource head_arena_{head_room_.data(), head_room_.size(),
                                                  std::pmr::new_delete_resource()};
  std::string out_;
  std::vector<http::Body> pending_;
  std::vector<http::Body> finishing_;
  asio::cancellation_signal stop_cancel_;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;
  Clock::time_point deadline_{};
  WriteProgress progress_;
  int queued_ = -1;
  Clock::time_point queue_moved_at_{};
  bool reading_ = false;
  bool idle_ = false;
  bool stopping_ = false;
  bool timed_out_ = false;
  bool write_stalled_ = false;
  bool answering_ = false;
  bool closed_ = false;
  bool first_read_ = true;
  // An answer streams; the client is watched meanwhile; it closed or reset while it streamed.
  bool streaming_ = false;
  bool stream_sized_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  // In the waiting list; reading a head; the place went to another connection.
  bool waiting_ = false;
  bool head_read_ = false;
  bool given_away_ = false;
  // What `flush_at_once` failed with, for the read that follows it.
  error_code flush_failed_;
  bool linger_ = false;
  std::array<std::byte, kHeadRoom> head_room_;
};

}  // namespace

void refuse_busy(tcp::socket& socket) {
  const int fd = socket.native_handle();
  // What the client has sent is read first: a close over unread bytes resets the connection,
  // and the client may lose the answer.
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  const std::string answer = simple_error(503, "internal", "too many connections");
  [[maybe_unused]] const auto sent =
      ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  error_code ignored;
  socket.close(ignored);
}

bool client_went_away(const ServeEnd& end) noexcept {
  if (end.timed_out || end.write_stalled) return true;
  const error_code& ec = end.error;
  if (ec == bhttp::error::partial_message || ec == asio::error::operation_aborted ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
      ec == asio::error::broken_pipe || ec == asio::error::timed_out ||
      ec == asio::error::bad_descriptor) {
    return true;
  }
  return false;
}

asio::awaitable<ServeEnd> serve_http(tcp::socket socket, http::ServicePtr service,
                                     core::StopSignal stop, ServeOptions options,
                                     std::shared_ptr<transport::ByteCounter> bytes,
                                     std::shared_ptr<WaitingPlace> place) {
  auto ex = socket.get_executor();
  auto conn = std::make_shared<Connection<tcp::socket>>(
      std::move(socket), std::move(ex), std::move(service), std::move(stop), options,
      std::move(bytes), std::move(place));
  co_return co_await conn->run();
}

asio::awaitable<ServeEnd> serve_http(quic::Stream stream, http::ServicePtr service,
                                     core::StopSignal stop, ServeOptions options,
                                     std::shared_ptr<transport::ByteCounter> bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection<quic::Stream>>(std::move(stream), std::move(ex),
                                                         std::move(service), std::move(stop),
                                                         options, std::move(bytes));
  co_return co_await conn->run();
}

}  // namespace keel::transport::serve
