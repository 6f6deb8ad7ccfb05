/*
 * Serves two kinds of browser connection, each carrying one offer: a paired browser's WebRTC offer
 * and a lobby offer from a browser at home. Both check the caller first, closing the connection
 * with a code and reason on refusal, and then run the exchange through bounded(). The web door
 * behind ctx.browsers does the exchange itself.
 */
#include "keel/server/remote/door/connections.hpp"

#include "keel/core/log.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "remote_door/within.hpp"

namespace keel::server::remote::door {

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using Exchange = asio::awaitable<tl::expected<void, std::string>>;

// The result is ignored: whether the peer closed or the time ran out, the wait is over.
asio::awaitable<void> wait_peer_close(const std::shared_ptr<quic::Connection>& conn) {
  auto closing = conn->wait_closed();
  co_await within(std::move(closing), kBrowserExchangeLimit);
}

// Lets a missing web door take the same path as a failed offer, so it is logged and not a special
// case.
asio::awaitable<tl::expected<void, std::string>> unanswered() {
  co_return tl::unexpected(std::string("the web door is not running"));
}

// The exchange in its time limit; `timed_out` or `failed` (with the text) log how it ended,
// and after a success the peer has the same limit to close.
template <class TimedOut, class Failed>
asio::awaitable<void> bounded(std::shared_ptr<quic::Connection> conn, Exchange exchange,
                              TimedOut timed_out, Failed failed) {
  auto result = co_await within(std::move(exchange), kBrowserExchangeLimit);
  // The outer result is empty on a timeout; the inner one tells whether the exchange itself
  // failed.
  if (!result) {
    timed_out();
    co_return;
  }
  if (!*result) {
    failed(result->error());
    co_return;
  }
  co_await wait_peer_close(conn);
}

}  // namespace

asio::awaitable<void> serve_webrtc(std::shared_ptr<quic::Connection> conn, std::string device,
                                   DoorContext ctx) {
  const auto paired = ctx.hub->device(device);
  if (!paired) {
    KEEL_INFO("refused a browser that is not paired device={}", device);
    conn->close(403, "not paired");
    co_return;
  }
  // Taken out before ctx is moved into the call, so this frame keeps the web door alive for the
  // whole exchange.
  const auto browsers = ctx.browsers;
  Exchange exchange = browsers ? browsers->take_offer(conn, *paired, std::move(ctx)) : unanswered();
  auto bounding = bounded(
      conn, std::move(exchange),
      [device] { KEEL_INFO("a browser's WebRTC offer timed out device={}", device); },
      [device](const std::string& error) {
        KEEL_INFO("a browser's WebRTC offer failed device={} error={}", device, error);
      });
  co_await std::move(bounding);
}

asio::awaitable<void> serve_lobby(std::shared_ptr<quic::Connection> conn, std::string device,
                                  DoorContext ctx) {
  // Only a browser at home may ask, so strangers cannot hold the few permits; the lobby still
  // judges the browser's own data channel.
  if (!on_local_path(QuicLink(conn), ctx.home_test)) {
    KEEL_INFO("refused a browser from outside the home device={}", device);
    conn->close(451, "only at home");
    co_return;
  }
  // No permits object counts as no free permit, so the browser is refused as busy.
  auto permit = ctx.lobbies ? ctx.lobbies->try_take() : std::nullopt;
  if (!permit) {
    KEEL_DEBUG("too many browsers asking at once device={}", device);
    conn->close(451, "busy");
    co_return;
  }
  const auto browsers = ctx.browsers;
  // The permit moves into the offer, so how long the place stays taken is up to the web door.
  Exchange exchange =
      browsers ? browsers->take_lobby_offer(conn, device, std::move(ctx), std::move(*permit))
               : unanswered();
  auto bounding = bounded(
      conn, std::move(exchange),
      [device] { KEEL_DEBUG("a browser's lobby offer timed out device={}", device); },
      [device](const std::string& error) {
        KEEL_DEBUG("a browser's lobby offer failed device={} error={}", device, error);
      });
  co_await std::move(bounding);
}

}  // namespace keel::server::remote::door
