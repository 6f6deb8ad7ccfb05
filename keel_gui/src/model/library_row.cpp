/*
 * Turns one item record into the texts, tones and numbers that a library row shows.
 * LibraryRow::from_item does this once per record: describe_state words the state of the title and
 * of each part, stereo_label the picture layout, and the format helpers the times. The results are
 * stored in the row, so drawing does not compute them again; title_text and stereo_source_text
 * compose their text when called.
 */
#include "keel/gui/model/library_row.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/gui/format/format.hpp"

namespace keel::gui::model {

namespace dto = core::dto;

namespace {

// A detail that is present but empty says nothing; the fallback word reads better.
const std::string* detail_text(const core::OptText& detail) {
  // The pointer leads into the caller's own string, so it holds only while that detail lives
  // unchanged.
  return detail && !detail->empty() ? &*detail : nullptr;
}

std::string_view unsupported_name(dto::UnsupportedProjection p) {
  switch (p) {
    case dto::UnsupportedProjection::Eac:
      return "eac";
    case dto::UnsupportedProjection::Cubemap:
      return "cubemap";
    case dto::UnsupportedProjection::Mesh:
      return "mesh";
    case dto::UnsupportedProjection::Fisheye220:
      return "220 degree fisheye";
  }
  return "unknown";
}

std::string_view layout_word(dto::Layout layout) {
  switch (layout) {
    case dto::Layout::SbsHalf:
      return "half-SBS";
    case dto::Layout::SbsFull:
      return "SBS";
    case dto::Layout::OuHalf:
      return "half-OU";
    case dto::Layout::OuFull:
      return "OU";
    case dto::Layout::MvHevc:
      return "MV-HEVC";
    case dto::Layout::Mono:
      return "mono";
    case dto::Layout::Unknown:
      // Empty rather than a word, so that stereo_label can leave the layout out: a VR180 title of
      // unknown layout reads just "VR180".
      return "";
  }
  return "";
}

std::optional<std::string_view> source_text(dto::StereoSource source) {
  switch (source) {
    case dto::StereoSource::Override:
      return "your choice";
    case dto::StereoSource::Metadata:
      return "from the file's own information";
    case dto::StereoSource::Filename:
      return "from the file name";
    case dto::StereoSource::Resolution:
      return "from the picture size";
    case dto::StereoSource::Detected:
      return "detected from the picture";
    case dto::StereoSource::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// A reason replaces the stock words only for Pending and Unsupported; the modes that can be sent
// ignore it.
std::string serving_text(const dto::ServingRecord& playable) {
  const std::string* reason = detail_text(playable.reason);
  switch (playable.mode) {
    case dto::ServingMode::Direct:
      return "sent as it is";
    case dto::ServingMode::Patched:
      return "sent with its codec tag fixed on the fly";
    case dto::ServingMode::Remuxed:
      return "converted";
    case dto::ServingMode::Pending:
      return reason ? *reason : "not ready";
    case dto::ServingMode::Unsupported:
      return reason ? *reason : "cannot be played";
  }
  return "";
}

PartRow part_row(const dto::PartRecord& part, std::size_t position) {
  StateText state = describe_state(part.state, part.state_detail);
  // A part without a number of its own is named by its place, counted from 1: at position 2 it
  // reads "Part 3".
  const std::uint64_t number = part.number ? *part.number : position + 1;
  return PartRow{
      .id = part.id,
      .label = "Part " + std::to_string(number),
      .name = part.file_name,
      .state_text = std::move(state.text),
      .state_tone = state.tone,
      .serving_text = serving_text(part.playable),
      .duration_sec = part.duration_sec,
      .bytes = part.original_bytes,
  };
}

}  // namespace

// The tone depends on the state alone. A non-empty detail replaces the stock word in every state
// but Ready, which ignores it.
StateText describe_state(dto::ItemState state, const core::OptText& detail) {
  const std::string* d = detail_text(detail);
  switch (state) {
    case dto::ItemState::Ready:
      return {"Ready", Tone::Ok};
    case dto::ItemState::Settling:
      return {d ? *d : "Copying...", Tone::Info};
    case dto::ItemState::Processing:
      return {d ? *d : "Processing", Tone::Info};
    case dto::ItemState::Unsupported:
      return {d ? *d : "Unsupported", Tone::Warning};
    case dto::ItemState::Error:
      return {d ? *d : "Error", Tone::Error};
  }
  return {"", Tone::Muted};
}

std::string stereo_label(const dto::StereoRecord& stereo,
                         const dto::SharedFacts<dto::VideoRecord>& video) {
  // Built by appending: the rows of a whole library are made at once.
  std::string out;
  // Enough for a usual label: "3D half-SBS · 3840x2160" takes 24 bytes, as the dot is two bytes in
  // UTF-8.
  out.reserve(32);
  // The order matters: an unsupported projection wins over a pending choice, and both win over the
  // stored layout. stereo_source_text tests in the same order, so the two texts agree.
  if (stereo.unsupported) {
    out.append("Unsupported (").append(unsupported_name(*stereo.unsupported)).append(")");
  } else if (stereo.needs_choice) {
    out = "Choose layout...";
  } else {
    const std::string_view word = layout_word(stereo.layout);
    // Adds the layout word only when there is one, which avoids a trailing space.
    auto vr = [&](std::string_view head) {
      out.append(head);
      if (!word.empty()) out.append(" ").append(word);
    };
    switch (stereo.projection) {
      case dto::Projection::Flat:
        // A flat picture of unknown layout counts as 2D, just like mono. The comparison relies on
        // the exact word that layout_word returns.
        if (word.empty() || word == "mono") {
          out = "2D";
        } else {
          out.append("3D ").append(word);
        }
        break;
      case dto::Projection::Equirect180:
        vr("VR180");
        break;
      case dto::Projection::Equirect360:
        vr("VR360");
        break;
      case dto::Projection::Fisheye:
        // Without a stored field of view the label says 180°. The temporary string lives until the
        // call ends, which is long enough because the lambda copies it into out.
        vr("Fisheye " + std::to_string(stereo.fov_deg.value_or(180)) + "°");
        break;
      case dto::Projection::Unknown:
        out = "Unknown";
        break;
    }
  }
  // Added after any of the branches above, so "Choose layout..." and "Unsupported (mesh)" show the
  // picture size too.
  if (video) {
    out.append(" · ")
        .append(std::to_string(video->width))
        .append("x")
        .append(std::to_string(video->height));
  }
  return out;
}

std::string stereo_source_text(const dto::StereoRecord& stereo) {
  if (stereo.unsupported) return "this projection cannot be shown";
  if (stereo.needs_choice) return "not decided: choose it below, or the headset asks";
  const auto layout = source_text(stereo.source);
  const auto projection = source_text(stereo.projection_source);
  if (layout && projection) {
    // Compares the phrases, so one shared origin is said once. Filename for both gives "from the
    // file name"; Filename with Detected gives "layout from the file name, projection detected
    // from the picture".
    if (*layout == *projection) return std::string(*layout);
    return fmt::format("layout {}, projection {}", *layout, *projection);
  }
  if (layout) return std::string(*layout);
  if (projection) return std::string(*projection);
  return "not known yet";
}

// Only age_text depends on now_ms; the rest follows from the record. That is why LibraryView can
// keep a row whose record is unchanged and refresh little more than its age. The thumbnail and the
// part paths need the snapshot and are filled in by LibraryView::make_rows.
LibraryRow LibraryRow::from_item(const dto::ItemRecord& item, std::int64_t now_ms) {
  StateText state = describe_state(item.state, item.state_detail);
  std::vector<PartRow> parts;
  parts.reserve(item.parts.size());
  // The index is passed along because part_row needs it for parts that have no number.
  for (std::size_t i = 0; i < item.parts.size(); ++i) parts.push_back(part_row(item.parts[i], i));
  return LibraryRow{
      .id = item.id,
      .title = item.title,
      .search_key = core::rules::unicode::lower(item.title),
      .parts = std::move(parts),
      .missing_parts = item.missing_parts,
      .stereo_text = stereo_label(item.stereo, item.video),
      .stereo = item.stereo,
      .state_text = std::move(state.text),
      .state_tone = state.tone,
      .ready = item.state == dto::ItemState::Ready,
      .short_clip = item.short_clip,
      .duration_sec = item.duration_sec,
      .total_bytes = item.total_bytes,
      .age_text = format::format_age_short(now_ms, item.added_ms),
      .added_text = format::format_utc(item.added_ms),
      .thumb = std::nullopt,
      .overrides = item.overrides.value_or(dto::Overrides{}),
  };
}

// Callable only on an rvalue: it consumes the row and returns it moved, so setting a thumbnail
// copies none of the row's strings.
LibraryRow LibraryRow::with_thumb(std::optional<ThumbRef> thumb_ref) && {
  thumb = std::move(thumb_ref);
  return std::move(*this);
}

std::string LibraryRow::title_text() const {
  if (missing_parts.empty()) return title;
  // With parts 2 and 4 missing, "Film" becomes "Film  (part 2, 4 missing)".
  return fmt::format("{}  (part {} missing)", title, fmt::join(missing_parts, ", "));
}

}  // namespace keel::gui::model
