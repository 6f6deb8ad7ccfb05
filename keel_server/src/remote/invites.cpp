// Invites, joining and redeeming: the three ways a device becomes a paired device.
#include <sodium.h>

#include <algorithm>

#include "keel/core/num.hpp"
#include "keel/core/protocol.hpp"
#include "keel/server/remote/hub.hpp"

namespace keel::server::remote {

namespace {

// Names the invite format and its version; never leaves the process.
constexpr std::string_view kInviteLabel = "vorelan-pair-invite/v1";
// Guards the label against accidental edits that change its length.
static_assert(kInviteLabel.size() == 22);

constexpr std::size_t kTokenBytes = 16;

// Names come from outside, so they are cleaned first; one with nothing usable left becomes
// "Device".
std::string device_name(std::string_view raw) {
  return core::protocol::sanitize_client_name(raw).value_or("Device");
}

}  // namespace

// Hashes the label, the token length as 8 bytes and then the token. create_invite and redeem must
// both use it, or no token would match.
std::array<std::uint8_t, 32> invite_hash(std::span<const std::uint8_t> token) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(token.size());
  // Lowest byte first, whatever the machine's byte order: a length of 32 gives 32 followed by
  // seven zeros, 300 gives 44, 1 and six zeros.
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  crypto_hash_sha256_state st;
  ::crypto_hash_sha256_init(&st);
  ::crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kInviteLabel.data()),
                              kInviteLabel.size());
  ::crypto_hash_sha256_update(&st, length.data(), length.size());
  ::crypto_hash_sha256_update(&st, token.data(), token.size());
  std::array<std::uint8_t, 32> out{};
  ::crypto_hash_sha256_final(&st, out.data());
  return out;
}

// Only one invite is pending at a time: a new one replaces the last, whose link then stops
// working.
tl::expected<Invite, PairError> RemoteHub::create_invite() {
  if (!identity_) return tl::make_unexpected(PairError::NoKey);
  // Formatting, the random draw and hashing happen before the lock.
  std::array<std::uint8_t, kTokenBytes> raw{};
  ::randombytes_buf(raw.data(), raw.size());
  // 16 random bytes become 32 hex digits, with one more place for the terminator.
  std::string token(raw.size() * 2 + 1, '\0');
  ::sodium_bin2hex(token.data(), token.size(), raw.data(), raw.size());
  token.pop_back();
  ::sodium_memzero(raw.data(), raw.size());

  Invite made{std::string(kPairLinkPrefix) + identity_->public_text() + "&token=" + token, 0};
  const std::int64_t now = clock_->now_ms();
  // Saturates, so a clock near the top of the range cannot wrap to a time in the past.
  made.expires_at_ms = core::num::saturating_add(now, kInviteValidMs);
  // The hash covers the hex text and not the raw bytes, because the text is what redeem receives.
  const auto hash = invite_hash(core::as_bytes(token));
  ::sodium_memzero(token.data(), token.size());

  std::lock_guard lock(state_mu_);
  invite_ = PendingInvite{made.link, made.expires_at_ms, hash};
  return made;
}

// Adds a device without an invite, so the decision to let it in must be made before the call. The
// id has to be a valid public key in lowercase hex.
boost::asio::awaitable<tl::expected<void, PairError>> RemoteHub::join(std::string id,
                                                                      std::string name,
                                                                      DeviceKind kind) {
  if (!parse_public_key(id)) co_return tl::make_unexpected(PairError::NotADevice);
  std::optional<Added> added;
  {
    std::lock_guard lock(state_mu_);
    // A device already in the list succeeds with nothing changed or written: it keeps its name,
    // kind and pairing time.
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const PairedDevice& d) { return d.id == id; });
    if (!known) added = add_device_locked(std::move(id), device_name(name), kind);
  }
  if (!added) co_return tl::expected<void, PairError>{};
  // Runs after the unlock, as commit waits for the disk and takes state_mu_ itself when it has to
  // undo.
  auto committing = commit(std::move(*added));
  co_return co_await std::move(committing);
}

// Trades the pending token for a pairing. Unlike join, it replaces an entry with the same id, so a
// new name and kind take effect.
boost::asio::awaitable<tl::expected<void, PairError>> RemoteHub::redeem(std::string token,
                                                                        std::string id,
                                                                        std::string name,
                                                                        DeviceKind kind) {
  const auto hash = invite_hash(core::as_bytes(token));
  std::optional<Added> added;
  {
    std::lock_guard lock(state_mu_);
    const std::int64_t now = clock_->now_ms();
    // The end is exclusive: an invite that expires at 1,000 is gone at 1,000 and still good at
    // 999.
    if (invite_ && now >= invite_->expires_at_ms) invite_.reset();
    // sodium_memcmp takes the same time wherever the hashes differ, so timing tells nothing about
    // a near match. A wrong token leaves the invite in place.
    if (invite_ && ::sodium_memcmp(invite_->token_hash.data(), hash.data(), hash.size()) == 0) {
      // Dropped before the unlock: a second device with the same token finds no invite.
      auto used = std::move(*invite_);
      invite_.reset();
      added = add_device_locked(std::move(id), device_name(name), kind);
      // Handed on so that commit can restore the invite if the list cannot be saved.
      added->invite = std::move(used);
    }
  }
  // One answer for a wrong, expired or used token, so the caller cannot tell which it was.
  if (!added) co_return tl::make_unexpected(PairError::LinkUsed);
  auto committing = commit(std::move(*added));
  co_return co_await std::move(committing);
}

}  // namespace keel::server::remote
