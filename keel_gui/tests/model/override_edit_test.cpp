/*
 * Checks how the edit of one item's overrides behaves between loading and saving. Each edit starts
 * from an item id and a saved record; tests then change the public working copy or type into the
 * title box, and read back the dirty flag and the action to send. Dirty means different from the
 * saved record, not touched, so typing the saved title again stays clean. Saving sends the working
 * copy, while splitting sends the saved record with only the split flag changed.
 */
#include "keel/gui/model/override_edit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/library_fixture.hpp"

namespace {

namespace dto = keel::core::dto;
using keel::gui::model::OverrideEdit;
using keel::gui::model::OverridesChange;
using keel::gui::model::testing::item_id;

// Swap eyes, split and force remux are not named here and keep their defaults. The dirty cases
// below rely on that: even a swap eyes of false must differ from what is saved.
const dto::Overrides kSaved{.layout = dto::Layout::SbsHalf,
                            .projection = dto::Projection::Fisheye,
                            .fov_deg = 190,
                            .title = "Saved title"};

TEST(OverrideEdit, StartsFromTheSavedChoices) {
  const OverrideEdit edit(item_id(1), kSaved);
  EXPECT_EQ(edit.title_text, "Saved title");
  EXPECT_EQ(edit.edited, kSaved);
  EXPECT_FALSE(edit.is_dirty());
  EXPECT_EQ(OverrideEdit(item_id(1), {}).title_text, "");
}

TEST(OverrideEdit, TitleBoxKeepsTheTextAndTheTitleIsTrimmed) {
  const struct {
    const char* typed;
    std::optional<std::string> title;
  } cases[] = {
      {"  New name  ", "New name"},
      {"   ", std::nullopt},  // only spaces remove the custom title
      {"", std::nullopt},
      {"\u3000Wide space\u00a0", "Wide space"},
      {"Saved title", "Saved title"},
  };
  // The U+3000 and U+00A0 case needs a trim that knows Unicode spaces; one for ASCII alone would
  // leave both in the title.
  for (const auto& c : cases) {
    OverrideEdit edit(item_id(1), kSaved);
    edit.set_title_text(c.typed);
    // The box must not be trimmed along with the title, or a space typed before the next word
    // would vanish.
    EXPECT_EQ(edit.title_text, c.typed);
    EXPECT_EQ(edit.edited.title, c.title) << '"' << c.typed << '"';
    EXPECT_EQ(edit.is_dirty(), c.title != kSaved.title) << '"' << c.typed << '"';
  }
}

TEST(OverrideEdit, EveryChoiceMakesItDirty) {
  const struct {
    const char* what;
    void (*change)(dto::Overrides&);
  } cases[] = {
      {"layout", [](dto::Overrides& o) { o.layout = dto::Layout::OuFull; }},
      {"layout cleared", [](dto::Overrides& o) { o.layout.reset(); }},
      {"swap eyes", [](dto::Overrides& o) { o.swap_eyes = false; }},
      {"projection", [](dto::Overrides& o) { o.projection = dto::Projection::Equirect180; }},
      {"field of view", [](dto::Overrides& o) { o.fov_deg = 200; }},
      // Clearing the saved field of view must be savable.
      {"field of view cleared", [](dto::Overrides& o) { o.fov_deg.reset(); }},
      {"title", [](dto::Overrides& o) { o.title = "Other"; }},
      {"split", [](dto::Overrides& o) { o.split = true; }},
      {"force remux", [](dto::Overrides& o) { o.force_remux = true; }},
  };
  for (const auto& c : cases) {
    OverrideEdit edit(item_id(1), kSaved);
    // Writes to the working copy directly, so even the title case does not pass through
    // set_title_text.
    c.change(edit.edited);
    EXPECT_TRUE(edit.is_dirty()) << c.what;
    EXPECT_EQ(edit.save_action(), (OverridesChange{item_id(1), edit.edited})) << c.what;
  }

  // A field of view set where none was saved counts as well.
  OverrideEdit bare(item_id(2), {});
  bare.edited.fov_deg = 180;
  EXPECT_TRUE(bare.is_dirty());
}

TEST(OverrideEdit, ClearingTheFieldOfViewSendsItCleared) {
  OverrideEdit edit(item_id(1), kSaved);
  edit.edited.fov_deg.reset();
  const OverridesChange change = edit.save_action();
  EXPECT_EQ(change.id, item_id(1));
  EXPECT_EQ(change.overrides.fov_deg, std::nullopt);
  // The action carries the whole record, so a cleared field travels as nullopt beside the
  // untouched ones.
  EXPECT_EQ(change.overrides.layout, kSaved.layout);
}

TEST(OverrideEdit, SplitActionSendsTheSavedChoicesAndLeavesEditsAlone) {
  OverrideEdit edit(item_id(1), kSaved);
  edit.edited.layout = dto::Layout::OuFull;  // not saved

  dto::Overrides split = kSaved;
  split.split = true;
  EXPECT_EQ(edit.split_action(true), (OverridesChange{item_id(1), split}));

  OverrideEdit joined(item_id(1), split);
  joined.edited.layout = dto::Layout::OuFull;
  // Joining returns split to its default, which makes the record equal kSaved again. The unsaved
  // OuFull layout must not slip into the action.
  EXPECT_EQ(joined.split_action(false), (OverridesChange{item_id(1), kSaved}));
  EXPECT_EQ(joined.edited.layout, dto::Layout::OuFull);
  EXPECT_TRUE(joined.is_dirty());
}

TEST(OverrideEdit, RevertGoesBackToTheSavedChoices) {
  OverrideEdit edit(item_id(1), kSaved);
  edit.set_title_text("x");
  edit.edited.swap_eyes = true;
  // Both the box text and the record were changed, so revert has to restore the two together.
  edit.revert();
  EXPECT_EQ(edit.title_text, "Saved title");
  EXPECT_EQ(edit.edited, kSaved);
  EXPECT_FALSE(edit.is_dirty());
}

}  // namespace
