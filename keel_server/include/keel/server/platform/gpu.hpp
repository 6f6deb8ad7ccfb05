#pragma once

// The two GPU worker slots and the screens that hold them.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::server::platform {

using GpuInstant = std::chrono::steady_clock::time_point;

/// One held slot.
struct GpuLease {
  /// The screen that holds the slot; "unnamed" when the taker gave none.
  std::string holder;
  /// The screen's display name for messages; absent: "another screen".
  std::optional<std::string> label;
  GpuInstant taken_at{};
  GpuInstant reported_at{};

  friend bool operator==(const GpuLease&, const GpuLease&) = default;
};

/// What `GpuLeases::take` did.
struct TakenSlot {
  bool taken = false;
  unsigned slot = 0;

  friend bool operator==(const TakenSlot&, const TakenSlot&) = default;
};

/// The two GPU worker slots, each empty or held by one screen. A lease stays live while its
/// holder reported within the last 120 seconds. Every operation takes the one mutex for its
/// own run only and reads no clock: the caller passes `now` (monotonic).
class GpuLeases {
 public:
  static constexpr std::chrono::seconds kLiveFor{120};
  static constexpr std::chrono::seconds kStopAfter{5};

  /// The holder's own live slot, slot 0 first.
  std::optional<unsigned> slot_of(std::optional<std::string_view> holder, GpuInstant now) const;
  /// Slot 0 when free (empty or stale), else slot 1 when free.
  std::optional<unsigned> free_slot(GpuInstant now) const;
  /// The live slots held by someone else, in slot order.
  std::vector<unsigned> others(std::optional<std::string_view> holder, GpuInstant now) const;
  /// Takes the holder's own live slot again, else the first free one; the slot's previous
  /// lease is replaced and both times restart. The free slot is chosen and taken under one
  /// hold of the mutex, so a slot that became live meanwhile is never taken over.
  TakenSlot take(std::optional<std::string_view> holder, std::optional<std::string_view> label,
                 GpuInstant now);
  /// The screen would share the GPU with another live holder and a slot is free.
  bool needs_room(std::optional<std::string_view> holder, GpuInstant now) const;
  /// The labels of the other live holders joined with " and " when this screen has no slot of
  /// its own and cannot have one (none free, or `fits` false); else absent.
  std::optional<std::string> held_by_other(std::optional<std::string_view> holder, GpuInstant now,
                                           bool fits) const;
  /// The holders of the live slots, in slot order.
  std::vector<std::string> holders(GpuInstant now) const;
  /// Slots that are empty or whose holder last reported 120 s ago or more.
  std::vector<unsigned> idle_slots(GpuInstant now) const;
  /// Marks every lease of the holder (live or stale) as reported now.
  void report(std::optional<std::string_view> holder, GpuInstant now);
  /// Marks the lease of a slot (0 or 1) as reported now; other indexes are ignored.
  void refresh(std::size_t slot, GpuInstant now);
  /// Empties the holder's leases taken at least 5 whole seconds ago.
  void stopped(std::optional<std::string_view> holder, GpuInstant now);

  /// A copy of a slot (for the window and tests).
  std::optional<GpuLease> lease(unsigned slot) const;

 private:
  bool live(const std::optional<GpuLease>& s, GpuInstant now) const;
  std::optional<unsigned> own_locked(std::string_view holder, GpuInstant now) const;
  std::optional<unsigned> free_locked(GpuInstant now) const;

  mutable std::mutex mutex_;
  std::array<std::optional<GpuLease>, 2> slots_;
};

}  // namespace keel::server::platform
