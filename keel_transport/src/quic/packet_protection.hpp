#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>

// Packet protection of 1-RTT packets with vector AES-GCM (the multi-buffer crypto library),
// several times faster than GnuTLS's AES-GCM on processors with VAES. Handshake packets, other
// ciphers and a build without the library keep the QUIC library's GnuTLS contexts; every
// callback here passes a context it did not make on to the library's own.
namespace keel::transport::quic::detail {

/// True when the fast AES-GCM is built in and its library started on this processor.
bool fast_aes_gcm_available() noexcept;

/// Fast contexts alive in this process (each is freed with its key or its connection).
std::size_t fast_aes_gcm_contexts() noexcept;

/// Turns `ctx`, made by the library for `aead` with `key`, into a fast one when `aead` is
/// AES-128-GCM or AES-256-GCM and the fast library is available; otherwise leaves it.
/// True when it did.
bool make_fast(ngtcp2_crypto_aead_ctx& ctx, const ngtcp2_crypto_aead& aead,
               const std::uint8_t* key) noexcept;

/// The TLS session's secret function for a connection with fast packet protection: the 1-RTT
/// secrets of version 1 are installed with fast contexts, every other level as the library does.
int install_secrets(ngtcp2_conn* conn, gnutls_record_encryption_level_t level,
                    const void* rx_secret, const void* tx_secret, std::size_t secret_len) noexcept;

/// Library callbacks.
int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
            std::size_t plaintext_len, const std::uint8_t* nonce, std::size_t nonce_len,
            const std::uint8_t* aad, std::size_t aad_len);
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertext_len, const std::uint8_t* nonce, std::size_t nonce_len,
            const std::uint8_t* aad, std::size_t aad_len);
void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);

/// The next generation of 1-RTT keys (a key update), fast when `fast` is set.
int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
               ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
               ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
               std::size_t secret_len, bool fast);

}  // namespace keel::transport::quic::detail
