#pragma once

// Folder doors over hand-made libraries: titles with a first-part path each, grouped into
// shows below "/lib" as the door's rebuild groups them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/images.hpp"

namespace keel::server::jellyfin::folders::testing {

/// The `n`-th title id ("i_" + 16 base32 characters).
inline std::string nth_key(std::uint64_t n, char kind = 'i') {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = {kind, '_'};
  for (int shift = 75; shift >= 0; shift -= 5) {
    out.push_back(kAlphabet[shift >= 64 ? 0 : (n >> shift) & 31]);
  }
  return out;
}

/// A ready title with one part whose file is `path`.
inline core::dto::ItemRecord title_at(std::uint64_t n, const std::string& path,
                                      double duration = 1500.0) {
  core::dto::ItemRecord t{.id = *core::dto::ItemId::parse(nth_key(n))};
  t.revision = 3;
  t.title = std::filesystem::path(path).stem().string();
  t.added_ms = 1'000'000 + static_cast<std::int64_t>(n) * 1000;
  t.duration_sec = duration;
  t.total_bytes = 5000;
  core::dto::PartRecord part{.id = *core::dto::PartId::parse(nth_key(n, 'p'))};
  part.file_name = std::filesystem::path(path).filename().string();
  part.media_path = "/v1/items/" + t.id.text() + "/parts/" + part.id.text() + "/media";
  t.parts.push_back(std::move(part));
  return t;
}

/// A library of `titles` (each with its first-part path) as a rebuild makes it.
inline std::shared_ptr<Library> library_of(
    std::vector<std::pair<core::dto::ItemRecord, std::string>> titles,
    std::vector<std::filesystem::path> folders = {"/lib"}) {
  auto lib = std::make_shared<Library>();
  lib->show_on_tvs = true;
  std::vector<shows::ShowTitle> grouped;
  for (auto& [t, path] : titles) {
    grouped.push_back({t.id.text(), t.duration_sec, path});
    lib->index.emplace(t.id.text(), lib->titles.size());
    lib->paths.emplace(t.id.text(), path);
    // The thumbnail's file is its `thumb_path` here, of no size.
    if (t.thumb_path) lib->thumbs.emplace(t.id.text(), thumb_tag(*t.thumb_path, 0));
    lib->titles.push_back(std::move(t));
  }
  lib->shows = shows::Shows::of(grouped, folders);
  fill_show_thumbs(*lib);
  return lib;
}

inline Door door_over(std::shared_ptr<const Library> lib) {
  Door d;
  d.library = std::move(lib);
  return d;
}

inline core::dto::ProgressRecord position(double sec, bool finished, std::int64_t updated_ms) {
  core::dto::ProgressRecord p;
  p.position_sec = sec;
  p.finished = finished;
  p.updated_ms = updated_ms;
  return p;
}

}  // namespace keel::server::jellyfin::folders::testing
