/*
 * Checks the fast AES-GCM contexts against the ones the crypto library makes by default. A context
 * from each is built on the same key, the same packet is sealed with both, and the library's bytes
 * are then opened with the fast one. The global count of fast contexts is read around this to show
 * that deleting a context releases it. A cipher that is not AES-GCM must come through the switch
 * unchanged.
 */
#include "quic/packet_protection.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <vector>

namespace keel::transport::quic::detail {
namespace {

struct Case {
  gnutls_cipher_algorithm_t cipher;
  std::size_t key_len;
};

// Fills n bytes that differ by 13 from one to the next: bytes(3, 7) gives 7, 20, 33. Steps of 13
// repeat after 256 bytes, so i / 256 shifts each further block and a swapped block shows.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 256);
  return v;
}

// The fast contexts must seal exactly as GnuTLS does (a peer may use either), open what GnuTLS
// sealed, and refuse any changed byte of the packet, its tag or its header.
TEST(QuicPacketProtection, FastAesGcmSealsAsGnuTlsAndRefusesAnyChangedByte) {
  if (!fast_aes_gcm_available()) GTEST_SKIP() << "this build has no fast AES-GCM";
  const std::size_t before = fast_aes_gcm_contexts();
  for (const auto& c : {Case{GNUTLS_CIPHER_AES_128_GCM, 16}, Case{GNUTLS_CIPHER_AES_256_GCM, 32}}) {
    ngtcp2_crypto_aead aead{reinterpret_cast<void*>(static_cast<std::intptr_t>(c.cipher)), 16};
    const auto key = bytes(c.key_len, 7);
    ngtcp2_crypto_aead_ctx lib{}, fast{};
    ASSERT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&lib, &aead, key.data(), 12), 0);
    ASSERT_TRUE(make_fast(fast, aead, key.data()));
    const auto nonce = bytes(12, 99);
    // Lengths on both sides of the 16-byte AES block, then packet sizes, then one near the
    // datagram limit.
    for (const std::size_t len : {1u, 15u, 16u, 17u, 1200u, 1452u, 65'000u}) {
      SCOPED_TRACE(testing::Message() << "key " << c.key_len << " length " << len);
      const auto plain = bytes(len, static_cast<std::uint8_t>(len));
      // Between 1 and 40 bytes, never empty, so back() below has a byte to change: 1452 gives 13,
      // and 1200 gives 1.
      const auto aad = bytes(len % 40 + 1, 3);
      std::vector<std::uint8_t> by_lib(len + 16), by_fast(len + 16);
      ASSERT_EQ(encrypt(by_lib.data(), &aead, &lib, plain.data(), len, nonce.data(), 12, aad.data(),
                        aad.size()),
                0);
      // In place, as the library seals its packets.
      std::copy(plain.begin(), plain.end(), by_fast.begin());
      ASSERT_EQ(encrypt(by_fast.data(), &aead, &fast, by_fast.data(), len, nonce.data(), 12,
                        aad.data(), aad.size()),
                0);
      EXPECT_EQ(by_fast, by_lib);

      std::vector<std::uint8_t> opened(len);
      ASSERT_EQ(decrypt(opened.data(), &aead, &fast, by_lib.data(), by_lib.size(), nonce.data(), 12,
                        aad.data(), aad.size()),
                0);
      EXPECT_EQ(opened, plain);
      // First and last byte of the ciphertext, then of the 16-byte tag. With a length of 1 the
      // first two are the same byte.
      for (const std::size_t at : {std::size_t{0}, len - 1, len, len + 15}) {
        auto changed = by_lib;
        changed[at] ^= 0x20;
        EXPECT_EQ(decrypt(opened.data(), &aead, &fast, changed.data(), changed.size(), nonce.data(),
                          12, aad.data(), aad.size()),
                  NGTCP2_ERR_DECRYPT)
            << "byte " << at;
      }
      auto other_aad = aad;
      other_aad.back() ^= 1;
      EXPECT_EQ(decrypt(opened.data(), &aead, &fast, by_lib.data(), by_lib.size(), nonce.data(), 12,
                        other_aad.data(), other_aad.size()),
                NGTCP2_ERR_DECRYPT);
      // Fifteen bytes cannot even hold the tag, so the input has to be refused before a text
      // length is worked out from it.
      EXPECT_EQ(decrypt(opened.data(), &aead, &fast, by_lib.data(), 15, nonce.data(), 12,
                        aad.data(), aad.size()),
                NGTCP2_ERR_DECRYPT);
    }
    EXPECT_EQ(fast_aes_gcm_contexts(), before + 1);
    delete_aead_ctx(nullptr, &fast, nullptr);
    delete_aead_ctx(nullptr, &lib, nullptr);
    EXPECT_EQ(fast.native_handle, nullptr);
    EXPECT_EQ(fast_aes_gcm_contexts(), before);
  }
}

TEST(QuicPacketProtection, OtherCiphersKeepTheLibrarysContext) {
  ngtcp2_crypto_aead chacha{
      reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_CIPHER_CHACHA20_POLY1305)), 16};
  const auto key = bytes(32, 1);
  ngtcp2_crypto_aead_ctx ctx{};
  ASSERT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&ctx, &chacha, key.data(), 12), 0);
  void* const lib = ctx.native_handle;
  EXPECT_FALSE(make_fast(ctx, chacha, key.data()));
  // A refused switch leaves the handle alone, so the caller can go on using and deleting the
  // context it had.
  EXPECT_EQ(ctx.native_handle, lib);
  delete_aead_ctx(nullptr, &ctx, nullptr);
}

}  // namespace
}  // namespace keel::transport::quic::detail
