#include "portwick/no_webrtc.hpp"

#include "portwick/offer.hpp"

namespace portwick {

boost::asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> NoWebRtc::open(
    std::shared_ptr<Link> /*link*/, std::string offer) {
  auto read = read_offer(offer);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  co_return tl::unexpected(std::string("webrtc answers are not available"));
}

}  // namespace portwick
