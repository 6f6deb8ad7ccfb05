/*
 * Hands out two GPU slots to named holders. A slot counts as taken only while its last report is
 * younger than kLiveFor, so a lease expires without any timer and its old record stays in the
 * array until it is overwritten or reset. The methods that read or change the slots take mutex_
 * first, and the helpers ending in _locked, like live, expect it to be held already. The caller
 * passes the time in, so one call judges both slots at the same instant.
 */
#include "keel/server/platform/gpu.hpp"

namespace keel::server::platform {

namespace {

constexpr std::string_view kUnnamed = "unnamed";

// Callers without a name all become the same holder, so they share a single lease.
std::string_view name_of(std::optional<std::string_view> holder) {
  return holder ? *holder : kUnnamed;
}

// Time from `then` to `now`; 0 when `then` lies after `now`.
std::chrono::steady_clock::duration since(GpuInstant then, GpuInstant now) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace

// An age of exactly kLiveFor is already expired. A report stamped after `now` has age zero.
bool GpuLeases::live(const std::optional<GpuLease>& s, GpuInstant now) const {
  return s && since(s->reported_at, now) < kLiveFor;
}

// The caller must hold mutex_. An expired lease is not found, even if its holder matches.
std::optional<unsigned> GpuLeases::own_locked(std::string_view holder, GpuInstant now) const {
  for (unsigned i = 0; i < 2; ++i) {
    if (live(slots_[i], now) && slots_[i]->holder == holder) return i;
  }
  return std::nullopt;
}

std::optional<unsigned> GpuLeases::free_locked(GpuInstant now) const {
  for (unsigned i = 0; i < 2; ++i) {
    if (!live(slots_[i], now)) return i;
  }
  return std::nullopt;
}

std::optional<unsigned> GpuLeases::slot_of(std::optional<std::string_view> holder,
                                           GpuInstant now) const {
  std::lock_guard lock(mutex_);
  return own_locked(name_of(holder), now);
}

std::optional<unsigned> GpuLeases::free_slot(GpuInstant now) const {
  std::lock_guard lock(mutex_);
  return free_locked(now);
}

std::vector<unsigned> GpuLeases::others(std::optional<std::string_view> holder,
                                        GpuInstant now) const {
  std::lock_guard lock(mutex_);
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 2; ++i) {
    if (live(slots_[i], now) && slots_[i]->holder != name_of(holder)) out.push_back(i);
  }
  return out;
}

// A holder with a live lease gets its own slot again, so it does not occupy both. Otherwise the
// first slot that is not live is overwritten, and with none left the default TakenSlot is
// returned. Taking again restarts taken_at and replaces the label, which is lost when none is
// given.
TakenSlot GpuLeases::take(std::optional<std::string_view> holder,
                          std::optional<std::string_view> label, GpuInstant now) {
  std::lock_guard lock(mutex_);
  const std::string_view name = name_of(holder);
  auto index = own_locked(name, now);
  if (!index) index = free_locked(now);
  if (!index) return {};
  GpuLease lease;
  lease.holder = std::string(name);
  if (label) lease.label = std::string(*label);
  lease.taken_at = now;
  lease.reported_at = now;
  slots_[*index] = std::move(lease);
  return {true, *index};
}

// True only when the caller has no live lease, one slot is live for someone else and the other is
// free.
bool GpuLeases::needs_room(std::optional<std::string_view> holder, GpuInstant now) const {
  std::lock_guard lock(mutex_);
  const std::string_view name = name_of(holder);
  if (own_locked(name, now)) return false;
  bool other = false;
  for (unsigned i = 0; i < 2; ++i) other = other || live(slots_[i], now);
  return other && free_locked(now).has_value();
}

// Returns the labels of the other live holders, joined as in "A and another screen", or nullopt
// when the caller may go ahead. With `fits` set, one other holder is no obstacle while a slot is
// free; without it, one is enough.
std::optional<std::string> GpuLeases::held_by_other(std::optional<std::string_view> holder,
                                                    GpuInstant now, bool fits) const {
  std::lock_guard lock(mutex_);
  const std::string_view name = name_of(holder);
  if (own_locked(name, now)) return std::nullopt;
  std::string labels;
  bool any = false;
  for (unsigned i = 0; i < 2; ++i) {
    if (!live(slots_[i], now) || slots_[i]->holder == name) continue;
    if (any) labels += " and ";
    labels += slots_[i]->label.value_or("another screen");
    any = true;
  }
  if (!any) return std::nullopt;
  if (fits && free_locked(now)) return std::nullopt;
  return labels;
}

std::vector<std::string> GpuLeases::holders(GpuInstant now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : slots_) {
    if (live(s, now)) out.push_back(s->holder);
  }
  return out;
}

std::vector<unsigned> GpuLeases::idle_slots(GpuInstant now) const {
  std::lock_guard lock(mutex_);
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 2; ++i) {
    if (!slots_[i] || since(slots_[i]->reported_at, now) >= kLiveFor) out.push_back(i);
  }
  return out;
}

// Matches by name without asking whether the lease is live, so an expired lease still in its slot
// becomes live again.
void GpuLeases::report(std::optional<std::string_view> holder, GpuInstant now) {
  std::lock_guard lock(mutex_);
  for (auto& s : slots_) {
    if (s && s->holder == name_of(holder)) s->reported_at = now;
  }
}

void GpuLeases::refresh(std::size_t slot, GpuInstant now) {
  if (slot > 1) return;
  std::lock_guard lock(mutex_);
  if (slots_[slot]) slots_[slot]->reported_at = now;
}

// Frees the holder's slot only once the lease is at least kStopAfter old, counted in whole seconds
// rounded down. A stop soon after a take therefore leaves the new lease in place.
void GpuLeases::stopped(std::optional<std::string_view> holder, GpuInstant now) {
  std::lock_guard lock(mutex_);
  for (auto& s : slots_) {
    if (!s || s->holder != name_of(holder) || s->taken_at > now) continue;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - s->taken_at);
    if (whole >= kStopAfter) s.reset();
  }
}

// Gives a copy of the raw slot, which may hold an expired lease.
std::optional<GpuLease> GpuLeases::lease(unsigned slot) const {
  if (slot > 1) return std::nullopt;
  std::lock_guard lock(mutex_);
  return slots_[slot];
}

}  // namespace keel::server::platform
