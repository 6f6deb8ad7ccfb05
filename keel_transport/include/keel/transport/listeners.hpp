#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/registry.hpp"
#include "keel/transport/tcp.hpp"

/// The server's TCP listener: binds 127.0.0.1 at the configured port, accepts, tunes and
/// registers each connection, serves it through the router, and drains when told to stop.
namespace keel::transport::listeners {

using SettingsReceiver = core::WatchReceiver<std::shared_ptr<const core::Settings>>;

/// The socket options of the listener and its connections, from the settings.
transport::tcp::TcpTuning tuning_from(const core::Settings& settings);

/// How many connections a listener serves at once, in all and per client address (IPv4-mapped
/// addresses folded). A new connection beyond either takes the place of the connection that has
/// waited longest for a request (idle between requests, or its head not yet whole), else of the
/// streamed answer that has moved no byte for longest, once that is `stale_stream` or more (an
/// event stream between its pings, a download its client stopped reading): of the same client
/// at its cap, of any at the total. When none can give way (every one is inside a request or an
/// answer that moves), the new one is answered 503 and closed.
struct ConnectionCaps {
  std::size_t total = 8192;
  std::size_t per_peer = 4096;
  std::chrono::nanoseconds stale_stream = std::chrono::milliseconds(250);
};

/// `caps` with the total bounded by what `descriptor_limit` (the soft RLIMIT_NOFILE) leaves
/// room for: a connection may hold a second descriptor (a file or a pipe it sends from), and
/// the rest of the program keeps a reserve. Accepting never runs out of descriptors so.
ConnectionCaps fit_to_descriptors(ConnectionCaps caps, std::uint64_t descriptor_limit);

/// The accept task of a listener, as its owner waits for its end.
class ListenerTask {
 public:
  explicit ListenerTask(core::StopSignal ended) : ended_(std::move(ended)) {}
  /// Completes once the listener has drained.
  boost::asio::awaitable<void> wait() const { return ended_.wait(); }
  bool ended() const noexcept { return ended_.is_stopped(); }

 private:
  core::StopSignal ended_;
};

/// A running listener; owned by the engine until it retires it with `into_drain`.
struct TcpServer {
  /// Raised once the listening socket is closed after a stop (the port is free again).
  std::optional<core::StopSignal> released;
  /// Raised by the owner to stop the listener and its connections.
  core::StopSignal stop;
  ListenerTask task;
  /// The address actually bound.
  boost::asio::ip::tcp::endpoint address;

  /// Gives up the listener and returns its task; raise `stop` first, then await the task.
  ListenerTask into_drain() && { return std::move(task); }
};

/// Makes listeners; one per server.
struct Binder {
  /// When present and it returns a text, binding fails with exactly that text.
  std::function<std::optional<std::string>(const core::Settings&)> pre_bind_check;
  SettingsReceiver settings;
  http::ServicePtr router;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  std::chrono::nanoseconds header_read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds drain_grace = std::chrono::milliseconds(1500);
  /// Where the accept task runs, and the connections when `connection_executors` is empty (a
  /// multi-threaded runtime is fine).
  boost::asio::any_io_executor executor;
  /// See `serve::ServeOptions::write_timeout`.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  /// Fitted to the descriptor limit when the listener binds.
  ConnectionCaps caps;
  /// The connections of programs that are never refused (the server's own window, its
  /// enhancer worker): asked, from the accept task, only of a connection that would be refused
  /// at a cap; true serves it beyond the caps.
  std::function<bool(const boost::asio::ip::tcp::socket&)> never_refused;
  /// When not empty, where the connections run: each accepted one goes to the next in turn, its
  /// socket and strand on that executor. One single-threaded io_context each, like independent
  /// workers: a connection's reads, writes and wake-ups then stay on one thread and one event
  /// queue, where one context shared by every thread passes them between threads.
  std::vector<boost::asio::any_io_executor> connection_executors;

  /// Binds 127.0.0.1 at `settings.network.port` (0: a free port), starts the accept task and
  /// logs "listening on TCP, for this PC only". Fails with the pre-bind text or "Could not
  /// listen on TCP port N: <reason>".
  tl::expected<TcpServer, std::string> bind_tcp(const core::Settings& settings) const;
};

/// The error text of a failed bind of `port`.
std::string bind_error_text(std::uint16_t port, const core::IoError& error);

/// `Binder::bind_tcp` until it succeeds or 1.5 s have passed since the first attempt, 25 ms
/// apart; the last result.
boost::asio::awaitable<tl::expected<TcpServer, std::string>> bind_with_retry(
    Binder binder, core::Settings settings);

}  // namespace keel::transport::listeners
