#include "keel/server/remote/door/endpoint.hpp"

#include "keel/server/remote/door/paths.hpp"

namespace keel::server::remote::door {

namespace quic = transport::quic;

tl::expected<std::shared_ptr<quic::Endpoint>, std::string> bind_endpoint(
    boost::asio::any_io_executor ex, const RemoteHub& hub,
    std::vector<boost::asio::ip::udp::endpoint> addresses) {
  const auto& identity = hub.identity();
  if (!identity) return tl::unexpected(std::string(kNoKey));
  std::array<std::uint8_t, 32> seed{};
  std::copy(identity->secret().begin(), identity->secret().end(), seed.begin());
  quic::EndpointConfig config{quic::SecretKey::from_seed(seed)};
  seed.fill(0);
  config.alpn.assign(kDoorLabels.begin(), kDoorLabels.end());
  config.transport = transport().settings;
  config.bind = std::move(addresses);
  auto bound = quic::Endpoint::bind(std::move(ex), std::move(config));
  if (!bound) return tl::unexpected(bound.error().message());
  return *bound;
}

}  // namespace keel::server::remote::door
