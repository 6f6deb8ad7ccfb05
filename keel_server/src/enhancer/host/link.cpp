/*
 * Sends one HTTP request to an enhancer worker and returns its answer, either whole or as a head
 * with the body still to be read. `request` and `request_stream` find a worker, then run `link` or
 * `link_stream` on a strand of their own. Both retry the connect while the worker comes up, under
 * one deadline whose timer closes the socket and sets a flag; the flag is looked at before the
 * error code, so that a closed socket is reported as a timeout. A streamed body shares its `Flow`
 * with the reads that drain it, and its deadline keeps running meanwhile.
 */
#include "keel/server/enhancer/link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <span>
#include <vector>

#include "enhancer/host/host_impl.hpp"
#include "keel/transport/http/splice.hpp"

namespace keel::server::enhancer {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = transport::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes an awaited operation give its error code back as the first element of a tuple, bound as
// `[ec]` or `[ec, n]`, where plain `use_awaitable` would throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Callers that have a deadline test its flag first: once the timer has closed the socket, the code
// here would only say that the operation was cancelled.
core::IoError exchange_error(const boost::system::error_code& ec) {
  return core::IoError::message(core::IoErrorKind::Other,
                                "enhancer exchange failed: " + ec.message());
}

// Copies the value, so the answer does not depend on the parser's memory. An absent header gives
// none, while one that is present but empty gives an empty string.
std::optional<std::string> header(const bhttp::fields& f, bhttp::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string(it->value());
}

// A fresh close-on-exec socket for the next attempt.
tl::expected<void, core::IoError> open_socket(tcp::socket& s, const tcp::endpoint& to) {
  boost::system::error_code ec;
  // The same socket object is reopened for each attempt because the deadline's handler holds a
  // pointer to it; a new object would be out of the timer's reach.
  if (s.is_open()) s.close(ec);
  const int family = to.address().is_v6() ? AF_INET6 : AF_INET;
  // The flag is set as the descriptor is created, which leaves no moment in which a child process
  // started on another thread could inherit it.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(core::IoError::from_errno(errno));
  // The socket owns `fd` only once this succeeds, so the failure path has to close it by hand.
  s.assign(to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(core::IoError::from_errno(ec.value()));
  }
  return {};
}

// Both members are shared because cancelling a timer does not recall a handler already queued: it
// may still run after `link` has returned and its frame is gone.
struct Deadline {
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
};

// The connect attempts and the exchange, on one strand, under one deadline that closes the
// socket when it passes.
asio::awaitable<tl::expected<WorkerAnswer, EnhancerError>> link(
    EnhancerHost* host, unsigned slot, WorkerTarget target, Clock::time_point deadline,
    http::Method method, std::string path, std::optional<std::string> range,
    std::chrono::milliseconds retry_pause) {
  auto ex = co_await asio::this_coro::executor;
  Deadline d{std::make_shared<tcp::socket>(ex)};
  asio::steady_timer limit(ex);
  limit.expires_at(deadline);
  limit.async_wait([socket = d.socket, fired = d.fired](boost::system::error_code ec) {
    // A cancelled or destroyed timer also calls the handler, with an error; only a real expiry may
    // set the flag and close the socket.
    if (ec) return;
    *fired = true;
    socket->close(ec);
  });
  auto timed_out = [](const char* text) {
    return tl::unexpected(
        EnhancerError::io_error(core::IoError::message(core::IoErrorKind::TimedOut, text)));
  };
  for (;;) {
    // The timer fires once. If it did so during the pause below, a socket opened now would have
    // nothing left to close it, so the flag is tested before each attempt.
    if (*d.fired || Clock::now() >= deadline) co_return timed_out("enhancer connect timed out");
    if (auto opened = open_socket(*d.socket, target.addr); !opened) {
      co_return tl::unexpected(EnhancerError::io_error(opened.error()));
    }
    auto [ec] = co_await d.socket->async_connect(target.addr, kTuple);
    // Tested even when the connect succeeded, since the deadline may have closed the socket before
    // this coroutine resumed.
    if (*d.fired) co_return timed_out("enhancer connect timed out");
    if (!ec) break;
    // A failed connect is tried again only while the target's start-up window is open and its
    // process lives. Without `ready_until`, as for a target that is not starting, the first
    // failure is final.
    if (target.ready_until && Clock::now() < *target.ready_until && host->is_worker_alive(slot)) {
      asio::steady_timer pause(ex);
      pause.expires_after(retry_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    // On POSIX systems a failed connect carries the plain errno value, so it can be turned back
    // into an error of that kind.
    co_return tl::unexpected(EnhancerError::io_error(core::IoError::from_errno(ec.value())));
  }
  // `next_generation` counts from 1, so a target with generation 0 carries no number to note an
  // answer for.
  if (target.generation != 0) host->note_answered(slot, target.generation);
  boost::system::error_code ignored;
  d.socket->set_option(tcp::no_delay(true), ignored);
  // `exchange` knows no time limit; what ends a stalled one is the timer closing the socket under
  // it.
  auto answer = co_await exchange(*d.socket, method, path,
                                  range ? std::optional<std::string_view>(*range) : std::nullopt);
  limit.cancel();
  // The flag wins over the answer: if the deadline passed just as the last bytes came in, the
  // result is still a timeout.
  if (*d.fired) co_return timed_out("enhancer request timed out");
  if (!answer) co_return tl::unexpected(EnhancerError::io_error(answer.error()));
  co_return std::move(*answer);
}

// One connection of a streamed answer: the socket, its deadline and the parser whose body is
// read as the client takes it. Every operation on the socket runs on `strand`, where the
// deadline's timer closes it too.
struct Flow {
  // Socket and timer are built on the strand, so their handlers run there and `fired` can be a
  // plain bool.
  explicit Flow(asio::strand<asio::any_io_executor> s) : strand(s), socket(s), limit(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  asio::steady_timer limit;
  bool fired = false;
  // Reading the head may also pull in the first body bytes. They must be taken from here before
  // anything more is read off the socket, or the body would lose its start.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
};

// An upper bound for one piece, not a promised size: a read returns as soon as some bytes are
// there.
constexpr std::size_t kStreamPiece = 1024 * 1024;

// Reads body bytes into `into` (at most its size); the count read, 0 at the end of the body.
asio::awaitable<tl::expected<std::size_t, core::IoError>> read_piece(std::shared_ptr<Flow> f,
                                                                     std::span<char> into) {
  // Goes through the parser, which undoes chunked coding and applies the body limit; `read_raw`
  // does neither and needs a stated length.
  if (f->parser.is_done()) co_return std::size_t{0};
  auto& body = f->parser.get().body();
  body.data = into.data();
  body.size = into.size();
  auto [ec, n] = co_await bhttp::async_read(f->socket, f->buffer, f->parser, kTuple);
  // The parser reports this when `into` is full and the body goes on, which is the normal end of a
  // piece and not a failure.
  if (ec == bhttp::error::need_buffer) ec = {};
  if (f->fired) {
    co_return tl::unexpected(
        core::IoError::message(core::IoErrorKind::TimedOut, "enhancer request timed out"));
  }
  if (ec) co_return tl::unexpected(exchange_error(ec));
  // The parser lowers `body.size` to the room left: with 65536 offered and 55536 left over, 10000
  // bytes were read.
  co_return into.size() - body.size;
}

// Body bytes of a stated length straight off the socket, after those the head's read left in
// the buffer: the count read, 0 at the end of the stream.
asio::awaitable<tl::expected<std::size_t, core::IoError>> read_raw(std::shared_ptr<Flow> f,
                                                                   std::span<char> into) {
  // Buffered bytes are returned on their own without waiting for the socket: if the head's read
  // left 300, the first call gives at most those 300.
  if (f->buffer.size() > 0) {
    const std::size_t n =
        asio::buffer_copy(asio::buffer(into.data(), into.size()), f->buffer.data());
    f->buffer.consume(n);
    co_return n;
  }
  auto [ec, n] = co_await f->socket.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
  if (f->fired) {
    co_return tl::unexpected(
        core::IoError::message(core::IoErrorKind::TimedOut, "enhancer request timed out"));
  }
  // The end of the stream is not judged here. `next` knows how many bytes are still due and turns
  // a 0 into an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return tl::unexpected(exchange_error(ec));
  co_return n;
}

// The rest of a worker's body moved to the client's socket in the kernel, on the flow's strand
// (where the deadline may close the worker's socket between steps).
asio::awaitable<http::SpliceEnd> splice_flow(std::shared_ptr<Flow> f, http::SpliceSink& sink,
                                             std::uint64_t length) {
  const auto timed_out = [] {
    return core::IoError::message(core::IoErrorKind::TimedOut, "enhancer request timed out");
  };
  boost::system::error_code ec;
  // System calls made directly on the descriptor then return at once when no data is there,
  // instead of holding up the thread that runs the strand.
  f->socket.native_non_blocking(true, ec);
  if (ec) {
    http::SpliceEnd end;
    end.failed = f->fired ? timed_out() : exchange_error(ec);
    co_return end;
  }
  http::SpliceFrom from;
  // Looks the descriptor up when called instead of keeping its number: after the deadline closes
  // the socket, the system may give that number to another file.
  from.fd = [f, timed_out]() -> tl::expected<int, core::IoError> {
    if (f->fired) return tl::unexpected(timed_out());
    if (!f->socket.is_open()) return tl::unexpected(exchange_error(asio::error::bad_descriptor));
    return f->socket.native_handle();
  };
  from.readable = [f, timed_out]() -> asio::awaitable<std::optional<core::IoError>> {
    // Waits for readiness without reading, so the bytes stay in the socket to be moved from there.
    auto [wec] = co_await f->socket.async_wait(tcp::socket::wait_read, kTuple);
    if (f->fired) co_return timed_out();
    if (wec) co_return exchange_error(wec);
    co_return std::nullopt;
  };
  from.ended_early = "the enhancer's answer ended early";
  // `head` is a view into the flow's buffer, so the buffer must stay untouched until
  // `splice_between` returns and is emptied only afterwards. `length` counts these bytes too.
  const auto held = f->buffer.data();
  const std::string_view head(static_cast<const char*>(held.data()), held.size());
  auto end = co_await http::splice_between(std::move(from), sink, head, length);
  f->buffer.consume(f->buffer.size());
  co_return end;
}

// The rest of a worker's body, one piece at a time, or moved in the kernel.
class StreamedBody final : public http::BodySource {
 public:
  // `length` is the whole body as the worker stated it. `sent_` counts what was handed on by
  // either way of reading, so the two can follow one another.
  StreamedBody(std::shared_ptr<Flow> flow, std::uint64_t length)
      : flow_(std::move(flow)), length_(length) {}
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;
  ~StreamedBody() override {
    // The deadline and the socket go with the last owner, on their strand.
    asio::post(flow_->strand, [f = flow_] {
      f->limit.cancel();
      boost::system::error_code ignored;
      f->socket.close(ignored);
    });
  }

  // The full length, which does not shrink as pieces are taken.
  std::optional<std::uint64_t> size() const override { return length_; }

  bool can_splice() const noexcept override { return true; }

  asio::awaitable<http::SpliceEnd> splice_to(http::SpliceSink& sink, std::uint64_t) override {
    // Only what `next` has not yet delivered is asked for. The move runs on the flow's strand, so
    // `sink` and this object must outlive the wait.
    auto moving = asio::co_spawn(flow_->strand, splice_flow(flow_, sink, length_ - sent_),
                                 asio::use_awaitable);
    auto end = co_await std::move(moving);
    // Counted even when the move failed part way, as those bytes have already left.
    sent_ += end.sent;
    co_return end;
  }

  // An empty view means the body is complete. Any other view points into `piece_` and holds only
  // until the following call overwrites it.
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    if (sent_ >= length_) co_return std::string_view{};
    // Allocated on the first call, so a body that is only spliced never costs this memory.
    if (piece_.empty()) piece_.resize(kStreamPiece);
    // Never asks beyond the stated length: with 2621440 bytes in all and 2097152 sent, the last
    // request is for 524288 and not a full piece.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), length_ - sent_));
    auto reading = asio::co_spawn(
        flow_->strand, read_raw(flow_, std::span<char>(piece_.data(), want)), asio::use_awaitable);
    auto n = co_await std::move(reading);
    if (!n) co_return tl::unexpected(std::move(n.error()));
    // Bytes are still due at this point, so an end of stream is an error; passed on as an empty
    // view it would make a cut body look complete.
    if (*n == 0) {
      co_return tl::unexpected(core::IoError::message(core::IoErrorKind::UnexpectedEof,
                                                      "the enhancer's answer ended early"));
    }
    sent_ += *n;
    co_return std::string_view(piece_.data(), *n);
  }

 private:
  std::shared_ptr<Flow> flow_;
  std::uint64_t length_;
  std::uint64_t sent_ = 0;
  std::vector<char> piece_;
};

// Connects, sends the request and reads the head; a body that is not to be streamed is read
// whole (bounded).
asio::awaitable<tl::expected<WorkerStream, EnhancerError>> link_stream(
    EnhancerHost* host, unsigned slot, WorkerTarget target, Clock::time_point deadline,
    http::Method method, std::string path, std::optional<std::string> range,
    std::chrono::milliseconds retry_pause) {
  auto ex = co_await asio::this_coro::executor;
  // This strand is layered over the coroutine's own executor, which `request_stream` makes a
  // strand as well, so the timer's handler and this coroutine do not overlap.
  auto f = std::make_shared<Flow>(asio::strand<asio::any_io_executor>(ex));
  f->limit.expires_at(deadline);
  // The flow owns the timer, so a shared pointer in its handler would keep flow and socket alive
  // until the deadline even after the last user let go.
  f->limit.async_wait([weak = std::weak_ptr<Flow>(f)](boost::system::error_code ec) {
    auto flow = weak.lock();
    if (ec || !flow) return;
    flow->fired = true;
    flow->socket.close(ec);
  });
  auto timed_out = [](const char* text) {
    return tl::unexpected(
        EnhancerError::io_error(core::IoError::message(core::IoErrorKind::TimedOut, text)));
  };
  // Follows the same retry rules as the loop in `link`.
  for (;;) {
    if (f->fired || Clock::now() >= deadline) co_return timed_out("enhancer connect timed out");
    if (auto opened = open_socket(f->socket, target.addr); !opened) {
      co_return tl::unexpected(EnhancerError::io_error(opened.error()));
    }
    auto [ec] = co_await f->socket.async_connect(target.addr, kTuple);
    if (f->fired) co_return timed_out("enhancer connect timed out");
    if (!ec) break;
    if (target.ready_until && Clock::now() < *target.ready_until && host->is_worker_alive(slot)) {
      asio::steady_timer pause(ex);
      pause.expires_after(retry_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    co_return tl::unexpected(EnhancerError::io_error(core::IoError::from_errno(ec.value())));
  }
  if (target.generation != 0) host->note_answered(slot, target.generation);
  boost::system::error_code ignored;
  f->socket.set_option(tcp::no_delay(true), ignored);

  bhttp::request<bhttp::empty_body> req;
  req.version(11);
  req.method_string(http::method_text(method));
  req.target(path);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::connection, "close");
  if (range) req.set(bhttp::field::range, *range);
  auto fail = [&](boost::system::error_code ec) {
    if (f->fired) return timed_out("enhancer request timed out");
    return tl::unexpected(EnhancerError::io_error(exchange_error(ec)));
  };
  if (auto [ec, n] = co_await bhttp::async_write(f->socket, req, kTuple); ec) co_return fail(ec);
  f->parser.body_limit(kWorkerBodyLimit);
  // An answer to HEAD may state a length but has no body; without this the parser would wait for
  // bytes that do not come.
  if (method == http::Method::Head) f->parser.skip(true);
  if (auto [ec, n] = co_await bhttp::async_read_header(f->socket, f->buffer, f->parser, kTuple);
      ec) {
    co_return fail(ec);
  }
  const auto& res = f->parser.get();
  WorkerStream out;
  out.head.status = static_cast<std::uint16_t>(res.result_int());
  out.head.content_type = header(res, bhttp::field::content_type);
  out.head.content_length = header(res, bhttp::field::content_length);
  out.head.content_range = header(res, bhttp::field::content_range);
  out.head.retry_after = header(res, bhttp::field::retry_after);
  const auto length = f->parser.content_length();
  // A GET answered 206 with a length of 1000 is streamed. A 404, or a 200 without a length, is
  // read whole below, and a body of length 0 is already done.
  const bool stream = method != http::Method::Head && !f->parser.is_done() && length &&
                      (out.head.status == 200 || out.head.status == 206);
  if (stream) {
    // The timer is left running on purpose of the deadline: it also covers the body, including the
    // time the caller takes between pieces.
    out.rest = std::make_unique<StreamedBody>(f, *length);
    co_return out;
  }
  // Error answers and bodies without a length are small: read them whole.
  std::vector<char> piece(64 * 1024);
  // The parser's body limit bounds this loop; a body that exceeds it fails the whole request
  // instead of being cut short.
  while (method != http::Method::Head && !f->parser.is_done()) {
    auto n = co_await read_piece(f, piece);
    if (!n) {
      if (f->fired) co_return timed_out("enhancer request timed out");
      co_return tl::unexpected(EnhancerError::io_error(std::move(n.error())));
    }
    if (*n == 0) break;
    out.head.body.append(piece.data(), *n);
  }
  f->limit.cancel();
  co_return out;
}

// The worker, or the probe text that says why there is none.
asio::awaitable<tl::expected<WorkerTarget, std::string>> resolve_on(EnhancerHost* host,
                                                                    unsigned slot,
                                                                    std::uint16_t port) {
  // Runs on the blocking pool, because resolving may have to probe the program or start a worker.
  if (auto target = host->resolve_target(slot, port)) co_return std::move(*target);
  co_return tl::unexpected(host->probe_status().text);
}

// Checks the request's texts and finds its worker: a running one at once, else on the blocking
// pool, where a probe or a start may block.
asio::awaitable<tl::expected<WorkerTarget, EnhancerError>> request_target(
    EnhancerHost* host, std::optional<WorkerTarget> running, asio::any_io_executor blocking,
    unsigned slot, std::uint16_t port, const std::string& path,
    const std::optional<std::string>& range) {
  // Both texts go into the request as they are, so a line break in one could add headers of its
  // own. They are checked before a worker is looked for or started.
  if (!passable_path(path) || (range && !passable_range(*range))) {
    co_return tl::unexpected(EnhancerError::io_error(core::IoError::message(
        core::IoErrorKind::InvalidInput, "a worker request must be visible ASCII")));
  }
  if (running) co_return std::move(*running);
  // Only the lookup runs on the blocking pool; the caller then resumes on its own executor.
  auto found = co_await asio::co_spawn(blocking, resolve_on(host, slot, port), asio::use_awaitable);
  if (!found) co_return tl::unexpected(EnhancerError::unavailable(std::move(found.error())));
  co_return std::move(*found);
}

}  // namespace

// Spaces are allowed here, unlike in a path. "bytes=0-99" passes; an empty value, a tab, a line
// break or a byte above 0x7e does not.
bool passable_range(std::string_view value) noexcept {
  if (value.empty() || value.size() > kRangeValueLimit) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool passable_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    // The range starts after the space, which would end the target within the request line: "/a b"
    // is refused, "/a%20b" passes.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// `path` and `range` are views, so the caller must keep their texts alive until the answer is
// there; `link` holds them in its own frame.
asio::awaitable<tl::expected<WorkerAnswer, core::IoError>> exchange(
    tcp::socket& socket, http::Method method, std::string_view path,
    std::optional<std::string_view> range) {
  bhttp::request<bhttp::empty_body> req;
  req.version(11);
  req.method_string(http::method_text(method));
  req.target(path);
  req.set(bhttp::field::host, "127.0.0.1");
  // One request per connection, so bytes left in the local buffer afterwards need not be kept.
  req.set(bhttp::field::connection, "close");
  if (range) req.set(bhttp::field::range, *range);
  if (auto [ec, n] = co_await bhttp::async_write(socket, req, kTuple); ec) {
    co_return tl::unexpected(exchange_error(ec));
  }
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kWorkerBodyLimit);
  if (method == http::Method::Head) parser.skip(true);
  if (auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple); ec) {
    co_return tl::unexpected(exchange_error(ec));
  }
  auto& res = parser.get();
  WorkerAnswer out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.content_type = header(res, bhttp::field::content_type);
  out.content_length = header(res, bhttp::field::content_length);
  out.content_range = header(res, bhttp::field::content_range);
  out.retry_after = header(res, bhttp::field::retry_after);
  // For HEAD the body stays empty, while `content_length` still carries what the worker stated.
  if (method != http::Method::Head) out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<tl::expected<WorkerAnswer, EnhancerError>> EnhancerHost::request(
    unsigned slot, std::uint16_t companion_port, std::chrono::nanoseconds time_limit,
    http::Method method, std::string path, std::optional<std::string> range) {
  // `running_target` never blocks and may be called right here; when it finds none, the lookup
  // moves to the blocking pool.
  auto target = co_await request_target(this, impl_->running_target(slot, companion_port),
                                        impl_->blocking, slot, companion_port, path, range);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // The limit counts from here: a probe and a start of a cold worker are not the request's
  // time, the connect retries while it comes up are.
  const auto deadline = Clock::now() + time_limit;
  auto home = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(home);
  // `link` and its timer share this strand, so the handler cannot close the socket while `link` is
  // in the middle of a step.
  auto result = co_await asio::co_spawn(strand,
                                        link(this, slot, *target, deadline, method, std::move(path),
                                             std::move(range), impl_->cfg.connect_retry),
                                        asio::use_awaitable);
  co_return result;
}

// Returns once the head is in, or the whole body when it is not streamed. With a streamed body,
// `time_limit` goes on counting after the return, so it has to allow for the transfer too.
asio::awaitable<tl::expected<WorkerStream, EnhancerError>> EnhancerHost::request_stream(
    unsigned slot, std::uint16_t companion_port, std::chrono::nanoseconds time_limit,
    http::Method method, std::string path, std::optional<std::string> range) {
  auto target = co_await request_target(this, impl_->running_target(slot, companion_port),
                                        impl_->blocking, slot, companion_port, path, range);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // The limit counts from here: a probe and a start of a cold worker are not the request's
  // time, the connect retries while it comes up are.
  const auto deadline = Clock::now() + time_limit;
  auto home = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(home);
  auto result =
      co_await asio::co_spawn(strand,
                              link_stream(this, slot, *target, deadline, method, std::move(path),
                                          std::move(range), impl_->cfg.connect_retry),
                              asio::use_awaitable);
  co_return result;
}

}  // namespace keel::server::enhancer
