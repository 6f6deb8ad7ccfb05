/*
 * Gives the transport's error enum its wording and plugs it into Boost's error codes, whose
 * message call casts the stored number back to the enum and looks up its phrase.
 */
#include "keel/transport/quic/error.hpp"

#include <string>

namespace keel::transport::quic {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int v) const override {
    return std::string(phrase(static_cast<QuicError>(v)));
  }
};

}  // namespace

// The views point at string literals, so they stay valid for good. A number outside the enum,
// possible since `message` casts any int, matches no case and gets the last line's text.
std::string_view phrase(QuicError e) noexcept {
  switch (e) {
    case QuicError::BindFailed:
      return "the UDP address could not be bound";
    case QuicError::InvalidConfig:
      return "the endpoint settings are not usable";
    case QuicError::HandshakeFailed:
      return "the QUIC handshake failed";
    case QuicError::KeyRefused:
      return "the peer's key was refused";
    case QuicError::PeerRefusedKey:
      return "the peer refused this endpoint's key";
    case QuicError::NoApplicationProtocol:
      return "no offered protocol label was named";
    case QuicError::ClosedByPeer:
      return "the peer closed the connection";
    case QuicError::ClosedLocally:
      return "the connection was closed";
    case QuicError::IdleTimeout:
      return "the connection timed out";
    case QuicError::StatelessReset:
      return "the peer reset the connection";
    case QuicError::HandshakeTimeout:
      return "the handshake timed out";
    case QuicError::StreamReset:
      return "the stream was reset";
    case QuicError::StreamLimit:
      return "no more streams may be opened";
    case QuicError::EndpointClosed:
      return "the endpoint is closed";
    case QuicError::ProtocolViolation:
      return "the peer broke the QUIC protocol";
  }
  return "unknown QUIC error";
}

// Boost tells categories without an id apart by address, so every caller must get this one object;
// a second instance would make equal codes compare unequal.
const boost::system::error_category& quic_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace keel::transport::quic
