/*
 * Covers the decisions on how a file and its sound are served, as plain calls without a model or
 * real files. A table runs decide_serving over container, probe result, MP4 plan and the patching
 * setting, and checks both the kind and the exact text shown to the user. Further tests fix the
 * form of part_etag with its digest, and follow sound_entry from a pending conversion through a
 * failure to a finished track.
 */
#include "keel/core/library/serving.hpp"

#include <gtest/gtest.h>

#include "library/library_fixture.hpp"

namespace keel::core::library {
namespace {

using Kind = ServingDecision::Kind;

// Sets just the kind and the reason; the other fields of the plan keep their defaults.
mp4::PatchPlan plan_of(mp4::PlanKind kind, mp4::PlanReason reason) {
  mp4::PatchPlan p;
  p.kind = kind;
  p.reason = reason;
  return p;
}

TEST(DecideServing, Table) {
  using mp4::PlanKind;
  using mp4::PlanReason;
  const auto h264 = fixture::probe_of("h264");
  const auto hevc = fixture::probe_of("hevc");
  // AV1 gives the same text in four rows but not the same kind: an MKV, or an MP4 whose plan found
  // a video track, is NeedsDecoder, while an MP4 without one and an FLV are Unsupported.
  const auto av1 = fixture::probe_of("av1");
  const auto mpeg2 = fixture::probe_of("mpeg2video");
  // The variants below are copies of the playable H.264 probe with one field changed, so that
  // field alone explains the different outcome.
  auto no_video = h264;
  no_video.video.reset();
  auto bluray = h264;
  bluray.format_name = "bluray";
  auto encrypted = h264;
  encrypted.format_name = "bluray-encrypted";
  auto no_film = h264;
  no_film.format_name = "bluray-no-film";
  const auto none = plan_of(PlanKind::None, PlanReason::NoPatchNeeded);
  // No patch is needed here, yet the file must be refused because the plan found no video track:
  // the plan's kind alone does not decide.
  const auto none_no_video = plan_of(PlanKind::None, PlanReason::NoVideoTrack);
  const auto patched = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
  const auto moov = plan_of(PlanKind::Unsupported, PlanReason::MoovNotFound);
  const auto remux = plan_of(PlanKind::NeedsRemux, PlanReason::MissingParameterSets);
  // Same kind as the plan without a movie index; the reason is what selects the text, and this one
  // gets the general wording about a damaged structure.
  const auto damaged = plan_of(PlanKind::Unsupported, PlanReason::TooManyBoxes);

  // A null probe or plan stands for a result that is not there yet. An MP4 with H.264 and no plan
  // waits, while an MKV with the same two values plays, since it needs no plan.
  struct Case {
    const char* ext;
    const probe::ProbeResult* probe;
    const mp4::PatchPlan* plan;
    // Matters for a patched plan: the same plan gives PlayPatched when true and Unsupported when
    // false.
    bool patching;
    Kind kind;
    // Empty for Wait, Play and PlayPatched; the refusals and NeedsDecoder carry a text.
    std::string reason;
  } cases[] = {
      {"mkv", nullptr, nullptr, true, Kind::Wait, ""},
      {"iso", &bluray, nullptr, true, Kind::Play, ""},
      {"bdmv", &encrypted, nullptr, true, Kind::Unsupported,
       "this Blu-ray is encrypted: rip it with MakeMKV and add the MKV"},
      {"iso", &no_film, nullptr, true, Kind::Unsupported,
       "the film's files are missing from this Blu-ray"},
      {"mkv", &no_video, nullptr, true, Kind::Unsupported, "no video found in this file"},
      {"mkv", &av1, nullptr, true, Kind::NeedsDecoder,
       "AV1 is not decodable on this Apple Vision Pro"},
      {"mp4", &av1, &none, true, Kind::NeedsDecoder,
       "AV1 is not decodable on this Apple Vision Pro"},
      {"mp4", &av1, &none_no_video, true, Kind::Unsupported,
       "AV1 is not decodable on this Apple Vision Pro"},
      {"flv", &av1, nullptr, true, Kind::Unsupported,
       "AV1 is not decodable on this Apple Vision Pro"},
      {"mkv", &h264, nullptr, true, Kind::Play, ""},
      {"ts", &hevc, nullptr, true, Kind::Play, ""},
      {"mp4", &h264, nullptr, true, Kind::Wait, ""},
      {"mp4", &h264, &none, true, Kind::Play, ""},
      {"m4v", &h264, &none_no_video, true, Kind::Unsupported, "no video track"},
      {"mov", &hevc, &patched, true, Kind::PlayPatched, ""},
      {"mp4", &hevc, &patched, false, Kind::Unsupported,
       "the hev1 tag needs patching, and patching is turned off in the settings"},
      {"mp4", &hevc, &moov, true, Kind::Unsupported,
       "the file has no movie index (still downloading?)"},
      {"mp4", &hevc, &remux, true, Kind::Unsupported,
       "the video is hev1 without parameter sets, which Apple Vision Pro cannot play"},
      {"mp4", &hevc, &damaged, true, Kind::Unsupported,
       "the file's structure is damaged or unusual"},
      {"wmv", &h264, nullptr, true, Kind::Unsupported, "Apple Vision Pro does not play WMV files"},
      {"ts", &mpeg2, nullptr, true, Kind::Unsupported,
       "MPEG2VIDEO video is not decodable on Apple Vision Pro"},
  };
  for (const Case& c : cases) {
    const auto d = decide_serving(c.ext, c.probe, c.plan, c.patching);
    EXPECT_EQ(d.kind, c.kind) << c.ext << " " << (c.probe ? c.probe->format_name : "-");
    EXPECT_EQ(d.reason, c.reason) << c.ext;
  }
}

TEST(PartEtag, Form) {
  const std::string digest = digest8("p_aaaaaaaaaaaaaaaa");
  ASSERT_EQ(digest.size(), 8u);
  // The layout is size, time and digest of the part id, joined by hyphens, with the double quotes
  // being part of the value. A negative time keeps its sign, hence the two hyphens in the next
  // line.
  EXPECT_EQ(part_etag(0, 0, "p_aaaaaaaaaaaaaaaa"), "\"0-0-" + digest + "\"");
  EXPECT_EQ(part_etag(12, -5, "p_aaaaaaaaaaaaaaaa"), "\"12--5-" + digest + "\"");
  // Size and time are equal, so the id alone has to keep the tags of two parts apart.
  EXPECT_NE(part_etag(0, 0, "p_bbbbbbbbbbbbbbbb"), part_etag(0, 0, "p_aaaaaaaaaaaaaaaa"));
  // Known digest: SHA-256("abc") begins ba7816bf.
  EXPECT_EQ(digest8("abc"), "ba7816bf");
}

TEST(SoundEntry, NotesAndConvertedSound) {
  TrackedFile f;
  f.key.name = "film.mkv";
  f.size = 10;
  f.mtime_ms = 20;
  f.probe = std::make_shared<const probe::ProbeResult>(fixture::probe_of("h264", 60, "dts"));
  // The result holds one of three things: a note for the user as a string, a SoundSource for a
  // converted track, or monostate when nothing is needed.
  EXPECT_EQ(std::get<std::string>(sound_entry(f, nullptr, true)), "converting the sound");
  EXPECT_EQ(std::get<std::string>(sound_entry(f, nullptr, false)),
            "the DTS audio cannot be played on Apple Vision Pro, and converting audio is turned "
            "off in the settings");
  f.failures[JobKind::Audio] = "ffmpeg failed";
  EXPECT_EQ(std::get<std::string>(sound_entry(f, nullptr, true)), "ffmpeg failed");

  // A converted track: its tag derives from the media tag, else is a quoted tag of its own.
  f.audio = AudioOutput{CacheAsset{"/cache/audio/x.m4a", 77}, "aac-v1"};
  MediaSource media;
  media.etag = "\"10-20-abcdef01\"";
  // The failure recorded above is still in f, yet the finished output takes precedence over it.
  const auto with_media = std::get<SoundSource>(sound_entry(f, &media, true));
  // The suffix goes inside the closing quote, so the result is still one well-formed quoted tag.
  EXPECT_EQ(with_media.etag, "\"10-20-abcdef01-audio-tc-v1\"");
  EXPECT_EQ(with_media.mime, "audio/mp4");
  EXPECT_EQ(with_media.size, 77u);
  const auto alone = std::get<SoundSource>(sound_entry(f, nullptr, true));
  EXPECT_NE(alone.etag, "aac-v1");
  // Without a media tag to build on, the size of the converted file, 77, and the digest of its
  // cache path make the tag.
  EXPECT_EQ(alone.etag, "\"77-" + digest8("/cache/audio/x.m4a") + "\"");

  // Sound the headset plays, and the MP4 family, need nothing.
  TrackedFile aac = f;
  // The copy still carries the failed audio job, but AAC needs no conversion, so not even that
  // failure is reported.
  aac.audio.reset();
  aac.probe = std::make_shared<const probe::ProbeResult>(fixture::probe_of("h264", 60, "aac"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sound_entry(aac, nullptr, true)));
  TrackedFile flac_mp4 = f;
  flac_mp4.audio.reset();
  flac_mp4.key.name = "film.mp4";
  flac_mp4.probe =
      std::make_shared<const probe::ProbeResult>(fixture::probe_of("h264", 60, "flac"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sound_entry(flac_mp4, nullptr, true)));
}

}  // namespace
}  // namespace keel::core::library
