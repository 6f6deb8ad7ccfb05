#include "keel/core/library/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "keel/core/library/serving.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

std::vector<JobKind> kinds(const std::vector<JobRequest>& requests) {
  std::vector<JobKind> out;
  for (const JobRequest& r : requests) out.push_back(r.kind());
  return out;
}

const dto::PartRecord& only_part(const LibrarySnapshot& s) {
  EXPECT_EQ(s.items().size(), 1u);
  return s.items()[0].parts.at(0);
}

TEST(LibraryModel, AFileSettlesIsProbedAndBecomesReady) {
  ModelRig rig;
  const auto film = seen("/lib/Films", "Film.mkv", 5000, 1'000);
  auto out = rig.apply(film);
  ASSERT_NE(out.snapshot, nullptr);
  EXPECT_TRUE(out.requests.empty());
  EXPECT_EQ(only_part(*rig.snap()).state, dto::ItemState::Settling);
  EXPECT_EQ(only_part(*rig.snap()).state_detail, "Waiting for the file to finish copying");

  // Not yet stable long enough: still settling; then the open test fails.
  rig.monotonic_ms += 4'000;
  EXPECT_EQ(rig.apply(settled(film.key, 5000, 1'000)).snapshot, nullptr);
  rig.monotonic_ms += 6'000;
  rig.apply(settled(film.key, 5000, 1'000, false));
  EXPECT_EQ(only_part(*rig.snap()).state_detail, "Waiting for the file to be released");

  out = rig.apply(settled(film.key, 5000, 1'000));
  ASSERT_EQ(out.requests.size(), 1u);
  const JobRequest& probe = out.requests[0];
  EXPECT_EQ(probe.kind(), JobKind::Probe);
  EXPECT_EQ(probe.priority, 1);
  EXPECT_EQ(probe.size, 5000u);
  EXPECT_EQ(probe.mtime_ms, 1'000);
  EXPECT_EQ(probe.path, "/lib/Films/Film.mkv");
  EXPECT_EQ(only_part(*rig.snap()).state_detail, "Reading file details");
  EXPECT_TRUE(rig.model->settle_candidates(rig.now_ms, rig.monotonic_ms).empty());

  out = rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  EXPECT_THAT(kinds(out.requests), ElementsAre(JobKind::Thumb));
  const auto snap = rig.snap();
  const dto::ItemRecord& item = snap->items()[0];
  EXPECT_EQ(item.state, dto::ItemState::Ready);
  EXPECT_EQ(item.duration_sec, 600.0);
  ASSERT_TRUE(item.video);
  EXPECT_EQ(item.video->codec, "h264");
  const dto::PartRecord& part = item.parts[0];
  EXPECT_EQ(part.playable.mode, dto::ServingMode::Direct);
  EXPECT_EQ(part.playable.mime, "video/x-matroska");
  EXPECT_EQ(part.playable.bytes, 5000u);
  EXPECT_EQ(part.start_pts_us, 0);
  // The usual path is built when asked, not kept per part.
  EXPECT_EQ(part.media_path, "");
  EXPECT_EQ(dto::media_path_of(item, part),
            "/v1/items/" + item.id.text() + "/parts/" + part.id.text() + "/media");
  const PartEntry* entry = snap->part_entry(part.id);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->media);
  EXPECT_EQ(entry->media->path, "/lib/Films/Film.mkv");
  EXPECT_EQ(entry->media->etag, *part.playable.etag);
  ASSERT_TRUE(snap->find_part(part.id));
  EXPECT_EQ(snap->find_part(part.id)->item, snap->item(item.id));
}

// A large library keeps these texts once: a folder's path in all its files' keys, a file's path
// and ETag in the model and the snapshot, its name in its key and its part record.
TEST(LibraryModel, RepeatedTextsAreKeptOnce) {
  ModelRig rig;
  const auto a = seen("/lib/Films/Shelf", "A film.mkv", 5000, 1'000);
  const auto b = seen("/lib/Films/Shelf", "Another film.mkv", 6000, 1'000);
  rig.apply(a);
  rig.apply(b);
  for (const auto& film : {a, b}) {
    rig.monotonic_ms += 20'000;
    rig.apply(settled(film.key, film.size, 1'000));
    rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  }
  const TrackedFile* fa = rig.model->file(a.key);
  const TrackedFile* fb = rig.model->file(b.key);
  ASSERT_TRUE(fa && fb);
  EXPECT_TRUE(fa->key.dir.shares_with(fb->key.dir));
  const auto snap = rig.snap();
  ASSERT_EQ(snap->items().size(), 2u);
  for (const dto::ItemRecord& item : snap->items()) {
    const dto::PartRecord& part = item.parts.at(0);
    const TrackedFile* f = part.file_name == a.key.name ? fa : fb;
    EXPECT_TRUE(part.file_name.shares_with(f->key.name));
    const PartEntry* entry = snap->part_entry(part.id);
    ASSERT_TRUE(entry && entry->media && part.playable.etag);
    EXPECT_TRUE(entry->media->path.shares_with(f->path));
    EXPECT_TRUE(entry->media->etag.shares_with(*part.playable.etag));
  }
}

// A rebuild keeps a part's unchanged index entry shared with the published snapshot, also when
// its title changed; a changed part gets a new one.
TEST(LibraryModel, AnUnchangedPartEntryStaysShared) {
  ModelRig rig;
  const auto film = seen("/lib/Films", "Film.mkv", 5000, 1'000);
  rig.add_ready({film});
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  const auto before = rig.snap();
  const dto::ItemRecord& item = before->items()[0];
  const dto::PartId part = item.parts.at(0).id;
  const auto entry = before->part_entry_ptr(part);
  ASSERT_TRUE(entry && entry->media);

  dto::Overrides renamed;
  renamed.title = "Another name";
  ASSERT_NE(rig.apply(SetOverrides{item.id, renamed}).snapshot, nullptr);
  EXPECT_EQ(rig.snap()->items()[0].title, "Another name");
  EXPECT_EQ(rig.snap()->part_entry_ptr(part), entry);

  // The file changes: its media source is another one.
  rig.monotonic_ms += 60'000;
  rig.apply(seen("/lib/Films", "Film.mkv", 6000, 2'000));
  const auto changed = rig.snap()->part_entry_ptr(part);
  EXPECT_NE(changed, entry);
  if (changed && changed->media) EXPECT_EQ(changed->media->size, 6000u);
}

TEST(LibraryModel, ResultsForAnotherVersionOrNotInFlightAreDropped) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  const TrackedFile* f = rig.model->file(film.key);
  const auto gens = rig.model->generations();
  // Stale version.
  auto out = rig.apply(JobFinished{*f->part_id, JobKind::Probe, JobOutcome{probe_of()}, 999, 1});
  EXPECT_EQ(out.snapshot, nullptr);
  EXPECT_EQ(rig.model->generations(), gens);
  // A kind that was never asked for.
  out = rig.finish_job(film.key, JobKind::Detect, JobOutcome{rules::Detection{}});
  EXPECT_EQ(rig.model->generations(), gens);
  // The real answer, then a second one.
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  const auto after = rig.model->generations();
  EXPECT_GT(after.files_generation, gens.files_generation);
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of("hevc")});
  EXPECT_EQ(rig.model->generations(), after);
  EXPECT_EQ(rig.model->file(film.key)->probe->video->codec, "h264");
}

TEST(LibraryModel, AChangedFileCancelsItsJobsAndForgetsWhatWasLearned) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv", 100, 5);
  rig.add_ready({film});
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});  // asks for a thumbnail
  const dto::PartId part = *rig.model->file(film.key)->part_id;

  // Moved without another version: no cancellation, learned facts stay, served from the new path.
  auto moved = film;
  moved.path = "/lib/moved/Film.mkv";
  auto out = rig.apply(moved);
  EXPECT_TRUE(out.cancellations.empty());
  EXPECT_TRUE(rig.model->file(film.key)->probe);
  EXPECT_EQ(rig.snap()->part_entry(part)->media->path, "/lib/moved/Film.mkv");

  auto grown = film;
  grown.size = 200;
  out = rig.apply(grown);
  ASSERT_EQ(out.cancellations.size(), 1u);
  EXPECT_EQ(out.cancellations[0], (JobCancel{JobKey{part, JobKind::Thumb}, 100, 5}));
  const TrackedFile* f = rig.model->file(film.key);
  EXPECT_FALSE(f->probe);
  EXPECT_TRUE(f->in_flight.empty());
  EXPECT_FALSE(f->ready());
  EXPECT_EQ(f->path, film.path);  // a changed listing brings its own path
  EXPECT_EQ(only_part(*rig.snap()).state, dto::ItemState::Settling);
}

TEST(LibraryModel, WrongKindFailuresAndCancelledOutcomes) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  // A probe result answering the thumbnail request is that kind's failure; not asked again.
  auto out = rig.finish_job(film.key, JobKind::Thumb, JobOutcome{probe_of()});
  EXPECT_EQ(rig.model->file(film.key)->failures.at(JobKind::Thumb),
            "the job returned a result of the wrong kind");
  EXPECT_TRUE(out.requests.empty());

  // A failed probe: the part is in error with the reason as serving reason.
  rig.apply(RetryFailed{});
  rig.requests.clear();
  auto grown = film;
  grown.size = 5;
  rig.add_ready({grown});
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{JobOutcome::Failed{"ffprobe said no"}});
  const dto::PartRecord& part = only_part(*rig.snap());
  EXPECT_EQ(part.state, dto::ItemState::Error);
  EXPECT_EQ(part.state_detail, "The file could not be read");
  EXPECT_EQ(part.playable.reason, "ffprobe said no");
  EXPECT_EQ(rig.snap()->items()[0].state, dto::ItemState::Error);

  // Cancelled: nothing stored, counted as a change, and asked again at once.
  out = rig.apply(RetryFailed{});
  ASSERT_THAT(kinds(out.requests), ElementsAre(JobKind::Probe));
  const auto gens = rig.model->generations();
  out = rig.finish_job(film.key, JobKind::Probe, JobOutcome{JobOutcome::Cancelled{}});
  EXPECT_GT(rig.model->generations().files_generation, gens.files_generation);
  EXPECT_FALSE(rig.model->file(film.key)->probe);
  EXPECT_THAT(kinds(out.requests), ElementsAre(JobKind::Probe));
}

TEST(LibraryModel, ValuesFromJobsAreKeptFinite) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto p = probe_of();
  p.duration_sec = std::numeric_limits<double>::infinity();
  p.video->start_time_sec = nan;
  p.content_rect = dto::ContentRect{0, nan, 1, 1};
  rig.finish_job(film.key, JobKind::Probe, JobOutcome{p});
  const TrackedFile* f = rig.model->file(film.key);
  EXPECT_FALSE(f->probe->duration_sec);
  EXPECT_EQ(f->probe->video->start_time_sec, 0.0);
  EXPECT_FALSE(f->probe->content_rect);
  EXPECT_EQ(only_part(*rig.snap()).start_pts_us, 0);
}

TEST(LibraryModel, AddedTimeOfAFileFromTheFuture) {
  ModelRig rig;
  auto film = seen("/lib", "Film.mkv", 10, rig.now_ms + 86'400'000);
  rig.apply(film);
  const TrackedFile* f = rig.model->file(film.key);
  EXPECT_EQ(f->first_seen_ms, rig.now_ms);
  EXPECT_EQ(f->added_ms, rig.now_ms);
  // With a usable birth time that one counts.
  auto born = seen("/lib", "Old.mkv", 10, 50'000);
  born.birth_ms = 20'000;
  rig.apply(born);
  EXPECT_EQ(rig.model->file(born.key)->added_ms, 20'000);
  EXPECT_FALSE(rig.model->file(born.key)->first_seen_ms);
}

TEST(LibraryModel, OrderRevisionsAndUnchangedRelistings) {
  ModelRig rig;
  // Same added time: natural order of titles; newer first.
  const auto a = seen("/lib/a", "Clip 10.mkv", 10, 5'000);
  const auto b = seen("/lib/a", "Clip 2.mkv", 10, 5'000);
  const auto c = seen("/lib/b", "Newer.mkv", 10, 9'000);
  rig.add_ready({a, b, c});
  const auto snap = rig.snap();
  std::vector<std::string> titles;
  for (const auto& item : snap->items()) titles.push_back(item.title);
  EXPECT_THAT(titles, ElementsAre("Newer", "Clip 2", "Clip 10"));
  const std::uint64_t rev = snap->revision();
  EXPECT_EQ(snap->counts().items, 3u);
  EXPECT_EQ(snap->counts().processing, 3u);

  // Relisting the same files publishes nothing.
  EXPECT_EQ(rig.apply(std::vector<Observation>{a, b, c}).snapshot, nullptr);
  EXPECT_EQ(rig.snap(), snap);

  // One title changes: the library revision rises by one, only that title carries it.
  rig.finish_job(b.key, JobKind::Probe, JobOutcome{probe_of()});
  const auto next = rig.snap();
  EXPECT_EQ(next->revision(), rev + 1);
  for (const auto& item : next->items()) {
    EXPECT_EQ(item.revision, item.title == "Clip 2" ? rev + 1 : snap->item(item.id)->revision)
        << item.title;
  }
  EXPECT_EQ(next->counts().processing, 2u);
  // Untouched titles are shared with the previous snapshot, not copied.
  EXPECT_EQ(next->item_ptr(next->items()[0].id), snap->item_ptr(next->items()[0].id));
}

TEST(LibraryModel, AFolderWhoseLastFileWentLosesItsTitles) {
  ModelRig rig;
  const auto one = seen("/lib/a", "Show cd1.mkv");
  const auto two = seen("/lib/a", "Show cd2.mkv");
  const auto other = seen("/lib/b", "Other.mkv");
  rig.add_ready({one, two, other});
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  const dto::PartId p1 = *rig.model->file(one.key)->part_id;

  FolderListed listing{"/lib/a", {}};
  listing.present.insert(two.key);
  rig.apply(listing);  // cd1 is gone: the title keeps cd2
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  EXPECT_FALSE(rig.snap()->find_part(p1));

  rig.apply(FileGone{two.key});
  ASSERT_EQ(rig.snap()->items().size(), 1u);
  EXPECT_EQ(rig.snap()->items()[0].title, "Other");
  EXPECT_EQ(rig.snap()->counts().parts, 1u);
}

// Between a file's removal and the rebuild, the title still names the gone part: every lookup
// through the title skips it.
TEST(LibraryModel, LookupsBeforeTheRebuildSkipAGonePart) {
  ModelRig rig;
  const auto one = seen("/lib/a", "Show cd1.mkv");
  const auto two = seen("/lib/a", "Show cd2.mkv");
  rig.add_ready({one, two});
  ASSERT_EQ(rig.snap()->items().size(), 1u);
  const dto::ItemId item = rig.snap()->items()[0].id;

  dto::Overrides o;
  o.title = std::string("Renamed");
  rig.model->handle(SetOverrides{item, o}, rig.now_ms, rig.monotonic_ms);
  rig.model->handle(FileGone{one.key}, rig.now_ms, rig.monotonic_ms);
  EXPECT_THAT(rig.model->folders_to_list(), ElementsAre("/lib/a"));
  const auto files = rig.model->item_files(item);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().key, two.key);

  rig.apply(std::vector<Observation>{});
  ASSERT_EQ(rig.snap()->items().size(), 1u);
  EXPECT_EQ(rig.snap()->items()[0].parts.size(), 1u);
  EXPECT_EQ(rig.snap()->items()[0].parts[0].file_name, "Show cd2.mkv");
  EXPECT_EQ(rig.model->tracked_files(), std::vector<FileKey>{two.key});
}

// A folder's files come and go in every order (first, last, middle, one seen again, the folder
// emptied and filled again): after each rebuild its titles are exactly the files still there.
TEST(LibraryModel, AFoldersTitlesFollowItsFilesThroughEveryOrderOfRemovals) {
  ModelRig rig;
  std::vector<FileSeen> files;
  for (const char* name : {"A.mkv", "B.mkv", "C.mkv", "D.mkv", "E.mkv"}) {
    files.push_back(seen("/lib/shelf", name));
  }
  rig.add_ready(files);
  std::set<std::string> present{"A.mkv", "B.mkv", "C.mkv", "D.mkv", "E.mkv"};
  const auto titles = [&] {
    std::set<std::string> out;
    for (const auto& item : rig.snap()->items()) {
      for (const auto& part : item.parts) out.insert(part.file_name.str());
    }
    return out;
  };
  const auto gone = [&](const std::string& name) {
    rig.apply(FileGone{FileKey{"/lib/shelf", name}});
    present.erase(name);
    EXPECT_EQ(titles(), present) << "after " << name << " went";
  };
  gone("A.mkv");  // the first listed
  gone("E.mkv");  // the last
  gone("C.mkv");  // one between
  rig.add_ready({seen("/lib/shelf", "F.mkv"), seen("/lib/shelf", "B.mkv", 2000, 2000)});
  present.insert("F.mkv");
  EXPECT_EQ(titles(), present);
  gone("B.mkv");
  gone("F.mkv");
  gone("D.mkv");
  EXPECT_TRUE(rig.snap()->items().empty());
  EXPECT_TRUE(rig.model->tracked_files().empty());
  rig.add_ready({seen("/lib/shelf", "A.mkv"), seen("/lib/shelf", "G.mkv")});
  EXPECT_EQ(titles(), (std::set<std::string>{"A.mkv", "G.mkv"}));
}

TEST(LibraryModel, SettleTimeChangeRebuildsWithoutReKeying) {
  ModelRig rig;
  rig.add_ready({seen("/lib", "Film.mkv")});
  auto config = rig.model->config();
  config.settle_ms = 1;
  const auto before = rig.model->generations();
  rig.apply(ConfigChanged{config});
  EXPECT_EQ(rig.model->config().settle_ms, 1);
  EXPECT_EQ(rig.model->generations(), before);
  // An equal config changes nothing at all.
  EXPECT_EQ(rig.apply(ConfigChanged{config}).snapshot, nullptr);
}

TEST(LibraryModel, ARulesChangeReKeysOverridesAndDropsPositions) {
  ModelRig rig;
  // Short suffixed clips are not grouped under the short-clip rule; without it they join.
  auto p1 = seen("/lib", "abc-123-1.mkv");
  auto p2 = seen("/lib", "abc-123-2.mkv");
  auto solo = seen("/lib", "Holiday.mkv");
  rig.add_ready({p1, p2, solo});
  for (const auto& f : {p1, p2, solo}) {
    rig.finish_job(f.key, JobKind::Probe, JobOutcome{probe_of("h264", 60)});
  }
  ASSERT_EQ(rig.snap()->items().size(), 3u);
  const dto::ItemId clip1 = rig.snap()->find_part(*rig.model->file(p1.key)->part_id)->item->id;
  const dto::ItemId holiday = rig.snap()->find_part(*rig.model->file(solo.key)->part_id)->item->id;
  dto::Overrides o;
  o.title = "Mine";
  rig.apply(SetOverrides{clip1, o});
  rig.apply(SetOverrides{holiday, o});
  dto::ProgressRecord pos;
  pos.position_sec = 5;
  pos.part_ids = {*rig.model->file(solo.key)->part_id};
  rig.apply(SetProgress{pos, holiday});
  ASSERT_EQ(rig.model->progress().items().size(), 1u);

  auto config = rig.model->config();
  config.hide_short_clips_under_sec = 0;
  const auto user = rig.model->generations().user_generation;
  rig.apply(ConfigChanged{config});
  // The two clips became one title: gone, with their override; the holiday kept its id.
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  EXPECT_EQ(rig.snap()->item(clip1), nullptr);
  EXPECT_FALSE(rig.model->overrides().contains(clip1));
  EXPECT_TRUE(rig.model->overrides().contains(holiday));
  EXPECT_EQ(rig.snap()->item(holiday)->title, "Mine");
  EXPECT_EQ(rig.model->progress().items().size(), 1u);
  EXPECT_GT(rig.model->generations().user_generation, user);
}

TEST(LibraryModel, ThumbnailsFollowTheTitlesGeometry) {
  ModelRig rig;
  const auto film = seen("/lib", "Film.mkv");
  rig.add_ready({film});
  auto out = rig.finish_job(film.key, JobKind::Probe, JobOutcome{probe_of()});
  ASSERT_THAT(kinds(out.requests), ElementsAre(JobKind::Thumb));
  const auto& asked = job_params<ThumbJob>(out.requests[0].params)->stereo;
  const rules::StereoGeometry made_for{asked.projection, asked.layout};
  const dto::ItemId item = out.requests[0].item_id;
  const dto::PartId part = out.requests[0].part_id;

  // A picture made for another geometry never lands; the thumbnail is asked for again.
  rules::StereoGeometry other{dto::Projection::Equirect180, dto::Layout::SbsHalf};
  out = rig.finish_job(film.key, JobKind::Thumb,
                       JobOutcome{ThumbOutput{CacheAsset{"/cache/thumbs/old.jpg", 10}, other}});
  EXPECT_FALSE(rig.model->file(film.key)->thumb);
  ASSERT_THAT(kinds(out.requests), ElementsAre(JobKind::Thumb));

  rig.finish_job(film.key, JobKind::Thumb,
                 JobOutcome{ThumbOutput{CacheAsset{"/cache/thumbs/a.jpg", 2048}, made_for}});
  const ThumbEntry* thumb = rig.snap()->thumb(item);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->etag.view().substr(0, 7), "\"t2048-");
  EXPECT_EQ(thumb->etag.size(), 16u);  // quote, t2048, -, 8 digits, quote
  // One copy of the path, in the file's record and the title's entry.
  EXPECT_TRUE(thumb->path.shares_with(rig.model->file(film.key)->thumb->path));
  EXPECT_EQ(dto::thumb_path_of(*rig.snap()->item(item)), "/v1/items/" + item.text() + "/thumb");

  // The same name remade (another commit) or made for another geometry is another picture.
  const CacheAsset a{"/cache/thumbs/a.jpg", 2048, 1};
  const CacheAsset again{"/cache/thumbs/a.jpg", 2048, 2};
  const rules::StereoGeometry sbs{dto::Projection::Flat, dto::Layout::SbsHalf};
  EXPECT_EQ(thumb_etag(a, made_for), thumb_etag(a, made_for));
  EXPECT_NE(thumb_etag(a, made_for), thumb_etag(again, made_for));
  EXPECT_NE(thumb_etag(a, made_for), thumb_etag(a, sbs));
  EXPECT_NE(thumb_etag(a, made_for), thumb_etag(a, std::nullopt));
  EXPECT_EQ(thumb_etag(again, sbs).substr(0, 7), "\"t2048-");
  EXPECT_EQ(thumb->etag, thumb_etag(CacheAsset{"/cache/thumbs/a.jpg", 2048}, made_for));

  // A renamed title keeps its thumbnail, which the rebuild took over from the published one.
  const std::string etag = thumb->etag;
  dto::Overrides named;
  named.title = "Renamed";
  ASSERT_NE(rig.apply(SetOverrides{item, named}).snapshot, nullptr);
  EXPECT_EQ(rig.snap()->item(item)->title, "Renamed");
  ASSERT_NE(rig.snap()->thumb(item), nullptr);
  EXPECT_EQ(rig.snap()->thumb(item)->etag, etag);

  // The user chooses another layout: the old thumbnail goes and a new one is asked for.
  dto::Overrides o;
  o.layout = dto::Layout::OuHalf;
  out = rig.apply(SetOverrides{item, o});
  EXPECT_FALSE(rig.model->file(film.key)->thumb);
  EXPECT_EQ(rig.snap()->thumb(item), nullptr);
  ASSERT_THAT(kinds(out.requests), ElementsAre(JobKind::Thumb));
  EXPECT_EQ(job_params<ThumbJob>(out.requests[0].params)->stereo.layout, dto::Layout::OuHalf);

  // And again before that one came back: the queued job for the old geometry is withdrawn.
  o.layout = dto::Layout::SbsFull;
  out = rig.apply(SetOverrides{item, o});
  EXPECT_THAT(out.cancellations,
              ElementsAre(JobCancel{JobKey{part, JobKind::Thumb}, film.size, film.mtime_ms}));
  ASSERT_THAT(kinds(out.requests), ElementsAre(JobKind::Thumb));
}

}  // namespace
}  // namespace keel::core::library
