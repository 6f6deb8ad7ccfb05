/*
 * Installs, uses, renews and frees QUIC packet keys, giving 1-RTT AES-GCM keys a context from the
 * ipsec-mb library where it is built in and leaving the rest to ngtcp2's GnuTLS helpers. Keys come
 * in through `install_secrets` or `update_key`, and the connection then holds the contexts.
 * Encrypting, decrypting and deleting each look at the low bit of the handle to tell the two kinds
 * apart. A fast context must not reach a library helper, so the connection's callbacks have to be
 * set to these functions as a group.
 */
#include "quic/packet_protection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#ifdef KEEL_HAVE_IPSEC_MB
// The header aligns its key schedule only on this platform macro; the assembly expects it.
#ifndef LINUX
#define LINUX
#endif
#include <intel-ipsec-mb.h>
#endif

namespace keel::transport::quic::detail {
namespace {

constexpr std::size_t kTagLen = 16;
// The direct GCM calls take no nonce length, so `encrypt` and `decrypt` turn away any other length
// themselves.
constexpr std::size_t kNonceLen = 12;

std::atomic<std::size_t> live_contexts{0};

// The handle of an AEAD description carries a GnuTLS cipher number cast to a pointer, not an
// address, so it is cast back and never dereferenced.
bool is_fast_cipher(const ngtcp2_crypto_aead& aead) {
  const auto c =
      static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(aead.native_handle));
  return c == GNUTLS_CIPHER_AES_128_GCM || c == GNUTLS_CIPHER_AES_256_GCM;
}

#ifdef KEEL_HAVE_IPSEC_MB

// One manager for the process: the direct GCM calls only read its function table, so threads
// share it.
IMB_MGR* manager() {
  // Set up on first use, and only once even if threads race for it. A failure is remembered as
  // null, so later calls do not retry and callers fall back to the library.
  static IMB_MGR* const mgr = []() -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    init_mb_mgr_auto(m, nullptr);
    if (imb_get_errno(m) != 0) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return mgr;
}

// The alignment also keeps bit 0 of the address clear, which `tag` needs: 0x1000 becomes 0x1001,
// and `fast_key_of` masks it back to 0x1000.
struct alignas(64) FastKey {
  gcm_key_data key;
  bool aes256 = false;
};

// A fast context is told from a library one by the low bit of its handle: GnuTLS's handles are
// heap pointers, which are never odd.
void* tag(FastKey* k) { return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(k) | 1u); }

FastKey* fast_key_of(const ngtcp2_crypto_aead_ctx* ctx) {
  const auto v = reinterpret_cast<std::uintptr_t>(ctx->native_handle);
  return (v & 1u) ? reinterpret_cast<FastKey*>(v & ~std::uintptr_t{1}) : nullptr;
}

// The expanded key is as secret as the key itself, so it is wiped before the memory is released.
void free_fast(FastKey* k) {
  sodium_memzero(k, sizeof(*k));
  delete k;
  live_contexts.fetch_sub(1, std::memory_order_relaxed);
}

#else

struct FastKey {};
FastKey* fast_key_of(const ngtcp2_crypto_aead_ctx*) { return nullptr; }
void free_fast(FastKey*) {}

#endif

// One direction of keys of `level`, installed by the library with its own contexts.
int library_install(ngtcp2_conn* conn, ngtcp2_crypto_level level, const std::uint8_t* secret,
                    std::size_t secret_len, bool rx) {
  return rx ? ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                                      secret, secret_len)
            : ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level,
                                                      secret, secret_len);
}

// Installs one direction of 1-RTT keys with a fast context, as the library would with its own:
// the key, IV and header protection key from the secret, then the connection takes them.
int install_fast(ngtcp2_conn* conn, const std::uint8_t* secret, std::size_t secret_len, bool rx) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  const auto lib_install = [&] {
    return library_install(conn, NGTCP2_CRYPTO_LEVEL_APPLICATION, secret, secret_len, rx);
  };
  // These cases fall back instead of failing the handshake. The version matters because the labels
  // below are those of QUIC version 1, and another version may derive its keys with different
  // ones.
  if (!fast_aes_gcm_available() || !ctx->aead.native_handle || !is_fast_cipher(ctx->aead) ||
      ngtcp2_conn_get_negotiated_version(conn) != NGTCP2_PROTO_VER_V1) {
    return lib_install();
  }
  const std::size_t key_len = ngtcp2_crypto_aead_keylen(&ctx->aead);
  const std::size_t iv_len = ngtcp2_crypto_packet_protection_ivlen(&ctx->aead);
  std::array<std::uint8_t, 64> key{}, iv{}, hp{};
  if (key_len > key.size() || iv_len > iv.size()) return lib_install();
  static constexpr char kKey[] = "quic key", kIv[] = "quic iv", kHp[] = "quic hp";
  const auto expand = [&](std::uint8_t* out, std::size_t n, const char* label, std::size_t len) {
    return ngtcp2_crypto_hkdf_expand_label(out, n, &ctx->md, secret, secret_len,
                                           reinterpret_cast<const std::uint8_t*>(label), len) == 0;
  };
  ngtcp2_crypto_aead_ctx aead_ctx{};
  // `make_fast` comes last, so when a step here fails there is no fast context to free, and the
  // library can start afresh from the same secret.
  if (!expand(key.data(), key_len, kKey, sizeof(kKey) - 1) ||
      !expand(iv.data(), iv_len, kIv, sizeof(kIv) - 1) ||
      !expand(hp.data(), key_len, kHp, sizeof(kHp) - 1) ||
      !make_fast(aead_ctx, ctx->aead, key.data())) {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(hp.data(), hp.size());
    return lib_install();
  }
  int rv = -1;
  ngtcp2_crypto_cipher_ctx hp_ctx{};
  gnutls_cipher_hd_t hd = nullptr;
  gnutls_datum_t hp_key{hp.data(), static_cast<unsigned>(key_len)};
  const auto hp_cipher = static_cast<gnutls_cipher_algorithm_t>(
      reinterpret_cast<std::intptr_t>(ctx->hp.native_handle));
  if (gnutls_cipher_init(&hd, hp_cipher, &hp_key, nullptr) == 0) {
    hp_ctx.native_handle = hd;
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret, secret_len, &aead_ctx, iv.data(), iv_len,
                                         &hp_ctx)
            : ngtcp2_conn_install_tx_key(conn, secret, secret_len, &aead_ctx, iv.data(), iv_len,
                                         &hp_ctx);
  }
  // A failed install leaves both contexts with this function, so they are freed here; after a
  // successful one they belong to the connection, which releases them through its delete
  // callbacks. Unlike the cases above, this failure is reported, not retried with the library.
  if (rv != 0) {
    if (hp_ctx.native_handle)
      gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hp_ctx.native_handle));
    if (auto* k = fast_key_of(&aead_ctx)) free_fast(k);
  }
  sodium_memzero(key.data(), key.size());
  sodium_memzero(hp.data(), hp.size());
  return rv == 0 ? 0 : -1;
}

}  // namespace

bool fast_aes_gcm_available() noexcept {
#ifdef KEEL_HAVE_IPSEC_MB
  return manager() != nullptr;
#else
  return false;
#endif
}

std::size_t fast_aes_gcm_contexts() noexcept {
  return live_contexts.load(std::memory_order_relaxed);
}

// The new key schedule is ready before the old context is freed, so on false `ctx` is untouched
// and still usable. On true, what it held, fast or library, has been released and replaced; the
// empty `ctx` from `install_fast` has nothing to release.
bool make_fast(ngtcp2_crypto_aead_ctx& ctx, const ngtcp2_crypto_aead& aead,
               const std::uint8_t* key) noexcept {
#ifdef KEEL_HAVE_IPSEC_MB
  if (!fast_aes_gcm_available() || !is_fast_cipher(aead)) return false;
  auto* k = new (std::nothrow) FastKey;
  if (!k) return false;
  k->aes256 = ngtcp2_crypto_aead_keylen(&aead) == 32;
  if (k->aes256) {
    IMB_AES256_GCM_PRE(manager(), key, &k->key);
  } else {
    IMB_AES128_GCM_PRE(manager(), key, &k->key);
  }
  live_contexts.fetch_add(1, std::memory_order_relaxed);
  if (FastKey* old = fast_key_of(&ctx)) {
    free_fast(old);
  } else if (ctx.native_handle) {
    ngtcp2_crypto_aead_ctx_free(&ctx);
  }
  ctx.native_handle = tag(k);
  return true;
#else
  (void)ctx;
  (void)aead;
  (void)key;
  return false;
#endif
}

// Either secret may be null, which skips that direction. Receive goes first, and a failure there
// returns before the send key is touched.
int install_secrets(ngtcp2_conn* conn, gnutls_record_encryption_level_t level,
                    const void* rx_secret, const void* tx_secret, std::size_t secret_len) noexcept {
  const auto lvl = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level);
  const auto* rx = static_cast<const std::uint8_t*>(rx_secret);
  const auto* tx = static_cast<const std::uint8_t*>(tx_secret);
  const auto install = [&](const std::uint8_t* secret, bool is_rx) {
    return lvl == NGTCP2_CRYPTO_LEVEL_APPLICATION
               ? install_fast(conn, secret, secret_len, is_rx)
               : library_install(conn, lvl, secret, secret_len, is_rx);
  };
  if (rx && install(rx, true) != 0) return -1;
  if (tx && install(tx, false) != 0) return -1;
  return 0;
}

// Writes the ciphertext and then the 16-byte tag, so `dest` needs room for both: 1200 bytes of
// plaintext fill 1216.
int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
            std::size_t plaintext_len, const std::uint8_t* nonce, std::size_t nonce_len,
            const std::uint8_t* aad, std::size_t aad_len) {
#ifdef KEEL_HAVE_IPSEC_MB
  if (FastKey* k = fast_key_of(aead_ctx)) {
    if (nonce_len != kNonceLen) return NGTCP2_ERR_CALLBACK_FAILURE;
    gcm_context_data st;
    if (k->aes256) {
      IMB_AES256_GCM_ENC(manager(), &k->key, &st, dest, plaintext, plaintext_len, nonce, aad,
                         aad_len, dest + plaintext_len, kTagLen);
    } else {
      IMB_AES128_GCM_ENC(manager(), &k->key, &st, dest, plaintext, plaintext_len, nonce, aad,
                         aad_len, dest + plaintext_len, kTagLen);
    }
    return 0;
  }
#endif
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintext_len, nonce, nonce_len,
                                  aad, aad_len);
}

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertext_len, const std::uint8_t* nonce, std::size_t nonce_len,
            const std::uint8_t* aad, std::size_t aad_len) {
#ifdef KEEL_HAVE_IPSEC_MB
  if (FastKey* k = fast_key_of(aead_ctx)) {
    if (nonce_len != kNonceLen || ciphertext_len < kTagLen) return NGTCP2_ERR_DECRYPT;
    // For 1216 bytes of input, n is 1200 and the received tag starts at offset 1200. The check
    // above keeps the subtraction from wrapping on input shorter than a tag; exactly 16 bytes is
    // an empty plaintext.
    const std::size_t n = ciphertext_len - kTagLen;
    // Opened in place, the plaintext stops short of the tag, so the tag is still there after.
    std::array<std::uint8_t, kTagLen> got;
    gcm_context_data st;
    if (k->aes256) {
      IMB_AES256_GCM_DEC(manager(), &k->key, &st, dest, ciphertext, n, nonce, aad, aad_len,
                         got.data(), kTagLen);
    } else {
      IMB_AES128_GCM_DEC(manager(), &k->key, &st, dest, ciphertext, n, nonce, aad, aad_len,
                         got.data(), kTagLen);
    }
    // The direct call only computes a tag, so this comparison is what authenticates the packet. It
    // takes constant time, and on a mismatch the plaintext already written is wiped so that no
    // unauthenticated bytes stay in `dest`.
    if (sodium_memcmp(got.data(), ciphertext + n, kTagLen) != 0) {
      sodium_memzero(dest, n);
      return NGTCP2_ERR_DECRYPT;
    }
    return 0;
  }
#endif
  return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertext_len, nonce,
                                  nonce_len, aad, aad_len);
}

// A tagged handle is not a GnuTLS one, so it must be caught before the library's callback.
// Clearing it leaves no pointer to the freed key.
void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  if (FastKey* k = fast_key_of(aead_ctx)) {
    free_fast(k);
    aead_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

// The library derives the next secrets, keys and IVs and makes its own contexts; `make_fast` then
// swaps those for fast ones built from the same raw keys, which is why the keys are asked for
// here. Header protection is left alone, since QUIC keeps its key across updates.
int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
               ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
               ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
               std::size_t secret_len, bool fast) {
  std::array<std::uint8_t, 64> rx_key{}, tx_key{};
  if (ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key.data(), rx_iv,
                               tx_aead_ctx, tx_key.data(), tx_iv, current_rx_secret,
                               current_tx_secret, secret_len) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (fast && ngtcp2_conn_get_negotiated_version(conn) == NGTCP2_PROTO_VER_V1) {
    const auto& aead = ngtcp2_conn_get_crypto_ctx(conn)->aead;
    // Each side stays on the library's context if its fast one cannot be made.
    make_fast(*rx_aead_ctx, aead, rx_key.data());
    make_fast(*tx_aead_ctx, aead, tx_key.data());
  }
  sodium_memzero(rx_key.data(), rx_key.size());
  sodium_memzero(tx_key.data(), tx_key.size());
  return 0;
}

}  // namespace keel::transport::quic::detail
