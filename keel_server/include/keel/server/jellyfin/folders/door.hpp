#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/library.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/folders/art.hpp"
#include "keel/server/jellyfin/folders/shows.hpp"
#include "keel/server/jellyfin/folders/subtitle_tracks.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/tvmaze/cache.hpp"

/// The door through which the Jellyfin-compatible API reaches the PC's folders: the folder
/// titles fit for a TV, their shows and seasons, and the records of all of them.
namespace keel::server::jellyfin::folders {

/// The shared part of every door: built once per library revision and per state of the
/// settings `show_on_tvs` and `online_show_details`. Immutable once built.
struct Library {
  /// The titles a TV may list, in snapshot order.
  std::vector<core::dto::ItemRecord> titles;
  /// Title id text to its position in `titles`.
  std::unordered_map<std::string, std::size_t> index;
  shows::Shows shows;
  /// Title id text to the file path of its first part (empty when it has none).
  std::unordered_map<std::string, std::string> paths;
  /// Title id text to the tag of its thumbnail (`thumb_tag`), for the titles that have one.
  std::unordered_map<std::string, std::string> thumbs;
  /// Show key to the thumbnail tag of its first episode that has one (regular seasons first,
  /// then the specials): every episode record names its show's poster.
  std::unordered_map<std::string, std::string> show_thumbs;
  std::uint64_t revision = 0;
  bool show_on_tvs = false;
  bool online_show_details = false;

  /// The kept title of a valid `ItemId` text; null otherwise.
  const core::dto::ItemRecord* title(std::string_view key) const;
  /// The first-part path of a kept title; empty when none.
  std::string_view path(std::string_view key) const;
};

/// What the folder door keeps for the server's life; one per `ApiState`. Thread-safe.
class FolderState {
 public:
  explicit FolderState(std::shared_ptr<art::ArtCache> art) : art_(std::move(art)) {}

  const std::shared_ptr<art::ArtCache>& art() const noexcept { return art_; }
  /// The embedded subtitle tracks listed so far, per file version.
  SubtitleTracks& subtitles() const noexcept { return subtitles_; }
  /// How many libraries were built so far.
  std::uint64_t rebuilds() const noexcept { return rebuilds_.load(); }

 private:
  friend std::shared_ptr<const Library> cached_library(const api::ApiState& state);

  std::shared_ptr<art::ArtCache> art_;
  mutable SubtitleTracks subtitles_;
  /// Held for the check and the whole rebuild: concurrent doors wait and share one build.
  mutable std::mutex slot_mu_;
  mutable std::shared_ptr<const Library> slot_;
  mutable std::atomic<std::uint64_t> rebuilds_{0};
};

/// One request's view of the folder library. Cheap to open; never fails.
class Door {
 public:
  /// Opens a door: the current `Library` (built when stale), the art cache, the TVmaze cache
  /// when online show details are on, and copies of the user's positions and marks.
  static Door of(const api::ApiState& state);

  std::shared_ptr<art::ArtCache> art;
  std::shared_ptr<const Library> library;
  /// Present only when `online_show_details` was on as the door opened.
  std::shared_ptr<tvmaze::TvmazeCache> tvmaze;
  ProgressMap progress;
  core::library::UserMarks marks;

  /// The record of a title, show or season key; none for anything else.
  std::optional<plex::Metadata> record(std::string_view key) const;
  /// The titles below a key: the title itself, a show's or a season's episodes.
  std::vector<const core::dto::ItemRecord*> titles_of(std::string_view key) const;
  /// Records of the titles that are no episode, and of those that are, in title order.
  std::vector<plex::Metadata> movies() const;
  std::vector<plex::Metadata> episodes() const;
  std::vector<plex::Metadata> show_episodes(const shows::FolderShow& show) const;
  std::vector<plex::Metadata> season_episodes(const shows::FolderShow& show,
                                              std::uint32_t season) const;
  /// The next episode of every show (or of `show_key` only) whose last watched episode was
  /// finished, most recently watched first.
  std::vector<plex::Metadata> next_up(std::optional<std::string_view> show_key) const;

  /// The record of one title with the user's marks, episode facts, .nfo facts and art;
  /// `extra` are the file's embedded subtitle tracks (empty outside the subtitle listing).
  plex::Metadata meta(const core::dto::ItemRecord& title,
                      std::span<const SubtitleTrack> extra = {}) const;
  plex::Metadata show_meta(const shows::FolderShow& show) const;
  plex::Metadata season_meta(const shows::FolderShow& show, std::uint32_t season) const;

  /// The picture file behind a folder item's image type ("Backdrop" and "Art": the backdrop,
  /// any other: the poster); none without one. Open it with `open_image`.
  std::optional<std::string> local_image(std::string_view key, std::string_view type) const;
  /// The TVmaze picture URL of a folder item for "Thumb" and "Primary"; none otherwise.
  std::optional<std::string> online_image(std::string_view key, std::string_view type) const;

  /// A count that changes whenever folder art or TVmaze facts that this door's records read
  /// arrive; read it before building records, so a change during the build is not missed.
  std::uint64_t facts_generation() const noexcept;

  /// The position of a title id text; null without one.
  const core::dto::ProgressRecord* position_of(std::string_view id) const;
  /// The episode ids of a show: seasons other than 0 ascending, then season 0.
  static std::vector<std::string_view> regular_then_specials(const shows::FolderShow& show);
};

/// Fills the library's `show_thumbs` from its `thumbs` and shows (a step of its build).
void fill_show_thumbs(Library& library);

/// The current shared `Library`, built (under the slot's lock) when the snapshot's revision or
/// either setting changed since the last build. Never fails.
std::shared_ptr<const Library> cached_library(const api::ApiState& state);

/// The library titles a TV may list, in snapshot order; empty when `show_on_tvs` is off.
std::vector<core::dto::ItemRecord> titles(const api::ApiState& state);

/// A copy of a kept title of the current `Library`; none when it has none.
std::optional<core::dto::ItemRecord> title(const api::ApiState& state, std::string_view key);

/// The record of every show, in the shows' order.
std::vector<plex::Metadata> collect_shows(const Door& door);

}  // namespace keel::server::jellyfin::folders
