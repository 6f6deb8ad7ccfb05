#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>
#include <type_traits>

namespace keel::transport::quic {

/// Failures of the QUIC transport. Each value's message is its fixed phrase; details (addresses,
/// library codes) go to the log.
enum class QuicError {
  BindFailed = 1,
  InvalidConfig,
  HandshakeFailed,
  KeyRefused,
  PeerRefusedKey,
  NoApplicationProtocol,
  ClosedByPeer,
  ClosedLocally,
  IdleTimeout,
  StatelessReset,
  HandshakeTimeout,
  StreamReset,
  StreamLimit,
  EndpointClosed,
  ProtocolViolation,
};

/// "quic"; its messages are the phrases above.
const boost::system::error_category& quic_category() noexcept;

inline boost::system::error_code make_error_code(QuicError e) noexcept {
  return {static_cast<int>(e), quic_category()};
}

/// The fixed phrase of `e` ("the peer's key was refused", ...).
std::string_view phrase(QuicError e) noexcept;

}  // namespace keel::transport::quic

template <>
struct boost::system::is_error_code_enum<keel::transport::quic::QuicError> : std::true_type {};
