/*
 * Accepts QUIC connections and serves each one according to the ALPN label it negotiated, with
 * HTTP tunnels as the default. serve runs the accept loop and gives each connection its own
 * strand; serve_connection completes the handshake, reads the peer key and hands over to the
 * matching exchange or to serve_tunnel. A tunnel runs a periodic tick and a removal watcher beside
 * its stream loop, all sharing one Tunnel object on the connection's strand, while each HTTP
 * stream gets a strand of its own. Shutdown goes in order: stop accepting, drain what is running,
 * then close.
 */
#include "keel/server/remote/door/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "keel/core/log.hpp"
#include "keel/server/remote/door/connections.hpp"
#include "keel/server/remote/door/extensions.hpp"
#include "keel/server/remote/door/pairing.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/link_meter.hpp"
#include "remote_door/within.hpp"

namespace keel::server::remote::door {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
namespace quic = transport::quic;
namespace serve = transport::serve;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Applies twice to a successful exchange, once to the exchange and once to the peer's close, so
// such a connection can last up to 30 seconds.
constexpr auto kExchangeLimit = std::chrono::seconds(15);
constexpr auto kTick = std::chrono::seconds(5);
constexpr auto kTunnelHomeWait = std::chrono::seconds(1);
constexpr std::string_view kPairLabel = "vorelan/pair/1";
constexpr std::string_view kJoinLabel = "vorelan/join/1";
constexpr std::string_view kLobbyLabel = "vorelan/lobby/1";
// These labels are compared whole with the negotiated one; a label that matches none is served as
// a tunnel.
constexpr std::string_view kWebrtcLabel = "vorelan/webrtc/1";

bool io_error_of_client(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::not_connected || ec == asio::error::broken_pipe ||
         ec == asio::error::timed_out || ec == asio::error::eof;
}

std::string end_text(const serve::ServeEnd& end) {
  // The flags come first because the error code need not describe a timeout or a stall.
  if (end.timed_out) return "header read timeout";
  if (end.write_stalled) return "response write stalled";
  return end.error.message();
}

asio::awaitable<void> wait_peer_close(std::shared_ptr<quic::Connection> conn) {
  auto closing = conn->wait_closed();
  co_await within(std::move(closing), kExchangeLimit);
}

// What one tunnel connection keeps while it is served; its side tasks share it.
struct Tunnel {
  Tunnel(std::shared_ptr<quic::Connection> c, std::string d, DoorContext x,
         asio::any_io_executor ex)
      : conn(std::move(c)), link(conn), device(std::move(d)), ctx(std::move(x)), ticker(ex) {}

  // Must stay declared before `link`: members are built in declaration order, and `link` is made
  // from this member after the constructor argument was moved away.
  std::shared_ptr<quic::Connection> conn;
  QuicLink link;
  std::string device;
  DoorContext ctx;
  HomeState home;
  TransportLog log;
  Carried carried;
  std::string logged_path;
  asio::steady_timer ticker;
  // A cancellation signal has one slot and one handler at a time, so the accept, the removal
  // watcher and the stop wait each need their own.
  asio::cancellation_signal accept_cancel;
  asio::cancellation_signal removal_cancel;
  asio::cancellation_signal stop_cancel;
  // Set by server shutdown: no new streams, but running ones may drain. `ended` means this
  // connection is over and its side tasks must leave.
  bool stopping = false;
  bool ended = false;
};

// The 5-second tick, the first at once: usage, the transport log, the path event, the home
// check.
asio::awaitable<void> tick(std::shared_ptr<Tunnel> t) {
  for (;;) {
    // Catches an end that came while no timer wait was pending, when cancelling the timer has
    // nothing to interrupt.
    if (t->ended) co_return;
    const std::string_view kind = path_name(t->link, t->ctx.home_test);
    t->carried.count(*t->ctx.hub, kind);
    t->log.tick(t->link, t->device);
    // `logged_path` starts empty and a path name never is, so the first pass logs the starting
    // path.
    if (kind != t->logged_path) {
      KEEL_INFO("remote connection path device={} path={} paths={}", t->device, kind,
                describe_paths(t->link));
      t->logged_path = std::string(kind);
    }
    if (update_home_or_close(t->home, t->link, t->ctx, t->device) == HomeVerdict::Closed) {
      t->ended = true;
      co_return;  // the closed connection ends the accepting
    }
    t->ticker.expires_after(kTick);
    auto [ec] = co_await t->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    // The tunnel cancels the timer when its stream loop ends, which wakes this wait with an error.
    if (ec) co_return;
  }
}

asio::awaitable<void> watch_removal(std::shared_ptr<Tunnel> t,
                                    core::WatchReceiver<std::uint64_t> removals) {
  // A removal since the paired check is seen at once.
  if (!t->ctx.hub->device(t->device)) {
    KEEL_INFO("closed a device that was removed device={}", t->device);
    t->ended = true;
    t->conn->close(403, "removed");
    co_return;
  }
  for (;;) {
    bool alive = false;
    try {
      alive = co_await removals.changed();
    } catch (const boost::system::system_error&) {
      co_return;  // the tunnel ended
    }
    if (t->ended) co_return;
    // The notice doesn't say whose removal it was, so the device is looked up again and a removal
    // of another one leaves this connection open. A false result from the wait closes it too.
    if (!alive || !t->ctx.hub->device(t->device)) {
      KEEL_INFO("closed a device that was removed device={}", t->device);
      t->ended = true;
      t->conn->close(403, "removed");
      co_return;
    }
  }
}

// In an optional: what a spawned coroutine gives back must be default-constructible.
asio::awaitable<std::optional<tl::expected<quic::Stream, error_code>>> next_stream(
    std::shared_ptr<Tunnel> t) {
  // A cancellation reaches just the accept that is pending when it is emitted. If the stop falls
  // between two rounds, this flag keeps the next accept from waiting on.
  if (t->stopping) co_return tl::unexpected(error_code(asio::error::operation_aborted));
  co_return co_await t->conn->accept_stream();
}

}  // namespace

bool stream_ended_by_client(const serve::ServeEnd& end) noexcept {
  // Timeouts and stalls count as the client's doing whatever the error code says.
  if (end.timed_out || end.write_stalled) return true;
  const error_code& ec = end.error;
  if (ec == boost::beast::http::error::partial_message || ec == asio::error::operation_aborted) {
    return true;
  }
  // The transport's ends of a stream: the device reset it or its connection went.
  if (ec.category() == quic::quic_category()) {
    return ec == quic::QuicError::StreamReset || ec == quic::QuicError::ClosedByPeer ||
           ec == quic::QuicError::ClosedLocally || ec == quic::QuicError::IdleTimeout ||
           ec == quic::QuicError::StatelessReset;
  }
  return io_error_of_client(ec);
}

asio::awaitable<void> serve_stream(quic::Stream stream, http::ServicePtr pipeline,
                                   std::chrono::nanoseconds header_timeout, core::StopSignal stop,
                                   std::shared_ptr<transport::ByteCounter> bytes) {
  serve::ServeOptions options;
  options.header_timeout = header_timeout;
  // Read before the stream is moved into the server, as the log lines below still need it.
  const auto id = stream.id();
  auto serving = serve::serve_http(std::move(stream), std::move(pipeline), std::move(stop), options,
                                   std::move(bytes));
  const serve::ServeEnd end = co_await std::move(serving);
  if (end.failed) co_return;  // logged where it was caught
  // Cancelled after the drain period: nothing to say.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  // A clean end has no error and neither flag set, and isn't logged.
  if (!end.error && !end.timed_out && !end.write_stalled) co_return;
  if (stream_ended_by_client(end)) {
    KEEL_DEBUG("remote stream ended by the client stream={} error={}", id, end_text(end));
  } else {
    KEEL_DEBUG("remote stream failed stream={} error={}", id, end_text(end));
  }
}

// GCC 12 takes the coroutine frame's own operator delete for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve_tunnel(std::shared_ptr<quic::Connection> conn, std::string device,
                                   DoorContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Watched from before the paired check, so a removal in between is never missed.
  auto removals = ctx.hub->removals();
  const auto paired = ctx.hub->device(device);
  if (!paired) {
    KEEL_INFO("refused a device that is not paired device={}", device);
    conn->close(403, "not paired");
    co_return;
  }
  auto t = std::make_shared<Tunnel>(conn, device, ctx, ex);

  // A device at home usually has its local path within the first second.
  const auto since = SteadyClock::now();
  bool at_home = on_local_path(t->link, ctx.home_test);
  // Only a home path ends this wait early, so a device that is away spends the full second here
  // before its streams are accepted.
  while (!at_home && SteadyClock::now() - since < kTunnelHomeWait) {
    asio::steady_timer poll(ex, kHomePoll);
    co_await poll.async_wait(asio::use_awaitable);
    at_home = on_local_path(t->link, ctx.home_test);
  }
  // Fields in order: no relay stretch yet, home, seen home, outside allowed, device kind. A TV
  // that starts on a home path is thus subject to the relay limit from the beginning.
  t->home = HomeState{std::nullopt, at_home, at_home, ctx.outside, paired->kind};
  ctx.hub->note_seen(device);

  asio::ip::tcp::endpoint registered;
  // For a relayed, loopback or still unknown peer the endpoint stays default-constructed, with the
  // unspecified address and port 0.
  if (const auto peer = peer_of(t->link)) registered = {peer->address(), peer->port()};
  // The guard stays in this frame until the tunnel has drained, so the registration covers the
  // streams' whole life.
  auto guard = ctx.registry->register_tcp(registered);
  const auto& registration = guard.context();

  // The meter goes into a pipeline that streams hold, so it takes a weak pointer and doesn't keep
  // the connection alive; once that is gone it reads 0.
  std::weak_ptr<quic::Connection> weak = conn;
  auto meter = LinkMeter::make(
      [weak] {
        const auto c = weak.lock();
        return c ? c->stats().udp_bytes_sent : std::uint64_t{0};
      },
      ex);
  // Both pipelines are built once and chosen per stream. They differ in the RemoteDevice, which
  // only the away one carries.
  const auto home_pipeline = door_pipeline(ctx.router, registration, DeviceMark{device, {}});
  const auto away_pipeline = door_pipeline(
      ctx.router, registration, DeviceMark{device, RemoteDevice{device, paired->name, meter}});

  // Must be set before the tick is spawned: its first count uses both, and a default `last` would
  // give a false elapsed time. Streams add to this same counter.
  t->carried.counters = registration.bytes;
  t->carried.last = SteadyClock::now();
  serve::ConnectionSet streams(ex);

  asio::co_spawn(ex, tick(t), asio::detached);
  asio::co_spawn(ex, watch_removal(t, std::move(removals)),
                 asio::bind_cancellation_slot(t->removal_cancel.slot(), asio::detached));
  ctx.stop.async_wait(ex, asio::bind_cancellation_slot(
                              t->stop_cancel.slot(), asio::bind_executor(ex, [t](error_code ec) {
                                // An error means the wait was cancelled by the teardown below, not
                                // that the server is stopping.
                                if (ec) return;
                                // The flag is set before the emit, so the loop sees the stop even
                                // if the accept had already completed with a stream.
                                t->stopping = true;
                                t->accept_cancel.emit(asio::cancellation_type::terminal);
                              })));

  for (;;) {
    auto accepting = asio::co_spawn(
        ex, next_stream(t),
        asio::bind_cancellation_slot(t->accept_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    auto [failure, next] = co_await std::move(accepting);
    if (failure || !next || t->stopping || t->ended) break;
    auto& stream = *next;
    if (!stream) {
      KEEL_DEBUG("remote connection ended device={} error={}", device, stream.error().message());
      break;
    }
    // Checked for each stream as well as on the tick, so a device that left home is caught at its
    // next request instead of up to 5 seconds later.
    const HomeVerdict verdict = update_home_or_close(t->home, t->link, ctx, device);
    if (verdict == HomeVerdict::Closed) break;
    if (streams.size() >= kMaxTunnelStreams) {
      // Over the limit just this stream is refused; the connection and its running streams go on.
      stream->reset(0);
      continue;
    }
    // A strand per stream on the underlying runtime lets streams run in parallel; on `ex` they
    // would queue behind one another. The pipeline picked here stays with the stream even if the
    // device changes networks while it runs.
    streams.spawn(asio::make_strand(runtime_of(ex)),
                  serve_stream(std::move(*stream),
                               verdict == HomeVerdict::Home ? home_pipeline : away_pipeline,
                               ctx.header_timeout, ctx.stop, registration.bytes));
  }

  // Set before the cancels, so a side task that wakes for another reason also sees the end and
  // leaves.
  t->ended = true;
  t->ticker.cancel();
  t->removal_cancel.emit(asio::cancellation_type::terminal);
  t->stop_cancel.emit(asio::cancellation_type::terminal);
  // Streams drain before the final count, so the bytes they still move are included, and before
  // the close, which would cut them off.
  co_await serve::wait_for_connections(streams, ctx.drain);
  t->carried.count(*ctx.hub, path_name(t->link, ctx.home_test));
  // Flushed after the last count, so this connection's final record is part of it.
  ctx.hub->usage().flush(ctx.hub->clock()->now_ms());
  conn->close(0, "done");
}
#pragma GCC diagnostic pop

namespace {

// A short exchange under its time limit; then the device has as long again to close.
asio::awaitable<void> run_exchange(std::shared_ptr<quic::Connection> conn,
                                   asio::awaitable<tl::expected<void, std::string>> exchange,
                                   std::string_view failed) {
  auto result = co_await within(std::move(exchange), kExchangeLimit);
  // Two layers: an empty optional is the time limit, and a filled one may still hold the
  // exchange's own error.
  if (result && *result) {
    co_await wait_peer_close(conn);
    co_return;
  }
  KEEL_DEBUG("{} error={}", failed, result ? result->error() : std::string("deadline has elapsed"));
}

}  // namespace

asio::awaitable<void> serve_pairing(std::shared_ptr<quic::Connection> conn, std::string device,
                                    DoorContext ctx) {
  // An asio coroutine doesn't start until it is awaited or spawned, so the time limit covers it
  // from its first step.
  auto exchange = answer_pairing(conn, device, ctx.hub);
  co_await run_exchange(conn, std::move(exchange), "a pairing connection failed");
}

asio::awaitable<void> serve_join(std::shared_ptr<quic::Connection> conn, std::string device,
                                 DoorContext ctx) {
  const auto start = SteadyClock::now();
  // Lives in this frame, which outlasts the exchange: even at the time limit, `within` waits for
  // the cancelled task to finish.
  QuicLink link(conn);
  auto exchange = answer_join(conn, link, ctx.home_test, device, start, ctx.hub);
  co_await run_exchange(conn, std::move(exchange), "a join connection failed");
}

asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> conn, DoorContext ctx) {
  // The peer key and the label are read only after the handshake has completed.
  auto done = co_await conn->handshake();
  if (!done) {
    KEEL_DEBUG("remote handshake failed error={}", done.error().message());
    co_return;
  }
  const auto key = conn->peer_key();
  // A connection without a peer key can't be tied to a device and is dropped without an answer.
  if (!key) co_return;
  std::string device = quic::key_text(*key);
  const std::string label = conn->alpn();
  if (label == kPairLabel) {
    co_await serve_pairing(std::move(conn), std::move(device), std::move(ctx));
  } else if (label == kJoinLabel) {
    co_await serve_join(std::move(conn), std::move(device), std::move(ctx));
  } else if (label == kLobbyLabel) {
    co_await serve_lobby(std::move(conn), std::move(device), std::move(ctx));
  } else if (label == kWebrtcLabel) {
    co_await serve_webrtc(std::move(conn), std::move(device), std::move(ctx));
  } else {
    // Unknown labels end up here too; serve_tunnel itself turns away devices that aren't paired.
    co_await serve_tunnel(std::move(conn), std::move(device), std::move(ctx));
  }
}

asio::awaitable<void> serve(std::shared_ptr<quic::Endpoint> endpoint, DoorContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  serve::ConnectionSet connections(ex);
  // Shared with the stop handler, which may still be queued when this coroutine has finished.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto stop_cancel = std::make_shared<asio::cancellation_signal>();
  auto stopping = std::make_shared<bool>(false);
  ctx.stop.async_wait(
      ex, asio::bind_cancellation_slot(stop_cancel->slot(),
                                       asio::bind_executor(ex, [cancel, stopping](error_code ec) {
                                         if (ec) return;
                                         *stopping = true;
                                         cancel->emit(asio::cancellation_type::terminal);
                                       })));
  for (;;) {
    // Covers a stop that came while no accept was pending and whose cancellation therefore reached
    // nothing.
    if (*stopping) break;
    auto accepting = asio::co_spawn(
        ex, endpoint->accept(),
        asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
    auto [failure, incoming] = co_await std::move(accepting);
    if (failure || !incoming) break;
    // Each connection works on a copy of `ctx` and on its own strand, so a slow one doesn't hold
    // up accepting.
    connections.spawn(asio::make_strand(runtime_of(ex)),
                      serve_connection(std::move(*incoming), ctx));
  }
  // Releases the stop wait when the loop ended for another reason, such as a failed accept.
  stop_cancel->emit(asio::cancellation_type::terminal);
  co_await serve::wait_for_connections(connections, ctx.drain);
  // Closed after the drain, since the connections being drained run over this endpoint.
  endpoint->close();
  // `within` returns an optional of the task's value, which can't be void, hence the bool. The
  // endpoint is a parameter, not a capture, because the lambda object is gone before the coroutine
  // runs.
  auto closing = [](std::shared_ptr<quic::Endpoint> ep) -> asio::awaitable<bool> {
    co_await ep->wait_closed();
    co_return true;
  }(endpoint);
  co_await within(std::move(closing), ctx.drain);
}

}  // namespace keel::server::remote::door
