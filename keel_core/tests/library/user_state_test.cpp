/*
 * Applies user choices such as progress, overrides, favorites, ratings and track picks to a
 * library model and checks the snapshot, the stored marks and the generation counters that result.
 * In the model tests a ModelRig adds files, applies one observation at a time and hands out the
 * current snapshot, so each step builds on the state left by the one before. The hub test takes
 * the same path through LibraryHub and its port, with a manual clock in place of the rig's times.
 * The last test builds a LibrarySnapshot by hand, with no model behind it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "keel/core/library/hub.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

// Goes from the file key to its part id in the model, then from the part to the title that holds
// it in the current snapshot. Each step is dereferenced unchecked, so the key must belong to a
// file that already has a part in a title.
dto::ItemId item_of(const ModelRig& rig, const FileKey& key) {
  return rig.snap()->find_part(*rig.model->file(key)->part_id)->item->id;
}

TEST(UserState, SplitAndUnsplitATwoPartTitle) {
  ModelRig rig;
  const auto one = seen("/lib/a", "Show cd1.mkv");
  const auto two = seen("/lib/a", "Show cd2.mkv");
  rig.add_ready({one, two});
  for (const auto* f : {&one, &two}) {
    rig.finish_job(f->key, JobKind::Probe, JobOutcome{probe_of("h264", 100)});
  }
  ASSERT_EQ(rig.snap()->items().size(), 1u);
  const dto::ItemId joined = rig.snap()->items()[0].id;
  dto::ProgressRecord pos;
  pos.position_sec = 10;
  // The position names cd1's part but is stored under the joined title, so the split below has a
  // progress record to drop.
  pos.part_ids = {*rig.model->file(one.key)->part_id};
  rig.apply(SetProgress{pos, joined});
  ASSERT_EQ(rig.model->progress().items().size(), 1u);

  dto::Overrides split;
  split.split = true;
  auto user = rig.model->generations().user_generation;
  rig.apply(SetOverrides{joined, split});
  EXPECT_GT(rig.model->generations().user_generation, user);
  // split_sets() holds each set as sorted part id texts. Nothing ties the order of the ids to cd1
  // and cd2, so the expected pair is sorted as well.
  std::vector<std::string> set{rig.model->file(one.key)->part_id->text(),
                               rig.model->file(two.key)->part_id->text()};
  std::sort(set.begin(), set.end());
  EXPECT_THAT(rig.model->split_sets(), ElementsAre(set));
  EXPECT_TRUE(rig.model->progress().empty());
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  for (const auto& item : rig.snap()->items()) {
    ASSERT_TRUE(item.overrides) << item.title;
    EXPECT_EQ(item.overrides->split, true);
  }

  // A rebuild for another reason keeps the split.
  rig.apply(RetryFailed{});
  EXPECT_EQ(rig.snap()->items().size(), 2u);

  // Unsplitting from one piece joins both again and drops the pieces' overrides.
  const dto::ItemId piece = item_of(rig, two.key);
  dto::Overrides title;
  title.title = "Piece";
  title.split = true;  // an override request carries the whole choice, the split included
  rig.apply(SetOverrides{item_of(rig, one.key), title});
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  // One entry for two split pieces: cd2's split is held in split_sets() alone, although its
  // snapshot item reports split as true.
  EXPECT_EQ(rig.model->overrides().size(), 1u);
  user = rig.model->generations().user_generation;
  // Overrides with nothing set ask for no split. Sent to cd2, they end the split for both pieces,
  // and the title stored for cd1 goes too.
  rig.apply(SetOverrides{piece, dto::Overrides{}});
  EXPECT_GT(rig.model->generations().user_generation, user);
  EXPECT_TRUE(rig.model->split_sets().empty());
  EXPECT_TRUE(rig.model->overrides().empty());
  ASSERT_EQ(rig.snap()->items().size(), 1u);
  // The joined title gets back the id it had before the split.
  EXPECT_EQ(rig.snap()->items()[0].id, joined);
  EXPECT_FALSE(rig.snap()->items()[0].overrides);
}

TEST(UserState, SplitPartsStandWhereTheTitleStoodInPartOrder) {
  ModelRig rig;
  // The second part is the newest file, and an older and a newer title stand around the one
  // that is split.
  const auto older = seen("/lib/b", "Older.mkv", 1000, 500);
  // The last two arguments are size and modification time in ms; the time decides the order below.
  const auto one = seen("/lib/a", "Show part1.mkv", 1000, 1'000);
  const auto two = seen("/lib/a", "Show part2.mkv", 1000, 5'000);
  const auto newer = seen("/lib/c", "Newer.mkv", 1000, 9'000);
  rig.add_ready({older, one, two, newer});
  const auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& item : rig.snap()->items()) out.push_back(std::string(item.title));
    return out;
  };
  // Newest first: Newer has 9'000, Show has 5'000 from its second part, and Older has 500.
  ASSERT_THAT(titles(), ElementsAre("Newer", "Show", "Older"));

  dto::Overrides split;
  split.split = true;
  rig.apply(SetOverrides{rig.snap()->items()[1].id, split});
  EXPECT_THAT(titles(), ElementsAre("Newer", "Show part1", "Show part2", "Older"));
  // Each piece keeps its own file's added time; only its place is the title's.
  const auto& items = rig.snap()->items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].added_ms, 1'000);
  EXPECT_EQ(items[2].added_ms, 5'000);
  // Both pieces sort by the newest time among them, max(1'000, 5'000) = 5'000. The tie is then
  // settled by part order, so part1 stands ahead of part2 although its own file is older.
  EXPECT_EQ(items[1].sort_ms, 5'000);
  EXPECT_EQ(items[2].sort_ms, 5'000);

  // The place follows the pieces' files: a newer second part moves both pieces up.
  rig.apply(Observation(seen("/lib/a", "Show part2.mkv", 2000, 12'000)));
  // Both clocks move by 10 s, the settle_ms that the hub test reads from the default config,
  // before the file is reported settled with its new size and time.
  rig.monotonic_ms += 10'000;
  rig.now_ms += 10'000;
  rig.apply(settled(two.key, 2000, 12'000));
  // 12'000 now beats Newer's 9'000, and part1 moves up along with part2.
  EXPECT_THAT(titles(), ElementsAre("Show part1", "Show part2", "Newer", "Older"));
  EXPECT_EQ(rig.snap()->items()[0].sort_ms, 12'000);
  EXPECT_EQ(rig.snap()->items()[0].added_ms, 1'000);

  // Joined again, the title takes its place by its newest file.
  rig.apply(SetOverrides{rig.snap()->items()[0].id, dto::Overrides{}});
  EXPECT_THAT(titles(), ElementsAre("Show", "Newer", "Older"));
  // For a joined title the added time is that of its newest file too, so the two values meet
  // again.
  EXPECT_EQ(rig.snap()->items()[0].sort_ms, rig.snap()->items()[0].added_ms);
}

TEST(UserState, MarksRaiseTheUserGenerationOnlyWhenTheyChange) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  const dto::ItemId id = rig.snap()->items()[0].id;
  // A well-formed id that no title in this rig has.
  const dto::ItemId nobody = *dto::ItemId::from_hash16("zzzzzzzzzzzzzzzz");
  const auto user = [&] { return rig.model->generations().user_generation; };

  // The steps run in order on one model, so each expectation rests on what the earlier steps
  // stored: setting the same favorite twice raises the generation the first time and not the
  // second.
  struct Step {
    Observation change;
    bool raises;
  };
  std::vector<Step> steps;
  steps.push_back({SetFavorite{nobody.text(), true}, true});  // stored without a title
  steps.push_back({SetFavorite{nobody.text(), true}, false});
  steps.push_back({SetFavorite{nobody.text(), false}, true});
  // Keys of other sources are marked too: a Plex rating key, an upstream title.
  steps.push_back({SetFavorite{"53311", true}, true});
  steps.push_back({SetFavorite{"jf_4a1b", true}, true});
  steps.push_back({SetRating{4.5, id.text()}, true});
  steps.push_back({SetRating{4.5, id.text()}, false});
  // NaN leaves the stored 4.5 alone, which is why clearing the rating in the next step still
  // counts as a change.
  steps.push_back({SetRating{std::numeric_limits<double>::quiet_NaN(), id.text()}, false});
  steps.push_back({SetRating{std::nullopt, id.text()}, true});
  steps.push_back({SetTracks{std::nullopt, std::nullopt, id}, true});  // stored even when empty
  steps.push_back({SetTracks{std::nullopt, std::nullopt, id}, false});
  steps.push_back({SetTracks{1, 2, id}, true});
  steps.push_back({SetOverrides{id, dto::Overrides{}}, false});  // nothing stored, nothing to do
  // Taken once the film is ready; marks must move the user generation and leave this one as it is.
  const auto files = rig.model->generations().files_generation;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto before = user();
    // Only the change is moved out of the step; its raises flag is still read on the next line.
    rig.apply(std::move(steps[i].change));
    EXPECT_EQ(user() > before, steps[i].raises) << "step " << i;
  }
  EXPECT_EQ(rig.model->generations().files_generation, files);
  // The mark for the unknown id was set and then taken back, so two keys remain.
  EXPECT_EQ(rig.model->favorites(), (std::set<std::string>{"53311", "jf_4a1b"}));
  EXPECT_EQ(rig.model->tracks().at(id.text()), (TrackChoice{1, 2}));

  // Marks survive a rebuild.
  rig.apply(SetFavorite{id.text(), true});
  rig.apply(RetryFailed{});
  EXPECT_TRUE(rig.model->favorites().contains(id.text()));
  EXPECT_EQ(rig.model->tracks().at(id.text()), (TrackChoice{1, 2}));
}

TEST(UserState, TheHubHandsOutCopiesUnderItsLock) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto hub = LibraryHub::make(std::make_unique<LibraryModel>(ModelRig::default_config()), clock,
                              std::make_shared<testing::RecordingEventSink>());
  LibraryPort& port = *hub;
  const auto film = seen("/lib", "Film.mkv");
  ASSERT_TRUE(port.apply(Observation(film)));
  EXPECT_THAT(hub->settle_candidates(), ElementsAre(SettleCandidate{film.key, film.path, false}));
  // Exactly settle_ms passes, so the limit is inclusive: the flag that was false right after the
  // sighting is now true.
  clock->advance_ms(10'000);
  EXPECT_TRUE(hub->settle_candidates()[0].needs_open_test);
  ASSERT_TRUE(port.apply(Observation(settled(film.key, film.size, film.mtime_ms))));
  EXPECT_TRUE(hub->settle_candidates().empty());

  const dto::ItemId id = port.snapshot()->items()[0].id;
  dto::ProgressRecord pos;
  pos.position_sec = 3;
  pos.part_ids = {port.snapshot()->items()[0].parts[0].id};
  ASSERT_TRUE(port.apply(Observation(SetProgress{pos, id})));
  // The record was sent without a time; the stored one carries the hub clock's.
  EXPECT_EQ(port.progress().at(id).updated_ms, clock->now_ms());
  ASSERT_TRUE(port.apply(Observation(SetFavorite{id.text(), true})));
  EXPECT_TRUE(hub->marks().favorites.contains(id.text()));
  EXPECT_EQ(hub->config().settle_ms, 10'000);

  const auto files = hub->item_files(id);
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, ElementsAre(ItemFile{film.key, film.path, {}}));
  // An unknown title gives no value, which differs from a title with an empty file list.
  EXPECT_FALSE(hub->item_files(*dto::ItemId::from_hash16("zzzzzzzzzzzzzzzz")));
}

TEST(Snapshot, LookupsAndPlayingOffTheHeadset) {
  const auto empty = LibrarySnapshot::empty_at(4, 9);
  EXPECT_EQ(empty->item("i_aaaaaaaaaaaaaaaa"), nullptr);
  // Text that is not an id at all is answered like an unknown id, with null.
  EXPECT_EQ(empty->item("not an id"), nullptr);
  EXPECT_FALSE(empty->find_part(*dto::PartId::from_hash16("aaaaaaaaaaaaaaaa")));

  // The state is left at its default, which is enough for plays_off_headset() to accept the item.
  dto::ItemRecord ready{*dto::ItemId::from_hash16("aaaaaaaaaaaaaaaa")};
  dto::ItemRecord busy{*dto::ItemId::from_hash16("bbbbbbbbbbbbbbbb")};
  busy.state = dto::ItemState::Processing;
  busy.short_clip = true;
  const LibrarySnapshot snap(5, 10, {ready, busy});
  EXPECT_TRUE(snap.plays_off_headset(*snap.item(ready.id)));
  EXPECT_FALSE(snap.plays_off_headset(*snap.item(busy.id)));
  EXPECT_EQ(snap.counts(), (SnapshotCounts{2, 0, 0, 1, 0, 0, 1}));
}

}  // namespace
}  // namespace keel::core::library
