#include "keel/server/jellyfin/folders/library_records.hpp"

#include <string>

#include "keel/server/jellyfin/dto/ids.hpp"

namespace keel::server::jellyfin::folders {

dto::Record library(std::string_view server_id) {
  const std::string id(dto::kFolderLibraryId);
  dto::Record r = dto::Record::object();
  r["BackdropImageTags"] = dto::Record::array();
  r["CollectionType"] = "movies";
  r["DisplayPreferencesId"] = id;
  r["Id"] = id;
  r["ImageTags"] = dto::Record::object();
  r["IsFolder"] = true;
  r["LocationType"] = "FileSystem";
  r["MediaType"] = "Unknown";
  r["Name"] = "PC folders";
  r["ServerId"] = std::string(server_id);
  r["Type"] = "CollectionFolder";
  r["UserData"] =
      dto::Record{{"IsFavorite", false}, {"ItemId", id},   {"Key", id},
                  {"Played", false},     {"PlayCount", 0}, {"PlaybackPositionTicks", 0}};
  r["VorelanLibraryKind"] = "folders";
  return r;
}

dto::Record shows_library(std::string_view server_id) {
  const std::string id(dto::kShowsLibraryId);
  dto::Record r = library(server_id);
  r["Name"] = "PC shows";
  r["Id"] = id;
  r["CollectionType"] = "tvshows";
  r["DisplayPreferencesId"] = id;
  r["UserData"]["Key"] = id;
  r["UserData"]["ItemId"] = id;
  return r;
}

}  // namespace keel::server::jellyfin::folders
