#include "keel/server/jellyfin/folders/images.hpp"

#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/server/tvmaze/facts.hpp"

namespace keel::server::jellyfin::folders {

namespace {

const std::string kShowPosters[] = {"poster", "folder", "cover", "show"};
const std::string kBackdrops[] = {"fanart", "backdrop", "background"};

bool is_backdrop(std::string_view type) { return type == "Backdrop" || type == "Art"; }

std::optional<std::string> tag_of(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return art_tag(*path);
}

std::optional<std::string> online_show_image(const Door& door, const shows::FolderShow& show) {
  if (!door.tvmaze) return std::nullopt;
  auto online = door.tvmaze->show(show.key);
  if (!online) return std::nullopt;
  return online->image;
}

}  // namespace

std::string art_tag(std::string_view path) {
  return "/art/" + tvmaze::hash16(core::text::to_valid_utf8(path));
}

std::string thumb_tag(std::string_view thumbnail_path, std::uint64_t bytes) {
  std::string seed = core::text::to_valid_utf8(thumbnail_path);
  seed += '\n';
  seed += std::to_string(bytes);
  return "/thumb/" + tvmaze::hash16(seed);
}

std::optional<std::string> thumb_tag(const Library& library, const core::dto::ItemRecord& title) {
  if (!title.thumb_path) return std::nullopt;
  const auto it = library.thumbs.find(title.id.text());
  if (it == library.thumbs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> file_stem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (!core::text::is_valid_utf8(stem)) return std::nullopt;
  return core::rules::unicode::lower(stem);
}

std::optional<TitleArt> title_art(const art::ArtCache* cache, const Library& library,
                                  const core::dto::ItemRecord& title) {
  if (cache == nullptr) return std::nullopt;
  const std::filesystem::path path(library.path(title.id.text()));
  if (path.empty() || !path.has_parent_path()) return std::nullopt;
  const std::string name = path.filename().string();
  auto stem = file_stem(name);
  if (!stem) return std::nullopt;
  auto folder = cache->folder(path.parent_path().string());
  if (!folder) return std::nullopt;
  return TitleArt{std::move(folder), std::move(*stem)};
}

std::shared_ptr<const art::FolderArt> show_art(const Door& door, const shows::FolderShow& show) {
  if (!door.art || !show.folder) return nullptr;
  return door.art->folder(*show.folder);
}

std::optional<std::string> show_poster_tag(const Door& door, const shows::FolderShow& show) {
  if (const auto folder = show_art(door, show)) {
    if (auto hit = folder->find_image(kShowPosters)) return art_tag(*hit);
  }
  if (auto url = online_show_image(door, show)) return tvmaze::online_path(*url);
  const auto& thumbs = door.library->show_thumbs;
  if (const auto it = thumbs.find(show.key); it != thumbs.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> show_backdrop_tag(const Door& door, const shows::FolderShow& show) {
  const auto folder = show_art(door, show);
  if (!folder) return std::nullopt;
  return tag_of(folder->find_image(kBackdrops));
}

std::optional<std::string> season_poster_tag(const Door& door, const shows::FolderShow& show,
                                             std::uint32_t season) {
  if (const auto folder = show_art(door, show)) {
    if (auto hit = folder->season_poster(season)) return art_tag(*hit);
  }
  return show_poster_tag(door, show);
}

std::optional<std::string> Door::local_image(std::string_view key, std::string_view type) const {
  const bool backdrop = is_backdrop(type);
  if (const auto* t = library->title(key)) {
    const auto found = title_art(art.get(), *library, *t);
    if (!found) return std::nullopt;
    return backdrop ? found->folder->title_backdrop(found->stem)
                    : found->folder->title_poster(found->stem);
  }
  if (const auto* show = library->shows.show(key)) {
    const auto folder = show_art(*this, *show);
    if (!folder) return std::nullopt;
    return folder->find_image(backdrop ? std::span<const std::string>(kBackdrops)
                                       : std::span<const std::string>(kShowPosters));
  }
  if (const auto season = library->shows.season(key)) {
    const auto folder = show_art(*this, *season->first);
    if (!folder) return std::nullopt;
    if (backdrop) return folder->find_image(kBackdrops);
    if (auto own = folder->season_poster(season->second)) return own;
    return folder->find_image(kShowPosters);
  }
  return std::nullopt;
}

std::optional<std::string> Door::online_image(std::string_view key, std::string_view type) const {
  if (type != "Thumb" && type != "Primary") return std::nullopt;
  if (!tvmaze) return std::nullopt;
  if (const auto* t = library->title(key)) {
    const auto* e = library->shows.episode(t->id.text());
    if (e == nullptr || e->show >= library->shows.shows.size()) return std::nullopt;
    const auto online = tvmaze->show(library->shows.shows[e->show].key);
    if (!online) return std::nullopt;
    const auto* episode = online->episode(e->season, e->episode);
    if (episode == nullptr) return std::nullopt;
    return episode->image;
  }
  if (const auto* show = library->shows.show(key)) return online_show_image(*this, *show);
  if (const auto season = library->shows.season(key)) {
    return online_show_image(*this, *season->first);
  }
  return std::nullopt;
}

tl::expected<api::safe_open::OpenedFile, api::ApiError> open_image(const api::ApiState& state,
                                                                   const std::string& path) {
  const auto policy = state.path_policy();
  if (!policy || !state.fs) {
    return tl::unexpected(api::safe_open::to_api_error(api::safe_open::NotAllowed{}));
  }
  auto opened = api::safe_open::open_authorized_with(false, false, *policy, *state.fs, path);
  if (!opened) return tl::unexpected(api::safe_open::to_api_error(opened.error()));
  return std::move(*opened);
}

}  // namespace keel::server::jellyfin::folders
