#include "keel/gui/model/override_edit.hpp"

#include <utility>

#include "keel/core/text.hpp"

namespace keel::gui::model {

OverrideEdit::OverrideEdit(core::dto::ItemId item, core::dto::Overrides saved_overrides)
    : id(std::move(item)),
      title_text(saved_overrides.title.value_or("")),
      saved(std::move(saved_overrides)),
      edited(saved) {}

void OverrideEdit::set_title_text(std::string text) {
  std::string trimmed = core::text::trim_white_space(text);
  title_text = std::move(text);
  if (trimmed.empty()) {
    edited.title.reset();
  } else {
    edited.title = std::move(trimmed);
  }
}

void OverrideEdit::revert() { *this = OverrideEdit(id, saved); }

bool OverrideEdit::is_dirty() const {
  // Every member counts, the field of view too when only one side has one: clearing a saved
  // field of view is a change that must be savable.
  return edited != saved;
}

OverridesChange OverrideEdit::save_action() const { return {id, edited}; }

OverridesChange OverrideEdit::split_action(bool split) const {
  OverridesChange change{id, saved};
  if (split) {
    change.overrides.split = true;
  } else {
    change.overrides.split.reset();
  }
  return change;
}

}  // namespace keel::gui::model
