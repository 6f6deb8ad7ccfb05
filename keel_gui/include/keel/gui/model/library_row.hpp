#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/gui/model/tone.hpp"

/// One row of the library table per title, with the short texts the table and the title
/// details show. Pure; built from the library snapshot's records.
namespace keel::gui::model {

/// A title's thumbnail in the cache.
struct ThumbRef {
  std::filesystem::path path;
  /// Names this picture (changes when the picture is made again).
  std::string key;
  friend bool operator==(const ThumbRef&, const ThumbRef&) = default;
};

/// A state as the table writes it.
struct StateText {
  std::string text;
  Tone tone = Tone::Muted;
  friend bool operator==(const StateText&, const StateText&) = default;
};

/// "Ready" (ok), or the detail when there is one, else "Copying..." (settling, info),
/// "Processing" (info), "Unsupported" (warning), "Error" (error).
StateText describe_state(core::dto::ItemState state, const core::OptText& detail);

/// "2D", "3D SBS", "VR180 half-SBS", "Fisheye 190° SBS", "Choose layout...",
/// "Unsupported (eac)", ..., followed by " · <width>x<height>" when the video is known.
std::string stereo_label(const core::dto::StereoRecord& stereo,
                         const core::dto::SharedFacts<core::dto::VideoRecord>& video);
/// Where the layout and projection came from ("from the file name", "your choice", ...).
std::string stereo_source_text(const core::dto::StereoRecord& stereo);

/// One part of a title.
struct PartRow {
  core::dto::PartId id;
  /// "Part " + the part's number, or its position counted from 1.
  std::string label;
  /// The part's file name.
  std::string name;
  /// The file's path on disk, where the library serves it from; empty when it cannot be
  /// served (the name then stands for it).
  std::string path;
  std::string state_text;
  Tone state_tone = Tone::Muted;
  /// How the part is sent to the headset.
  std::string serving_text;
  std::optional<double> duration_sec;
  std::uint64_t bytes = 0;
  friend bool operator==(const PartRow&, const PartRow&) = default;
};

/// One title of the library table.
struct LibraryRow {
  core::dto::ItemId id;
  std::string title;
  /// The title in lower case (full Unicode lower-casing), for the filter.
  std::string search_key;
  std::vector<PartRow> parts;
  std::vector<std::uint32_t> missing_parts;
  std::string stereo_text;
  core::dto::StereoRecord stereo;
  std::string state_text;
  Tone state_tone = Tone::Muted;
  bool ready = false;
  bool short_clip = false;
  std::optional<double> duration_sec;
  std::uint64_t total_bytes = 0;
  /// The added time as a short age at the snapshot time.
  std::string age_text;
  /// The added time as a UTC date and time.
  std::string added_text;
  std::optional<ThumbRef> thumb;
  /// The saved per-title choices (each member absent when not chosen).
  core::dto::Overrides overrides;

  /// The row of `item` at the snapshot time `now_ms`, without a thumbnail.
  static LibraryRow from_item(const core::dto::ItemRecord& item, std::int64_t now_ms);
  /// The row with `thumb` replaced.
  LibraryRow with_thumb(std::optional<ThumbRef> thumb) &&;
  /// The title, followed by "  (part 2, 3 missing)" when parts are known to be missing.
  std::string title_text() const;

  friend bool operator==(const LibraryRow&, const LibraryRow&) = default;
};

}  // namespace keel::gui::model
