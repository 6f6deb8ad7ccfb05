/*
 * Runs the job system on generated media with the real tools, and checks separately how results
 * and evictions travel to the library. The end-to-end tests build a SystemRig, start it, add files
 * and poll library snapshots until the background jobs have left their marks. Where the outgoing
 * calls matter more than the library, RecordingTarget takes its place and keeps what it is given.
 * Events and notices are read back from the recording sink. Changes to rig.deps have to come
 * before rig.start(), which passes them on to the system.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "jobs/disc_fixture.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "probe/media_fixtures.hpp"
#include "queue/queue_fixtures.hpp"
#include "system/system_rig.hpp"

namespace keel::jobs {
namespace {
namespace fs = std::filesystem;
using core::library::Observation;
using testing::SystemRig;

// Picks the job events out of everything the sink recorded. Their order is kept, so tests can
// address them by position.
std::vector<core::JobEvent> job_events(const core::testing::RecordingEventSink& sink) {
  std::vector<core::JobEvent> out;
  for (const auto& e : sink.events())
    if (const auto* j = std::get_if<core::JobEvent>(&e.value)) out.push_back(*j);
  return out;
}

// The same selection for notices, reduced to their text.
std::vector<std::string> notices(const core::testing::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events())
    if (const auto* n = std::get_if<core::BusEvent::Notice>(&e.value)) out.push_back(n->text);
  return out;
}

TEST(JobSystem, AFolderOfFilesGetsProbesAndPlansWithoutFurtherCalls) {
  SystemRig rig;
  const fs::path media = rig.dir.make_dir("media");
  // One second of generated test picture, so the test needs no media file of its own.
  const std::vector<std::string> src{"-f", "lavfi", "-i",
                                     "testsrc2=size=160x120:rate=25:duration=1"};
  // Puts the codec options between the source and the output path, because ffmpeg applies output
  // options to the file named after them. Returns the path of the finished file.
  auto make = [&](const std::string& name, std::vector<std::string> codec) {
    std::vector<std::string> args = src;
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((media / name).string());
    testing::make_fixture(args);
    return media / name;
  };
  const std::vector<std::string> x265{"-c:v",      "libx265",      "-preset",
                                      "ultrafast", "-x265-params", "log-level=error"};
  std::vector<std::string> hev1 = x265;
  // The tag names the sample entry in the MP4 file. The codec is still HEVC, and the check of
  // video->codec below expects exactly that.
  hev1.insert(hev1.end(), {"-tag:v", "hev1"});
  const std::vector<fs::path> files{
      make("Avc Film.mp4", {"-c:v", "libx264", "-preset", "ultrafast"}),
      make("Hevc Film.mkv", x265), make("Hev1 Film.mp4", hev1),
      testing::make_bluray(rig.dir, "media/Disc Film")};

  rig.start();
  rig.add(files);
  // A part is ready once its video details are there and its serving mode is no longer Pending.
  // The disc folder counts as one part, which makes four.
  const bool done = rig.wait_for([](const core::library::LibrarySnapshot& snap) {
    std::size_t ready = 0;
    for (const auto& item : snap.items())
      for (const auto& part : item.parts)
        if (part.video && part.playable.mode != core::dto::ServingMode::Pending) ++ready;
    return ready == 4;
  });
  ASSERT_TRUE(done);

  const auto snap = rig.hub->snapshot();
  // Keyed by file name, so the checks do not depend on the order of the items.
  std::map<std::string, core::dto::PartRecord> parts;
  for (const auto& item : snap->items())
    for (const auto& part : item.parts) parts.emplace(part.file_name, part);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts.at("Avc Film.mp4").video->codec, "h264");
  EXPECT_EQ(parts.at("Hevc Film.mkv").video->codec, "hevc");
  EXPECT_EQ(parts.at("Hev1 Film.mp4").video->codec, "hevc");

  // The MP4 files carry their plans, the disc its own probe.
  for (const auto& key : rig.hub->tracked_files()) {
    const auto tracked = rig.hub->with_library([&](core::library::Library& lib) {
      // file() is reached through the concrete model, and a cast of a reference throws if the hub
      // holds another kind of library. The pair takes copies of both members, so nothing inside
      // the library is read after with_library returns.
      const auto* f = dynamic_cast<core::library::LibraryModel&>(lib).file(key);
      return std::make_pair(f->probe, f->plan);
    });
    ASSERT_TRUE(tracked.first) << key.name;
    if (key.name.ends_with(".mp4")) {
      EXPECT_TRUE(tracked.second) << key.name;
    } else if (!key.name.ends_with(".mkv")) {
      // A name with neither ending belongs to the disc folder.
      EXPECT_EQ(tracked.first->format_name, "bluray") << key.name;
    }
  }

  // Probes were announced; plans never are.
  std::size_t probes_done = 0;
  for (const auto& e : job_events(*rig.events))
    if (e.kind == core::JobEventKind::Probe && e.state == core::JobEventState::Done) ++probes_done;
  // One for each of the four files, so no probe was announced as done twice.
  EXPECT_EQ(probes_done, 4u);
}

// Takes the library's place and records what the job system sends it. An observation is stored
// before the answer is chosen, so a refused one can be found in seen as well.
class RecordingTarget final : public LibraryTarget {
 public:
  core::Result<void> apply(Observation o) override {
    // Results can arrive from the system's own threads. A test that reads seen while a system is
    // running has to take this lock too.
    std::lock_guard lock(mu);
    seen.push_back(std::move(o));
    if (refuse) return tl::unexpected(core::Error::watch("refused"));
    return {};
  }
  void attach_jobs(const std::shared_ptr<core::library::JobControl>& j) override { jobs = j; }
  std::mutex mu;
  std::vector<Observation> seen;
  bool refuse = false;
  // Weak, as the hub holds it: the queue's results hold this target.
  std::weak_ptr<core::library::JobControl> jobs;
};

TEST(HubResults, EventsByKindAndEveryOutcomeReachesTheLibrary) {
  auto target = std::make_shared<RecordingTarget>();
  auto events = std::make_shared<core::testing::RecordingEventSink>();
  HubResults results(target, events);
  // A plan produces no events at all, not even when it fails.
  const JobRequest plan = testing::request(1, JobKind::Plan);
  results.started(plan);
  results.finished(plan, JobOutcome{JobOutcome::Failed{"x"}});
  EXPECT_TRUE(events->events().empty());

  const JobRequest probe = testing::request(2, JobKind::Probe);
  results.started(probe);
  results.progress(probe, 0.5F);
  results.finished(probe, JobOutcome{JobOutcome::Cancelled{}});
  const JobRequest detect = testing::request(3, JobKind::Detect);
  results.finished(detect, JobOutcome{JobOutcome::Failed{"no"}});
  const auto ev = job_events(*events);
  // All three events come from the probe: started, progress and the end. The detect failure adds
  // none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].state, core::JobEventState::Running);
  EXPECT_EQ(ev[1].progress, 0.5F);
  EXPECT_EQ(ev[2].kind, core::JobEventKind::Probe);
  // Listeners see a cancelled probe as Failed, while the library gets the Cancelled outcome
  // itself, as the end of this test checks.
  EXPECT_EQ(ev[2].state, core::JobEventState::Failed);

  // Three finished calls give three observations, including the plan that stayed silent as an
  // event. The probe's is the second.
  ASSERT_EQ(target->seen.size(), 3u);
  const auto& cancelled = std::get<core::library::JobFinished>(target->seen[1]);
  EXPECT_EQ(cancelled.kind, JobKind::Probe);
  EXPECT_EQ(cancelled.size, probe.size);
  EXPECT_TRUE(std::holds_alternative<JobOutcome::Cancelled>(cancelled.outcome.value));
}

TEST(HubResults, ARefusedResultGivesOneWarningAndOneNotice) {
  auto target = std::make_shared<RecordingTarget>();
  target->refuse = true;
  auto events = std::make_shared<core::testing::RecordingEventSink>();
  HubResults results(target, events);
  JobRequest thumb = testing::request(4, JobKind::Thumb);
  thumb.file_name = "Film.mkv";
  // Has to exist before finished is called, or the warning would go by unrecorded.
  core::testing::CapturedLog log;
  results.finished(thumb, JobOutcome{JobOutcome::Failed{"x"}});
  // Comparing the whole list checks the wording and also that there is a single notice. The
  // thumbnail's own failure does not add another.
  EXPECT_EQ(notices(*events),
            std::vector<std::string>{
                "The result of \"Film.mkv\" (Thumbnail) could not be applied to the library; "
                "Rescan or \"Retry failed jobs\" repeats it."});
  std::size_t warnings = 0;
  for (const auto& l : log.lines())
    if (l.find("library did not take the job result") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST(JobSystem, AnUnreadableCacheFolderIsReportedAndStartGoesOn) {
  SystemRig rig;
  // An ordinary file where the folder belongs makes reading the cache fail during start.
  std::ofstream(rig.dir / "cache") << "a file, not a folder";
  auto target = std::make_shared<RecordingTarget>();
  rig.deps.library = target;
  rig.deps.cache = cache::CacheManager::create(rig.dir / "cache", 100, rig.fs, rig.clock);
  rig.start();
  const auto n = notices(*rig.events);
  ASSERT_EQ(n.size(), 1u);
  // The reason stands between the brackets. Its wording is left open, so just the two ends are
  // compared.
  EXPECT_TRUE(n[0].starts_with("The cache folder could not be read ("));
  EXPECT_TRUE(n[0].ends_with("); sound files and thumbnails will be made again."));
  // The queue was handed to the library in spite of the failed cache, and the job below shows that
  // it accepts work.
  EXPECT_EQ(target->jobs.lock(), rig.system->queue());
  EXPECT_EQ(rig.system->queue()->enqueue(testing::request(1, JobKind::Plan)),
            core::library::EnqueueResult::Queued);
}

TEST(JobSystem, EvictionsReachTheLibrary) {
  // A limit of 10 bytes holds one of the 6-byte files written below, but not two.
  SystemRig rig(2, 10);
  auto target = std::make_shared<RecordingTarget>();
  rig.deps.library = target;
  rig.start();
  // Goes the way a job's output goes: reserve gives a temporary path, the content is written
  // there, and commit turns it into an entry. The stream is a temporary object, so it is closed
  // and flushed before commit looks at the file.
  auto put = [&](char c) {
    cache::CacheKey key{*core::dto::PartId::from_hash16(std::string(16, c)), false, "aud-v1", 1, 1};
    auto r = rig.deps.cache->reserve(key);
    std::ofstream(r->temp_path) << "123456";
    return *rig.deps.cache->commit(*r);
  };
  const auto first = put('a');
  // The manual clock does not move by itself. Without this step both entries would carry the same
  // time, and it would be open which of them is older.
  rig.clock->advance_ms(10);
  put('b');
  // The system is still alive, so seen is read under the lock that apply uses.
  std::lock_guard lock(target->mu);
  ASSERT_EQ(target->seen.size(), 1u);
  // The second file brings the total to 12 bytes. Evicting the older one leaves 6, within the
  // limit.
  EXPECT_EQ(std::get<core::library::CacheEvicted>(target->seen[0]).path, first.path);
  EXPECT_LE(rig.deps.cache->usage().total_bytes, 10u);
}

TEST(JobSystem, ChangedToolPathsSwapTheRunnersOfEveryExecutor) {
  SystemRig rig;
  rig.start();
  const auto initial = rig.system->ffmpeg()->current();
  const fs::path empty = rig.dir.make_dir("no-tools");
  const fs::path tools = rig.dir.make_dir("tools");
  // Printing a version line is enough for this script to be accepted as ffmpeg.
  testing::write_script(tools / "ffmpeg", "echo 'ffmpeg version 0.0-test'");

  core::Settings base;
  core::Settings missing = base;
  missing.tools.ffmpeg_path = empty / "ffmpeg";
  core::Settings working = base;
  working.tools.ffmpeg_path = tools / "ffmpeg";
  core::Settings more_thumbs = working;
  more_thumbs.jobs.max_thumb = 4;

  // apply gets the old and the new settings and compares them, so each call below passes on the
  // settings of the one before. sync runs it on the I/O thread and waits for the result.
  ASSERT_TRUE(rig.sync(rig.system->apply(base, missing)));
  EXPECT_EQ(rig.system->lookups(), 1u);
  // Nothing at the configured place: PATH's ffmpeg (or the old runner) stays in use, never the
  // missing path.
  auto after_missing =
      std::dynamic_pointer_cast<const SystemFfmpeg>(rig.system->ffmpeg()->current());
  // The cast gives null for another type of runner, which cannot be holding the missing path
  // either.
  EXPECT_TRUE(!after_missing || after_missing->program() != empty / "ffmpeg");

  ASSERT_TRUE(rig.sync(rig.system->apply(missing, working)));
  auto swapped = std::dynamic_pointer_cast<const SystemFfmpeg>(rig.system->ffmpeg()->current());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->program(), tools / "ffmpeg");
  EXPECT_NE(rig.system->ffmpeg()->current(), initial);

  ASSERT_TRUE(rig.sync(rig.system->apply(working, more_thumbs)));
  EXPECT_EQ(rig.system->lookups(), 2u);  // only the limits changed
  ASSERT_TRUE(rig.sync(rig.system->apply(more_thumbs, missing)));
  ASSERT_TRUE(rig.sync(rig.system->apply(missing, working)));
  // Both of the last two calls change the ffmpeg path, to the empty folder and back, so each adds
  // a lookup: 2 + 2 = 4.
  EXPECT_EQ(rig.system->lookups(), 4u);
}

// Asks ffprobe for the given entries of one stream as bare comma-separated values and returns the
// first line. If there is no line break, find_first_of gives npos and substr returns the whole
// output.
std::string ffprobe_line(const fs::path& p, const std::string& select, const std::string& entries) {
  auto r = core::testing::run_tool({"ffprobe", "-v", "error", "-select_streams", select,
                                    "-show_entries", entries, "-of", "csv=p=0", p.string()});
  return r.out.substr(0, r.out.find_first_of("\r\n"));
}

TEST(JobSystem, ThumbnailsDetectionAndSoundReachTheLibraryAndSurviveARestart) {
  // 64 MiB, so that the thumbnails and the converted sound fit without an eviction.
  const std::uint64_t limit = 64ULL << 20;
  SystemRig rig(4, limit, true);
  const fs::path media = rig.dir.make_dir("media");
  // An ordinary film with FLAC sound, and a 2:1 picture that only the frames can decide.
  testing::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=2", "-f",
                         "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", "-c:v",
                         "libx264", "-preset", "ultrafast", "-c:a", "flac",
                         (media / "Holiday.mkv").string()});
  testing::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=768x384:rate=5:duration=2", "-c:v",
                         "libx264", "-preset", "ultrafast", "-g", "1",
                         (media / "Vista.mkv").string()});
  rig.start();
  rig.add({media / "Holiday.mkv", media / "Vista.mkv"});
  // Settled means that both items have a thumbnail and no part is still being examined for its VR
  // layout. Sound is not part of this and is waited for separately below.
  auto settled = [](const core::library::LibrarySnapshot& snap) {
    // Without this check an empty library would pass both loops and count as settled at once.
    if (snap.items().size() != 2) return false;
    for (const auto& item : snap.items()) {
      if (!snap.thumb(item.id)) return false;
      for (const auto& part : item.parts)
        if (part.state_detail == "Detecting the VR layout") return false;
    }
    return true;
  };
  ASSERT_TRUE(rig.wait_for(settled, std::chrono::seconds(120)));
  // Keeps the snapshot alive for as long as snap refers to it.
  const auto snap_ptr = rig.hub->snapshot();
  const core::library::LibrarySnapshot& snap = *snap_ptr;
  std::optional<fs::path> holiday_thumb;
  std::optional<fs::path> sound;
  for (const auto& item : snap.items()) {
    const auto& part = item.parts.front();
    const auto meta = rig.fs->metadata(part.file_name == "Holiday.mkv" ? media / "Holiday.mkv"
                                                                       : media / "Vista.mkv");
    const fs::path thumb = snap.thumb(item.id)->path;
    // The key contains the size and time of the source file, so the test can work out the
    // thumbnail's name by itself and compare the full path.
    const cache::CacheKey key{part.id, true, "w640", meta->size, meta->mtime_ms};
    EXPECT_EQ(thumb, rig.dir / "cache" / "thumbs" / key.file_name());
    // "mjpeg,640" has nine characters and the cut leaves up to ten, so a width such as 6400 would
    // still be noticed.
    EXPECT_EQ(ffprobe_line(thumb, "v:0", "stream=codec_name,width").substr(0, 10), "mjpeg,640");
    // Vista.mkv was made without sound, so the rest concerns Holiday.mkv alone.
    if (part.file_name != "Holiday.mkv") continue;
    holiday_thumb = thumb;
    // sound_source() stays null until the conversion has reached the library. Each poll looks the
    // entry up again in a new snapshot.
    ASSERT_TRUE(rig.wait_for([&](const core::library::LibrarySnapshot& s) {
      const auto* entry = s.part_entry(part.id);
      return entry && entry->sound_source() != nullptr;
    }));
    sound = rig.hub->snapshot()->part_entry(part.id)->sound_source()->path;
    EXPECT_EQ(sound->extension(), ".m4a");
    // The FLAC source comes out as AAC and keeps its two channels.
    EXPECT_EQ(ffprobe_line(*sound, "a:0", "stream=codec_name,channels"), "aac,2");
  }
  // Both values are dereferenced below, so the test has to stop here if one is unset.
  ASSERT_TRUE(holiday_thumb && sound);
  EXPECT_LE(rig.deps.cache->usage().total_bytes, limit);
  const auto detect_events = job_events(*rig.events);
  // Despite its name, detect_events holds job events of all kinds; the check asks for at least one
  // finished thumbnail.
  EXPECT_TRUE(std::any_of(detect_events.begin(), detect_events.end(), [](const auto& e) {
    return e.kind == core::JobEventKind::Thumb && e.state == core::JobEventState::Done;
  }));

  // A restart keeps what the cache holds; a picture deleted meanwhile is made again.
  rig.system.reset();
  // Deleted while no job system is running. The hub and the cache manager live on in the rig, so
  // the new start has to find the gap between them and the disk.
  fs::remove(*holiday_thumb);
  rig.start();
  EXPECT_TRUE(rig.deps.cache->contains(*sound));
  ASSERT_TRUE(rig.wait_for([&](const core::library::LibrarySnapshot&) {
    // Both have to be back, the picture on disk and its entry in the cache.
    return fs::exists(*holiday_thumb) && rig.deps.cache->contains(*holiday_thumb);
  }));
  EXPECT_TRUE(fs::exists(*sound));
}

}  // namespace
}  // namespace keel::jobs
