#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "keel/core/sync/async_mutex.hpp"
#include "keel/server/plex/map/card.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Facts about Plex titles kept from the titles that pass through the hub, so later requests
/// that name only an id (a picture, a person, a studio, a part, a title's previews) need not ask
/// the Plex Media Server again. In memory only, for the life of the hub.
namespace keel::server::plex {

/// A title's pictures: Plex paths exactly as its record gives them.
struct Art {
  std::optional<std::string> thumb;
  std::optional<std::string> art;
  /// The show's poster when known, else the season's.
  std::optional<std::string> parent_thumb;
  std::optional<std::string> grandparent_art;
  /// The title's own clear logo; none when the logo belongs to another title (a show's).
  std::optional<std::string> logo;

  /// The art of a title.
  static Art of(const Metadata& title);

  friend bool operator==(const Art&, const Art&) = default;
};

/// A cast member, director or writer.
struct PersonEntry {
  std::string name;
  std::optional<std::string> thumb;

  friend bool operator==(const PersonEntry&, const PersonEntry&) = default;
};

/// Which list of a title a person came from; the person key's low two bits.
enum class PersonKind : std::uint8_t { Cast = 0, Director = 1, Writer = 2 };

/// Tag id x 4 + kind, wrapping in 64 bits: id 5 gives 20 (cast), 21 (director), 22 (writer).
std::uint64_t person_key(std::uint64_t tag_id, PersonKind kind) noexcept;

/// 64-bit FNV-1a of the name's UTF-8 bytes after White_Space is trimmed from both ends and the
/// rest lower-cased (full Unicode mapping, final sigma included).
std::uint64_t studio_key(std::string_view name);

namespace map {
/// The first "clearLogo" image's address and the rating key it names, when it lies below
/// "/library/metadata/" with a non-empty key. Later images are never looked at.
std::optional<std::pair<std::string, std::string>> clear_logo(const Metadata& title);
}  // namespace map

/// The stores. Every operation may be called from any thread; each store has its own lock,
/// held only to look up, insert or remove, and never two at once except the part keys and then
/// the previews. Values are handed out as copies, except the subtitle texts and locks, which
/// are shared. None fails.
class RememberedFacts {
 public:
  /// Subtitle texts kept at most; the oldest stored goes first.
  static constexpr std::size_t kMaxSubtitleTexts = 256;

  using SubtitleText = std::shared_ptr<const std::string>;
  using SubtitleLock = std::shared_ptr<core::AsyncMutex>;

  RememberedFacts() = default;
  RememberedFacts(const RememberedFacts&) = delete;
  RememberedFacts& operator=(const RememberedFacts&) = delete;

  /// Everything a loaded title gives: for a Plex title its art, tags, part keys and preview
  /// facts; for an upstream Jellyfin title only its art and part keys.
  void remember_loaded(const Metadata& title, bool upstream);

  /// Stores `Art::of(title)` under its rating key, replacing an older entry.
  void remember_art(const Metadata& title);
  std::optional<Art> art(std::string_view rating_key) const;

  /// The title's persons (the first entry seen under a key stays), its studio and, for the
  /// type "playlist" exactly, its playlist mark.
  void remember_tags(const Metadata& title);
  /// Stores the entry, replacing an older one.
  void remember_person(std::uint64_t key, PersonEntry entry);
  std::optional<PersonEntry> person(std::uint64_t key) const;

  /// Stores the name unchanged under its studio key; the name given last wins.
  void remember_studio(std::string_view name);
  std::optional<std::string> studio(std::uint64_t key) const;

  bool is_playlist(std::string_view rating_key) const;

  /// Stores every part's key under its id and, still holding that lock, the preview facts
  /// under the rating key when there are some.
  void remember_parts(const Metadata& title, bool with_preview);
  std::optional<map::PreviewFacts> preview(std::string_view rating_key) const;
  std::optional<std::string> part_key(std::uint64_t part_id) const;
  /// Forgets every part key (the link is gone); the other stores stay.
  void forget_part_keys();

  /// Stores the text under (key, index), replacing an entry with the same pair and making it
  /// the newest; beyond `kMaxSubtitleTexts` the oldest is dropped.
  void cache_subtitle(std::string_view key, std::uint64_t index, SubtitleText text);
  /// The text stored for the pair; reading does not make it newer.
  SubtitleText cached_subtitle(std::string_view key, std::uint64_t index) const;
  /// The one lock of `key` for the life of these stores, made unlocked on first use.
  SubtitleLock subtitle_lock(std::string_view key);

 private:
  struct SubtitleEntry {
    std::string key;
    std::uint64_t index = 0;
    SubtitleText text;
  };

  mutable std::mutex art_mutex_;
  std::unordered_map<std::string, Art> art_;
  mutable std::mutex persons_mutex_;
  std::unordered_map<std::uint64_t, PersonEntry> persons_;
  mutable std::mutex studios_mutex_;
  std::unordered_map<std::uint64_t, std::string> studios_;
  mutable std::mutex playlists_mutex_;
  std::unordered_set<std::string> playlists_;
  mutable std::mutex previews_mutex_;
  std::unordered_map<std::string, map::PreviewFacts> previews_;
  mutable std::mutex part_keys_mutex_;
  std::unordered_map<std::uint64_t, std::string> part_keys_;
  mutable std::mutex subtitle_texts_mutex_;
  std::deque<SubtitleEntry> subtitle_texts_;
  mutable std::mutex subtitle_locks_mutex_;
  std::unordered_map<std::string, SubtitleLock> subtitle_locks_;
};

}  // namespace keel::server::plex
