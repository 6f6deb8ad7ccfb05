#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "keel/core/sync/stop_signal.hpp"
#include "keel/server/remote/door/context.hpp"
#include "keel/transport/http/message.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/registry.hpp"
#include "keel/transport/serve.hpp"

/// Tunnel connections: each bidirectional stream of a paired device carries one HTTP/1.1
/// connection to the server's router; and the door's connection server that stands them up.
namespace keel::server::remote::door {

/// Serves HTTP/1.1 on `stream` with `pipeline` until it ends (a graceful stop on `stop`) and
/// logs how it ended. Its bytes also count on `bytes`. Never fails.
boost::asio::awaitable<void> serve_stream(transport::quic::Stream stream,
                                          transport::http::ServicePtr pipeline,
                                          std::chrono::nanoseconds header_timeout,
                                          core::StopSignal stop,
                                          std::shared_ptr<transport::ByteCounter> bytes);

/// Whether a stream's end was the client's doing ("remote stream ended by the client") rather
/// than a failure.
bool stream_ended_by_client(const transport::serve::ServeEnd& end) noexcept;

/// Streams one tunnel connection serves at once at most; more are reset.
inline constexpr std::size_t kMaxTunnelStreams = 128;

/// One tunnel connection for its life: the paired check (403 "not paired"), where the device
/// is, registration, the link meter, both pipelines, every stream, the removal watch (403
/// "removed"), usage counting, and the close with 0 "done". Runs on a strand of its own.
boost::asio::awaitable<void> serve_tunnel(std::shared_ptr<transport::quic::Connection> conn,
                                          std::string device, DoorContext ctx);
/// Pairing and join connections: the exchange under 15 seconds, then up to 15 seconds for the
/// device to close.
boost::asio::awaitable<void> serve_pairing(std::shared_ptr<transport::quic::Connection> conn,
                                           std::string device, DoorContext ctx);
boost::asio::awaitable<void> serve_join(std::shared_ptr<transport::quic::Connection> conn,
                                        std::string device, DoorContext ctx);

/// Completes the handshake and dispatches by the label: pairing, join, else the tunnel. The
/// browser labels (lobby, WebRTC) are served elsewhere and closed here.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<transport::quic::Connection> conn,
                                              DoorContext ctx);

/// The accept loop of one endpoint: a task per connection (each on a strand of its own) until
/// `ctx.stop` or the endpoint closes, then the drain period for them, then the endpoint is
/// closed. Runs on a strand.
boost::asio::awaitable<void> serve(std::shared_ptr<transport::quic::Endpoint> endpoint,
                                   DoorContext ctx);

}  // namespace keel::server::remote::door
