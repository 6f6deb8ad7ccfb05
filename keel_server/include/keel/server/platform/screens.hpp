#pragma once

// The screens that asked to play during the last day, for the window's screens page.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/server/platform/device.hpp"

namespace keel::server::platform {

/// Planned (0), playing (1), paused (2), stopped (3): the numbers the playback reports use.
enum class ScreenState { Planned, Playing, Paused, Stopped };

/// One known screen.
struct ScreenEntry {
  /// The key: the profile's id, or "unnamed".
  std::string id;
  /// The profile's name, or "Unnamed screen".
  std::string name;
  /// What was planned.
  std::string description;
  std::optional<std::string> client;
  std::optional<std::string> title;
  /// Server clock time of the last plan or report, ms.
  std::int64_t at_ms = 0;
  /// In a snapshot: the screen holds a GPU slot.
  bool gpu = false;
  DeviceClass device_class = DeviceClass::Handheld;
  ScreenState state = ScreenState::Planned;

  friend bool operator==(const ScreenEntry&, const ScreenEntry&) = default;
};

/// The table of screens, keyed by screen id. One mutex, held by each operation for its own
/// work only. Entries older than a day are hidden from snapshots and dropped by the next plan.
///
/// Keys and texts come from clients: each is cleaned of control characters and cut to a bounded
/// length, and at most `max_entries` screens are kept (the least recently seen goes first).
class Screens {
 public:
  static constexpr std::int64_t kLiveMs = 86'399'999;
  static constexpr std::size_t kDefaultMaxEntries = 256;
  /// The longest key, name, client or title kept, in bytes.
  static constexpr std::size_t kMaxText = 200;

  explicit Screens(std::size_t max_entries = kDefaultMaxEntries);

  /// Records a plan for the profile's screen, replacing its entry whole.
  void planned(const DeviceProfile& profile, std::string_view title, std::string_view description,
               std::int64_t now_ms);
  /// Sets state and time of a known screen (`key` absent: "unnamed"); never creates one.
  void report(std::optional<std::string_view> key, ScreenState state, std::int64_t at_ms);
  /// The live entries, newest first, each marked when its id is one of `holders`.
  std::vector<ScreenEntry> snapshot(const std::vector<std::string>& holders,
                                    std::int64_t now_ms) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t max_entries_;
  std::unordered_map<std::string, ScreenEntry> entries_;
};

namespace screens {

/// A client's text as the table keeps it: control characters become spaces, and the text is
/// cut to `Screens::kMaxText` bytes at a character boundary. Invalid UTF-8 is replaced.
std::string clean_text(std::string_view text);

}  // namespace screens
}  // namespace keel::server::platform
