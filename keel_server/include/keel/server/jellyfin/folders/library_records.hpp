#pragma once

#include <string_view>

#include "keel/server/jellyfin/dto/record.hpp"

/// The two Jellyfin libraries of the PC's folders: "PC folders" (films and single titles) and
/// "PC shows" (the titles grouped into series). Their ids are `dto::kFolderLibraryId` and
/// `dto::kShowsLibraryId`; a folder title's id is `folders::item_id` (jellyfin/dto/ids.hpp).
namespace keel::server::jellyfin::folders {

/// The "PC folders" CollectionFolder record; `server_id` is copied as it is.
dto::Record library(std::string_view server_id);
/// The "PC shows" record: the same, with its own name, id and collection type.
dto::Record shows_library(std::string_view server_id);

}  // namespace keel::server::jellyfin::folders
