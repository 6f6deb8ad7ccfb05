/*
 * Lets a device join from home or pair with a link, over one stream of its QUIC connection.
 * answer_join() and answer_pairing() take the first stream, read a JSON request to its end, ask
 * the hub and send a JSON reply. The stream reading, the wording of write failures and the join
 * record are shared with other exchanges through exchange.hpp. An error result means that the
 * exchange broke down; a refusal that was sent counts as success.
 */
#include "keel/server/remote/door/pairing.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "keel/core/enum_text.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"
#include "remote_door/exchange.hpp"

namespace keel::server::remote::door {

namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace quic = transport::quic;
using boost::system::error_code;

bool read_kind(json::Reader& r, DeviceKind& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  const auto kind = core::from_text<DeviceKind>(text);
  if (!kind) {
    // Marks the reader as failed with this text, as the string itself was read without trouble.
    r.fail_value("unknown kind");
    return false;
  }
  out = *kind;
  return true;
}

// Reads the stream to its end; none when it holds more than the limit or reading fails.
asio::awaitable<std::optional<std::string>> read_request(quic::Stream& s) {
  auto body = co_await read_to_end(s, kPairRequestLimit);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

PairReply refused(std::string_view why) { return PairReply{false, std::string(why)}; }

// The hub's error becomes the reply's text, so the wording of PairError is what the device sees.
PairReply from_hub(const tl::expected<void, PairError>& r) {
  if (r) return PairReply{true, std::nullopt};
  return refused(core::to_text(r.error()));
}

asio::awaitable<tl::expected<quic::Stream, std::string>> first_stream(quic::Connection& conn) {
  auto s = co_await conn.accept_stream();
  if (!s) co_return tl::unexpected(s.error().message());
  co_return std::move(*s);
}

}  // namespace

asio::awaitable<tl::expected<std::string, std::string>> read_to_end(quic::Stream& s,
                                                                    std::size_t limit) {
  // One byte more than allowed, so a body that is too long can be told from one that just fits.
  // With limit 4, a body of 4 bytes leaves room for the read that reports the end, and a fifth
  // byte fills the buffer.
  std::string body(limit + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // Checked before the read, as a read into a full buffer would have no room to make progress.
    if (got == body.size()) co_return tl::unexpected(std::string("stream too long"));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(body.data() + got, body.size() - got),
                                              asio::as_tuple(asio::use_awaitable));
    // Counted before the error is looked at, since bytes may arrive together with the end of the
    // stream.
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return tl::unexpected("read error: " + ec.message());
  }
  // Catches the extra byte when it came in the same read as the end, which skips the check at the
  // top of the loop.
  if (got > limit) co_return tl::unexpected(std::string("stream too long"));
  body.resize(got);
  co_return body;
}

asio::awaitable<std::string> write_failure(const error_code& ec, const quic::Stream& stream) {
  if (ec == quic::QuicError::StreamReset) {
    // The peer's code comes with the stream's close, once it acknowledged this side's reset.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // The code may be there already, so the first look needs no wait. After that it looks every 10
    // ms, at most 100 times, before giving up on the code.
    auto code = stream.close_code();
    for (auto waited = std::chrono::milliseconds(0); !code && waited < kStopCodeWait;
         waited += kStopCodePoll) {
      poll.expires_after(kStopCodePoll);
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      code = stream.close_code();
    }
    if (!code) co_return "closed stream";
    co_return "sending stopped by peer: error " + std::to_string(*code);
  }
  // These errors end the whole connection, not just this stream, so they get other words.
  if (ec == quic::QuicError::ClosedByPeer || ec == quic::QuicError::IdleTimeout ||
      ec == quic::QuicError::StatelessReset || ec == quic::QuicError::ClosedLocally) {
    co_return "connection lost";
  }
  co_return "closed stream";
}

bool read_join_fields(json::Reader& r, JoinRequest& out) {
  // The order matters: the callback gets an index into this array, so 0 must stay the name and 1
  // the kind.
  static constexpr std::array<std::string_view, 2> kKeys{"name", "kind"};
  return json::read_record(r, "JoinRequest", kKeys, 2, 2, [&](std::size_t k) {
    return k == 0 ? r.read_string(out.name) : read_kind(r, out.kind);
  });
}

std::optional<JoinRequest> read_join_request(std::string_view text) {
  JoinRequest out;
  json::Reader r(text, 128);
  const bool ok = read_join_fields(r, out);
  // A record that was read is not enough; the reader must also be free of errors and finish().
  if (!ok || r.failed() || !r.finish()) return std::nullopt;
  return out;
}

// Like read_join_request(), with the token as a third field in front, which moves the name to 1
// and the kind to 2.
std::optional<RedeemRequest> read_redeem_request(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys{"token", "name", "kind"};
  RedeemRequest out;
  json::Reader r(text, 128);
  const bool ok = json::read_record(r, "RedeemRequest", kKeys, 3, 3, [&](std::size_t k) {
    if (k == 0) return r.read_string(out.token);
    return k == 1 ? r.read_string(out.name) : read_kind(r, out.kind);
  });
  if (!ok || r.failed() || !r.finish()) return std::nullopt;
  return out;
}

// Both keys are always written: a success gives {"ok":true,"error":null}. The error text goes
// through append_string so that quotes in it are escaped.
std::string pair_reply_text(const PairReply& reply) {
  std::string out = reply.ok ? R"({"ok":true,"error":)" : R"({"ok":false,"error":)";
  out.reserve(128);
  if (reply.error) {
    json::append_string(out, *reply.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

asio::awaitable<tl::expected<void, std::string>> send_pair_reply(quic::Stream& stream,
                                                                 const PairReply& reply) {
  // A named local, because the buffer below only points to it and it must last until the write has
  // ended.
  const std::string text = pair_reply_text(reply);
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto failure = co_await write_failure(ec, stream);
    co_return tl::unexpected(std::move(failure));
  }
  // Ends the sending side after the whole reply, so the peer can read to the end of the stream.
  stream.finish();
  co_return tl::expected<void, std::string>();
}

// `link` and `home` are references that are used after waits, so the caller must keep both alive
// until this ends.
asio::awaitable<tl::expected<void, std::string>> answer_join(
    std::shared_ptr<quic::Connection> conn, const DoorLink& link, const HomeTest& home,
    std::string device, std::chrono::steady_clock::time_point start,
    std::shared_ptr<RemoteHub> hub) {
  // The stream is taken before the home check, so that a refusal has a stream to go out on.
  auto stream = co_await first_stream(*conn);
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer poll(ex);
  // The first look is at once: a device already on a home path waits for nothing.
  while (!on_local_path(link, home)) {
    // Measured from `start`, which the caller sets, so time spent waiting for the stream counts
    // too. The request is read only once the device is on a home path.
    if (std::chrono::steady_clock::now() - start >= kJoinHomeWait) {
      KEEL_INFO("refused to pair a device from outside the home device={}", device);
      const PairReply reply = refused(kOnlyAtHome);
      co_return co_await send_pair_reply(*stream, reply);
    }
    poll.expires_after(kHomePoll);
    co_await poll.async_wait(asio::use_awaitable);
  }
  const auto body = co_await read_request(*stream);
  const auto request = body ? read_join_request(*body) : std::nullopt;
  if (!request) {
    const PairReply reply = refused(kUnreadable);
    co_return co_await send_pair_reply(*stream, reply);
  }
  // The hub gets the device id from the connection's caller, not from the request, which carries
  // only a name and a kind.
  auto joining = hub->join(device, request->name, request->kind);
  const auto joined = co_await std::move(joining);
  if (joined) KEEL_INFO("a device at home joined device={}", device);
  const PairReply reply = from_hub(joined);
  co_return co_await send_pair_reply(*stream, reply);
}

// Unlike answer_join(), this has no home check and no polling; the hub decides by the token in the
// request.
asio::awaitable<tl::expected<void, std::string>> answer_pairing(
    std::shared_ptr<quic::Connection> conn, std::string device, std::shared_ptr<RemoteHub> hub) {
  auto stream = co_await first_stream(*conn);
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  const auto body = co_await read_request(*stream);
  const auto request = body ? read_redeem_request(*body) : std::nullopt;
  // A body that is too long, a failed read and bad JSON all get the same refusal.
  if (!request) {
    const PairReply reply = refused(kUnreadable);
    co_return co_await send_pair_reply(*stream, reply);
  }
  auto redeeming = hub->redeem(request->token, device, request->name, request->kind);
  const auto paired = co_await std::move(redeeming);
  if (paired) KEEL_INFO("a device paired with a link device={}", device);
  const PairReply reply = from_hub(paired);
  co_return co_await send_pair_reply(*stream, reply);
}

}  // namespace keel::server::remote::door
