/*
 * Keeps facts from Plex metadata in memory, so that later requests can find art, people, studios,
 * previews, part keys and subtitle texts by key. Loaded titles enter through remember_loaded,
 * which spreads them over separate maps, and lookups hand back copies or shared pointers. Each
 * kind of fact has its own mutex, held only briefly, so work on one does not block another.
 * Derived keys for people and studios must be computed by the same functions when storing and when
 * looking up.
 */
#include "keel/server/plex/map/remembered.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "keel/core/text.hpp"

namespace keel::server::plex {

namespace {

constexpr std::string_view kMetadataPrefix = "/library/metadata/";

std::string lower_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale: no language tailoring, but the final-sigma context rule applies.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::uint64_t person_key(std::uint64_t tag_id, PersonKind kind) noexcept {
  // The factor of 4 leaves room for the kind: tag 10 with kind value 2 gives 42. Keys stay
  // distinct while kind values are below 4 and tag ids below 2^62.
  return tag_id * 4 + static_cast<std::uint64_t>(kind);
}

std::uint64_t studio_key(std::string_view name) {
  // Trimming and lower-casing first makes " Blue " and "blue" share one key.
  const std::string folded = lower_full(core::text::trim_white_space(name));
  // This is 64-bit FNV-1a: xor the byte, then multiply, with unsigned wrap-around intended. The
  // cast to unsigned char matters, since sign extension would change the hash of non-ASCII names.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : folded) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

namespace map {

std::optional<std::pair<std::string, std::string>> clear_logo(const Metadata& title) {
  // Only the first clearLogo image is looked at; if its URL is unusable, no other is tried.
  const auto it = std::find_if(title.images.begin(), title.images.end(),
                               [](const Image& i) { return i.type == "clearLogo"; });
  if (it == title.images.end()) return std::nullopt;
  const std::string_view url = it->url;
  // The prefix is 18 characters long. A URL of just the prefix gets through here and is stopped by
  // the empty-key test.
  if (url.size() < 18 || !url.starts_with(kMetadataPrefix)) return std::nullopt;
  std::string_view key = url.substr(kMetadataPrefix.size());
  key = key.substr(0, key.find('/'));
  if (key.empty()) return std::nullopt;
  return std::pair<std::string, std::string>{it->url, std::string(key)};
}

}  // namespace map

Art Art::of(const Metadata& m) {
  Art a;
  a.thumb = m.thumb;
  a.art = m.art;
  // Despite the field's name, the grandparent's picture comes first, so an episode with both gets
  // the series poster.
  a.parent_thumb = m.grandparent_thumb ? m.grandparent_thumb : m.parent_thumb;
  a.grandparent_art = m.grandparent_art;
  // A logo is kept only if its path carries this title's own rating key; one that belongs to
  // another item, such as the series of an episode, is left out.
  if (auto logo = map::clear_logo(m); logo && logo->second == m.rating_key) {
    a.logo = std::move(logo->first);
  }
  return a;
}

// Art and part keys are recorded either way; an upstream title adds no tags and no preview.
void RememberedFacts::remember_loaded(const Metadata& title, bool upstream) {
  remember_art(title);
  if (!upstream) remember_tags(title);
  remember_parts(title, !upstream);
}

void RememberedFacts::remember_art(const Metadata& title) {
  // Built before locking, so the mutex covers only the insertion. The whole entry is replaced, so
  // a logo missing this time also clears the earlier one.
  Art a = Art::of(title);
  const std::lock_guard lock(art_mutex_);
  art_.insert_or_assign(title.rating_key, std::move(a));
}

std::optional<Art> RememberedFacts::art(std::string_view rating_key) const {
  const std::lock_guard lock(art_mutex_);
  const auto it = art_.find(std::string(rating_key));
  if (it == art_.end()) return std::nullopt;
  return it->second;
}

void RememberedFacts::remember_tags(const Metadata& title) {
  {
    // The inner scope releases this mutex before the studio and playlist mutexes are taken.
    const std::lock_guard lock(persons_mutex_);
    const std::pair<const std::vector<Tag>*, PersonKind> lists[] = {
        {&title.roles, PersonKind::Cast},
        {&title.directors, PersonKind::Director},
        {&title.writers, PersonKind::Writer}};
    for (const auto& [list, kind] : lists) {
      for (const auto& tag : *list) {
        if (!tag.id) continue;
        // try_emplace keeps the first entry seen under a key.
        persons_.try_emplace(person_key(*tag.id, kind), PersonEntry{tag.tag, tag.thumb});
      }
    }
  }
  if (title.studio) remember_studio(*title.studio);
  if (title.type == "playlist") {
    const std::lock_guard lock(playlists_mutex_);
    playlists_.insert(title.rating_key);
  }
}

void RememberedFacts::remember_person(std::uint64_t key, PersonEntry entry) {
  const std::lock_guard lock(persons_mutex_);
  // Overwrites what is stored, unlike remember_tags, which leaves an existing person alone.
  persons_.insert_or_assign(key, std::move(entry));
}

std::optional<PersonEntry> RememberedFacts::person(std::uint64_t key) const {
  const std::lock_guard lock(persons_mutex_);
  const auto it = persons_.find(key);
  if (it == persons_.end()) return std::nullopt;
  return it->second;
}

void RememberedFacts::remember_studio(std::string_view name) {
  const std::uint64_t key = studio_key(name);
  const std::lock_guard lock(studios_mutex_);
  // The key is folded but the name is stored as given, so the latest spelling wins.
  studios_.insert_or_assign(key, std::string(name));
}

std::optional<std::string> RememberedFacts::studio(std::uint64_t key) const {
  const std::lock_guard lock(studios_mutex_);
  const auto it = studios_.find(key);
  if (it == studios_.end()) return std::nullopt;
  return it->second;
}

bool RememberedFacts::is_playlist(std::string_view rating_key) const {
  const std::lock_guard lock(playlists_mutex_);
  return playlists_.contains(std::string(rating_key));
}

void RememberedFacts::remember_parts(const Metadata& title, bool with_preview) {
  // Held to the end of the method, so the previews mutex is taken inside it. Code that needs both
  // must lock in this order, or two threads could deadlock.
  const std::lock_guard keys(part_keys_mutex_);
  for (const auto& media : title.media) {
    for (const auto& part : media.parts) part_keys_.insert_or_assign(part.id, part.key);
  }
  if (!with_preview) return;
  // A title without usable preview facts leaves any earlier entry in place.
  if (const auto facts = map::preview(title)) {
    const std::lock_guard previews(previews_mutex_);
    previews_.insert_or_assign(title.rating_key, *facts);
  }
}

std::optional<map::PreviewFacts> RememberedFacts::preview(std::string_view rating_key) const {
  const std::lock_guard lock(previews_mutex_);
  const auto it = previews_.find(std::string(rating_key));
  if (it == previews_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RememberedFacts::part_key(std::uint64_t part_id) const {
  const std::lock_guard lock(part_keys_mutex_);
  const auto it = part_keys_.find(part_id);
  if (it == part_keys_.end()) return std::nullopt;
  return it->second;
}

void RememberedFacts::forget_part_keys() {
  const std::lock_guard lock(part_keys_mutex_);
  part_keys_.clear();
}

void RememberedFacts::cache_subtitle(std::string_view key, std::uint64_t index, SubtitleText text) {
  const std::lock_guard lock(subtitle_texts_mutex_);
  // Removing the old entry first keeps each key and index pair unique, and means that replacing
  // one in a full cache does not push out another. The new text goes to the back, so the oldest
  // insertion is evicted; lookups do not refresh an entry.
  std::erase_if(subtitle_texts_,
                [&](const SubtitleEntry& e) { return e.index == index && e.key == key; });
  if (subtitle_texts_.size() >= kMaxSubtitleTexts) subtitle_texts_.pop_front();
  subtitle_texts_.push_back(SubtitleEntry{std::string(key), index, std::move(text)});
}

RememberedFacts::SubtitleText RememberedFacts::cached_subtitle(std::string_view key,
                                                               std::uint64_t index) const {
  const std::lock_guard lock(subtitle_texts_mutex_);
  for (const auto& e : subtitle_texts_) {
    if (e.index == index && e.key == key) return e.text;
  }
  // A null result means the text is not cached.
  return nullptr;
}

RememberedFacts::SubtitleLock RememberedFacts::subtitle_lock(std::string_view key) {
  const std::lock_guard lock(subtitle_locks_mutex_);
  // operator[] creates an empty slot for a new key, filled just below, so callers with the same
  // key share one mutex. The map's own lock covers only this lookup; the returned mutex is handed
  // out unlocked.
  auto& slot = subtitle_locks_[std::string(key)];
  if (!slot) slot = std::make_shared<core::AsyncMutex>();
  return slot;
}

}  // namespace keel::server::plex
