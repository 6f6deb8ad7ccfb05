/*
 * Feeds a ModelRig hand-built job outcomes and checks the state, detail text and playable fields
 * that the published part records end up with. Each test adds files, finishes their jobs one by
 * one and reads the outcome back from the rig's snapshot. No real file is probed or planned, so
 * the order of the finish_job calls is the whole scenario.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using namespace fixture;

std::shared_ptr<const mp4::PatchPlan> plan(mp4::PlanKind kind, mp4::PlanReason reason) {
  auto p = std::make_shared<mp4::PatchPlan>();
  p->kind = kind;
  p->reason = reason;
  return p;
}

// Goes from file key to part id to the record in the current snapshot, with no checks: the file
// must be tracked and already belong to a part. Returns a copy, so a record taken here does not
// change when later jobs finish.
dto::PartRecord part_of(const ModelRig& rig, const FileKey& key) {
  return *rig.snap()->find_part(*rig.model->file(key)->part_id)->part;
}

TEST(PartStates, ProcessingErrorAndUnsupportedTexts) {
  ModelRig rig;
  const auto mp4 = seen("/lib/a", "Clip.mp4");
  const auto both = seen("/lib/b", "Broken.mp4");
  const auto enc = seen("/lib/c", "Locked.mp4");
  const auto moov = seen("/lib/d", "Partial.mp4");
  rig.add_ready({mp4, both, enc, moov});
  // Broken.mp4 is left out because its probe fails below. The other three get a good probe, so
  // only the plan still decides their state.
  for (const auto* f : {&mp4, &enc, &moov}) {
    rig.finish_job(f->key, JobKind::Probe, JobOutcome{probe_of("hevc")});
  }
  EXPECT_EQ(part_of(rig, mp4.key).state_detail, "Checking the file");
  EXPECT_EQ(part_of(rig, mp4.key).playable.mime, "video/mp4");

  // Both jobs fail, and the reason shown must be the probe's, not the later plan failure.
  rig.finish_job(both.key, JobKind::Probe, JobOutcome{JobOutcome::Failed{"probe failed"}});
  rig.finish_job(both.key, JobKind::Plan, JobOutcome{JobOutcome::Failed{"plan failed"}});
  const auto broken = part_of(rig, both.key);
  EXPECT_EQ(broken.state, dto::ItemState::Error);
  EXPECT_EQ(broken.playable.reason, "probe failed");

  rig.finish_job(enc.key, JobKind::Plan,
                 JobOutcome{plan(mp4::PlanKind::Unsupported, mp4::PlanReason::EncryptedVideo)});
  const auto locked = part_of(rig, enc.key);
  EXPECT_EQ(locked.state, dto::ItemState::Unsupported);
  EXPECT_EQ(locked.state_detail, "the video is encrypted");

  // The plan kind is the same as for the encrypted file, but this reason must give Error instead
  // of Unsupported.
  rig.finish_job(moov.key, JobKind::Plan,
                 JobOutcome{plan(mp4::PlanKind::Unsupported, mp4::PlanReason::MoovNotFound)});
  const auto partial = part_of(rig, moov.key);
  EXPECT_EQ(partial.state, dto::ItemState::Error);
  EXPECT_EQ(partial.state_detail, "The file could not be read");
  EXPECT_EQ(partial.playable.reason, "the file has no movie index (still downloading?)");

  // Broken and Partial are the two errors, Locked the unsupported one, and Clip, probed but not
  // yet planned, the one still processing.
  const auto& counts = rig.snap()->counts();
  EXPECT_EQ(counts.error, 2u);
  EXPECT_EQ(counts.unsupported, 1u);
  EXPECT_EQ(counts.processing, 1u);
}

TEST(PartStates, Av1StaysReachableForDevicesWithADecoder) {
  ModelRig rig;
  const auto f = seen("/lib", "Space.mkv");
  rig.add_ready({f});
  rig.finish_job(f.key, JobKind::Probe, JobOutcome{probe_of("av1")});
  const auto part = part_of(rig, f.key);
  EXPECT_EQ(part.state, dto::ItemState::Unsupported);
  EXPECT_EQ(part.state_detail, "AV1 is not decodable on this Apple Vision Pro");
  // The part counts as unsupported, yet if_decoder still offers it, under the etag of the media it
  // belongs to.
  ASSERT_TRUE(part.playable.if_decoder);
  EXPECT_EQ(part.playable.if_decoder->codec, "av1");
  const PartEntry* entry = rig.snap()->part_entry(part.id);
  ASSERT_TRUE(entry && entry->media);
  EXPECT_EQ(part.playable.if_decoder->etag, entry->media->etag);
  EXPECT_TRUE(rig.snap()->plays_off_headset(*rig.snap()->find_part(part.id)->item));
}

TEST(PartStates, OnlyTheFirstPartWaitsForVrDetection) {
  auto config = ModelRig::default_config();
  config.detect_vr_content = true;
  ModelRig rig(config);
  const auto one = seen("/lib/Films", "Dive cd1.mkv");
  const auto two = seen("/lib/Films", "Dive cd2.mkv");
  rig.add_ready({one, two});
  // Square frames whose layout nothing settles.
  rig.finish_job(one.key, JobKind::Probe, JobOutcome{probe_of("h264", 600, "aac", 1000, 1000)});
  auto out =
      rig.finish_job(two.key, JobKind::Probe, JobOutcome{probe_of("h264", 600, "aac", 1000, 1000)});
  const auto first = part_of(rig, one.key);
  const auto second = part_of(rig, two.key);
  ASSERT_TRUE(rig.snap()->find_part(first.id)->item->stereo.needs_choice);
  EXPECT_EQ(first.state_detail, "Detecting the VR layout");
  EXPECT_EQ(second.state, dto::ItemState::Ready);
  // The thumbnail must not be under way while detection is.
  EXPECT_TRUE(rig.model->file(one.key)->in_flight.contains(JobKind::Detect));
  EXPECT_FALSE(rig.model->file(one.key)->in_flight.contains(JobKind::Thumb));

  // Once detection answered, the thumbnail is asked for.
  rules::Detection d;
  d.layout = dto::Layout::SbsHalf;
  d.projection = dto::Projection::Equirect180;
  d.fov_deg = 180;
  d.reason = dto::DetectionReason::StereoPair;
  out = rig.finish_job(one.key, JobKind::Detect, JobOutcome{d});
  ASSERT_EQ(out.requests.size(), 1u);
  EXPECT_EQ(out.requests[0].kind(), JobKind::Thumb);
  EXPECT_EQ(part_of(rig, one.key).state, dto::ItemState::Ready);
}

}  // namespace
}  // namespace keel::core::library
