/*
 * Sets up GnuTLS for QUIC connections whose two sides prove themselves with raw Ed25519 keys.
 * make_credentials wraps the local key and attaches verify_peer; make_session then gives the
 * endpoint's credentials to the session of one connection. During the handshake GnuTLS calls back
 * with little more than the session, so the callbacks find their connection through the session
 * pointer. The key and ALPN checks leave their outcome on that connection.
 */
#include "quic/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quic/core.hpp"
#include "quic/packet_protection.hpp"

namespace keel::transport::quic::detail {
namespace {

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and of a PKCS #8 key around its seed.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// TLS 1.3 only, raw public keys only, no middlebox compatibility records (QUIC has none).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

ConnectionCore* core_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnectionCore*>(ref->user_data) : nullptr;
}

// Returns 0 to accept; any other value ends the handshake. A key fixed in `expected_key` decides
// alone, and the configured callback is asked only without one; with neither, a well-formed key is
// accepted. `peer_key` is written last, so a refused key is never stored there.
int verify_peer(gnutls_session_t s) {
  auto* c = core_of(s);
  if (!c) return -1;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->key_refused = true;
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
  // The size, 12 + 32 = 44 bytes, is compared before the prefix, so neither std::equal nor the
  // copy below reads past the peer's data.
  if (!peers || n != 1 || peers[0].size != kSpkiPrefix.size() + 32 ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), peers[0].data)) {
    c->key_refused = true;
    return -1;
  }
  PublicKey key;
  std::memcpy(key.data(), peers[0].data + kSpkiPrefix.size(), key.size());
  bool ok = true;
  if (c->expected_key) {
    ok = key == *c->expected_key;
  } else if (c->ep->config.verify_peer) {
    ok = c->ep->config.verify_peer(key);
  }
  if (!ok) {
    c->key_refused = true;
    return -1;
  }
  c->peer_key = key;
  return 0;
}

int on_secrets(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rx,
               const void* tx, std::size_t len) {
  auto* c = core_of(s);
  return c ? install_secrets(c->conn, level, rx, tx, len) : -1;
}

// The mandatory flag alone lets a client hello without the ALPN extension through.
int require_alpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(s, &chosen) != 0 || chosen.size == 0) {
    if (auto* c = core_of(s)) c->alpn_refused = true;
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// The caller owns the result and must keep it until the last session using it is gone: a GnuTLS
// session holds only a pointer to its credentials.
tl::expected<gnutls_certificate_credentials_t, ErrorCode> make_credentials(
    const SecretKey& secret) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) {
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  std::array<std::uint8_t, kSpkiPrefix.size() + 32> spki;
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
  std::copy(secret.public_key().begin(), secret.public_key().end(),
            spki.begin() + kSpkiPrefix.size());
  std::array<std::uint8_t, kPkcs8Prefix.size() + 32> pkcs8;
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), pkcs8.begin());
  std::copy(secret.seed().begin(), secret.seed().end(), pkcs8.begin() + kPkcs8Prefix.size());
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  const int rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER,
                                                      nullptr, 0, nullptr, 0, 0);
  // Wiped before `rv` is looked at, so the seed's copy leaves the stack on failure too;
  // gnutls_memset is not optimised away as a plain memset could be.
  gnutls_memset(pkcs8.data(), 0, pkcs8.size());
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  }
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return cred;
}

tl::expected<void, ErrorCode> make_session(ConnectionCore& c) {
  const unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                         GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;
  if (gnutls_init(&c.tls, flags) != 0) return tl::unexpected(ErrorCode(QuicError::InvalidConfig));
  // From here `c.tls` holds a session even when a later step fails; `fail` makes the error and
  // releases nothing.
  auto fail = [] { return tl::unexpected(ErrorCode(QuicError::InvalidConfig)); };
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) != 0) return fail();
  // Comes before on_secrets is set: a session has one secret function, and the glue would
  // overwrite it.
  const int glue = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                            : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (glue != 0) return fail();
  // In place of the glue's own secret function, which installs the same keys with GnuTLS's
  // contexts only.
  if (c.fast_aead) gnutls_handshake_set_secret_function(c.tls, on_secrets);
  // The glue reads this pointer as an ngtcp2_crypto_conn_ref too, so it must be `c.ref`, not `c`;
  // `c` may not move while the session lives.
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.ep->cred) != 0) return fail();
  if (c.server) {
    // A client sends its key only when asked; without this verify_peer would have nothing to
    // check.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    // The server's order decides: with labels a, b and a client offering b, a, the protocol is a.
    auto& labels = c.ep->alpn_datums;
    if (labels.empty() ||
        gnutls_alpn_set_protocols(c.tls, labels.data(), static_cast<unsigned>(labels.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0) {
      return fail();
    }
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn);
  } else if (!c.client_alpn.empty()) {
    gnutls_datum_t label{reinterpret_cast<unsigned char*>(c.client_alpn.data()),
                         static_cast<unsigned>(c.client_alpn.size())};
    if (gnutls_alpn_set_protocols(c.tls, &label, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail();
  }
  return {};
}

}  // namespace keel::transport::quic::detail
