/*
 * Holds one short exchange with a browser and sends it at most one reply. lobby_session races
 * run_lobby against a lifetime and the server's stop, and the first to finish ends the session.
 * run_lobby takes the first frame, polls the link's selected address until it passes the home test
 * or the wait runs out, then sends what lobby_reply decides, which may include joining the browser
 * to the hub. A missing or malformed first frame ends the session with no reply.
 */
#include "keel/server/remote/web/lobby.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keel/core/enum_text.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/server/remote/door/pairing.hpp"
#include "keel/server/remote/web/stream.hpp"
#include "remote_door/exchange.hpp"

namespace keel::server::remote::web_door {

namespace {

namespace asio = boost::asio;
namespace json = core::json;
using boost::system::error_code;

constexpr std::size_t kMinRequest = 5;

// {"join": JoinRequest or null}, or its array form.
std::optional<std::optional<door::JoinRequest>> read_lobby_request(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kKeys{"join"};
  std::optional<door::JoinRequest> join;
  json::Reader r(text, 128);
  const bool ok = json::read_record(r, "LobbyRequest", kKeys, 0, 0, [&](std::size_t) {
    const auto kind = r.peek();
    if (!kind) return false;
    if (*kind == json::Reader::Kind::Null) return r.read_null();
    door::JoinRequest out;
    const bool read = door::read_join_fields(r, out);
    if (read) join = std::move(out);
    return read;
  });
  // The two optionals differ in meaning: an empty outer one is unreadable text, while
  // {"join":null} gives a set outer one with an empty inner one, a valid request that joins
  // nothing.
  if (!ok || r.failed() || !r.finish()) return std::nullopt;
  return join;
}

LobbyReply refused(std::string_view why) {
  return LobbyReply{false, std::nullopt, std::string(why)};
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

// The closing brace comes last because both fields are optional: ok with the name Den becomes
// {"ok":true,"name":"Den"}. An empty name is still written; an unset one is skipped.
std::string lobby_reply_text(const LobbyReply& reply) {
  std::string out = reply.ok ? R"({"ok":true)" : R"({"ok":false)";
  out.reserve(128);
  if (reply.name) {
    out += R"(,"name":)";
    json::append_string(out, *reply.name);
  }
  if (reply.error) {
    out += R"(,"error":)";
    json::append_string(out, *reply.error);
  }
  out += '}';
  return out;
}

asio::awaitable<LobbyReply> lobby_reply(std::string browser, const door::DoorContext& ctx,
                                        std::string_view payload, bool at_home) {
  // Checked before the payload is read, so a browser outside gets the same refusal whatever it
  // sent and cannot reach the join.
  if (!at_home) {
    KEEL_INFO("refused a browser from outside the home device={}", browser);
    co_return refused(kOnlyBrowserAtHome);
  }
  const auto request = read_lobby_request(payload);
  if (!request) co_return refused(door::kUnreadable);
  if (*request) {
    const auto& join = **request;
    auto joining = ctx.hub->join(browser, join.name, join.kind);
    auto joined = co_await std::move(joining);
    if (!joined) co_return refused(core::to_text(joined.error()));
    KEEL_INFO("a browser at home joined device={}", browser);
  }
  co_return LobbyReply{true, ctx.display_name ? ctx.display_name() : std::string(), std::nullopt};
}

asio::awaitable<void> run_lobby(std::string browser, door::DoorContext ctx,
                                web_door_helper::BrowserLink& link, LobbyTimes times) {
  auto first = co_await link.incoming.receive();
  if (!first) co_return;
  const auto f = read_frame(*first);
  if (!f || first->size() < kMinRequest || f->kind != static_cast<std::uint8_t>(Kind::Head)) {
    co_return;
  }
  const auto until = std::chrono::steady_clock::now() + times.home_wait;
  bool at_home = false;
  // The address is tested before the clock, so even a zero home_wait gives one try. With a
  // home_wait of 1000 ms and a poll of 300 ms, tests fall at about 0, 300, 600, 900 and 1200 ms,
  // and the last still counts.
  for (;;) {
    const auto addr = link.selected->get();
    if (addr && ctx.home_test && ctx.home_test(addr->address())) {
      at_home = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    co_await sleep_for(times.poll);
  }
  const LobbyReply reply = co_await lobby_reply(browser, ctx, f->payload, at_home);
  // The loop after this send keeps the session open until the incoming queue ends. Returning at
  // once would finish the race in lobby_session and drop the link while the reply may still be
  // queued.
  co_await link.outgoing.send(frame(f->stream, Kind::Head, lobby_reply_text(reply)));
  // A second request gets no answer.
  while (co_await link.incoming.receive()) {
  }
}

asio::awaitable<void> lobby_session(std::string browser, door::DoorContext ctx,
                                    web_door_helper::BrowserLink link,
                                    door::LobbyPermits::Permit permit, LobbyTimes times) {
  auto ex = co_await asio::this_coro::executor;
  // The lifetime and the server's stop end the session wherever it is.
  auto running = run_lobby(std::move(browser), ctx, link, times);
  auto lifetime = sleep_for(times.lifetime);
  auto stopping = ctx.stop.wait();
  co_await core::first_of(std::move(running), std::move(lifetime), std::move(stopping));
  (void)ex;
  (void)permit;
}

}  // namespace keel::server::remote::web_door
