/*
 * Checks that a change or deletion a user confirmed is refused when the title's files are no
 * longer the ones shown. A TitleSeen records the library revision and the part ids in order as the
 * client saw them; title_change compares it with a snapshot, and the hub's apply_seen and
 * item_files_seen make the same judgement before acting. The tests take such a record, regroup or
 * remove the title, and then use the old record again.
 */
#include "keel/core/library/title_seen.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "keel/core/library/hub.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using fixture::seen;
using fixture::settled;

// The real model behind the hub, with one title of two files ("Show cd1", "Show cd2").
struct SeenRig {
  // Both files are listed in one batch and then reported as settled, ten seconds later, with
  // unchanged size and time; after that the library holds the title.
  SeenRig() {
    std::vector<Observation> listing{one, two};
    apply_all(std::move(listing));
    clock->advance_ms(10'000);
    apply_all({settled(one.key, one.size, one.mtime_ms), settled(two.key, two.size, two.mtime_ms)});
  }

  // A function of its own because ASSERT macros return from the function they are in, which a
  // constructor does not allow.
  void apply_all(std::vector<Observation> batch) {
    ASSERT_TRUE(hub->forget_files(std::move(batch)));
  }

  // A third file of the same title: the title is regrouped under the same id.
  void add_third() {
    apply_all({three});
    clock->advance_ms(10'000);
    apply_all({settled(three.key, three.size, three.mtime_ms)});
  }

  const dto::ItemRecord& title() const { return hub->snapshot()->items()[0]; }
  // Captures what a client would hold at this moment. The order of the parts is kept, since it is
  // part of the comparison.
  TitleSeen shown() const {
    TitleSeen s{hub->snapshot()->revision(), {}};
    for (const auto& p : title().parts) s.part_ids.push_back(p.id);
    return s;
  }

  FileSeen one = seen("/lib/a", "Show cd1.mkv");
  FileSeen two = seen("/lib/a", "Show cd2.mkv");
  FileSeen three = seen("/lib/a", "Show cd3.mkv");
  // Has to stay above the hub: members are initialised in the order of declaration, and the hub is
  // made with this clock.
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<LibraryHub> hub =
      LibraryHub::make(std::make_unique<LibraryModel>(fixture::ModelRig::default_config()), clock,
                       std::make_shared<testing::RecordingEventSink>());
};

TEST(TitleSeen, ARegroupedTitleIsRefusedAnOtherwiseChangedLibraryIsNot) {
  SeenRig rig;
  ASSERT_EQ(rig.hub->snapshot()->items().size(), 1u);
  ASSERT_EQ(rig.title().parts.size(), 2u);
  const dto::ItemId id = rig.title().id;
  const TitleSeen shown = rig.shown();
  const auto& snap = *rig.hub->snapshot();

  struct Case {
    const char* what;
    TitleSeen seen;
    std::optional<TitleChange> want;
  };
  // An older revision is no ground for refusal by itself, since other titles may have changed it.
  // The cases below alter the parts on top of it, to show that number and order decide.
  TitleSeen older = shown;
  older.revision -= 1;
  TitleSeen fewer = older;
  fewer.part_ids.pop_back();
  TitleSeen swapped = older;
  std::swap(swapped.part_ids[0], swapped.part_ids[1]);
  const Case cases[] = {
      {"as shown", shown, std::nullopt},
      {"an older revision, the same parts", older, std::nullopt},
      {"an older revision, one part fewer", fewer, TitleChange::Regrouped},
      {"an older revision, the parts in another order", swapped, TitleChange::Regrouped},
      {"an older revision, no parts", TitleSeen{older.revision, {}}, TitleChange::Regrouped},
  };
  for (const auto& c : cases) EXPECT_EQ(title_change(snap, id, c.seen), c.want) << c.what;
  // The parts in this record do exist, but no title has this id, so the answer is Gone and not
  // Regrouped.
  EXPECT_EQ(title_change(snap, *dto::ItemId::parse("i_aaaaaaaaaaaaaaaa"), shown),
            TitleChange::Gone);
  EXPECT_EQ(text(TitleChange::Regrouped), "the title's files changed since it was shown");
  EXPECT_EQ(text(TitleChange::Gone), "the title is no longer in the library");
}

TEST(TitleSeen, AChangeConfirmedBeforeARegroupAppliesNothing) {
  SeenRig rig;
  const dto::ItemId id = rig.title().id;
  const TitleSeen shown = rig.shown();
  rig.add_third();
  // The id has to survive the regroup, or the refusal below would be for a missing title instead
  // of a changed one.
  ASSERT_EQ(rig.title().id, id);
  ASSERT_EQ(rig.title().parts.size(), 3u);
  const auto before = rig.hub->snapshot();

  dto::Overrides title;
  title.title = "Renamed";
  auto out = rig.hub->apply_seen(id, shown, SetOverrides{id, title});
  EXPECT_EQ(out.refused, TitleChange::Regrouped);
  ASSERT_TRUE(out.applied);
  // A refusal still carries a result, but one with no snapshot, because nothing was published.
  EXPECT_EQ(out.applied->snapshot, nullptr);
  // Compares the pointers: the hub must still hold the very same snapshot, not an equal one.
  EXPECT_EQ(rig.hub->snapshot(), before);
  EXPECT_FALSE(rig.title().overrides);

  // Confirmed on what is there now, it applies.
  out = rig.hub->apply_seen(id, rig.shown(), SetOverrides{id, title});
  // This time the record was taken after the regroup, so it names all three parts.
  EXPECT_FALSE(out.refused);
  ASSERT_TRUE(out.applied);
  ASSERT_TRUE(rig.title().overrides);
  EXPECT_EQ(rig.title().overrides->title, "Renamed");
}

TEST(TitleSeen, ADeletionConfirmedBeforeARegroupGetsNoFiles) {
  SeenRig rig;
  const dto::ItemId id = rig.title().id;
  const TitleSeen shown = rig.shown();
  auto files = rig.hub->item_files_seen(id, shown);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);

  rig.add_third();
  // The third file was never shown: none of the title's files is handed out.
  files = rig.hub->item_files_seen(id, shown);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), TitleChange::Regrouped);
  files = rig.hub->item_files_seen(id, rig.shown());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 3u);

  // With its last file the title goes too. The same old record that gave Regrouped above now gives
  // Gone, so a missing title is told apart from a changed one.
  rig.apply_all({FileGone{rig.one.key}, FileGone{rig.two.key}, FileGone{rig.three.key}});
  files = rig.hub->item_files_seen(id, shown);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), TitleChange::Gone);
}

}  // namespace
}  // namespace keel::core::library
