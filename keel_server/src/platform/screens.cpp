/*
 * Remembers the screens that lately asked for a plan, keyed by their cleaned id. planned adds or
 * replaces an entry, report updates its state and time, and snapshot returns copies of those still
 * live, newest first. Expired entries are skipped when reading and removed only by the next
 * planned call. The caller supplies the times, and one mutex guards the map.
 */
#include "keel/server/platform/screens.hpp"

#include <algorithm>

#include "keel/core/text.hpp"

namespace keel::server::platform {

namespace {

// An entry dated after `now_ms` has a negative age and counts as live. A difference that overflows
// counts as not live.
bool live(const ScreenEntry& e, std::int64_t now_ms) {
  // Checked arithmetic: times are the server clock's, but never trust a difference to fit.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, e.at_ms, &age)) return false;
  return age <= Screens::kLiveMs;
}

// Must clean the id just as planned does, or a report would miss its entry.
std::string key_of(std::optional<std::string_view> id) {
  return id ? screens::clean_text(*id) : std::string("unnamed");
}

}  // namespace

namespace screens {

// The limit counts bytes but cuts between characters: with two bytes left, a three-byte character
// ends the text. Hidden and control characters become spaces.
std::string clean_text(std::string_view text) {
  const std::u32string chars = core::text::decode_utf8_lossy(text);
  std::string out;
  for (char32_t c : chars) {
    std::string one;
    core::text::append_utf8(one, core::text::is_hidden_or_control(c) ? U' ' : c);
    if (out.size() + one.size() > Screens::kMaxText) break;
    out += one;
  }
  return out;
}

}  // namespace screens

Screens::Screens(std::size_t max_entries) : max_entries_(std::max<std::size_t>(max_entries, 1)) {}

void Screens::planned(const DeviceProfile& profile, std::string_view title,
                      std::string_view description, std::int64_t now_ms) {
  ScreenEntry e;
  e.id = profile.id ? screens::clean_text(*profile.id) : std::string("unnamed");
  e.name = profile.name ? screens::clean_text(*profile.name) : std::string("Unnamed screen");
  e.description = screens::clean_text(description);
  if (profile.client) e.client = screens::clean_text(*profile.client);
  e.title = screens::clean_text(title);
  e.at_ms = now_ms;
  e.device_class = profile.device_class;
  e.state = ScreenState::Planned;

  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kv) { return !live(kv.second, now_ms); });
  // Replacing a known id does not grow the map, so only a new id pushes out the entry with the
  // oldest time.
  if (!entries_.contains(e.id) && entries_.size() >= max_entries_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
    entries_.erase(oldest);
  }
  // The key is copied out first because the entry that holds it is moved in the same call.
  std::string key = e.id;
  entries_.insert_or_assign(std::move(key), std::move(e));
}

// A report for an unknown screen is dropped, since only planned has the details to fill an entry.
void Screens::report(std::optional<std::string_view> key, ScreenState state, std::int64_t at_ms) {
  const std::string k = key_of(key);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return;
  it->second.state = state;
  it->second.at_ms = at_ms;
}

// The gpu flag is worked out for each snapshot by comparing ids with `holders` and is set only in
// the copy. Sorting happens after the lock is released, and entries with equal times keep their
// map order.
std::vector<ScreenEntry> Screens::snapshot(const std::vector<std::string>& holders,
                                           std::int64_t now_ms) const {
  std::vector<ScreenEntry> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, e] : entries_) {
      if (!live(e, now_ms)) continue;
      ScreenEntry copy = e;
      copy.gpu = std::find(holders.begin(), holders.end(), copy.id) != holders.end();
      out.push_back(std::move(copy));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScreenEntry& a, const ScreenEntry& b) { return a.at_ms > b.at_ms; });
  return out;
}

// Counts expired entries that have not been removed yet.
std::size_t Screens::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace keel::server::platform
