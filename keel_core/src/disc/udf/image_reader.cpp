/*
 * Serves the files of a disc from a UDF image. read and list resolve a path through the volume and
 * return contents or file names, while clip returns only the byte ranges of a stream file within
 * the image, so large clips are not loaded. Answers of clip are cached under a mutex.
 */
#include "keel/core/disc/image_reader.hpp"

#include <algorithm>

#include "disc/bytes.hpp"
#include "keel/core/disc/error.hpp"

namespace keel::core::disc {

tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> ImageReader::read(
    std::string_view rel_path) const {
  auto found = volume_.lookup(rel_path);
  if (!found) return tl::unexpected(found.error());
  // A missing file, or a folder of that name, is an empty answer and not an error.
  if (!found->found || found->is_dir) return std::nullopt;
  auto entry = volume_.read_entry(found->location);
  if (!entry) return tl::unexpected(entry.error());
  auto data = volume_.read_data(*entry);
  if (!data) return tl::unexpected(data.error());
  return std::optional(std::move(*data));
}

tl::expected<std::vector<std::string>, IoError> ImageReader::list(
    std::string_view rel_folder) const {
  auto found = volume_.lookup(rel_folder);
  if (!found) return tl::unexpected(found.error());
  std::vector<std::string> names;
  if (!found->found || !found->is_dir) return names;
  auto entries = volume_.list_folder(found->location);
  if (!entries) return tl::unexpected(entries.error());
  for (auto& e : *entries) {
    if (!e.is_dir) names.push_back(std::move(e.name));
  }
  return names;
}

tl::expected<std::optional<std::vector<ClipExtent>>, IoError> ImageReader::clip(
    std::string_view name) const {
  // The lowered key lets spellings that differ only in case share one answer.
  std::string key = detail::ascii_lowered(name);
  {
    std::lock_guard lock(clips_->mutex);
    auto it = clips_->by_name.find(key);
    if (it != clips_->by_name.end()) return it->second;
  }
  // Runs without the lock, so two threads may search for the same clip; the first stored answer
  // stays. An absent clip is remembered, an error is not, so a later call tries again.
  auto found = find_clip(name);
  if (!found) return found;
  std::lock_guard lock(clips_->mutex);
  clips_->by_name.emplace(std::move(key), *found);
  return found;
}

tl::expected<ImageReader::ClipAnswer, IoError> ImageReader::find_clip(std::string_view name) const {
  const std::string rel = "BDMV/STREAM/" + std::string(name) + ".m2ts";
  auto found = volume_.lookup(rel);
  if (!found) return tl::unexpected(found.error());
  if (!found->found || found->is_dir) return std::nullopt;
  auto entry = volume_.read_entry(found->location);
  if (!entry) return tl::unexpected(entry.error());

  // With a file length of 5000 and extents of 4096 and 2048 bytes, the ranges are 4096 and 904
  // bytes long.
  std::vector<ClipExtent> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::uint64_t total = 0;
  const std::size_t n = std::min(entry->locations.size(), entry->lengths.size());
  for (std::size_t i = 0; i < n && total < entry->info_len; ++i) {
    auto off = volume_.byte_offset(entry->locations[i].partition, entry->locations[i].block);
    if (!off) return tl::unexpected(off.error());
    // The last extent is rounded up to whole blocks; what lies past the file's length is not
    // part of the clip.
    const std::uint64_t len = std::min<std::uint64_t>(entry->lengths[i], entry->info_len - total);
    if (!detail::add(*off, len)) return tl::unexpected(make_error(ImageErrc::OffsetOverflow));
    out.push_back(ClipExtent{image_path_, *off, len});
    runs.emplace_back(*off, len);
    total += len;
  }
  // Extents that end early are an error, since the clip would otherwise look complete while
  // missing its tail.
  if (total < entry->info_len) return tl::unexpected(make_error(ImageErrc::ClipExtentsDoNotAddUp));
  // A clip whose extents lie over each other would serve the same bytes many times over.
  if (udf::runs_overlap(std::move(runs))) {
    return tl::unexpected(make_error(ImageErrc::ExtentsOverlap));
  }
  return std::optional(std::move(out));
}

}  // namespace keel::core::disc
