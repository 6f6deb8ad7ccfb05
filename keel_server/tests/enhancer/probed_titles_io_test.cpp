// Titles made by ffmpeg, read by the real ffprobe, planned for several screens.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "keel/core/probe/probe_file.hpp"
#include "keel/core/stereo/stereo_info.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/platform/ladder.hpp"
#include "support/items.hpp"

namespace keel::server::enhancer {
namespace {

namespace fs = std::filesystem;
using core::testing::make_fixture;
using platform::DeviceClass;
using platform::DeviceProfile;
using platform::TitleFacts;

/// The reason of a direct plan, or nothing for the other kinds.
std::optional<Why::Kind> kind_of_direct(const PlanOutcome& o) {
  // why() gives a null pointer when the plan is not a direct one. Turning that into an empty
  // optional lets a test compare straight with a Why::Kind, so a plan of another kind fails the
  // comparison instead of dereferencing null.
  const Why* why = o.plan.why();
  return why ? std::optional(why->kind()) : std::nullopt;
}

// Clips are encoded at first use and kept in one directory for the whole suite. A test calls
// item(), which gets the file from media(), probes it and fills a library record;
// TitleFacts::from_item() then turns that record into the input of plan().
class ProbedTitles : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    // The null makes media() build a new directory if the suite runs again in the same process, as
    // with --gtest_repeat; otherwise it would use the deleted one.
    dir_ = nullptr;
  }

  /// The library record of a fixture, as the catalogue builds it from the probe.
  static core::dto::ItemRecord item(const std::string& name) {
    const fs::path path = media(name);
    const jobs::SystemFfprobe ffprobe("ffprobe");
    const auto probe = core::probe::probe_file(ffprobe, path);
    // ASSERT_TRUE does not compile here, because it returns without a value and this function
    // returns a record. So the failure is noted and a bare item goes back, which keeps the code
    // below from reading an empty probe.
    EXPECT_TRUE(probe) << name;
    if (!probe) return testing::make_item();
    core::dto::ItemRecord item = testing::make_item();
    item.total_bytes = probe->size_bytes.value_or(fs::file_size(path));
    item.duration_sec = probe->duration_sec;
    if (probe->video) item.video = probe->video->to_wire();
    item.parts.push_back(testing::make_part());
    const std::string file_name = path.filename().string();
    core::rules::StereoInput in;
    if (probe->video) {
      in.width = probe->video->width;
      in.height = probe->video->height;
    }
    // The file name is part of the detector's input, next to the frame size and the container's
    // metadata, so renaming a fixture can change its stereo result.
    in.file_name = file_name;
    in.container = probe->container_metadata;
    const auto stereo = core::rules::stereo::detect_stereo(in);
    item.stereo.layout = stereo.layout;
    item.stereo.projection = stereo.projection;
    return item;
  }

  static fs::path media(const std::string& name) {
    if (!dir_) dir_ = new core::testing::TempDir;
    const fs::path path = *dir_ / name;
    // A clip is encoded once and found here afterwards. A new fixture needs its own branch below;
    // a name without one comes back as a path that nothing has written.
    if (fs::exists(path)) return path;
    const std::vector<std::string> common{"-f", "lavfi", "-i"};
    // The shared arguments end in -i, so the first entry of args must be the lavfi source. The
    // encoder options follow, and the output path comes last.
    auto with = [&](std::vector<std::string> args) {
      std::vector<std::string> all = common;
      all.insert(all.end(), args.begin(), args.end());
      all.push_back(path.string());
      make_fixture(all);
    };
    if (name == "h264.mp4") {
      with({"testsrc2=size=640x360:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p"});
    } else if (name == "hevc10_pq.mkv") {
      // yuv420p10le gives the ten bits and smpte2084 is the PQ transfer curve, with bt2020 as its
      // usual colour space. The HDR test rests on the probe reporting these.
      with({"testsrc2=size=640x360:rate=24:duration=1", "-c:v", "libx265", "-preset", "ultrafast",
            "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084",
            "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
    } else if (name == "interlaced.ts") {
      // setfield=tff marks frames as top field first without changing the picture; ilme and ildct
      // turn on the encoder's interlaced motion estimation and DCT.
      with({"testsrc2=size=720x576:rate=25:duration=1", "-vf", "setfield=tff", "-c:v", "mpeg2video",
            "-flags", "+ilme+ildct", "-top", "1", "-b:v", "2M"});
    } else if (name == "Demo 3D SBS.mp4") {
      // 1280x360 holds two 640x360 views next to each other, so the frame size agrees with the SBS
      // in the name.
      with({"testsrc2=size=1280x360:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p"});
    }
    return path;
  }

  static DeviceProfile screen(DeviceClass c, bool hdr10 = false) {
    DeviceProfile p;
    p.id = "s1";
    p.name = "Den";
    p.device_class = c;
    p.hdr10 = hdr10;
    return p;
  }

  inline static core::testing::TempDir* dir_ = nullptr;
};

// The interlaced clip shows how this level differs from EnhanceLevel::rtx(): here it is played
// directly for Format, there it gets a recipe.
const EnhanceLevel kShader = EnhanceLevel::shader_path({true, true, true, false, true});

TEST_F(ProbedTitles, EightBitH264IsEnhanced) {
  const TitleFacts f = TitleFacts::from_item(item("h264.mp4"));
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->codec, "h264");
  EXPECT_EQ(f.video->chroma, "4:2:0");
  EXPECT_EQ(f.video->fps, 25.0);
  EXPECT_EQ(f.video->hdr, platform::HdrKind::Sdr);
  EXPECT_FALSE(f.video->interlaced);
  EXPECT_FALSE(f.three_d);
  EXPECT_TRUE(f.bit_rate_bps);

  const PlanOutcome o = plan(f, screen(DeviceClass::Tv), {}, kShader, {}, 0);
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  // The label is not the raw line count: the 640x360 clip counts as 480p, and its target of 720p
  // is twice its 360 lines. The query still says maxh=2160, so maxh is not the target height.
  EXPECT_EQ(o.label, "480p → 720p · Shader upscale");
  EXPECT_EQ(o.plan.recipe()->query(),
            "tv=1&q=4&hdr=0&dv=0&blacks=1&maxh=2160&audio=0&sat=100&hue=0&up=1");
}

TEST_F(ProbedTitles, TenBitHevcWithPqIsAlreadyHdr) {
  const TitleFacts f = TitleFacts::from_item(item("hevc10_pq.mkv"));
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->codec, "hevc");
  EXPECT_EQ(f.video->bit_depth, 10);
  EXPECT_EQ(f.video->hdr, platform::HdrKind::Hdr10);
  EXPECT_EQ(kind_of_direct(plan(f, screen(DeviceClass::Tv, true), {}, EnhanceLevel::rtx(), {}, 0)),
            Why::Kind::AlreadyHdr);
  // Over a slow link it becomes a ladder stream of a PQ source.
  PlanOutcome o = plan(f, screen(DeviceClass::Tv, true), {}, EnhanceLevel::rtx(), {}, 0);
  // The plan is changed in place, which is why o is not const here: a direct plan goes in and a
  // recipe comes out. With the value 1 for the link, the ladder keeps nothing but the floor rung.
  fit_connection(o, f, 1, EnhanceLevel::rtx(), std::nullopt, 0, false, false);
  ASSERT_TRUE(o.plan.recipe());
  EXPECT_TRUE(o.plan.recipe()->source_pq);
  EXPECT_EQ(o.plan.recipe()->ladder,
            (std::vector<platform::ladder::Rung>{platform::ladder::kFloor}));
}

TEST_F(ProbedTitles, InterlacedMpeg2NeedsTheFullPath) {
  const TitleFacts f = TitleFacts::from_item(item("interlaced.ts"));
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->codec, "mpeg2video");
  EXPECT_TRUE(f.video->interlaced);
  EXPECT_EQ(kind_of_direct(plan(f, screen(DeviceClass::Tv), {}, kShader, {}, 0)),
            Why::Kind::Format);
  const PlanOutcome o = plan(f, screen(DeviceClass::Tv), {}, EnhanceLevel::rtx(), {}, 0);
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  // This flag becomes di=1 in the query. There is no up=1, although the label announces a larger
  // picture.
  EXPECT_TRUE(o.plan.recipe()->field_rate);
  EXPECT_EQ(o.label, "576p → 4K");
  EXPECT_EQ(o.plan.recipe()->query(),
            "tv=1&q=4&hdr=0&dv=0&blacks=1&maxh=2160&audio=0&sat=100&hue=0&di=1");
}

TEST_F(ProbedTitles, SideBySideClipPlaysOnHeadsets) {
  const TitleFacts f = TitleFacts::from_item(item("Demo 3D SBS.mp4"));
  EXPECT_TRUE(f.three_d);
  EXPECT_TRUE(f.frame_packed);
  const PlanOutcome tv = plan(f, screen(DeviceClass::Tv), {}, EnhanceLevel::rtx(), {}, 0);
  // This is a third outcome besides a recipe and a direct plan. kind_of_direct() gives nothing for
  // it, just as for a recipe, so the variant itself is checked.
  EXPECT_TRUE(std::holds_alternative<Plan::NotOnThisScreen>(tv.plan.value));
  EXPECT_EQ(reason(tv, platform::TitleSource::Folders), "3D and VR titles play on a headset.");

  DeviceProfile headset = screen(DeviceClass::Immersive);
  // screen() leaves the preferences at their defaults, so the wish for two views is set by hand.
  // It must reach the recipe and end up as mv=1.
  headset.prefs.two_views = true;
  const PlanOutcome o = plan(f, headset, {}, EnhanceLevel::rtx(), {}, 0);
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  const Recipe& r = *o.plan.recipe();
  EXPECT_FALSE(r.tv);
  EXPECT_TRUE(r.two_views);
  EXPECT_TRUE(r.interpolate);  // 25 fps and the interpolate wish of the settings
  EXPECT_EQ(r.max_height, 4096u);
  EXPECT_EQ(r.query(), "tv=0&q=4&hdr=0&dv=0&blacks=1&maxh=4096&audio=0&sat=100&hue=0&fi=1&mv=1");
}

}  // namespace
}  // namespace keel::server::enhancer
