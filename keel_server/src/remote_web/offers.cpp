/*
 * Turns an offer that arrives on a connection into a running browser session and writes the answer
 * back on the same stream. Both entry points share exchange and differ in the start callback they
 * give it: one spawns serve for a paired device, the other lobby_session with a permit. The
 * session runs on a strand of its own and outlives the exchange, which ends once the answer is
 * written or a step fails. The helper is held by reference, so it must outlive the exchange.
 */
#include "keel/server/remote/web/offers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "keel/core/log.hpp"
#include "keel/server/remote/web/session.hpp"
#include "remote_door/exchange.hpp"
#include "remote_door/within.hpp"

namespace keel::server::remote::web_door {

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;

void log_end(const std::exception_ptr& e) {
  // A coroutine that returned normally hands its completion handler a null pointer.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    KEEL_WARN("a browser session ended abnormally error={}", x.what());
  }
}

// Steps shared by both offers: the stream, the offer, Portwick's answer, the session (made by
// `start`), the answer written back.
template <class Start>
asio::awaitable<tl::expected<void, std::string>> exchange(std::shared_ptr<quic::Connection> conn,
                                                          web_door_helper::WebDoorHelper& helper,
                                                          std::string browser, Start start) {
  auto stream = co_await conn->accept_stream();
  if (!stream) co_return tl::unexpected(stream.error().message());
  auto offer = co_await door::read_to_end(*stream, kOfferLimit);
  if (!offer) co_return tl::unexpected(offer.error());
  auto opening = helper.open(std::move(browser), std::move(*offer));
  auto link = co_await std::move(opening);
  if (!link) co_return tl::unexpected(link.error());
  // Copied out because the link is moved into the session below, while the answer must stay valid
  // until the write has finished.
  const std::string answer = link->answer;
  auto ex = co_await asio::this_coro::executor;
  // The session starts before the answer is written, so it is already set up when the browser can
  // act on the answer. A write that fails after this is reported to the caller but does not end
  // the session.
  start(asio::make_strand(door::runtime_of(ex)), std::move(*link));
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto failure = co_await door::write_failure(ec, *stream);
    co_return tl::unexpected(std::move(failure));
  }
  stream->finish();
  co_return tl::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> WebDoor::take_offer(
    std::shared_ptr<quic::Connection> conn, PairedDevice device, door::DoorContext ctx) {
  // Copied before device is moved into the callback on the next line.
  std::string browser = device.id;
  auto start = [device = std::move(device), ctx = std::move(ctx)](
                   asio::strand<asio::any_io_executor> strand,
                   web_door_helper::BrowserLink link) mutable {
    // The captures are moved out, so start can be called just once, as exchange does.
    asio::co_spawn(strand, serve(std::move(device), std::move(ctx), std::move(link)), log_end);
  };
  co_return co_await exchange(std::move(conn), helper_, std::move(browser), std::move(start));
}

asio::awaitable<tl::expected<void, std::string>> WebDoor::take_lobby_offer(
    std::shared_ptr<quic::Connection> conn, std::string browser, door::DoorContext ctx,
    door::LobbyPermits::Permit permit) {
  // Until the session has it, the permit is this exchange's and goes back with it.
  auto held = std::make_shared<std::optional<door::LobbyPermits::Permit>>(std::move(permit));
  auto start = [browser, ctx = std::move(ctx), held, times = lobby_](
                   asio::strand<asio::any_io_executor> strand,
                   web_door_helper::BrowserLink link) mutable {
    // From here the permit lives in the session's frame and is held until that ends. If the
    // exchange fails before this call, the permit is released with held instead.
    auto permit = std::move(**held);
    held->reset();
    asio::co_spawn(
        strand, lobby_session(browser, std::move(ctx), std::move(link), std::move(permit), times),
        log_end);
  };
  co_return co_await exchange(std::move(conn), helper_, browser, std::move(start));
}

}  // namespace keel::server::remote::web_door
