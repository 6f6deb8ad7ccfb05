#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keel::transport::quic {

/// An Ed25519 public key: a QUIC endpoint's identity, proved in every handshake.
using PublicKey = std::array<std::uint8_t, 32>;

/// 64 lowercase hexadecimal digits.
std::string key_text(const PublicKey& key);
/// The key of exactly 64 hexadecimal digits (either case); nothing otherwise.
std::optional<PublicKey> parse_key_text(std::string_view text);

/// An Ed25519 secret key, kept as its 32-byte seed (the form of the identity file). Wiped when
/// destroyed.
class SecretKey {
 public:
  /// A fresh key from the operating system's entropy.
  static SecretKey generate();
  static SecretKey from_seed(const std::array<std::uint8_t, 32>& seed);

  SecretKey(const SecretKey& other) noexcept;
  SecretKey& operator=(const SecretKey& other) noexcept;
  ~SecretKey();

  const std::array<std::uint8_t, 32>& seed() const noexcept { return seed_; }
  const PublicKey& public_key() const noexcept { return public_; }

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_{};
};

}  // namespace keel::transport::quic
