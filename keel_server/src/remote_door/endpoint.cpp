/*
 * Runs the remote door: binds a QUIC endpoint, starts the accept loop on it and follows changes
 * until told to stop. supervise() is the driver; each pass of its outer loop reads the settings,
 * binds and serves, and its inner loop waits for a stop, new settings or new relays. A change of
 * port or outside access builds a new endpoint, while a relay change edits the relay map of the
 * running one. DoorEndpoint guards that map with its mutex.
 */
#include "keel/server/remote/door/endpoint.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/door/tunnel.hpp"

namespace keel::server::remote::door {

namespace quic = transport::quic;
namespace asio = boost::asio;

// Needs the hub's identity; without one it fails with kNoKey before anything is bound.
tl::expected<std::shared_ptr<quic::Endpoint>, std::string> bind_endpoint(
    boost::asio::any_io_executor ex, const RemoteHub& hub,
    std::vector<boost::asio::ip::udp::endpoint> addresses) {
  const auto& identity = hub.identity();
  if (!identity) return tl::unexpected(std::string(kNoKey));
  std::array<std::uint8_t, 32> seed{};
  std::copy(identity->secret().begin(), identity->secret().end(), seed.begin());
  quic::EndpointConfig config{quic::SecretKey::from_seed(seed)};
  // The key has been made from the seed, so the local copy of the secret is wiped.
  seed.fill(0);
  config.alpn.assign(kDoorLabels.begin(), kDoorLabels.end());
  config.transport = transport().settings;
  // Copied and not moved, because bind_failure() names the addresses if the bind fails.
  config.bind = addresses;
  auto bound = quic::Endpoint::bind(std::move(ex), std::move(config));
  if (!bound) return tl::unexpected(bind_failure(addresses, bound.error()));
  return *bound;
}

std::string bind_failure(const std::vector<boost::asio::ip::udp::endpoint>& addresses,
                         const boost::system::error_code& ec) {
  std::string out = "could not bind the door endpoint: binding ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += socket_text(addresses[i]);
  }
  out += " failed: " + ec.message();
  // Only for the system category is the value an operating system error number, so only then is it
  // shown as one.
  if (ec.category() == boost::system::system_category()) {
    out += " (os error " + std::to_string(ec.value()) + ")";
  }
  return out;
}

// Returns a copy, so the caller can walk it without the lock.
RelayMap DoorEndpoint::relays() const {
  std::lock_guard lock(mu_);
  return relays_;
}

// The URL is the key: an entry with the same URL is replaced in place, otherwise the new one goes
// to the end.
void DoorEndpoint::set_relay(RelayEntry entry) {
  std::lock_guard lock(mu_);
  for (auto& r : relays_.relays) {
    if (r.url == entry.url) {
      r = std::move(entry);
      return;
    }
  }
  relays_.relays.push_back(std::move(entry));
}

void DoorEndpoint::remove_relay(std::string_view url) {
  std::lock_guard lock(mu_);
  std::erase_if(relays_.relays, [&](const RelayEntry& r) { return r.url == url; });
}

namespace {

using boost::system::error_code;

asio::awaitable<bool> sleep_then(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

// Waits for ever (until cancelled): a watcher whose source is gone.
asio::awaitable<bool> never() {
  core::StopSignal none;
  co_await none.wait();
  co_return false;
}

// Once the source is gone, changed() would end at once on each call and the inner loop of
// supervise() would spin. Waiting for ever leaves the other two events to decide.
asio::awaitable<bool> relay_change(std::optional<core::WatchReceiver<RelaysPtr>>& relays,
                                   bool gone) {
  if (!relays || gone) co_return co_await never();
  co_return co_await relays->changed();
}

// Only the addresses of ctx.bind are used; the port comes from the settings. With none given, it
// is every IPv4 and every IPv6 address.
std::vector<asio::ip::udp::endpoint> bind_addresses(const DoorContext& ctx, std::uint16_t port) {
  std::vector<asio::ip::udp::endpoint> out;
  if (ctx.bind.empty()) {
    out.emplace_back(asio::ip::address_v4::any(), port);
    out.emplace_back(asio::ip::address_v6::any(), port);
    return out;
  }
  for (const auto& b : ctx.bind) out.emplace_back(b.address(), port);
  return out;
}

// Never null: a missing source or a null list becomes an empty list, so supervise() can
// dereference the result.
RelaysPtr current_list(std::optional<core::WatchReceiver<RelaysPtr>>& relays) {
  if (!relays) return std::make_shared<const Relays>();
  auto list = relays->get_and_update();
  return list ? list : std::make_shared<const Relays>();
}

// Runs the accept loop; the sender turns true when it has ended, however it ended.
struct AcceptLoop {
  std::shared_ptr<core::WatchSender<bool>> done = std::make_shared<core::WatchSender<bool>>(false);

  asio::awaitable<void> ended() {
    auto rx = done->subscribe();
    // Looks at the value before waiting, so a loop that ended before this call is noticed too.
    while (!rx.get()) {
      if (!co_await rx.changed()) break;
    }
  }
};

}  // namespace

asio::awaitable<void> supervise(DoorInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto& hub = *in.hub;
  bool relays_gone = false;
  for (;;) {
    const auto settings = in.settings.get_and_update();
    // Without settings the door uses this port and stays closed to the outside.
    const std::uint16_t port = settings ? settings->network.port : 47800;
    const bool outside = settings && settings->network.remote_access;
    const std::string pc = hub.node_id().value_or(std::string());
    RelayMap current = relays::map(*current_list(in.relays), pc);

    auto bound = hub.identity() ? bind_endpoint(ex, hub, bind_addresses(in.ctx, port))
                                : tl::unexpected(std::string(kNoKey));
    if (!bound) {
      KEEL_WARN("the remote door could not start error={}", bound.error());
      hub.set_door_state(DoorState::failed(bound.error()));
      // A failed bind does not end the supervisor: the stop signal or lost settings do, while new
      // settings or the end of in.retry lead to another try.
      auto stopping = in.stop.wait();
      auto changing = in.settings.changed();
      auto waiting = sleep_then(in.retry);
      const auto first =
          co_await core::first_of(std::move(stopping), std::move(changing), std::move(waiting));
      if (first.index() == 0) co_return;
      if (first.index() == 1 && !std::get<1>(first)) co_return;
      continue;
    }

    // A door that is not open to the outside gets an empty relay map, even when relays are known.
    auto endpoint = std::make_shared<DoorEndpoint>(*bound, outside, outside ? current : RelayMap{});
    KEEL_INFO("the remote door is up id={} outside={}", quic::key_text((*bound)->id()), outside);
    hub.set_door_state(outside ? DoorState::on() : DoorState::off());
    if (in.on_bound) in.on_bound(endpoint);

    // A signal of its own for each endpoint, so a rebuild can stop the accept loop without the
    // outer stop signal.
    core::StopSignal closing;
    DoorContext ctx = in.ctx;
    ctx.stop = closing;
    ctx.outside = outside;
    AcceptLoop loop;
    // The completion handler ignores the exception but sends true in either case, so ended() does
    // not hang when serve() throws. It holds its own reference to the sender.
    asio::co_spawn(asio::make_strand(ex), serve(endpoint->quic(), std::move(ctx)),
                   [done = loop.done](const std::exception_ptr&) { done->send(true); });

    bool rebuild = false;
    while (!rebuild) {
      auto stopping = in.stop.wait();
      auto changing = in.settings.changed();
      auto relaying = relay_change(in.relays, relays_gone);
      const auto first =
          co_await core::first_of(std::move(stopping), std::move(changing), std::move(relaying));
      // Index 1 with false means the settings source is gone, which is treated like a stop. The
      // accept loop ends before the state turns to off.
      if (first.index() == 0 || (first.index() == 1 && !std::get<1>(first))) {
        closing.stop();
        co_await loop.ended();
        hub.set_door_state(DoorState::off());
        co_return;
      }
      if (first.index() == 1) {
        const auto next = in.settings.get_and_update();
        const std::uint16_t next_port = next ? next->network.port : port;
        const bool next_outside = next && next->network.remote_access;
        // Other settings changes leave the endpoint running. Null settings keep the port and count
        // as not outside, so they rebuild only a door that was open.
        rebuild = next_port != port || next_outside != outside;
        continue;
      }
      if (!std::get<2>(first)) {
        relays_gone = true;
        continue;
      }
      RelayMap fresh = relays::map(*current_list(in.relays), pc);
      if (outside && fresh != current) {
        // New entries go in before old ones come out, so a full swap never leaves the map empty in
        // between. From {A, B} to {B, C}: B and C are set, then A is removed.
        for (const auto& r : fresh.relays) endpoint->set_relay(r);
        for (const auto& r : current.relays) {
          const bool kept = std::any_of(fresh.relays.begin(), fresh.relays.end(),
                                        [&](const RelayEntry& f) { return f.url == r.url; });
          if (!kept) endpoint->remove_relay(r.url);
        }
      }
      current = std::move(fresh);
    }
    // The old accept loop has ended before the next pass binds, which may be to the same port.
    closing.stop();
    co_await loop.ended();
  }
}

}  // namespace keel::server::remote::door
