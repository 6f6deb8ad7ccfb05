#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "portwick/answerer.hpp"
#include "portwick/dtls.hpp"

namespace portwick {

/// A STUN server as "host:port" names it.
struct StunServer {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const StunServer&) const = default;
};

/// The settings of every link's WebRTC stack. Candidates come only from interfaces and
/// addresses that `keep_interface` and `keep_address` keep, over UDP and IPv4, with plain
/// addresses (no multicast DNS); the browser's ".local" candidates are not resolved.
struct WebRtcConfig {
  /// ICE's STUN servers; the first that resolves is asked (libnice takes one).
  std::vector<StunServer> stun;
  /// Gathering that has not finished by then is answered with the candidates it has, so the
  /// answer still beats the link's deadline.
  std::chrono::milliseconds gather_limit{5000};
  /// The largest message this side takes from the browser ("a=max-message-size").
  std::size_t max_message_size = 262144;
  /// A channel's buffered-amount-low threshold: the relay resumes at or below it.
  std::size_t low_threshold = 1048576;
  /// The relay stops reading the server while more than this is queued.
  std::size_t high_threshold = 3145728;
  /// The statistics window.
  std::chrono::milliseconds report_every{5000};
};

/// The two public STUN servers, on ports 19302 and 3478.
std::vector<StunServer> default_stun_servers();

/// Reads the STUN setting: "host:port" entries separated by commas; empty means none.
tl::expected<std::vector<StunServer>, std::string> read_stun_setting(std::string_view text);

/// The stats frame's text for `bytes` sent in one window of `window`, and a round-trip time.
std::string stats_line(std::uint64_t bytes, std::chrono::milliseconds window, double rtt_ms);

/// The answerer of the real WebRTC stack: answers each offer with a complete (non-trickle)
/// answer, then relays data-channel messages as type 3 frames both ways, reports the selected
/// browser address (type 4) and the throughput (type 5). Shared by every link; holds only the
/// settings and the certificate.
class WebRtcAnswerer final : public Answerer {
 public:
  /// Makes the certificate; the error is OpenSSL's text.
  static tl::expected<std::unique_ptr<WebRtcAnswerer>, std::string> create(WebRtcConfig config);

  WebRtcAnswerer(WebRtcConfig config, std::shared_ptr<const Certificate> cert)
      : config_(std::move(config)), cert_(std::move(cert)) {}

  boost::asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> open(
      std::shared_ptr<Link> link, std::string offer) override;

 private:
  WebRtcConfig config_;
  std::shared_ptr<const Certificate> cert_;
};

}  // namespace portwick
