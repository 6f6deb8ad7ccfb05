#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/transport/quic/endpoint.hpp"

/// Pairing with an invite token and joining by itself, each one request and one answer on the
/// one stream of a door connection.
namespace keel::server::remote::door {

/// The body of a join stream.
struct JoinRequest {
  std::string name;
  DeviceKind kind = DeviceKind::Tv;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

/// The body of a pairing stream.
struct RedeemRequest {
  std::string token;
  std::string name;
  DeviceKind kind = DeviceKind::Tv;
  friend bool operator==(const RedeemRequest&, const RedeemRequest&) = default;
};

/// The answer of both streams.
struct PairReply {
  bool ok = false;
  std::optional<std::string> error;
};

inline constexpr std::size_t kPairRequestLimit = 4096;
inline constexpr std::chrono::seconds kJoinHomeWait{1};
inline constexpr std::chrono::milliseconds kHomePoll{50};

inline constexpr std::string_view kUnreadable = "The request could not be read.";
inline constexpr std::string_view kOnlyAtHome = "Only a device at home can join by itself.";

/// Strict readers: one value and only JSON white space after it, unknown keys skipped, no key
/// twice, every key required, the array of the fields in order accepted, 128 levels at most.
std::optional<JoinRequest> read_join_request(std::string_view text);
std::optional<RedeemRequest> read_redeem_request(std::string_view text);
/// Compact, keys in order: {"ok":true,"error":null}.
std::string pair_reply_text(const PairReply& reply);

/// Writes the reply whole and finishes the stream; the transport's text on failure.
boost::asio::awaitable<tl::expected<void, std::string>> send_pair_reply(
    transport::quic::Stream& stream, const PairReply& reply);

/// The join exchange: accepts the stream, waits up to a second after `start` for a local path,
/// reads at most 4096 bytes and joins the device. Refusals are answers; only a connection or
/// write failure is an error.
boost::asio::awaitable<tl::expected<void, std::string>> answer_join(
    std::shared_ptr<transport::quic::Connection> conn, const DoorLink& link, const HomeTest& home,
    std::string device, std::chrono::steady_clock::time_point start,
    std::shared_ptr<RemoteHub> hub);

/// The pairing exchange: as the join without the home check, redeeming the token.
boost::asio::awaitable<tl::expected<void, std::string>> answer_pairing(
    std::shared_ptr<transport::quic::Connection> conn, std::string device,
    std::shared_ptr<RemoteHub> hub);

}  // namespace keel::server::remote::door
