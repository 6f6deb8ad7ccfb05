#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json_reader.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The outer layer of every Plex Media Server answer: {"MediaContainer": {...}}.
namespace keel::server::plex {

/// One library section ("struct Directory").
struct Directory {
  std::string key;                    ///< "key": listings live below "/library/sections/" + key
  std::string title;                  ///< "title"
  std::string type;                   ///< "type": "movie", "show", ...
  std::string agent;                  ///< "agent": tells home-video sections apart
  std::optional<std::uint64_t> size;  ///< "size"
  std::optional<std::string> thumb;   ///< "thumb"

  friend bool operator==(const Directory&, const Directory&) = default;
};

/// One group of search results ("struct Hub").
struct Hub {
  std::vector<Metadata> metadata;  ///< "Metadata"

  friend bool operator==(const Hub&, const Hub&) = default;
};

/// The content of an answer ("struct Container"). The counts are the server's word only:
/// they are never compared with the lists nor used to size anything.
struct Container {
  std::optional<std::uint64_t> size;              ///< "size"
  std::optional<std::uint64_t> total_size;        ///< "totalSize": the whole listing's count
  std::optional<std::string> machine_identifier;  ///< "machineIdentifier"
  std::optional<std::string> friendly_name;       ///< "friendlyName"
  std::optional<std::string> version;             ///< "version"
  std::vector<Metadata> metadata;                 ///< "Metadata"
  std::vector<Directory> directories;             ///< "Directory"
  std::vector<Hub> hubs;                          ///< "Hub"

  friend bool operator==(const Container&, const Container&) = default;
};

/// The top object of an answer ("struct Envelope"); a missing "MediaContainer" gives an
/// empty container.
struct Envelope {
  Container media_container;  ///< "MediaContainer"

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

bool read(core::json::Reader& r, Directory& out, std::string_view field = {});
bool read(core::json::Reader& r, Hub& out, std::string_view field = {});
bool read(core::json::Reader& r, Container& out, std::string_view field = {});
bool read(core::json::Reader& r, Envelope& out, std::string_view field = {});

}  // namespace keel::server::plex
