/*
 * Builds UiCommand values from model data, moving the larger payloads (overrides, settings) into a
 * unique_ptr on the way. The by-value save_settings only boxes its argument and hands it to the
 * pointer overload.
 */
#include "keel/gui/model/commands.hpp"

#include <utility>

namespace keel::gui::model {

// Records the revision together with the part ids in row order; a row without parts gives an empty
// list.
core::library::TitleSeen title_seen(const LibraryRow& row, std::uint64_t revision) {
  core::library::TitleSeen seen{revision, {}};
  seen.part_ids.reserve(row.parts.size());
  for (const PartRow& part : row.parts) seen.part_ids.push_back(part.id);
  return seen;
}

UiCommand to_command(OverridesChange change, core::library::TitleSeen seen) {
  return cmd::SetOverrides{std::move(change.id),
                           std::make_unique<core::dto::Overrides>(std::move(change.overrides)),
                           std::move(seen)};
}

UiCommand delete_title(const LibraryRow& row, std::uint64_t revision) {
  return cmd::DeleteTitle{row.id, title_seen(row, revision)};
}

UiCommand save_settings(std::unique_ptr<core::Settings> settings) {
  return cmd::SaveSettings{std::move(settings)};
}

UiCommand save_settings(core::Settings settings) {
  return save_settings(std::make_unique<core::Settings>(std::move(settings)));
}

}  // namespace keel::gui::model
