#pragma once

#include <string>
#include <string_view>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/overrides.hpp"

namespace keel::gui::model {

/// A title's overrides to store, as the window sends them to the library.
struct OverridesChange {
  core::dto::ItemId id;
  core::dto::Overrides overrides;
  friend bool operator==(const OverridesChange&, const OverridesChange&) = default;
};

/// The editor of one title's per-title choices. The page changes `edited` directly (layout,
/// eye swap, projection, field of view, force remux) and the custom title through
/// `set_title_text`. Window thread only.
struct OverrideEdit {
  core::dto::ItemId id;
  /// The custom-title box exactly as typed.
  std::string title_text;
  /// As last saved.
  core::dto::Overrides saved;
  /// Being edited.
  core::dto::Overrides edited;

  /// The box shows the saved custom title (or nothing); `edited` starts as `saved`.
  OverrideEdit(core::dto::ItemId id, core::dto::Overrides saved);

  /// Keeps the text as typed; the edited title is the text trimmed of white space, or absent
  /// when nothing is left.
  void set_title_text(std::string text);
  /// Back to the saved choices.
  void revert();
  /// Whether any choice differs from the saved one.
  bool is_dirty() const;
  /// The edited choices, to store.
  OverridesChange save_action() const;
  /// The saved choices (unsaved edits stay in the editor) with split set (`split`) or cleared.
  OverridesChange split_action(bool split) const;
};

}  // namespace keel::gui::model
