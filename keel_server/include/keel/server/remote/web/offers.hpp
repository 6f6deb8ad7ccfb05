#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/web/helper.hpp"
#include "keel/server/remote/web/lobby.hpp"

/// Browsers' WebRTC offers over the door: the offer read from the connection's one stream, the
/// answer through Portwick written back, and the session started in between.
namespace keel::server::remote::web_door {

inline constexpr std::size_t kOfferLimit = 65536;

/// The web door as the door's connection server sees it.
class WebDoor final : public door::BrowserOffers {
 public:
  explicit WebDoor(web_door_helper::HelperOptions options = {}, LobbyTimes lobby = {})
      : helper_(std::move(options)), lobby_(lobby) {}

  boost::asio::awaitable<tl::expected<void, std::string>> take_offer(
      std::shared_ptr<transport::quic::Connection> conn, PairedDevice device,
      door::DoorContext ctx) override;
  boost::asio::awaitable<tl::expected<void, std::string>> take_lobby_offer(
      std::shared_ptr<transport::quic::Connection> conn, std::string browser,
      door::DoorContext ctx, door::LobbyPermits::Permit permit) override;

  web_door_helper::WebDoorHelper& helper() noexcept { return helper_; }

 private:
  web_door_helper::WebDoorHelper helper_;
  LobbyTimes lobby_;
};

}  // namespace keel::server::remote::web_door
