#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/ffmpeg/sound_reader.hpp"
#include "support/files.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::TempDir;

class SoundFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("sheenvale-sound-");
    // In MP4 the AAC track starts with its priming delay: its first fragment's time is -1024.
    for (const char* name : {"film.mkv", "film.mp4"}) {
      make_fixture(
          {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=4", "-c:a", "aac", (*dir_ / name).string()});
    }
    // An MP4 cut short loses its index at the end, so ffmpeg cannot read any of it.
    const std::string whole = testing::read_file(*dir_ / "film.mp4");
    std::ofstream(*dir_ / "cut.mp4", std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TvPart part(double offset, const char* name = "film.mkv") {
    return {(*dir_ / name).string(), "", offset};
  }
  static SoundPlan plan() { return {0, "aac", 1, 48000, false, false}; }
  static TempDir* dir_;
};
TempDir* SoundFixture::dir_ = nullptr;

std::int64_t total_duration(const std::vector<SoundSample>& s) {
  std::int64_t d = 0;
  for (const auto& x : s) d += x.duration;
  return d;
}

TEST_F(SoundFixture, TheWholeSoundWithTheRightDuration) {
  for (const char* name : {"film.mkv", "film.mp4"}) {
    SCOPED_TRACE(name);
    auto entry = sound_sample_entry(plan(), part(0, name));
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(entry->substr(4, 4), "mp4a");

    SoundReader reader({part(0, name)}, plan(), 0);
    // The first second alone: a take before the end of the sound has its samples too.
    auto head = reader.take(0, kSoundRate, 20000);
    ASSERT_TRUE(head) << head.error().text();
    ASSERT_FALSE(head->empty());
    EXPECT_GE(head->front().tick, 0);
    EXPECT_LT(head->front().tick, 1024);
    EXPECT_LT(head->back().tick, kSoundRate);
    auto rest = reader.take(kSoundRate, 10 * kSoundRate, 20000);
    ASSERT_TRUE(rest) << rest.error().text();
    auto all = std::move(head);
    all->insert(all->end(), rest->begin(), rest->end());
    // 4 s of sound, give or take one AAC frame at each end.
    EXPECT_NEAR(static_cast<double>(total_duration(*all)), 4.0 * kSoundRate, 2048);
    for (std::size_t i = 1; i < all->size(); ++i) {
      EXPECT_EQ((*all)[i].tick, (*all)[i - 1].tick + (*all)[i - 1].duration);
      EXPECT_FALSE((*all)[i].data.empty());
    }
    EXPECT_TRUE(reader.take(0, 20 * kSoundRate, 5000)->empty());  // finished: at once
  }
}

TEST_F(SoundFixture, ALaterStartAndALaterPartKeepTheTitleTimeLine) {
  SoundReader reader({part(0), part(100)}, plan(), 101.5);
  auto early = reader.take(0, 101 * kSoundRate, 20000);  // nothing before the start
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  auto span = reader.take(101 * kSoundRate, 103 * kSoundRate, 20000);
  ASSERT_TRUE(span);
  ASSERT_FALSE(span->empty());
  EXPECT_NEAR(static_cast<double>(span->front().tick), 101.5 * kSoundRate, 2048);
  EXPECT_LT(span->back().tick, 103 * kSoundRate);
  auto rest = reader.take(103 * kSoundRate, 110 * kSoundRate, 20000);
  ASSERT_TRUE(rest);
  ASSERT_FALSE(rest->empty());
  EXPECT_GE(rest->front().tick, 103 * kSoundRate);  // the sample at the edge went to one span
  EXPECT_NEAR(static_cast<double>(rest->back().tick + rest->back().duration), 104.0 * kSoundRate,
              2048);
}

TEST_F(SoundFixture, ABrokenPartFailsTheTakersInsteadOfEndingTheSound) {
  TempDir fake;
  // Part a fails at once, as ffmpeg does when the server drops the part.
  std::ofstream(fake / "ffmpeg") << "#!/bin/sh\necho 'Connection reset by peer' >&2\nexit 1\n";
  std::filesystem::permissions(fake / "ffmpeg", std::filesystem::perms::owner_all);
  ::setenv("VORELAN_FFMPEG", (fake / "ffmpeg").c_str(), 1);
  SoundReader reader({part(0)}, plan(), 0);
  auto r = reader.take(0, kSoundRate, 10000);
  ::unsetenv("VORELAN_FFMPEG");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ffmpeg could not read this title's sound: Connection reset by peer");
}

// The first syntactic element of a raw AAC frame: 0 for one channel, 1 for a channel pair (6,
// a fill element, opens an encoder's first frame).
int first_element(const SoundSample& s) {
  return s.data.empty() ? -1 : static_cast<unsigned char>(s.data[0]) >> 5;
}

TEST_F(SoundFixture, APartThatCannotBeReadIsFilledWithSilenceAndTheNextPartPlays) {
  struct Case {
    SoundPlan plan;
    int element;
  } cases[] = {
      // Copied: the title's own mono AAC.
      {plan(), 0},
      // Made from a 44.1 kHz title: AAC stereo at 48 kHz.
      {{0, "aac", 1, 44100, false, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.summary());
    SoundReader reader({part(0), part(4, "cut.mp4"), part(8)}, c.plan, 0);
    auto first = reader.take(0, 4 * kSoundRate, 20000);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_NEAR(static_cast<double>(total_duration(*first)), 4.0 * kSoundRate, 2048);
    auto second = reader.take(4 * kSoundRate, 8 * kSoundRate, 20000);
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_FALSE(second->empty());
    auto third = reader.take(8 * kSoundRate, 20 * kSoundRate, 20000);
    ASSERT_TRUE(third) << third.error().text();
    ASSERT_FALSE(third->empty());
    EXPECT_NEAR(static_cast<double>(third->front().tick), 8.0 * kSoundRate, 2048);
    EXPECT_NEAR(static_cast<double>(total_duration(*third)), 4.0 * kSoundRate, 2048);

    // From the first sample to the third part the track has no gap: the broken part's span
    // is silence in the stream's own layout, up to the third part's start.
    std::vector<SoundSample> upto = *first;
    upto.insert(upto.end(), second->begin(), second->end());
    for (std::size_t i = 1; i < upto.size(); ++i) {
      ASSERT_EQ(upto[i].tick, upto[i - 1].tick + upto[i - 1].duration) << "sample " << i;
    }
    EXPECT_GE(upto.back().tick + upto.back().duration, 8 * kSoundRate);
    EXPECT_LE(upto.back().tick + upto.back().duration, third->front().tick + 2048);
    EXPECT_EQ(first_element((*first)[first->size() / 2]), c.element);
    std::size_t silent = 0;
    for (const auto& s : *second) {
      ASSERT_FALSE(s.data.empty());
      if (s.tick < first->back().tick + first->back().duration || first_element(s) == 6) {
        continue;
      }
      EXPECT_EQ(first_element(s), c.element) << s.tick;
      ++silent;
    }
    EXPECT_GT(silent, 180u);  // about 4 s of 1024-tick frames
  }
}

TEST_F(SoundFixture, StopEndsAWaitingTakerAndTheReader) {
  auto reader = std::make_unique<SoundReader>(std::vector<TvPart>{part(0)}, plan(), 0);
  reader->stop();
  auto r = reader->take(0, 1000 * kSoundRate, 20000);
  EXPECT_TRUE(r);
  reader.reset();  // joins the thread, which ended its ffmpeg
}

}  // namespace
}  // namespace sheenvale
