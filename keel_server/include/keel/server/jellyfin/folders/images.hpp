#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/safe_open.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/folders/door.hpp"

/// The pictures of folder titles, shows and seasons: files beside the videos first, then
/// TVmaze pictures, then the job system's thumbnails; and the tags records name them by.
namespace keel::server::jellyfin::folders {

/// The art of a title's folder and the title's lower-cased file stem.
struct TitleArt {
  std::shared_ptr<const art::FolderArt> folder;
  std::string stem;
};

/// "/art/" + the FNV-1a 64-bit hash of the path text (invalid UTF-8 mended first).
std::string art_tag(std::string_view path);
/// "/thumb/" + the FNV-1a 64-bit hash of the thumbnail file's path text and size: both stay
/// while the picture does (also across restarts) and one of them changes when it is made again.
std::string thumb_tag(std::string_view thumbnail_path, std::uint64_t bytes);
/// The tag of a title's thumbnail as the library keeps it; none for a title without one.
std::optional<std::string> thumb_tag(const Library& library, const core::dto::ItemRecord& title);

/// The file name without the part after its last "." (a name that begins with its only "."
/// keeps it), lower-cased; none for "." and "..", and for a stem that is not UTF-8.
std::optional<std::string> file_stem(std::string_view file_name);

/// The art of the title's first-part folder when the art cache has read it; none otherwise.
std::optional<TitleArt> title_art(const art::ArtCache* cache, const Library& library,
                                  const core::dto::ItemRecord& title);
/// The art of a show's folder when it has one and the cache has read it; null otherwise.
std::shared_ptr<const art::FolderArt> show_art(const Door& door, const shows::FolderShow& show);

/// The show's poster: its folder's poster, else its TVmaze picture, else the thumbnail of its
/// first episode that has one (regular seasons first, then the specials).
std::optional<std::string> show_poster_tag(const Door& door, const shows::FolderShow& show);
std::optional<std::string> show_backdrop_tag(const Door& door, const shows::FolderShow& show);
/// The season's own poster, else the show's.
std::optional<std::string> season_poster_tag(const Door& door, const shows::FolderShow& show,
                                             std::uint32_t season);

/// Opens a picture that `Door::local_image` named through the path policy: only a regular
/// file below a library folder (a symlink that leads out of them is refused), checked again
/// after the open. Blocks; 404 "no such file" for every refusal.
tl::expected<api::safe_open::OpenedFile, api::ApiError> open_image(const api::ApiState& state,
                                                                   const std::string& path);

}  // namespace keel::server::jellyfin::folders
