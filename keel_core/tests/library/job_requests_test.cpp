/*
 * Checks which job requests a library hub sends out, and in what order, as files are listed,
 * settled, probed and converted. Each test builds a rig with a hand-moved clock, brings files
 * through listing and settling, and then feeds job outcomes back as observations. Requests are
 * read as short texts through a cursor, so each check sees just what was added since the previous
 * read. Two tests shrink the cache cap to show how space reserved for running sound conversions
 * holds back further ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/core/library/hub.hpp"
#include "keel/core/testing/fake_job_control.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

/// The hub over the real model, with a fake job system that records every call.
struct HubRig {
  explicit HubRig(LibraryConfig config = ModelRig::default_config()) {
    auto m = std::make_unique<LibraryModel>(std::move(config));
    // Taken before the move below empties `m`; the hub then owns the model and this pointer only
    // looks into it.
    model = m.get();
    hub = LibraryHub::make(std::move(m), clock, events);
    hub->attach_jobs(jobs);
  }
  // A failed assertion here returns from this helper only; the calling test carries on.
  void apply(Observation o) { ASSERT_TRUE(hub->apply(std::move(o))); }
  void add_ready(const std::vector<FileSeen>& files) {
    // The whole listing goes in as one batch, and so do the settle checks below. That is why a
    // test sees two library events here, however many files it adds.
    ASSERT_TRUE(hub->forget_files(std::vector<Observation>(files.begin(), files.end())));
    // Equals `settle_ms` of the default config. A shorter step would leave the files settling, and
    // no probe would be requested.
    clock->advance_ms(10'000);
    std::vector<Observation> checks;
    for (const FileSeen& f : files) checks.push_back(settled(f.key, f.size, f.mtime_ms));
    ASSERT_TRUE(hub->forget_files(std::move(checks)));
  }
  // Answers with the size and time the model holds now, because a result for another version is
  // dropped. The file must already be listed: its pointer and part id are used unchecked.
  void probed(const FileSeen& f, probe::ProbeResult p) {
    const TrackedFile* t = model->file(f.key);
    apply(JobFinished{*t->part_id, JobKind::Probe, JobOutcome{std::move(p)}, t->size, t->mtime_ms});
  }
  /// "kind priority file" of each request the job system got since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    const auto& all = jobs->requests();
    // The cursor is a member, so it survives between calls; a test calls this once and ignores the
    // result to skip requests it doesn't care about.
    for (; seen < all.size(); ++seen) {
      out.push_back(std::string(job_kind_text(all[seen].kind())) + " " +
                    std::to_string(all[seen].priority) + " " + all[seen].file_name);
    }
    return out;
  }

  // These initializers run before the constructor body, which hands all three objects to the hub.
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<testing::RecordingEventSink> events =
      std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<testing::FakeJobControl> jobs = std::make_shared<testing::FakeJobControl>();
  std::shared_ptr<LibraryHub> hub;
  LibraryModel* model = nullptr;
  // Index of the first request not yet returned by `take()`. Inside this struct the name hides the
  // fixture function `seen()`.
  std::size_t seen = 0;
};

TEST(JobRequests, OneLibraryEventPerPublishedChange) {
  HubRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  const auto revisions = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : rig.events->events()) {
      if (const auto* l = e.get_if<BusEvent::Library>()) out.push_back(l->revision);
    }
    return out;
  };
  const auto before = revisions();
  ASSERT_EQ(before.size(), 2u);  // listed, then settled
  EXPECT_EQ(before.back(), rig.hub->snapshot()->revision());
  rig.apply(FileSeen(film));  // an unchanged relisting
  ASSERT_TRUE(rig.hub->apply(std::nullopt));
  EXPECT_EQ(revisions(), before);
  rig.probed(film, probe_of());
  // The probe result adds exactly one event, and its revision is one above the last.
  EXPECT_THAT(revisions(), ElementsAre(before[0], before[1], before[1] + 1));
}

TEST(JobRequests, KindsAndPrioritiesPerPart) {
  HubRig rig;
  // The modification times set the expected order: 3,000 before 2,000 before 1,000. The two cd
  // files share folder and time and come out in part order.
  rig.add_ready({seen("/lib/a", "Clip.mp4", 10, 3'000), seen("/lib/b", "Film.mkv", 10, 2'000),
                 seen("/lib/c", "Show cd1.mkv", 10, 1'000),
                 seen("/lib/c", "Show cd2.mkv", 10, 1'000)});
  // Newest first; an MP4 also needs its plan.
  EXPECT_THAT(rig.take(), ElementsAre("probe 1 Clip.mp4", "plan 1 Clip.mp4", "probe 1 Film.mkv",
                                      "probe 1 Show cd1.mkv", "probe 1 Show cd2.mkv"));
  rig.probed(seen("/lib/c", "Show cd1.mkv", 10, 1'000), probe_of("h264", 600, "dts"));
  rig.probed(seen("/lib/c", "Show cd2.mkv", 10, 1'000), probe_of("h264", 600, "dts"));
  // The second part gets its own sound conversion but never a thumbnail.
  EXPECT_THAT(rig.take(),
              ElementsAre("thumb 2 Show cd1.mkv", "audio 2 Show cd1.mkv", "audio 2 Show cd2.mkv"));
  const auto& audio = std::get<AudioJob>(rig.jobs->requests().back().params);
  EXPECT_EQ(audio.duration_sec, 600.0);
  // `probe_of()` always reports six channels.
  EXPECT_FALSE(audio.fewer_than_3_channels);

  // A failed probe is not asked for again until failures are cleared.
  const TrackedFile* film = rig.model->file(FileKey{"/lib/b", "Film.mkv"});
  rig.apply(JobFinished{*film->part_id, JobKind::Probe, JobOutcome{JobOutcome::Failed{"no"}},
                        film->size, film->mtime_ms});
  // Relisting the same version triggers a rebuild chance without clearing the stored failure.
  rig.apply(FileSeen(seen("/lib/b", "Film.mkv", 10, 2'000)));
  EXPECT_TRUE(rig.take().empty());
  rig.apply(RetryFailed{});
  EXPECT_THAT(rig.take(), ElementsAre("probe 1 Film.mkv"));
}

TEST(JobRequests, TheSoundBudgetCutsOffConversions) {
  auto config = ModelRig::default_config();
  config.cache_cap_bytes = 1'111'111'112;  // 90 % of it: 1,000,000,000 bytes
  // Without thumbnails, the lists below hold sound conversions only.
  config.thumbnails = false;
  HubRig rig(config);
  const auto a = seen("/lib/a", "A.mkv", 10, 3'000);
  const auto b = seen("/lib/b", "B.mkv", 10, 2'000);
  const auto c = seen("/lib/c", "C.mkv", 10, 1'000);
  rig.add_ready({a, b, c});
  rig.take();
  // 4,000 s each: 400,000,000 bytes reserved per running conversion.
  ASSERT_TRUE(
      rig.hub->forget_files({JobFinished{*rig.model->file(c.key)->part_id, JobKind::Probe,
                                         JobOutcome{probe_of("h264", 4000, "dts")}, 10, 1'000},
                             JobFinished{*rig.model->file(b.key)->part_id, JobKind::Probe,
                                         JobOutcome{probe_of("h264", 4000, "dts")}, 10, 2'000},
                             JobFinished{*rig.model->file(a.key)->part_id, JobKind::Probe,
                                         JobOutcome{probe_of("h264", 4000, "dts")}, 10, 3'000}}));
  // The results arrive as C, B, A, yet A and B win: the budget is handed out in title order,
  // newest first. Two reservations make 800,000,000 bytes; a third would make 1,200,000,000, over
  // the limit.
  EXPECT_THAT(rig.take(), ElementsAre("audio 2 A.mkv", "audio 2 B.mkv"));
  const auto* note =
      rig.hub->snapshot()->part_entry(*rig.model->file(c.key)->part_id)->sound_note();
  ASSERT_NE(note, nullptr);
  // C shows this note although no conversion was requested for it yet.
  EXPECT_EQ(*note, "converting the sound");

  // A's conversion came out small: room for C at the next rebuild.
  rig.apply(JobFinished{*rig.model->file(a.key)->part_id, JobKind::Audio,
                        JobOutcome{AudioOutput{CacheAsset{"/cache/audio/a.m4a", 50'000'000}, "r"}},
                        10, 3'000});
  // A now counts with its real 50,000,000 bytes. With 400,000,000 each for B and C the sum is
  // 850,000,000, below the limit.
  EXPECT_THAT(rig.take(), ElementsAre("audio 2 C.mkv"));
}

TEST(JobRequests, UnknownDurationReservesThreeHundredMegabytes) {
  auto config = ModelRig::default_config();
  config.cache_cap_bytes = 1'000'000'000;  // limit 900,000,000
  config.thumbnails = false;
  HubRig rig(config);
  std::vector<FileSeen> files;
  for (char c : std::string("abcd")) {
    // Subtracting the character code makes `a` the newest (9,000 - 97 = 8,903) and `d` the oldest
    // (8,900), which fixes the order of the requests.
    files.push_back(seen(std::string("/lib/") + c, std::string(1, c) + ".mkv", 10, 9'000 - c));
  }
  rig.add_ready(files);
  rig.take();
  std::vector<Observation> probes;
  for (const auto& f : files) {
    auto p = probe_of("h264", 0, "dts");
    // Removes the duration altogether, so the probe reports none rather than zero.
    p.duration_sec.reset();
    probes.push_back(JobFinished{*rig.model->file(f.key)->part_id, JobKind::Probe, JobOutcome{p},
                                 f.size, f.mtime_ms});
  }
  ASSERT_TRUE(rig.hub->forget_files(std::move(probes)));
  // Three reservations of 300,000,000 fill the limit of 900,000,000 exactly and are still allowed;
  // the fourth, for `d`, must wait.
  EXPECT_THAT(rig.take(), ElementsAre("audio 2 a.mkv", "audio 2 b.mkv", "audio 2 c.mkv"));
}

}  // namespace
}  // namespace keel::core::library
