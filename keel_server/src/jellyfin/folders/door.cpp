#include "keel/server/jellyfin/folders/door.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/folders/online.hpp"

namespace keel::server::jellyfin::folders {

namespace {

using core::dto::ItemRecord;

std::shared_ptr<const core::Settings> settings_of(const api::ApiState& state) {
  if (!state.settings) return nullptr;
  return state.settings->get();
}

struct Flags {
  bool show_on_tvs = true;
  bool online_show_details = true;
};

Flags flags_of(const core::Settings* settings) {
  if (settings == nullptr) return {};
  return {settings->library.show_on_tvs, settings->library.online_show_details};
}

std::shared_ptr<const core::library::LibrarySnapshot> snapshot_of(const api::ApiState& state) {
  return state.library ? state.library->snapshot() : nullptr;
}

std::vector<ItemRecord> kept_titles(const core::library::LibrarySnapshot* snapshot,
                                    bool show_on_tvs) {
  std::vector<ItemRecord> out;
  if (!show_on_tvs || snapshot == nullptr) return out;
  for (const auto& item : snapshot->items()) {
    if (tv_lists(*snapshot, item)) out.push_back(item);
  }
  return out;
}

std::string first_part_path(const core::library::LibrarySnapshot& snapshot,
                            const ItemRecord& title) {
  if (title.parts.empty()) return {};
  const auto* entry = snapshot.part_entry(title.parts.front().id);
  if (entry == nullptr || !entry->media) return {};
  return entry->media->path;
}

std::shared_ptr<const Library> build(const api::ApiState& state,
                                     const core::library::LibrarySnapshot* snapshot,
                                     const core::Settings* settings, Flags flags,
                                     const std::shared_ptr<art::ArtCache>& art) {
  auto lib = std::make_shared<Library>();
  lib->revision = snapshot != nullptr ? snapshot->revision() : 0;
  lib->show_on_tvs = flags.show_on_tvs;
  lib->online_show_details = flags.online_show_details;
  lib->titles = kept_titles(snapshot, flags.show_on_tvs);

  std::vector<std::string> first_paths;
  first_paths.reserve(lib->titles.size());
  for (const auto& t : lib->titles) {
    first_paths.push_back(snapshot != nullptr ? first_part_path(*snapshot, t) : std::string());
  }

  std::vector<std::filesystem::path> folders;
  if (settings != nullptr) {
    for (const auto& f : settings->folders) folders.push_back(f.path);
  }
  std::vector<shows::ShowTitle> grouped;
  grouped.reserve(lib->titles.size());
  for (std::size_t i = 0; i < lib->titles.size(); ++i) {
    grouped.push_back({lib->titles[i].id.text(), lib->titles[i].duration_sec, first_paths[i]});
  }
  lib->shows = shows::Shows::of(grouped, folders);

  if (flags.online_show_details && state.tvmaze) {
    const std::int64_t now = state.clock ? state.clock->now_ms() : 0;
    look_up_shows(state.tvmaze, lib->shows, true, now);
  }

  lib->index.reserve(lib->titles.size());
  lib->paths.reserve(lib->titles.size());
  std::vector<std::string> art_folders;
  for (std::size_t i = 0; i < lib->titles.size(); ++i) {
    const std::string& id = lib->titles[i].id.text();
    lib->index.emplace(id, i);
    const std::filesystem::path p(first_paths[i]);
    if (p.has_parent_path() && p.has_filename()) art_folders.push_back(p.parent_path().string());
    lib->paths.emplace(id, std::move(first_paths[i]));
    if (const auto* thumb = snapshot != nullptr ? snapshot->thumb(lib->titles[i].id) : nullptr) {
      lib->thumbs.emplace(id, thumb_tag(thumb->path.view(), thumb->size));
    }
  }
  for (const auto& show : lib->shows.shows) {
    if (show.folder) art_folders.push_back(*show.folder);
  }
  fill_show_thumbs(*lib);
  if (art) art->request(std::move(art_folders));
  return lib;
}

}  // namespace

const ItemRecord* Library::title(std::string_view key) const {
  if (!core::dto::ItemId::parse(key)) return nullptr;
  const auto it = index.find(std::string(key));
  return it == index.end() ? nullptr : &titles[it->second];
}

std::string_view Library::path(std::string_view key) const {
  const auto it = paths.find(std::string(key));
  return it == paths.end() ? std::string_view{} : std::string_view(it->second);
}

void fill_show_thumbs(Library& library) {
  for (const auto& show : library.shows.shows) {
    for (const auto id : Door::regular_then_specials(show)) {
      const auto* t = library.title(id);
      if (auto tag = t != nullptr ? thumb_tag(library, *t) : std::nullopt) {
        library.show_thumbs.emplace(show.key, std::move(*tag));
        break;
      }
    }
  }
}

std::shared_ptr<const Library> cached_library(const api::ApiState& state) {
  if (!state.folders) {
    const auto snapshot = snapshot_of(state);
    const auto settings = settings_of(state);
    return build(state, snapshot.get(), settings.get(), flags_of(settings.get()), nullptr);
  }
  const FolderState& fs = *state.folders;
  // Declared before the lock: the replaced library goes after the lock is released (or with
  // its last door), not under it.
  std::shared_ptr<const Library> old;
  std::lock_guard lock(fs.slot_mu_);
  // Read under the slot's lock: a door that read an older snapshot before waiting here would
  // otherwise replace a newer library with an older one.
  const auto snapshot = snapshot_of(state);
  const auto settings = settings_of(state);
  const Flags flags = flags_of(settings.get());
  const std::uint64_t revision = snapshot ? snapshot->revision() : 0;
  if (fs.slot_ && fs.slot_->revision == revision && fs.slot_->show_on_tvs == flags.show_on_tvs &&
      fs.slot_->online_show_details == flags.online_show_details) {
    return fs.slot_;
  }
  auto fresh = build(state, snapshot.get(), settings.get(), flags, fs.art());
  fs.rebuilds_.fetch_add(1);
  old = std::exchange(fs.slot_, fresh);
  return fresh;
}

std::vector<ItemRecord> titles(const api::ApiState& state) {
  const auto settings = settings_of(state);
  const auto snapshot = snapshot_of(state);
  return kept_titles(snapshot.get(), flags_of(settings.get()).show_on_tvs);
}

std::optional<ItemRecord> title(const api::ApiState& state, std::string_view key) {
  const auto lib = cached_library(state);
  if (const auto* t = lib->title(key)) return *t;
  return std::nullopt;
}

Door Door::of(const api::ApiState& state) {
  Door door;
  const auto settings = settings_of(state);
  if (flags_of(settings.get()).online_show_details) door.tvmaze = state.tvmaze;
  if (state.folders) door.art = state.folders->art();
  door.library = cached_library(state);
  if (state.library) {
    door.progress = state.library->progress();
    door.marks = state.library->marks();
  }
  return door;
}

std::uint64_t Door::facts_generation() const noexcept {
  // Both counts only grow, so their sum changes whenever either does.
  return (art ? art->generation() : 0) + (tvmaze ? tvmaze->generation() : 0);
}

const core::dto::ProgressRecord* Door::position_of(std::string_view id) const {
  if (progress.empty()) return nullptr;
  const auto parsed = core::dto::ItemId::parse(id);
  if (!parsed) return nullptr;
  const auto it = progress.find(*parsed);
  return it == progress.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Door::regular_then_specials(const shows::FolderShow& show) {
  std::vector<std::string_view> ids;
  for (const auto& [season, list] : show.seasons) {
    if (season == 0) continue;
    ids.insert(ids.end(), list.begin(), list.end());
  }
  if (const auto it = show.seasons.find(0); it != show.seasons.end()) {
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  }
  return ids;
}

std::optional<plex::Metadata> Door::record(std::string_view key) const {
  if (const auto* t = library->title(key)) return meta(*t);
  if (const auto* show = library->shows.show(key)) return show_meta(*show);
  if (const auto season = library->shows.season(key)) {
    return season_meta(*season->first, season->second);
  }
  return std::nullopt;
}

std::vector<const ItemRecord*> Door::titles_of(std::string_view key) const {
  std::vector<const ItemRecord*> out;
  const auto add = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (const auto* t = library->title(id)) out.push_back(t);
    }
  };
  if (const auto* t = library->title(key)) {
    out.push_back(t);
  } else if (const auto* show = library->shows.show(key)) {
    for (const auto& [n, ids] : show->seasons) add(ids);
  } else if (const auto season = library->shows.season(key)) {
    add(season->first->seasons.at(season->second));
  }
  return out;
}

std::vector<plex::Metadata> Door::movies() const {
  std::vector<plex::Metadata> out;
  for (const auto& t : library->titles) {
    if (library->shows.episode(t.id.text()) == nullptr) out.push_back(meta(t));
  }
  return out;
}

std::vector<plex::Metadata> Door::episodes() const {
  std::vector<plex::Metadata> out;
  for (const auto& t : library->titles) {
    if (library->shows.episode(t.id.text()) != nullptr) out.push_back(meta(t));
  }
  return out;
}

std::vector<plex::Metadata> Door::show_episodes(const shows::FolderShow& show) const {
  std::vector<plex::Metadata> out;
  for (const auto& [n, ids] : show.seasons) {
    for (const auto& id : ids) {
      if (const auto* t = library->title(id)) out.push_back(meta(*t));
    }
  }
  return out;
}

std::vector<plex::Metadata> Door::season_episodes(const shows::FolderShow& show,
                                                  std::uint32_t season) const {
  std::vector<plex::Metadata> out;
  const auto it = show.seasons.find(season);
  if (it == show.seasons.end()) return out;
  for (const auto& id : it->second) {
    if (const auto* t = library->title(id)) out.push_back(meta(*t));
  }
  return out;
}

std::vector<plex::Metadata> Door::next_up(std::optional<std::string_view> show_key) const {
  std::vector<std::pair<std::int64_t, plex::Metadata>> found;
  if (progress.empty()) return {};
  for (const auto& show : library->shows.shows) {
    if (show_key && show.key != *show_key) continue;
    std::vector<std::string_view> ids;
    for (const auto& [n, list] : show.seasons) ids.insert(ids.end(), list.begin(), list.end());

    // The most recently updated position from the first watched episode on; a tie goes to the
    // later episode.
    std::optional<std::size_t> chosen;
    const core::dto::ProgressRecord* record = nullptr;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto* p = position_of(ids[i]);
      if (p == nullptr) continue;
      if (record == nullptr || p->updated_ms >= record->updated_ms) {
        chosen = i;
        record = p;
      }
    }
    if (!chosen || !record->finished) continue;
    const ItemRecord* next = nullptr;
    for (std::size_t i = *chosen + 1; i < ids.size(); ++i) {
      const auto* p = position_of(ids[i]);
      if (p == nullptr || !p->finished) {
        next = library->title(ids[i]);
        break;
      }
    }
    if (next == nullptr) continue;
    auto m = meta(*next);
    m.last_viewed_at = record->updated_ms / 1000;
    found.emplace_back(record->updated_ms, std::move(m));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<plex::Metadata> out;
  out.reserve(found.size());
  for (auto& [t, m] : found) out.push_back(std::move(m));
  return out;
}

std::vector<plex::Metadata> collect_shows(const Door& door) {
  std::vector<plex::Metadata> out;
  out.reserve(door.library->shows.shows.size());
  for (const auto& show : door.library->shows.shows) out.push_back(door.show_meta(show));
  return out;
}

}  // namespace keel::server::jellyfin::folders
