/*
 * Checks how a model rebuild finds subtitle files beside a video and lists them with the video's
 * part. Real files go into a temporary folder, the model learns of the video through an
 * observation, and the published snapshot is read back. The tests differ in who reads the folder:
 * the rebuild itself, the caller through folders_to_list and take_listings, or the hub during
 * apply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/core/library/hub.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;
using testing::TempDir;

TEST(Rebuild, SidecarSubtitlesAreListedWithTheirPart) {
  TempDir dir;
  dir.write_file("Films/Film.mkv", "video");
  dir.write_file("Films/Film.srt", "1");
  dir.write_file("Films/Film.pt-BR.vtt", "1");
  dir.write_file("Films/Film.en.ass", "1");
  dir.write_file("Films/Other.srt", "1");
  const std::string folder = (dir / "Films").string();

  ModelRig rig;
  rig.add_ready({seen(folder, "Film.mkv")});
  const dto::ItemRecord& item = rig.snap()->items()[0];
  const dto::PartRecord& part = item.parts[0];
  // Two of the four extra files count: the ass format is not listed, and Other.srt has another
  // stem.
  ASSERT_EQ(part.subtitles.size(), 2u);
  const std::string base = "/v1/items/" + item.id.text() + "/parts/" + part.id.text();
  // The index follows the sorted file names and is also the last piece of the URL: Film.pt-BR.vtt
  // sorts before Film.srt, so it is 0.
  EXPECT_EQ(part.subtitles[0],
            (dto::SubtitleRecord{0, std::string("pt-BR"), "vtt", base + "/subtitles/0"}));
  EXPECT_EQ(part.subtitles[1],
            (dto::SubtitleRecord{1, std::nullopt, "srt", base + "/subtitles/1"}));
  // The files themselves, in the same order, for serving.
  const PartEntry* entry = rig.snap()->part_entry(part.id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->subtitles, (std::vector<std::string>{(dir / "Films/Film.pt-BR.vtt").native(),
                                                         (dir / "Films/Film.srt").native()}));

  // A subtitle added later shows with the part's next rebuild.
  dir.write_file("Films/Film.de.srt", "1");
  // Finishing a probe makes the model rebuild the part, which is when the new file is noticed.
  rig.finish_job(FileKey{folder, "Film.mkv"}, JobKind::Probe, JobOutcome{probe_of()});
  EXPECT_EQ(rig.snap()->items()[0].parts[0].subtitles.size(), 3u);
}

TEST(Rebuild, FoldersAreListedBeforehandAndNotAgain) {
  TempDir dir;
  dir.write_file("a/Film.mkv", "video");
  const std::string folder = (dir / "a").string();
  ModelRig rig;
  rig.model->handle(seen(folder, "Film.mkv"), rig.now_ms, rig.monotonic_ms);
  EXPECT_EQ(rig.model->folders_to_list(), (std::vector<std::string>{folder}));
  // The rebuild takes the listing it is given instead of reading the folder.
  rig.model->take_listings({{folder, {"Film.mkv", "Film.en.srt"}}});
  ASSERT_TRUE(rig.model->finish(rig.now_ms));
  // Film.en.srt was never written to disk, so this one subtitle can only come from the listing
  // handed in.
  EXPECT_EQ(rig.snap()->items()[0].parts[0].subtitles.size(), 1u);
  EXPECT_TRUE(rig.model->folders_to_list().empty());  // nothing left to rebuild
}

TEST(Rebuild, TheHubListsTheFoldersForTheModel) {
  TempDir dir;
  dir.write_file("a/Film.mkv", "video");
  dir.write_file("a/Film.srt", "1");
  auto hub = LibraryHub::make(std::make_unique<LibraryModel>(ModelRig::default_config()),
                              std::make_shared<testing::ManualClock>(5'000),
                              std::make_shared<testing::RecordingEventSink>());
  // One apply call is enough here: the test never asks for the folders or hands in a listing.
  ASSERT_TRUE(hub->apply(Observation(seen((dir / "a").string(), "Film.mkv"))));
  EXPECT_EQ(hub->snapshot()->items()[0].parts[0].subtitles.size(), 1u);
}

}  // namespace
}  // namespace keel::core::library
