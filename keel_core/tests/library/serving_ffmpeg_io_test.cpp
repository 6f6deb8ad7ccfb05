// Files made by ffmpeg, probed by ffprobe and planned by the MP4 reader, go through the model
// and come out with the serving record and part state their container and codec call for.
#include <gtest/gtest.h>

#include "keel/core/fsview/file_source.hpp"
#include "keel/core/library/serving.hpp"
#include "keel/core/mp4/plan.hpp"
#include "keel/core/mp4/serve.hpp"
#include "keel/core/probe/parse.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;
using testing::make_fixture;
using testing::run_tool;
using testing::TempDir;
namespace fs = std::filesystem;

// One second of a generated test pattern at 10 frames a second, so no input file is needed and the
// results have no sound track.
const char* kVideo[] = {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=1"};

// The file: prefix keeps ffprobe from taking a colon in the path for a protocol name. Unparsable
// output marks the test as failed and gives an empty result, so the caller can still go on.
probe::ProbeResult ffprobe(const fs::path& p) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-hide_banner", "-print_format", "json",
                           "-show_format", "-show_streams", "file:" + p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto parsed = probe::parse(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? *parsed : probe::ProbeResult{};
}

std::shared_ptr<const mp4::PatchPlan> plan_of(const fs::path& p) {
  auto src = FileSource::open(p);
  EXPECT_TRUE(src);
  auto plan = mp4::plan(**src);
  EXPECT_TRUE(plan);
  return std::make_shared<const mp4::PatchPlan>(*plan);
}

// The part is a copy of the snapshot's record. The entry is null when the part cannot be served,
// as for the MPEG-2 file below.
struct Served {
  dto::PartRecord part;
  const PartEntry* entry;
};

// Lists, settles, probes and (for the MP4 family) plans the file, as the jobs would.
Served serve(ModelRig& rig, const fs::path& path) {
  // The modification time is fixed at 7 instead of read from disk, so that the tests can work out
  // the expected tag from the file size, 7 and the part id.
  auto f = seen(path.parent_path().string(), path.filename().string(), fs::file_size(path), 7);
  f.path = path;
  rig.add_ready({f});
  rig.finish_job(f.key, JobKind::Probe, JobOutcome{ffprobe(path)});
  // Whether a plan is wanted is the model's decision, so its jobs in flight are asked once the
  // probe is in, rather than the file's extension.
  if (rig.model->file(f.key)->in_flight.contains(JobKind::Plan)) {
    rig.finish_job(f.key, JobKind::Plan, JobOutcome{plan_of(path)});
  }
  const auto snap = rig.snap();
  const dto::PartId id = *rig.model->file(f.key)->part_id;
  return {*snap->find_part(id)->part, snap->part_entry(id)};
}

TEST(ServingFfmpeg, DirectPatchedAndUnsupportedFiles) {
  TempDir dir;
  std::vector<std::string> args(std::begin(kVideo), std::end(kVideo));
  // Each call starts from a fresh copy of the shared input arguments, so the options of one file
  // do not leak into the next. The output path goes last, as ffmpeg expects.
  const auto with = [&](std::vector<std::string> more) {
    auto all = args;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const fs::path avc = dir / "avc.mp4";
  make_fixture(with({"-c:v", "libx264", "-pix_fmt", "yuv420p", avc.string()}));
  const fs::path hev1 = dir / "hev1.mp4";
  // The tag is set by name so that the test does not depend on the muxer's default: the hev1 tag
  // is what makes this file need patching.
  make_fixture(with({"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p",
                     "-tag:v", "hev1", hev1.string()}));
  const fs::path mpeg2 = dir / "old.ts";
  make_fixture(with({"-c:v", "mpeg2video", mpeg2.string()}));

  ModelRig rig;
  const Served direct = serve(rig, avc);
  EXPECT_EQ(direct.part.state, dto::ItemState::Ready);
  EXPECT_EQ(direct.part.playable.mode, dto::ServingMode::Direct);
  EXPECT_EQ(direct.part.playable.mime, "video/mp4");
  EXPECT_EQ(direct.part.playable.bytes, fs::file_size(avc));
  EXPECT_EQ(direct.part.playable.etag, part_etag(fs::file_size(avc), 7, direct.part.id.view()));
  ASSERT_TRUE(direct.entry && direct.entry->media);
  // A file served as it is carries no plan, so a null plan next to valid media means the bytes go
  // out unchanged.
  EXPECT_EQ(direct.entry->media->plan, nullptr);

  const Served patched = serve(rig, hev1);
  EXPECT_EQ(patched.part.state, dto::ItemState::Ready);
  EXPECT_EQ(patched.part.playable.mode, dto::ServingMode::Patched);
  // The patched tag is derived from the plain one, so the patched bytes and the file's own bytes
  // never share a tag in a client's cache.
  const auto expected =
      mp4::serve::patched_etag(part_etag(fs::file_size(hev1), 7, patched.part.id.view()), "tag-v1");
  ASSERT_TRUE(expected);
  EXPECT_EQ(patched.part.playable.etag, *expected);
  ASSERT_TRUE(patched.entry && patched.entry->media && patched.entry->media->plan);
  EXPECT_EQ(patched.entry->media->plan->kind, mp4::PlanKind::Patched);

  // With patching turned off the same file is unsupported, naming its tag.
  auto config = rig.model->config();
  config.patched_serving = false;
  // No job is finished again here: the change of settings alone makes the model judge the part
  // anew, and the part keeps its id.
  rig.apply(ConfigChanged{config});
  const auto off = *rig.snap()->find_part(patched.part.id)->part;
  EXPECT_EQ(off.state, dto::ItemState::Unsupported);
  EXPECT_EQ(off.state_detail,
            "the hev1 tag needs patching, and patching is turned off in the settings");
  EXPECT_EQ(rig.snap()->part_entry(patched.part.id), nullptr);

  const Served old = serve(rig, mpeg2);
  EXPECT_EQ(old.part.state, dto::ItemState::Unsupported);
  EXPECT_EQ(old.part.playable.mode, dto::ServingMode::Unsupported);
  // The record says video/mp4 although the file is a transport stream, so a client has to go by
  // the mode and the reason, not by this type.
  EXPECT_EQ(old.part.playable.mime, "video/mp4");
  EXPECT_EQ(old.part.playable.reason, "MPEG2VIDEO video is not decodable on Apple Vision Pro");
  EXPECT_EQ(old.entry, nullptr);
}

}  // namespace
}  // namespace keel::core::library
