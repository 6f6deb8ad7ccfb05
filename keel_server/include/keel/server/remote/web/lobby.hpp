#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/web/helper.hpp"

/// The lobby: a browser at home that is not paired learns the PC's name over its data channel
/// and may join as a paired device.
namespace keel::server::remote::web_door {

struct LobbyReply {
  bool ok = false;
  std::optional<std::string> name;
  std::optional<std::string> error;
  friend bool operator==(const LobbyReply&, const LobbyReply&) = default;
};

inline constexpr std::string_view kOnlyBrowserAtHome = "Only a browser at home can find this PC.";

struct LobbyTimes {
  std::chrono::nanoseconds lifetime = std::chrono::seconds(20);
  std::chrono::nanoseconds home_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
};

/// Compact, ok then name then error; absent fields left out.
std::string lobby_reply_text(const LobbyReply& reply);

/// The answer to one lobby request; never fails (problems are refusals in the reply).
boost::asio::awaitable<LobbyReply> lobby_reply(std::string browser, const door::DoorContext& ctx,
                                               std::string_view payload, bool at_home);

/// Answers the first request of the browser's link and then drains it until it closes.
boost::asio::awaitable<void> run_lobby(std::string browser, door::DoorContext ctx,
                                       web_door_helper::BrowserLink& link,
                                       LobbyTimes times = {});

/// A whole lobby session: `run_lobby` for at most its lifetime or until the door stops; the
/// permit goes back when it ends. Run it on a strand.
boost::asio::awaitable<void> lobby_session(std::string browser, door::DoorContext ctx,
                                           web_door_helper::BrowserLink link,
                                           door::LobbyPermits::Permit permit,
                                           LobbyTimes times = {});

}  // namespace keel::server::remote::web_door
