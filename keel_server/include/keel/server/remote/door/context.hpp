#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/sync/stop_signal.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::remote::door {

/// Tells whether an IP address is on the home network.
using HomeTest = std::function<bool(const boost::asio::ip::address&)>;

/// How many browsers may ask to join at once. Permits are taken without waiting and go back
/// when their holder drops them. Safe from any thread.
class LobbyPermits : public std::enable_shared_from_this<LobbyPermits> {
 public:
  static constexpr std::size_t kLobbies = 4;

  /// A taken permit; dropping it gives it back. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class LobbyPermits;
    explicit Permit(std::shared_ptr<LobbyPermits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<LobbyPermits> owner_;
  };

  static std::shared_ptr<LobbyPermits> make(std::size_t count = kLobbies);
  /// A permit, or none when all are taken.
  std::optional<Permit> try_take();
  std::size_t available() const noexcept { return free_.load(); }

 private:
  explicit LobbyPermits(std::size_t count) : free_(count) {}
  std::atomic<std::size_t> free_;
};

class BrowserOffers;

/// The shared inputs of every door connection of one endpoint generation. Every member is a
/// shared, read-only handle, so copies are cheap and each connection task keeps its own.
struct DoorContext {
  /// The PC's display name, read anew on every call; never fails.
  std::function<std::string()> display_name;
  std::shared_ptr<RemoteHub> hub;
  /// The server's router, the one local connections use.
  transport::http::ServicePtr router;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  /// Raised when the generation ends.
  core::StopSignal stop;
  HomeTest home_test;
  /// Longest wait for a request head on a tunnel stream.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  /// How long an ending loop or connection waits for its tasks.
  std::chrono::nanoseconds drain = std::chrono::milliseconds(1500);
  /// The door serves devices outside the home (the switch the endpoint was bound with).
  bool outside = false;
  /// Shared by every generation: made once by the server's start-up.
  std::shared_ptr<LobbyPermits> lobbies;
  /// The addresses the endpoint binds, each with its port: exactly these, never every
  /// interface unless a setting names them.
  std::vector<boost::asio::ip::udp::endpoint> bind;
  /// Who answers browsers' offers (the web door); none: browser connections are released
  /// unanswered.
  std::shared_ptr<BrowserOffers> browsers;
};

/// The two browser exchanges of the door, each on the one stream of its connection. The web
/// door implements them; the connection server bounds them in time. Safe from any task.
class BrowserOffers {
 public:
  virtual ~BrowserOffers() = default;
  /// A paired browser's offer: answered, and its web door session started.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> take_offer(
      std::shared_ptr<transport::quic::Connection> conn, PairedDevice device, DoorContext ctx) = 0;
  /// A lobby offer: answered, and its lobby session started with `permit`.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> take_lobby_offer(
      std::shared_ptr<transport::quic::Connection> conn, std::string browser, DoorContext ctx,
      LobbyPermits::Permit permit) = 0;
};

}  // namespace keel::server::remote::door
