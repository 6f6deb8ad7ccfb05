#pragma once

#include "portwick/answerer.hpp"

namespace portwick {

/// The answerer of a build without the WebRTC stack: the offer is read, so a bad one gets the
/// JSON reader's text, and a good one gets "webrtc answers are not available".
class NoWebRtc final : public Answerer {
 public:
  boost::asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> open(
      std::shared_ptr<Link> link, std::string offer) override;
};

}  // namespace portwick
