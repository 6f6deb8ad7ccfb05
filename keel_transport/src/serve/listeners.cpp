#include "keel/transport/listeners.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "keel/core/log.hpp"
#include "keel/transport/serve.hpp"

namespace keel::transport::listeners {

namespace {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr std::uint32_t kBacklog = 1024;
// Connections taken from the listen queue before the loop yields to the rest of the runtime:
// as many as the queue holds.
constexpr std::size_t kAcceptBatch = kBacklog;
// Descriptors kept for everything but the connections: state files, the library's folders,
// tool pipes, the event loop's own.
constexpr std::uint64_t kDescriptorReserve = 256;

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

class Admissions;
struct Client;

struct AllTag;
struct ClientTag;
using AllHook = bi::list_base_hook<bi::tag<AllTag>, bi::link_mode<bi::safe_link>>;
using ClientHook = bi::list_base_hook<bi::tag<ClientTag>, bi::link_mode<bi::safe_link>>;

// Counts one connection until it is destroyed or its place is given away. Whether it waits for
// a request, and since when, is its own atomic state: a keep-alive request passes it twice, and
// a lock shared by every connection loop there cost each request two trips through it.
class Place final : public serve::WaitingPlace, public AllHook, public ClientHook {
 public:
  Place(std::shared_ptr<Admissions> owner, asio::ip::address address, Client* client)
      : owner_(std::move(owner)), address_(address), client_(client) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() override;

  void attach(std::function<void()> give_way, serve::WaitingState& state) override;
  void abort() override { cancel_->emit(asio::cancellation_type::terminal); }
  // The connection task's, made before it starts.
  const std::shared_ptr<asio::cancellation_signal>& cancel() const noexcept { return cancel_; }

 private:
  friend class Admissions;

  std::shared_ptr<asio::cancellation_signal> cancel_ =
      std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<Admissions> owner_;
  const asio::ip::address address_;
  // The counts of its client (kept while they count any connection); null once the place is
  // given away, when nothing counts it any longer. Under the owner's lock.
  Client* client_;
  std::function<void()> give_way_;
  // The connection's, once attached; until then its own, which never waits. Under the lock.
  serve::WaitingState unattached_;
  serve::WaitingState* state_ = &unattached_;
};

// One client address: how many of its connections count, and those connections.
struct Client {
  std::size_t open = 0;
  bi::list<Place, bi::base_hook<ClientHook>> places;
};

// The connections a listener serves, counted against its caps. Shared by the accept task and
// the connections, which wait and end on their own strands or loops. The lock covers the counts
// and the lists of places; a place's waiting state is its own.
class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  explicit Admissions(ConnectionCaps caps) : caps_(caps) {}

  // A place for a connection of `peer` beyond the caps.
  std::shared_ptr<Place> admit_beyond(const asio::ip::address& peer) {
    const auto address = transport::ConnectionRegistry::client_address(peer);
    std::lock_guard lock(mu_);
    Client& mine = clients_[address];
    ++mine.open;
    ++total_;
    auto place = std::make_shared<Place>(shared_from_this(), address, &mine);
    all_.push_back(*place);
    mine.places.push_back(*place);
    return place;
  }

  // A place for a connection of `peer`. At a cap, the connection that has waited longest for a
  // request gives way, else the stream that has stood still longest: one of the same client
  // when that client has its share, else any; with neither, nothing (the connection is
  // refused).
  std::shared_ptr<Place> admit(const asio::ip::address& peer) {
    const auto address = transport::ConnectionRegistry::client_address(peer);
    std::shared_ptr<Place> place;
    std::function<void()> give_way;
    {
      std::lock_guard lock(mu_);
      Client& mine = clients_[address];
      const bool client_full = mine.open >= caps_.per_peer;
      Place* oldest = nullptr;
      if (client_full || total_ >= caps_.total) {
        oldest = client_full ? take_oldest(mine.places) : take_oldest(all_);
        if (oldest == nullptr) {
          if (mine.open == 0) clients_.erase(address);
          return nullptr;
        }
      }
      // Counted before the one that gives way lets go, so that its client (maybe this one)
      // keeps its entry.
      ++mine.open;
      ++total_;
      if (oldest != nullptr) give_way = take_back(*oldest);
      place = std::make_shared<Place>(shared_from_this(), address, &mine);
      all_.push_back(*place);
      mine.places.push_back(*place);
    }
    if (give_way) {
      KEEL_DEBUG("a waiting or stalled TCP connection gave way to a new one client={}",
                 address.to_string());
      give_way();
    }
    return place;
  }

 private:
  friend class Place;

  // Under the lock: the place of `places` that has waited longest, else the one whose stream
  // has stood still longest (for `stale_stream` at least), now marked given away; null when
  // neither is there. At a cap only, so a walk over the places costs nothing per request.
  template <class List>
  Place* take_oldest(List& places) const {
    if (Place* waiting = take_waiting(places)) return waiting;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t stale =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(caps_.stale_stream).count();
    for (;;) {
      Place* oldest = nullptr;
      std::int64_t at = 0;
      for (Place& p : places) {
        const std::int64_t s = p.state_->stream_moved_at();
        if (s == 0 || now - s < stale) continue;
        if (oldest == nullptr || s < at) {
          oldest = &p;
          at = s;
        }
      }
      if (oldest == nullptr) return nullptr;
      // Its stream may have moved meanwhile: then look again.
      if (oldest->state_->give_away_stream(at)) return oldest;
    }
  }

  template <class List>
  static Place* take_waiting(List& places) {
    for (;;) {
      Place* oldest = nullptr;
      std::int64_t since = 0;
      for (Place& p : places) {
        const std::int64_t s = p.state_->waiting_since();
        if (s == 0) continue;
        if (oldest == nullptr || s < since) {
          oldest = &p;
          since = s;
        }
      }
      if (oldest == nullptr) return nullptr;
      // Its connection may have stopped waiting meanwhile: then look again.
      if (oldest->state_->give_away(since)) {
        return oldest;
      }
    }
  }

  // Under the lock. The place no longer counts; its connection is told to end.
  std::function<void()> take_back(Place& p) {
    unlink(p);
    drop_count(p);
    p.client_ = nullptr;
    return p.give_way_;
  }

  void unlink(Place& p) {
    if (p.AllHook::is_linked()) all_.erase(all_.iterator_to(p));
    auto& places = p.client_->places;
    if (p.ClientHook::is_linked()) places.erase(places.iterator_to(p));
  }

  void drop_count(const Place& p) {
    --total_;
    if (--p.client_->open == 0) clients_.erase(p.address_);
  }

  void release(Place& p) {
    std::lock_guard lock(mu_);
    if (p.client_ == nullptr) return;
    unlink(p);
    drop_count(p);
  }

  const ConnectionCaps caps_;
  std::mutex mu_;
  std::size_t total_ = 0;
  // Elements stay where they are while others come and go: places point at theirs.
  std::map<asio::ip::address, Client> clients_;
  bi::list<Place, bi::base_hook<AllHook>> all_;
};

Place::~Place() { owner_->release(*this); }

void Place::attach(std::function<void()> give_way, serve::WaitingState& state) {
  std::lock_guard lock(owner_->mu_);
  give_way_ = std::move(give_way);
  state_ = &state;
}

struct Listener {
  tcp::acceptor acceptor;
  core::StopSignal stop;
  core::StopSignal released;
  core::StopSignal ended;
  SettingsReceiver settings;
  http::ServicePtr router;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  serve::ServeOptions options;
  std::chrono::nanoseconds drain_grace;
  asio::any_io_executor executor;
  std::shared_ptr<Admissions> admissions;
  // Where the connections run, taken in turn; empty: on `executor`. The turn is kept by the
  // accept task alone.
  std::vector<asio::any_io_executor> connection_executors;
  std::size_t turn = 0;
  std::function<bool(const tcp::socket&)> never_refused;

  // Where the next connection runs: the loop in turn, as it is (a loop has one thread, so what
  // runs there is already one at a time, and a strand would only add a lock and a queue to
  // every step), or a strand of its own on the shared context.
  asio::any_io_executor connection_home() const {
    return connection_executors.empty() ? serve::connection_strand(executor)
                                        : connection_executors[turn];
  }
  // Only an accepted connection moves the turn on: an attempt that finds the queue empty ends
  // every batch, and counting it would leave some executors without connections.
  void next_turn() {
    if (!connection_executors.empty()) turn = (turn + 1) % connection_executors.size();
  }
};

asio::awaitable<void> serve_tcp_connection(tcp::socket socket, tcp::endpoint peer,
                                           // Counts the connection while it is served.
                                           std::shared_ptr<Place> place, SettingsReceiver settings,
                                           http::ServicePtr router,
                                           std::shared_ptr<transport::ConnectionRegistry> registry,
                                           core::StopSignal stop, serve::ServeOptions options) {
  const auto current = settings.get();
  const auto tuning = tuning_from(current ? *current : core::Settings::defaults());
  if (auto tuned = transport::tcp::tune_accepted(socket, tuning); !tuned) {
    KEEL_DEBUG("could not tune an accepted TCP socket peer={} error={}", endpoint_text(peer),
               tuned.error().text());
  }
  boost::system::error_code ignored;
  auto guard = registry->register_tcp(peer, socket.local_endpoint(ignored));
  auto service = serve::connection_service(std::move(router), guard.context());
  const serve::ServeEnd end =
      co_await serve::serve_http(std::move(socket), std::move(service), std::move(stop), options,
                                 guard.context().bytes, std::move(place));
  if (!end.failed && (end.error || end.timed_out || end.write_stalled)) {
    const std::string what = end.timed_out       ? std::string("header read timeout")
                             : end.write_stalled ? std::string("response write stalled")
                                                 : end.error.message();
    if (serve::client_went_away(end)) {
      KEEL_DEBUG("TCP connection ended by the client peer={} error={}", endpoint_text(peer), what);
    } else {
      KEEL_DEBUG("TCP connection ended with an error peer={} error={}", endpoint_text(peer), what);
    }
  }
}

// Starts serving one accepted connection, or answers it 503 when it is beyond the caps.
void admit_connection(Listener& l, serve::ConnectionSet& connections, asio::any_io_executor home,
                      transport::tcp::Accepted a) {
  auto place = l.admissions->admit(a.peer.address());
  if (!place && l.never_refused && l.never_refused(a.socket)) {
    KEEL_DEBUG("TCP connection served beyond the caps: a program of this server's peer={}",
               endpoint_text(a.peer));
    place = l.admissions->admit_beyond(a.peer.address());
  }
  if (!place) {
    KEEL_DEBUG("TCP connection refused: too many connections peer={}", endpoint_text(a.peer));
    serve::refuse_busy(a.socket);
    return;
  }
  auto cancel = place->cancel();
  connections.spawn(home,
                    serve_tcp_connection(std::move(a.socket), a.peer, std::move(place), l.settings,
                                         l.router, l.registry, l.stop, l.options),
                    std::move(cancel));
}

// Runs on its own strand. Every connection waiting in the listen queue is taken in one turn of
// the runtime: taking one per turn, behind every busy connection's turn, left a burst of new
// connections waiting for seconds.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
  const auto ex = co_await asio::this_coro::executor;
  serve::ConnectionSet connections(ex);
  // The stop ends the wait for the next connection. The wait lets go of the listener when the
  // loop ends, whichever way; its handler holds the signal, whose slot it clears when it runs.
  auto stop_cancel = std::make_shared<asio::cancellation_signal>();
  l->stop.async_wait(
      ex, asio::bind_cancellation_slot(stop_cancel->slot(),
                                       asio::bind_executor(ex, [l, stop_cancel](error_code ec) {
                                         error_code ignored;
                                         if (!ec) l->acceptor.cancel(ignored);
                                       })));
  struct Unregister {
    std::shared_ptr<asio::cancellation_signal> stop_cancel;
    ~Unregister() { stop_cancel->emit(asio::cancellation_type::terminal); }
  } unregister{stop_cancel};

  while (!l->stop.is_stopped()) {
    std::optional<core::IoError> failure;
    std::size_t taken = 0;
    while (taken < kAcceptBatch && !l->stop.is_stopped()) {
      auto home = l->connection_home();
      auto accepted = transport::tcp::try_accept(l->acceptor, home);
      if (!accepted) {
        failure = accepted.error();
        break;
      }
      if (!*accepted) break;
      ++taken;
      l->next_turn();
      admit_connection(*l, connections, std::move(home), std::move(**accepted));
    }
    if (!failure && taken == kAcceptBatch) {
      // More may wait: the runtime's other work gets its turn first.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (!failure && !l->stop.is_stopped()) {
      auto [ec] = co_await l->acceptor.async_wait(tcp::acceptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec && !l->stop.is_stopped()) failure = core::IoError::from_errno(ec.value());
    }
    if (failure) {
      KEEL_WARN("TCP accept failed; retrying error={}", failure->text());
      asio::steady_timer pause(ex, kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  boost::system::error_code ignored;
  l->acceptor.close(ignored);
  l->released.stop();
  co_await serve::wait_for_connections(connections, l->drain_grace);
}

}  // namespace

transport::tcp::TcpTuning tuning_from(const core::Settings& settings) {
  transport::tcp::TcpTuning t;
  if (settings.transport.tcp_send_buffer_kib) {
    t.send_buffer = static_cast<std::size_t>(*settings.transport.tcp_send_buffer_kib) * 1024;
  }
  t.keep_alive = kKeepAlive;
  t.backlog = kBacklog;
  t.no_delay = settings.transport.tcp_nodelay;
  return t;
}

ConnectionCaps fit_to_descriptors(ConnectionCaps caps, std::uint64_t descriptor_limit) {
  const std::uint64_t room =
      descriptor_limit > kDescriptorReserve ? (descriptor_limit - kDescriptorReserve) / 2 : 1;
  if (room < caps.total) caps.total = static_cast<std::size_t>(room);
  caps.per_peer = std::min(caps.per_peer, caps.total);
  return caps;
}

std::string bind_error_text(std::uint16_t port, const core::IoError& error) {
  std::string reason;
  if (error.raw_os_error() == EADDRINUSE || error.kind() == core::IoErrorKind::AddrInUse) {
    reason = "that port is already in use by another program";
  } else if (error.kind() == core::IoErrorKind::PermissionDenied) {
    reason = "permission denied";
  } else {
    reason = error.text();
  }
  return "Could not listen on TCP port " + std::to_string(port) + ": " + reason;
}

tl::expected<TcpServer, std::string> Binder::bind_tcp(const core::Settings& settings) const {
  if (pre_bind_check) {
    if (auto refusal = pre_bind_check(settings)) return tl::make_unexpected(std::move(*refusal));
  }
  transport::tcp::ignore_sigpipe();
  const std::uint16_t port = settings.network.port;
  const tcp::endpoint requested(asio::ip::address_v4::loopback(), port);
  auto acceptor = transport::tcp::bind_tcp(executor, requested, tuning_from(settings));
  if (!acceptor) return tl::make_unexpected(bind_error_text(port, acceptor.error()));

  boost::system::error_code ec;
  tcp::endpoint address = acceptor->local_endpoint(ec);
  if (ec) address = requested;

  serve::ServeOptions options;
  options.header_timeout = header_read_timeout;
  options.write_timeout = write_timeout;
  rlimit files{};
  const std::uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY;
  auto l = std::make_shared<Listener>(
      Listener{std::move(*acceptor), core::StopSignal(), core::StopSignal(), core::StopSignal(),
               this->settings, router, registry, options, drain_grace, executor,
               std::make_shared<Admissions>(fit_to_descriptors(caps, descriptors)),
               connection_executors, 0, never_refused});
  asio::co_spawn(asio::make_strand(executor), accept_loop(l), [l](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        KEEL_WARN("the TCP accept loop ended with an error error={}", ex.what());
      }
    }
    // Fired on every way out, so nobody waits for a listener that is gone.
    l->released.stop();
    l->ended.stop();
  });
  KEEL_INFO("listening on TCP, for this PC only addr={}", endpoint_text(address));
  return TcpServer{l->released, l->stop, ListenerTask(l->ended), address};
}

asio::awaitable<tl::expected<TcpServer, std::string>> bind_with_retry(Binder binder,
                                                                      core::Settings settings) {
  constexpr auto kWindow = std::chrono::milliseconds(1500);
  constexpr auto kPause = std::chrono::milliseconds(25);
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto result = binder.bind_tcp(settings);
    if (result || std::chrono::steady_clock::now() - start >= kWindow) co_return result;
    timer.expires_after(kPause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace keel::transport::listeners
