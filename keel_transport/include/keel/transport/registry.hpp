#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_sink.hpp"

/// The registry of the server's client connections and of the clients (one per IP address)
/// seen recently: bytes, requests and response streams per connection, goodput, client names.
namespace keel::transport {

/// A count that many threads raise at once, held in per-thread slots of their own cache line
/// so that raising it moves no line between cores; reading sums the slots. Lock-free.
class SpreadCounter {
 public:
  static constexpr std::size_t kSlots = 16;

  void add(std::uint64_t n) noexcept { slot().fetch_add(n, std::memory_order_relaxed); }
  /// Slots wrap on their own; only the sum is meaningful.
  void sub(std::uint64_t n) noexcept { slot().fetch_sub(n, std::memory_order_relaxed); }
  /// The sum of the slots. Read while others change them it can miss a step in flight; a
  /// gauge that would read below zero that way reads 0.
  std::uint64_t load() const noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::atomic<std::uint64_t>& slot() noexcept;

  Slot slots_[kSlots];
};

/// The bytes of every connection together (the parent of each connection's counter).
class ByteTotals {
 public:
  void add_sent(std::uint64_t n) noexcept { sent_.add(n); }
  void add_received(std::uint64_t n) noexcept { received_.add(n); }
  std::uint64_t sent() const noexcept { return sent_.load(); }
  std::uint64_t received() const noexcept { return received_.load(); }

 private:
  SpreadCounter sent_;
  SpreadCounter received_;
};

/// Bytes sent to and received from a peer. Every add also reaches the totals it was made with.
/// Lock-free and safe from any thread.
class ByteCounter {
 public:
  explicit ByteCounter(std::shared_ptr<ByteTotals> totals = nullptr) : totals_(std::move(totals)) {}

  void add_sent(std::uint64_t n) noexcept {
    sent_.fetch_add(n, std::memory_order_relaxed);
    if (totals_) totals_->add_sent(n);
  }
  void add_received(std::uint64_t n) noexcept {
    received_.fetch_add(n, std::memory_order_relaxed);
    if (totals_) totals_->add_received(n);
  }
  std::uint64_t sent() const noexcept { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t received() const noexcept { return received_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<ByteTotals> totals_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
};

/// The registry-wide counters; each is read on its own. Those raised per request are spread
/// over the threads that raise them.
struct RegistryTotals {
  /// All bytes of all connections (the parent of every connection's counter).
  std::shared_ptr<ByteTotals> bytes = std::make_shared<ByteTotals>();
  /// Responses whose body has not ended.
  SpreadCounter open_streams;
  /// Responses started.
  SpreadCounter total_streams;
  /// Responses that failed: a server error status, a body error, a body dropped unsent.
  SpreadCounter failed_streams;
  /// Connections registered since start.
  std::atomic<std::uint64_t> connections{0};
  /// Requests refused for not coming from the local network.
  std::atomic<std::uint64_t> refused{0};
};

/// The counters of one connection, shared by its registry entry, its context and its streams.
class ConnectionStats {
 public:
  explicit ConnectionStats(std::shared_ptr<RegistryTotals> totals) : totals_(std::move(totals)) {}

  RegistryTotals& totals() const noexcept { return *totals_; }

  /// Counts a response stream as open from now on (here and in the totals).
  void stream_started() noexcept;
  /// Counts the end of a stream `stream_started` counted; `failed` raises the failed counters.
  void stream_ended(bool failed) noexcept;

  std::atomic<std::uint64_t> total_streams{0};
  std::atomic<std::uint64_t> failed_streams{0};
  std::atomic<std::uint64_t> requests{0};
  /// Raised by every noted request and every stream start and end; only compared.
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::uint32_t> open_streams{0};
  /// Bits per second, written by `ConnectionRegistry::sample_rates`.
  std::atomic<double> goodput{0.0};

  std::optional<std::string> client_name() const {
    std::lock_guard lock(name_mu_);
    return name_;
  }
  void set_client_name(std::string name) {
    std::lock_guard lock(name_mu_);
    name_ = std::move(name);
  }

 private:
  std::shared_ptr<RegistryTotals> totals_;
  mutable std::mutex name_mu_;
  std::optional<std::string> name_;
};

/// One response stream of a connection: counted as open from construction until destruction.
/// Marked failed, its end also raises the failed counters. Move-only.
class StreamGuard {
 public:
  explicit StreamGuard(std::shared_ptr<ConnectionStats> stats);
  StreamGuard(StreamGuard&& other) noexcept = default;
  StreamGuard& operator=(StreamGuard&&) = delete;
  StreamGuard(const StreamGuard&) = delete;
  ~StreamGuard();

  void mark_failed() noexcept { failed_ = true; }
  bool failed() const noexcept { return failed_; }

 private:
  std::shared_ptr<ConnectionStats> stats_;
  bool failed_ = false;
};

/// The per-connection handle that every request carries. Cheap to copy.
struct ConnectionContext {
  /// As accepted (an IPv4-mapped IPv6 peer stays as it came).
  boost::asio::ip::tcp::endpoint peer;
  /// The listener's side of the connection (its port is the server's).
  boost::asio::ip::tcp::endpoint local;
  std::shared_ptr<ByteCounter> bytes;
  std::shared_ptr<ConnectionStats> stats;
  /// Unique within the registry, from 1.
  std::uint64_t id = 0;
  /// Wall time of registration, ms.
  std::int64_t connected_at_ms = 0;

  /// Counts one request; a name (White_Space trimmed, first 64 characters) replaces the
  /// connection's client name unless it is blank.
  void note_request(std::optional<std::string_view> name) const;
  std::optional<std::string> client_name() const { return stats->client_name(); }
};

class ConnectionRegistry;

/// Whether a client stays listed for a while once its last connection has closed.
enum class IdleHold {
  /// For `ConnectionRegistry::kIdleClientMs`: a headset app reconnects between requests.
  Keep,
  /// Gone at once: the connection is a session whose end is known (a web door browser).
  None,
};

/// Keeps one connection registered; destroying it unregisters the connection (nothing when the
/// registry is gone). Move-only; owned by the task that serves the connection.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionContext ctx, std::weak_ptr<ConnectionRegistry> registry)
      : ctx_(std::move(ctx)), registry_(std::move(registry)) {}
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  const ConnectionContext& context() const noexcept { return ctx_; }

 private:
  ConnectionContext ctx_;
  std::weak_ptr<ConnectionRegistry> registry_;
};

/// One open connection in a snapshot.
struct ConnectionEntry {
  boost::asio::ip::tcp::endpoint peer;
  std::uint64_t id = 0;
  std::int64_t connected_at_ms = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  double goodput_bps = 0.0;
  std::uint64_t total_streams = 0;
  std::uint64_t failed_streams = 0;
  std::uint32_t open_streams = 0;
};

/// One client (IP address) in a snapshot.
struct ClientEntry {
  /// Oldest first.
  std::vector<ConnectionEntry> connections;
  std::optional<std::string> name;
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::uint64_t requests = 0;
  /// Over every connection of the client the registry remembers, the closed ones too.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  boost::asio::ip::address address;
};

/// The connection registry of one server. Shared (`std::shared_ptr`); every member is safe from
/// any thread. The maps are behind one mutex; counters are atomics written without it; events
/// are emitted after the mutex is released.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  /// Idle clients kept at most.
  static constexpr std::size_t kMaxIdleClients = 64;
  /// Idle clients last seen this long ago or longer are forgotten.
  static constexpr std::int64_t kIdleClientMs = 60'000;

  static std::shared_ptr<ConnectionRegistry> with_events(std::shared_ptr<const core::Clock> clock,
                                                         std::shared_ptr<core::EventSink> events);

  /// Registers an accepted connection. Emits ClientConnected when its client had no other open
  /// connection. A client with only `IdleHold::None` connections leaves the registry with its
  /// last one; one that had any other keeps the idle hold. Never fails.
  ConnectionGuard register_tcp(const boost::asio::ip::tcp::endpoint& peer,
                               const boost::asio::ip::tcp::endpoint& local = {},
                               IdleHold hold = IdleHold::Keep);
  /// Updates the activity times and the goodput of every connection (called once a second).
  void sample_rates();
  /// Every client, most recently seen first (then by address, IPv4 before IPv6).
  std::vector<ClientEntry> snapshot();

  RegistryTotals& totals() const noexcept { return *totals_; }
  const std::shared_ptr<RegistryTotals>& totals_ptr() const noexcept { return totals_; }

  /// The client address of a peer: the IP without port, an IPv4-mapped IPv6 address folded to
  /// IPv4.
  static boost::asio::ip::address client_address(const boost::asio::ip::address& ip);

  /// Use `with_events`.
  struct Private;
  ConnectionRegistry(const Private&, std::shared_ptr<const core::Clock> clock,
                     std::shared_ptr<core::EventSink> events);

 private:
  friend class ConnectionGuard;

  struct ConnEntry {
    ConnectionContext ctx;
    boost::asio::ip::address client;
    std::int64_t last_sample_mono_ms = 0;
    std::uint64_t sent_at_sample = 0;
    std::uint64_t activity_seen = 0;
    std::uint64_t bytes_seen = 0;
    std::int64_t last_activity_ms = 0;
  };
  struct ClientState {
    std::optional<std::string> name;
    std::int64_t first_seen_ms = 0;
    std::int64_t last_seen_ms = 0;
    std::uint64_t requests = 0;
    // Of the client's closed connections.
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t open = 0;
    // Some connection of this client asked for the idle hold.
    bool held = false;
  };

  void unregister(std::uint64_t id);
  static void refresh(ConnEntry& e, std::int64_t now);
  void prune_locked(std::int64_t now);

  std::shared_ptr<RegistryTotals> totals_;
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<core::EventSink> events_;
  std::mutex mu_;
  std::map<std::uint64_t, ConnEntry> connections_;
  std::map<boost::asio::ip::address, ClientState> clients_;
  std::uint64_t last_id_ = 0;
};

}  // namespace keel::transport
