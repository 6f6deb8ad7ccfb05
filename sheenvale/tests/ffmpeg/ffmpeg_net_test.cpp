/*
 * Serves a two-second film from a loopback server and reads it back by URL: probe, then pictures,
 * then sound. The sound reader is built from what the probe found, so the probe has to succeed
 * first.
 */
#include <gtest/gtest.h>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"
#include "sheenvale/ffmpeg/sound_reader.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"
#include "support/files.hpp"
#include "support/range_server.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::TempDir;

// A part that lives only on the server: ffmpeg reads it by its loopback address.
TEST(FfmpegOverLoopback, PicturesSoundAndProbeFromTheServersAddress) {
  TempDir dir;
  make_fixture({"-f", "lavfi", "-i", "testsrc2=s=128x96:r=25:d=2", "-f", "lavfi", "-i",
                "sine=f=440:r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                (dir / "film.mkv").string()});
  testing::RangeServer server(testing::read_file(dir / "film.mkv"));
  // Without a local path, the URL is the only way to the film.
  const TvPart part{std::nullopt, server.url(), 0};

  auto probed = probe_title(server.url(), 0);
  ASSERT_TRUE(probed) << probed.error().text();
  ASSERT_TRUE(probed->sound);
  EXPECT_EQ(probed->sound->codec, "aac");

  FfmpegTitle title;
  title.parts = {part};
  title.width = 128;
  title.height = 96;
  title.codec = "h264";
  title.fps_num = 25;
  FFmpegPictures pictures(title);
  ASSERT_TRUE(pictures.seek(0));
  int count = 0;
  for (;;) {
    auto f = pictures.read();
    ASSERT_TRUE(f) << f.error().text();
    if (!*f) break;
    ++count;
  }
  // Two seconds at 25 fps; only a lower bound, as ffmpeg may repeat the last picture.
  EXPECT_GE(count, 50);

  SoundReader sound({part}, *probed->sound, 0);
  // Asks for five seconds of a two-second film: running out of sound gives what there is, not an
  // error.
  auto samples = sound.take(0, 5 * kSoundRate, 20000);
  ASSERT_TRUE(samples) << samples.error().text();
  std::int64_t total = 0;
  for (const auto& s : *samples) total += s.duration;
  // The tolerance is two AAC frames of 1024 samples.
  EXPECT_NEAR(static_cast<double>(total), 2.0 * kSoundRate, 2048);
}

}  // namespace
}  // namespace sheenvale
