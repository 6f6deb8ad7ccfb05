#pragma once

#include <gnutls/gnutls.h>

#include <tl/expected.hpp>

#include "keel/transport/quic/identity.hpp"
#include "quic/waits.hpp"

namespace keel::transport::quic::detail {

class ConnectionCore;

/// Credentials holding `secret` as an Ed25519 raw public key (RFC 7250), with the peer check
/// that reads the peer's raw key and asks the connection's verify rule.
tl::expected<gnutls_certificate_credentials_t, ErrorCode> make_credentials(const SecretKey& secret);

/// A TLS 1.3 session for `c` (server or client), wired to the library's QUIC glue.
tl::expected<void, ErrorCode> make_session(ConnectionCore& c);

}  // namespace keel::transport::quic::detail
