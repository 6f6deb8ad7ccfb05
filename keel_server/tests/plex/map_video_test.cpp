/*
 * Checks how titles in Plex's JSON shape become video, audio and subtitle descriptions, and how
 * part paths and base addresses are judged. Most tests build a title through with_streams, which
 * wraps a list of streams in one version with part 9, or through title_from, and hand it to the
 * mapping functions. A few edit the record after reading it, to reach states the JSON helpers do
 * not build. Track indexes count within one kind of stream, while embedded ordinals also leave out
 * sidecar subtitles, and the subtitle tests turn on that difference.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/map/video.hpp"
#include "plex/map_support.hpp"

namespace keel::server::plex::map {
namespace {

using core::dto::HdrFormat;
using testing::title_from;
using testing::with_streams;

// The stream's value wins for each fact and the version fills what the stream lacks. In the first
// row the version's 1x1 h264 is ignored; in the second, 1920 and h264 come from the version while
// 1080 stays the stream's. If either width or height is found in neither place, there is no info
// at all, as the last two rows show.
TEST(PlexVideoInfo, FromStreamAndVersion) {
  struct Case {
    std::string streams;
    // Inner text of the version object, placed before its "Part" key; empty means the version has
    // nothing but its part.
    std::string media;
    std::optional<PlexVideoInfo> want;
  };
  // Labels weigh width as well as height, so a cropped film keeps its class: 1920x800 is 1080p, as
  // 1920 x 9 / 16 = 1080, while 720x576 is 576p because its height exceeds 405. Dolby Vision
  // outranks an smpte2084 transfer on the same stream. Transfer names match in exact case, so
  // SMPTE2084 stays Sdr.
  const Case cases[] = {
      // A film: every fact from the video stream.
      {R"({"streamType":1,"codec":"hevc","width":3840,"height":1600,"frameRate":23.976})",
       R"("width":1,"height":1,"videoCodec":"h264")",
       PlexVideoInfo{3840, 1600, 23.976, "hevc", HdrFormat::Sdr, "4K"}},
      // The stream lacks its width; the version has it.
      {R"({"streamType":1,"height":1080})", R"("width":1920,"videoCodec":"h264")",
       PlexVideoInfo{1920, 1080, std::nullopt, "h264", HdrFormat::Sdr, "1080p"}},
      // A rate of 1 is no rate.
      {R"({"streamType":1,"width":1280,"height":720,"frameRate":1.0})", "",
       PlexVideoInfo{1280, 720, std::nullopt, "", HdrFormat::Sdr, "720p"}},
      {R"({"streamType":1,"width":1920,"height":800,"DOVIPresent":true,"colorTrc":"smpte2084"})",
       "", PlexVideoInfo{1920, 800, std::nullopt, "", HdrFormat::DolbyVision, "1080p"}},
      {R"({"streamType":1,"width":4000,"height":1600,"colorTrc":"smpte2084"})", "",
       PlexVideoInfo{4000, 1600, std::nullopt, "", HdrFormat::Hdr10, "4K"}},
      {R"({"streamType":1,"width":720,"height":576,"colorTrc":"arib-std-b67"})", "",
       PlexVideoInfo{720, 576, std::nullopt, "", HdrFormat::Hlg, "576p"}},
      {R"({"streamType":1,"width":2560,"height":1440,"colorTrc":"SMPTE2084"})", "",
       PlexVideoInfo{2560, 1440, std::nullopt, "", HdrFormat::Sdr, "1440p"}},
      // Only sound in the part: the version's size, no rate, sdr.
      {R"({"streamType":2,"codec":"aac"})", R"("width":640,"height":360,"videoCodec":"mpeg4")",
       PlexVideoInfo{640, 360, std::nullopt, "mpeg4", HdrFormat::Sdr, "480p"}},
      {R"({"streamType":2})", R"("width":640)", std::nullopt},
      {R"({"streamType":1,"width":1920})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so one comparison covers rows that expect info and rows that
    // expect none.
    EXPECT_EQ(video_info(with_streams(c.streams, c.media)), c.want) << c.streams << c.media;
  }
}

TEST(PlexVideoInfo, VersionWithoutPartsAndTitleWithoutVersions) {
  // The parentheses around the expected value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(video_info(title_from(R"({"Media":[{"width":1280,"height":720}]})")),
            (PlexVideoInfo{1280, 720, std::nullopt, "", HdrFormat::Sdr, "720p"}));
  EXPECT_EQ(video_info(title_from(R"({"type":"show","title":"S"})")), std::nullopt);
}

TEST(PlexVideoInfo, LabelHoldsWideWidths) {
  // width x 9 passes 32 bits; it is held at the maximum, not wrapped.
  const auto huge = std::numeric_limits<std::uint32_t>::max();
  // The 1x1 size gives the stream a height as well as a width, so the info exists when its label
  // is read below.
  Metadata m = with_streams(R"({"streamType":1,"width":1,"height":1})");
  m.media[0].parts[0].streams[0].width = huge;
  EXPECT_EQ(video_info(m)->label, "4K");
}

// Keys come in a fixed order and a missing rate is written as null, not left out. A whole rate
// keeps its fraction, 25.0, so it still reads as a floating point number.
TEST(PlexVideoInfo, JsonForm) {
  const PlexVideoInfo info{1920, 1080, 25.0, "h264", HdrFormat::DolbyVision, "1080p"};
  EXPECT_EQ(core::json::write_compact(to_json(info)),
            R"({"width":1920,"height":1080,"fps":25.0,"codec":"h264","hdr":"dolby_vision",)"
            R"("label":"1080p"})");
  EXPECT_EQ(core::json::write_compact(to_json(PlexVideoInfo{})),
            R"({"width":0,"height":0,"fps":null,"codec":"","hdr":"sdr","label":""})");
}

// Case is ignored but aliases are not: avc1 also names H.264 video, yet it gives false. A title
// without any version gives false too.
TEST(PlexCopiesPicture, OnlyH264InAnyCase) {
  const auto with_codec = [](const std::string& codec) {
    // The codec goes into the JSON unescaped, so it must hold no quote or backslash.
    return with_streams(R"({"streamType":1,"width":2,"height":2,"codec":")" + codec + "\"}");
  };
  EXPECT_TRUE(plex_copies_picture(with_codec("h264")));
  EXPECT_TRUE(plex_copies_picture(with_codec("H264")));
  EXPECT_FALSE(plex_copies_picture(with_codec("avc1")));
  EXPECT_FALSE(plex_copies_picture(with_codec("hevc")));
  EXPECT_FALSE(plex_copies_picture(title_from("{}")));
}

// The index counts audio streams only, so the video stream ahead of them does not shift it. The
// label is the extended title, else the display title, else "Track" with the index plus one: index
// 2 becomes "Track 3".
TEST(PlexAudioTracks, LabelsLanguagesAndDefault) {
  // The second piece uses the j delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const Metadata m = with_streams(
      R"({"streamType":1,"width":2,"height":2},)"
      R"j({"streamType":2,"extendedDisplayTitle":"English (AC3 5.1)","displayTitle":"English",)j"
      R"( "languageCode":"eng"},)"
      R"({"streamType":2,"displayTitle":"Deutsch","languageCode":"ger","default":true},)"
      R"({"streamType":2})");
  const std::vector<AudioTrack> want{{0, "English (AC3 5.1)", "eng", false},
                                     {1, "Deutsch", "ger", true},
                                     {2, "Track 3", std::nullopt, false}};
  EXPECT_EQ(audio_tracks(m), want);
}

// A selected stream beats one flagged default, and with neither the first track is taken. Only a
// part without sound has no default.
TEST(PlexAudioTracks, DefaultChoice) {
  struct Case {
    std::string streams;
    // Index of the track expected to be marked, or nullopt where no track may be.
    std::optional<std::uint32_t> def;
  };
  const Case cases[] = {
      {R"({"streamType":2},{"streamType":2,"default":true})", 1},
      {R"({"streamType":2,"default":true},{"streamType":2,"selected":true})", 1},
      {R"({"streamType":2},{"streamType":2})", 0},
      {R"({"streamType":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tracks = audio_tracks(with_streams(c.streams));
    std::optional<std::uint32_t> def;
    for (const auto& t : tracks) {
      if (t.is_default) def = t.index;
    }
    EXPECT_EQ(def, c.def) << c.streams;
  }
  EXPECT_TRUE(audio_tracks(title_from("{}")).empty());
}

// A codec keeps its spelling, and the text flag matches it in exact case: "srt" is text, "SRT" is
// not. With no default or selected stream the forced track becomes the default, so track 2 has
// both flags set.
TEST(PlexSubtitleTracks, FieldsAndDefault) {
  const Metadata m = with_streams(
      R"({"streamType":3,"codec":"srt","displayTitle":"English","languageCode":"eng"},)"
      R"({"streamType":3,"codec":"hdmv_pgs_subtitle"},)"
      R"({"streamType":3,"codec":"SRT","forced":true},)"
      R"({"streamType":3})");
  const std::vector<SubtitleTrack> want{
      {0, "English", "eng", "srt", false, false, true},
      {1, "Subtitles 2", std::nullopt, "hdmv_pgs_subtitle", false, false, false},
      {2, "Subtitles 3", std::nullopt, "SRT", true, true, false},
      {3, "Subtitles 4", std::nullopt, "", false, false, false},
  };
  EXPECT_EQ(subtitle_tracks(m), want);

  struct Case {
    std::string streams;
    std::optional<std::uint32_t> def;
  };
  // Unlike audio, subtitles stay off when nothing is flagged. The order of preference is selected,
  // then default, then forced.
  const Case cases[] = {
      {R"({"streamType":3},{"streamType":3})", std::nullopt},
      {R"({"streamType":3,"forced":true},{"streamType":3,"default":true})", 1},
      {R"({"streamType":3,"default":true},{"streamType":3,"selected":true})", 1},
  };
  for (const auto& c : cases) {
    std::optional<std::uint32_t> def;
    for (const auto& t : subtitle_tracks(with_streams(c.streams))) {
      if (t.is_default) def = t.index;
    }
    EXPECT_EQ(def, c.def) << c.streams;
  }
}

TEST(PlexSubtitleTracks, JsonForms) {
  EXPECT_EQ(
      core::json::write_compact(to_json(SubtitleTrack{2, "E", "eng", "ass", true, false, true})),
      R"({"index":2,"label":"E","language":"eng","codec":"ass","forced":true,)"
      R"("default":false,"text":true})");
  EXPECT_EQ(core::json::write_compact(to_json(AudioTrack{0, "Track 1", std::nullopt, true})),
            R"({"index":0,"label":"Track 1","language":null,"default":true})");
}

// Track indexes count every subtitle, sidecars included, while the ordinal counts only those
// inside the file. The last srt is therefore track 2 but ordinal 1, after the embedded pgs. Mixing
// up the two numbers would pick the wrong subtitle.
TEST(PlexSubtitleSource, SidecarAndEmbeddedOrdinals) {
  // [sidecar srt, embedded pgs, embedded srt]
  Metadata m = with_streams(R"({"streamType":3,"codec":"srt","key":"/library/streams/5"},)"
                            R"({"streamType":2},)"
                            R"({"streamType":3,"codec":"hdmv_pgs_subtitle"},)"
                            R"({"streamType":3,"codec":"srt"})");
  // The container decides the extension in the embedded source's path, so it ends in mp4 although
  // the part's key ends in mkv.
  m.media[0].parts[0].container = "mp4";
  using Pair = std::pair<std::uint32_t, std::size_t>;
  // Each pair is the track index, then the embedded ordinal.
  EXPECT_EQ(embedded_text_tracks(m), (std::vector<Pair>{{2, 1}}));
  EXPECT_EQ(subtitle_source(m, 0), SubtitleSource(SidecarSubtitle{"/library/streams/5", "srt"}));
  EXPECT_EQ(subtitle_source(m, 2),
            SubtitleSource(EmbeddedSubtitle{"/v1/plex/parts/9/file.mp4", 9, 1}));
  EXPECT_EQ(subtitle_source(m, 1), std::nullopt);  // a picture codec
  EXPECT_EQ(subtitle_source(m, 3), std::nullopt);  // beyond the list
  EXPECT_EQ(subtitle_source(title_from("{}"), 0), std::nullopt);

  const auto streams = subtitle_streams(m.media[0].parts[0]);
  // The ordinal is the number of embedded subtitles before the given index. The sidecar at 0 adds
  // nothing, so index 1 still gives 0; index 3, one past the end, gives the total of 2.
  EXPECT_EQ(embedded_ordinal(streams, 0), 0u);
  EXPECT_EQ(embedded_ordinal(streams, 1), 0u);
  EXPECT_EQ(embedded_ordinal(streams, 3), 2u);
}

// Streams 0 and 1 cannot be served as text but still take up places in the file, so the last ass
// is ordinal 2. The sidecar between them and it is not counted.
TEST(PlexSubtitleSource, UnnamedAndPictureCodecsStillCountForOrdinals) {
  const Metadata m = with_streams(R"({"streamType":3},{"streamType":3,"codec":"dvd_subtitle"},)"
                                  R"({"streamType":3,"codec":"ass","key":"/s/1"},)"
                                  R"({"streamType":3,"codec":"ass"})");
  using Pair = std::pair<std::uint32_t, std::size_t>;
  EXPECT_EQ(embedded_text_tracks(m), (std::vector<Pair>{{3, 2}}));
  EXPECT_EQ(subtitle_source(m, 0), std::nullopt);
}

// The result holds track indexes, not ordinals. Track 0 is a sidecar, 2 is srt and 3 is "ASS",
// which fails the exact-case match; ssa counts as well as ass, leaving 1 and 4.
TEST(PlexAssTracks, EmbeddedAssOfTheFirstPart) {
  const std::string streams = R"({"streamType":3,"codec":"ass","key":"/s/1"},)"
                              R"({"streamType":3,"codec":"ssa"},)"
                              R"({"streamType":3,"codec":"srt"},)"
                              R"({"streamType":3,"codec":"ASS"},)"
                              R"({"streamType":3,"codec":"ass"})";
  Metadata m = with_streams(streams);
  EXPECT_EQ(ass_tracks(m), (std::vector<std::uint32_t>{1, 4}));
  // Later parts neither add tracks nor take the first part's away.
  m.media[0].parts.push_back(with_streams(R"({"streamType":3,"codec":"ass"})").media[0].parts[0]);
  m.media[0].parts.push_back(Part{});
  EXPECT_EQ(ass_tracks(m), (std::vector<std::uint32_t>{1, 4}));
  // This leaves a version without parts; the next title has no version at all. Both must give an
  // empty list.
  m.media[0].parts.clear();
  EXPECT_TRUE(ass_tracks(m).empty());
  EXPECT_TRUE(ass_tracks(title_from("{}")).empty());

  // A track whose index lies beyond the streams is dropped.
  SubtitleTrack stray;
  stray.index = 7;
  // With a matching codec, the index is the only reason left to drop the track.
  stray.codec = "ass";
  EXPECT_TRUE(ass_streams({stray}, {}).empty());
}

TEST(PlexPartPaths, Extension) {
  struct Case {
    std::optional<std::string> container;
    std::string key;
    std::string want;
  };
  // The container goes before the key. Letters are lowered and everything but ASCII letters and
  // digits is removed; if nothing remains, mkv is used. From a key, only a dot in the last segment
  // counts, so "/a.b/c" has no extension.
  const Case cases[] = {
      {"MP4", "/library/parts/1/2/file.mkv", "mp4"},
      {"mpeg-ts", "", "mpegts"},
      {"é-", "", "mkv"},
      {std::nullopt, "/library/parts/7/123/file.mkv", "mkv"},
      {std::nullopt, "/library/parts/7/123/file.M4V", "m4v"},
      {std::nullopt, "/library/parts/7", "mkv"},
      {std::nullopt, "/a.b/c", "mkv"},
      {std::nullopt, "/x/file.", "mkv"},
      {std::nullopt, "/x/file.mp4?x=1&y", "mp4x1y"},
  };
  for (const auto& c : cases) {
    Part p;
    p.container = c.container;
    p.key = c.key;
    EXPECT_EQ(part_extension(p), c.want) << c.key;
  }
  Part p;
  p.id = 123;
  p.container = "mp4";
  EXPECT_EQ(part_media_path(p), "/v1/plex/parts/123/file.mp4");
}

// Letters, digits and - . _ ~ stay as they are. Everything else is encoded byte by byte, slashes
// too, so a whole path fits in one query value; é is two UTF-8 bytes and gives two escapes.
TEST(PlexPartPaths, PercentEncode) {
  EXPECT_EQ(percent_encode("/library/metadata/12/thumb/1700000000"),
            "%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1700000000");
  EXPECT_EQ(percent_encode("a b~c-d.e_f"), "a%20b~c-d.e_f");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  // The explicit length of 5 keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(percent_encode(std::string("\0?&=%", 5)), "%00%3F%26%3D%25");
}

TEST(PlexPartPaths, LoopbackBase) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:32400", true},
      {"https://127.8.9.10:32400/", true},
      {"HTTP://LOCALHOST:32400", true},
      {"http://localhost", true},
      {"http://[::1]:32400", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://[::ffff:127.0.0.1]:32400", true},
      {"http://192.168.1.20:32400", false},
      {"https://10-0-0-5.abc.plex.direct:32400", false},
      {"http://127.0.0.1@example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.1:32400", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1:32400x", false},
      {"http://[::1", false},
      {"http://[::2]", false},
      {"file:///srv/media", false},
      {"127.0.0.1:32400", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_base(url), loopback) << url;
}

}  // namespace
}  // namespace keel::server::plex::map
