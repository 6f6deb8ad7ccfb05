#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/enum_text.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/remote/identity.hpp"
#include "keel/server/remote/state_writer.hpp"
#include "keel/server/remote/usage.hpp"

namespace keel::server::remote {

/// What sort of device a paired device is.
enum class DeviceKind { Tv, Handheld, Headset };

/// One remote device allowed to use the server.
struct PairedDevice {
  /// The device's public key text (64 lowercase hexadecimal digits): its identity.
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::Tv;
  std::int64_t paired_at_ms = 0;
  /// When a door connection of the device last started; none until then.
  std::optional<std::int64_t> last_seen_ms;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

/// What the door reports about itself.
struct DoorState {
  enum class Kind { Off, On, Failed };
  Kind kind = Kind::Off;
  /// Why the door could not start (`Failed` only).
  std::string text;

  static DoorState off() { return {}; }
  static DoorState on() { return {Kind::On, {}}; }
  static DoorState failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  friend bool operator==(const DoorState&, const DoorState&) = default;
};

/// A pairing invite as handed out.
struct Invite {
  std::string link;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Invite&, const Invite&) = default;
};

/// The copy of the hub the window shows.
struct RemoteView {
  std::vector<PairedDevice> devices;
  std::optional<Invite> invite;
  DoorState door;
  friend bool operator==(const RemoteView&, const RemoteView&) = default;
};

/// Why a pairing operation failed; the text is shown to the user and sent to devices.
enum class PairError {
  NoKey,       ///< "This PC has no remote access key."
  NotADevice,  ///< "That is not a valid device."
  LinkUsed,    ///< "That pairing link has expired or was already used."
  NotSaved,    ///< "The pairing could not be saved on this PC."
};

/// The one pending invite: the token itself is not kept, only its hash.
struct PendingInvite {
  std::string link;
  std::int64_t expires_at_ms = 0;
  std::array<std::uint8_t, 32> token_hash{};
};

/// How long an invite stays valid.
inline constexpr std::int64_t kInviteValidMs = 600'000;
/// Where pairing links point: + the PC's key text + "&token=" + the token.
inline constexpr std::string_view kPairLinkPrefix = "vorelan://pair?id=";

/// SHA-256 over a fixed 22-byte label, the token's length (64-bit little-endian) and its bytes.
std::array<std::uint8_t, 32> invite_hash(std::span<const std::uint8_t> token);

/// The device list file's text: a pretty JSON array in list order ("[]" when empty).
std::string devices_file_text(const std::vector<PairedDevice>& devices);
/// Reads remote_devices.json strictly ("last_seen_ms" may be missing or null; unknown keys
/// skipped; a key twice, an unknown kind or trailing text refused).
tl::expected<std::vector<PairedDevice>, std::string> read_devices_file(std::string_view text);

/// What the hub uses besides the data folder and the clock.
struct HubSeams {
  /// The file access of the hub's files; none: the operating system's.
  std::shared_ptr<const core::FileSystemView> fs;
  /// Where file writes run; none: on the calling thread.
  boost::asio::any_io_executor blocking;
};

/// The one owner of remote-access state: the PC's identity key, the paired devices and their
/// file, the one pending invite, the door state, the usage log and the removal signal.
/// Shared by the door, its connections and the window's backend; every member is safe from
/// any thread. Locks: `state` before `door`, never the other way; no file is written while
/// either is held (writes take the newest list on the blocking pool).
class RemoteHub {
 public:
  /// Loads or makes the identity key, loads the device list and the usage log. Never fails:
  /// what goes wrong is logged and leaves that piece empty. Blocks on file access: call it on
  /// the blocking pool. Without a data folder the key is never written and nothing is saved.
  static std::shared_ptr<RemoteHub> make(std::optional<std::filesystem::path> data_dir,
                                         std::shared_ptr<const core::Clock> clock,
                                         HubSeams seams = {});

  RemoteHub(const RemoteHub&) = delete;
  RemoteHub& operator=(const RemoteHub&) = delete;

  /// The window backend's snapshot: devices in list order, the invite, the door state.
  RemoteView view() const;
  /// A copy of the first device whose id equals `id` byte for byte.
  std::optional<PairedDevice> device(std::string_view id) const;
  /// A door connection of that device started: its last-seen time becomes now.
  void note_seen(std::string_view id);
  /// Removes every device with that id and raises the removal count afterwards.
  void remove(std::string_view id);

  DoorState door_state() const;
  /// Only the door endpoint reports its state.
  void set_door_state(DoorState state);

  /// A new invite in place of any pending one: the link and when it expires.
  tl::expected<Invite, PairError> create_invite();
  /// Pairs a device at home by itself. An id that is already paired changes nothing. Fails with
  /// `NotADevice` for an id that is not a public key, `NotSaved` when the list could not be
  /// written (the device is then not paired).
  boost::asio::awaitable<tl::expected<void, PairError>> join(std::string id, std::string name,
                                                             DeviceKind kind);
  /// Pairs the device that presents the pending invite's token; the invite is used up. Fails
  /// with `LinkUsed` (no invite, expired, or another token; a wrong token leaves the invite)
  /// and `NotSaved` as `join` does.
  boost::asio::awaitable<tl::expected<void, PairError>> redeem(std::string token, std::string id,
                                                               std::string name, DeviceKind kind);

  /// The PC's identity, none when it could neither be read nor made.
  const std::optional<IdentityKey>& identity() const noexcept { return identity_; }
  /// The public key text of the identity: the node id that the hello answer and the mDNS
  /// records carry.
  std::optional<std::string> node_id() const;
  UsageLog& usage() noexcept { return *usage_; }
  const std::shared_ptr<const core::Clock>& clock() const noexcept { return clock_; }
  /// The removal count, raised after each removal; long-lived connections watch it.
  core::WatchReceiver<std::uint64_t> removals() const { return removals_.subscribe(); }
  /// The writer of the device list (none without a data folder); tests wait on it.
  const StateWriter* devices_writer() const noexcept {
    return devices_writer_ ? &*devices_writer_ : nullptr;
  }

 private:
  RemoteHub(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

  // One change of the list, kept so that a change that could not be saved can be undone.
  struct Added {
    PairedDevice device;
    // The entries of the same id it replaced, with their places.
    std::vector<std::pair<std::size_t, PairedDevice>> replaced;
    std::optional<PendingInvite> invite;
    std::uint64_t seq = 0;
  };

  // With `state_mu_` held: replaces every entry of the id by a new one at the end and stages
  // the list.
  Added add_device_locked(std::string id, std::string name, DeviceKind kind);
  // Stages the list for writing, with `state_mu_` held; 0 without a file.
  std::uint64_t stage_locked();
  // Writes the change and undoes it when it could not be saved.
  boost::asio::awaitable<tl::expected<void, PairError>> commit(Added added);

  std::optional<IdentityKey> identity_;
  std::shared_ptr<const core::Clock> clock_;
  std::optional<UsageLog> usage_;
  std::optional<StateWriter> devices_writer_;
  // Serialises raises, so the count never goes back.
  std::mutex removals_mu_;
  core::WatchSender<std::uint64_t> removals_{0};

  mutable std::mutex state_mu_;
  std::vector<PairedDevice> devices_;
  std::optional<PendingInvite> invite_;

  mutable std::mutex door_mu_;
  DoorState door_;
};

}  // namespace keel::server::remote

template <>
struct keel::core::EnumTexts<keel::server::remote::DeviceKind> {
  static constexpr EnumTable<keel::server::remote::DeviceKind, 3> table{
      "DeviceKind", {"tv", "handheld", "headset"}, {"Tv", "Handheld", "Headset"}};
};

template <>
struct keel::core::EnumTexts<keel::server::remote::PairError> {
  static constexpr EnumTable<keel::server::remote::PairError, 4> table{
      "PairError",
      {"This PC has no remote access key.", "That is not a valid device.",
       "That pairing link has expired or was already used.",
       "The pairing could not be saved on this PC."},
      {"NoKey", "NotADevice", "LinkUsed", "NotSaved"}};
};
