#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"

namespace keel::server::remote {

/// Bytes of an Ed25519 secret key (its seed) and of a public key.
inline constexpr std::size_t kKeyBytes = 32;

using PublicKey = std::array<std::uint8_t, kKeyBytes>;

/// 64 lowercase hexadecimal digits, two per byte in byte order.
std::string key_text(const PublicKey& key);

/// The public key of a text form: exactly 64 lowercase hexadecimal digits that name a valid
/// Ed25519 point. Nothing for anything else.
std::optional<PublicKey> parse_public_key(std::string_view text);

/// The PC's remote identity: an Ed25519 secret key and its public key. Move-only; the secret
/// bytes are wiped when the key is dropped.
class IdentityKey {
 public:
  /// A fresh random key.
  static IdentityKey generate();
  /// The key of 32 secret bytes.
  static IdentityKey from_secret(std::span<const std::uint8_t, kKeyBytes> secret);

  IdentityKey(IdentityKey&& other) noexcept;
  IdentityKey& operator=(IdentityKey&& other) noexcept;
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;
  ~IdentityKey();

  const PublicKey& public_key() const noexcept { return public_; }
  /// `key_text` of the public key.
  const std::string& public_text() const noexcept { return public_text_; }
  /// The secret bytes, for the transport that makes its endpoint from them.
  std::span<const std::uint8_t, kKeyBytes> secret() const noexcept { return secret_; }

 private:
  IdentityKey() = default;
  void derive();

  std::array<std::uint8_t, kKeyBytes> secret_{};
  PublicKey public_{};
  std::string public_text_;
};

/// Reads the key file, or makes and stores a new key when there is none. A file of another
/// size is the error "the key file is not 32 bytes" and stays where it is, never moved or
/// replaced (until the user removes it, every start has no key); any reading or writing
/// failure is its error text. The new key's file is
/// created fresh with mode 0600, synced and renamed into place; the bytes used for writing are
/// wiped.
tl::expected<IdentityKey, std::string> load_or_make_identity(const core::FileSystemView& fs,
                                                             const std::filesystem::path& path);

}  // namespace keel::server::remote
