/*
 * Checks how the metadata of a Plex title becomes what a Jellyfin client plays from: the
 * MediaStreams list and the MediaSource record around it. Titles are built from short JSON stream
 * lists, go through media_streams or, by way of source(), through media_source, and the results
 * are compared member by member. Three numberings run side by side and are easily mixed up: the
 * MediaStreams index, the position among streams of one kind, and the Plex stream id. The index
 * also depends on whether the list is for direct play or for an enhanced stream. The tests share
 * constants but no changing state.
 */
#include "keel/server/jellyfin/dto/media_source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "plex/map_support.hpp"

namespace keel::server::jellyfin::dto {
namespace {

using plex::testing::title_from;
using plex::testing::with_streams;

// The level is off here, yet enhanced addresses appear below: the plan in MediaSourceOptions is
// what asks for them.
const ItemContext kContext{"766f726c000000000000000000000001", enhancer::EnhanceLevel::off()};

// The Plex ids 10 and 20 differ from the list indexes 0 and 1, so a test that mixes the two
// numberings fails.
constexpr const char* kVideo =
    R"({"id":10,"streamType":1,"codec":"h264","width":1920,"height":1080})";
constexpr const char* kAudio = R"({"id":20,"streamType":2,"codec":"aac","channels":6})";

enhancer::Plan enhanced(enhancer::Recipe recipe = {}) {
  return enhancer::Plan{enhancer::Plan::Enhanced{std::move(recipe)}};
}

// EXPECT is used because a googletest ASSERT cannot stand in a function that returns a value. A
// failed conversion is reported and yields an empty Record, so the missing result is not
// dereferenced.
Record source(const plex::Metadata& title, MediaSourceOptions options = {}) {
  auto r = media_source(kContext, title, options);
  EXPECT_TRUE(r);
  return r ? *r : Record();
}

// Values are compared as written JSON, so text keeps its quotes ("\"Video\"") and numbers have
// none ("0"). A stream without the key gives "-", which keeps the column as long as the list.
std::vector<std::string> column(const MediaStreamList& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& s : list.streams) {
    out.push_back(s.contains(key) ? write_record(s.at(key)) : "-");
  }
  return out;
}

TEST(JellyfinMediaStreams, NumberingWithAndWithoutVideo) {
  const auto with_video = with_streams(std::string(kVideo) + "," + kAudio);
  const auto list = media_streams(with_video, false, false);
  EXPECT_EQ(column(list, "Type"), (std::vector<std::string>{"\"Video\"", "\"Audio\""}));
  EXPECT_EQ(column(list, "Index"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(list.plex_ids, (std::vector<std::uint64_t>{10, 20}));
  // audio_ordinal takes a MediaStreams index and gives the zero-based place among the audio
  // streams. Index 0 is the video and 2 is past the end, so both give nothing; index 1 is the
  // first audio stream, so 0.
  EXPECT_FALSE(audio_ordinal(with_video, 0));
  EXPECT_EQ(audio_ordinal(with_video, 1), 0u);
  EXPECT_FALSE(audio_ordinal(with_video, 2));

  // With no video the sound moves up to index 0. The ordinal therefore has to be counted from the
  // streams; subtracting one for the video would be wrong here.
  const auto sound_only = with_streams(kAudio);
  const auto only = media_streams(sound_only, false, false);
  ASSERT_EQ(only.streams.size(), 1u);
  EXPECT_EQ(only.streams[0]["Index"], 0);
  EXPECT_EQ(only.streams[0]["Channels"], 6);
  EXPECT_EQ(audio_ordinal(sound_only, 0), 0u);
  EXPECT_FALSE(audio_ordinal(sound_only, 1));

  // A title without media gives an empty stream list, but a MediaSource needs a part to play, so
  // an empty Part array makes media_source fail.
  EXPECT_TRUE(media_streams(title_from(R"({"ratingKey":"1"})"), false, false).streams.empty());
  EXPECT_FALSE(
      media_source(kContext, title_from(R"({"ratingKey":"1","Media":[{"Part":[]}]})"), {}));
}

TEST(JellyfinMediaStreams, VideoRanges) {
  // The rows fix an order of precedence. Transfer names match in exact case. With DOVIPresent true
  // the profile decides before colorTrc: profile 5 stays plain DOVI even with smpte2084, and
  // profile 8 is split by its compatibility id. Without a profile colorTrc picks the fallback.
  // With DOVIPresent false the profile is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {R"("colorTrc":"smpte2084")", "HDR10"},
      {R"("colorTrc":"arib-std-b67")", "HLG"},
      {R"("colorTrc":"SMPTE2084")", "SDR"},
      {R"("colorTrc":"bt709")", "SDR"},
      {"\"width\":1", "SDR"},
      {R"("DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":1)", "DOVIWithHDR10"},
      {R"("DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":6)", "DOVIWithHDR10"},
      {R"("DOVIPresent":true,"DOVIProfile":7)", "DOVIWithHDR10"},
      {R"("DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":2)", "DOVIWithSDR"},
      {R"("DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":4)", "DOVIWithHLG"},
      {R"("DOVIPresent":true,"DOVIProfile":5,"colorTrc":"smpte2084")", "DOVI"},
      {R"("DOVIPresent":true,"colorTrc":"arib-std-b67")", "DOVIWithHLG"},
      {R"("DOVIPresent":true,"colorTrc":"smpte2084")", "DOVIWithHDR10"},
      {R"("DOVIPresent":true)", "DOVI"},
      {R"("DOVIPresent":false,"DOVIProfile":5)", "SDR"},
  };
  for (const auto& [facts, type] : cases) {
    SCOPED_TRACE(facts);
    // The facts are spliced into the stream object after the codec, so a row must be bare members
    // with no braces and no trailing comma.
    const auto list = media_streams(
        with_streams(R"({"id":1,"streamType":1,"codec":"hevc",)" + std::string(facts) + "}"), false,
        false);
    ASSERT_EQ(list.streams.size(), 1u);
    EXPECT_EQ(list.streams[0]["VideoRangeType"], type);
    // VideoRange has two values and follows from the type: just the exact type "SDR" counts as
    // SDR. DOVIWithSDR is therefore HDR, although its name ends in SDR.
    EXPECT_EQ(list.streams[0]["VideoRange"], std::string(type) == "SDR" ? "SDR" : "HDR");
  }
}

TEST(JellyfinMediaStreams, VideoMembers) {
  // Of two video streams one is listed. The empty Codec expected below shows that it is the first,
  // since the second has h264.
  const auto list = media_streams(
      with_streams(R"({"id":1,"streamType":1,"scanType":"interlaced","frameRate":25,"bitDepth":10},
                      {"id":2,"streamType":1,"codec":"h264"})"),
      false, false);
  ASSERT_EQ(list.streams.size(), 1u);
  const Record& v = list.streams[0];
  // Whole records are compared as text, so an unexpected extra member fails as well as a missing
  // one. Parsing and writing the expected literal puts both sides through the same writer. The
  // integer frame rate 25 must come out as the floating-point number 25.0.
  EXPECT_EQ(write_record(v), write_record(Record::parse(R"({"Index":0,"Type":"Video","Codec":"",
      "IsDefault":true,"IsInterlaced":true,"IsForced":false,"IsHearingImpaired":false,
      "IsExternal":false,"IsTextSubtitleStream":false,"SupportsExternalStream":false,
      "VideoRange":"SDR","VideoRangeType":"SDR","AudioSpatialFormat":"None","BitDepth":10,
      "RealFrameRate":25.0,"AverageFrameRate":25.0})")));
}

// Streams of one part: video, sound, then subtitle tracks of every delivery kind.
constexpr const char* kSubtitles = R"(
  {"id":1,"streamType":1,"codec":"hevc","width":3840,"height":2160},
  {"id":2,"streamType":2,"codec":"eac3","channels":6,"selected":true},
  {"id":30,"streamType":3,"codec":"srt","displayTitle":"English","languageCode":"eng"},
  {"id":31,"streamType":3,"codec":"srt","key":"/library/streams/31","displayTitle":"Side"},
  {"id":32,"streamType":3,"codec":"ass","key":"/library/streams/32","displayTitle":"Side ASS"},
  {"id":33,"streamType":3,"codec":"dvd_subtitle","displayTitle":"DVD"},
  {"id":34,"streamType":3,"codec":"hdmv_pgs_subtitle","displayTitle":"PGS","default":true},
  {"id":35,"streamType":3,"codec":"ass","displayTitle":"Signs","forced":true})";

TEST(JellyfinMediaStreams, SubtitleDeliveryForDirectPlay) {
  const auto title = with_streams(kSubtitles);
  const std::string id = item_id("1");
  const auto list = media_streams(title, false, false);
  // In a direct play list no track is left out, not even the picture subtitles, so the indexes run
  // through all eight streams.
  EXPECT_EQ(column(list, "Index"),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  // The two tracks with a key are files beside the video and go out as External; those without one
  // sit inside the file and are Embed.
  EXPECT_EQ(column(list, "DeliveryMethod"),
            (std::vector<std::string>{"-", "-", "\"Embed\"", "\"External\"", "\"External\"",
                                      "\"Embed\"", "\"Embed\"", "\"Embed\""}));
  // Codec names what the client receives. The srt sidecar is delivered as WebVTT and says so,
  // while the embedded srt track keeps its source codec. An ass sidecar stays ass.
  EXPECT_EQ(column(list, "Codec"),
            (std::vector<std::string>{"\"hevc\"", "\"eac3\"", "\"srt\"", "\"webvtt\"", "\"ass\"",
                                      "\"dvd_subtitle\"", "\"hdmv_pgs_subtitle\"", "\"ass\""}));
  // The number after Subtitles counts subtitle streams from zero, not MediaStreams entries: track
  // 31 is the second subtitle, so it is 1 in the address although its index is 3.
  EXPECT_EQ(list.streams[3]["DeliveryUrl"],
            "/Videos/" + id + "/" + id + "/Subtitles/1/0/Stream.vtt");
  EXPECT_EQ(list.streams[4]["DeliveryUrl"],
            "/Videos/" + id + "/" + id + "/Subtitles/2/0/Stream.ass");
  EXPECT_EQ(list.streams[3]["IsExternal"], true);
  EXPECT_EQ(list.streams[2]["IsExternal"], false);
  EXPECT_FALSE(list.streams[2].contains("DeliveryUrl"));
  EXPECT_EQ(list.streams[2]["Title"], list.streams[2]["DisplayTitle"]);
  EXPECT_EQ(list.streams[5]["IsTextSubtitleStream"], false);
  EXPECT_EQ(list.streams[7]["IsForced"], true);
  // plex_ids runs parallel to streams: the id at position n belongs to the stream with Index n.
  EXPECT_EQ(list.plex_ids, (std::vector<std::uint64_t>{1, 2, 30, 31, 32, 33, 34, 35}));
}

TEST(JellyfinMediaStreams, SubtitleDeliveryInAnEnhancedStream) {
  const auto title = with_streams(kSubtitles);
  const std::string id = item_id("1");
  for (const bool ass_as_webvtt : {false, true}) {
    SCOPED_TRACE(ass_as_webvtt);
    const auto list = media_streams(title, true, ass_as_webvtt);
    // The DVD track is not listed and takes no index: the PGS track moves down by one.
    EXPECT_EQ(column(list, "Index"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(list.plex_ids, (std::vector<std::uint64_t>{1, 2, 30, 31, 32, 34, 35}));
    // Text that can travel as WebVTT is Hls, whether it came from the file or from a sidecar. The
    // ass tracks join it when ass_as_webvtt is set and are otherwise fetched outside the stream.
    // The PGS track is Encode, because it is burnt into the picture.
    EXPECT_EQ(column(list, "DeliveryMethod"),
              (std::vector<std::string>{"-", "-", "\"Hls\"", "\"Hls\"",
                                        ass_as_webvtt ? "\"Hls\"" : "\"External\"", "\"Encode\"",
                                        ass_as_webvtt ? "\"Hls\"" : "\"External\""}));
    // The enhanced list calls this codec pgssub, where the direct play list keeps
    // hdmv_pgs_subtitle.
    EXPECT_EQ(list.streams[5]["Codec"], "pgssub");
    if (!ass_as_webvtt) {
      EXPECT_EQ(list.streams[4]["DeliveryUrl"],
                "/Videos/" + id + "/" + id + "/Subtitles/2/0/Stream.ass");
      // The address still counts the unlisted DVD track: track 35 is the sixth subtitle of the
      // source, so it is 5, while its index in this list is 6. An embedded track is served as
      // Live.ass and a sidecar as Stream.ass.
      EXPECT_EQ(list.streams[6]["DeliveryUrl"],
                "/Videos/" + id + "/" + id + "/Subtitles/5/0/Live.ass");
      EXPECT_EQ(list.streams[6]["Codec"], "ass");
    }
  }
  // The result is the Plex id and whether the stream is a subtitle. Index 5 means track 34 in the
  // enhanced list but 33 in the direct play list, so the flag passed must match the list the
  // client was given. The enhanced list ends at 6, so 7 finds nothing.
  EXPECT_EQ(plex_stream(title, true, 5), std::make_pair(std::uint64_t{34}, true));
  EXPECT_EQ(plex_stream(title, false, 5), std::make_pair(std::uint64_t{33}, true));
  EXPECT_EQ(plex_stream(title, true, 1), std::make_pair(std::uint64_t{2}, false));
  EXPECT_FALSE(plex_stream(title, true, 7));
}

TEST(JellyfinMediaStreams, TwoPartTitlesHaveNoHlsText) {
  auto title = with_streams(kSubtitles);
  // Repeating the same part makes a two-part title. The ids expected below appear once, so the
  // streams of the second part are not added to the list.
  title.media[0].parts.push_back(title.media[0].parts[0]);
  const auto list = media_streams(title, true, false);
  // Text tracks go outside the stream; the PGS track cannot be burnt in from two files.
  EXPECT_EQ(column(list, "DeliveryMethod"),
            (std::vector<std::string>{"-", "-", "\"External\"", "\"External\"", "\"External\"",
                                      "\"External\""}));
  EXPECT_EQ(list.plex_ids, (std::vector<std::uint64_t>{1, 2, 30, 31, 32, 35}));
  // Position 4 is the PGS track, which can be burnt in a one-part title; the second part takes
  // that answer away.
  EXPECT_FALSE(pgs_ordinal(title, 4));
  const auto r = source(title, {.plan = enhanced()});
  // With no text track inside the stream the address is the plain index playlist, not the master
  // one.
  EXPECT_TRUE(std::string(r["TranscodingUrl"]).starts_with("/v1/enhanced/plex-1/index.m3u8?"));
}

TEST(JellyfinMediaSource, DirectPlayRecord) {
  const auto title = title_from(R"({"ratingKey":"i_aaaaaaaaaaaaaaab","title":"Home","Media":[{
      "Part":[{"id":1,"key":"/x/file.MP4","Stream":[{"id":1,"streamType":2,"codec":"aac"}]}]}]})");
  const Record r = source(title);
  EXPECT_EQ(r["Path"], "/Videos/66696c65000000000000000000000001/stream.mp4");
  EXPECT_EQ(r["SupportsDirectPlay"], true);
  EXPECT_EQ(r["SupportsTranscoding"], false);
  EXPECT_EQ(r["TranscodingSubProtocol"], "http");
  // This title has sound alone, so the default audio stream is at index 0.
  EXPECT_EQ(r["DefaultAudioStreamIndex"], 0);
  // Facts the title does not give are left out of the record, not written as zero or null.
  for (const char* absent : {"Size", "RunTimeTicks", "TranscodingUrl", "TranscodingContainer",
                             "DefaultSubtitleStreamIndex", "VorelanDevice"}) {
    EXPECT_FALSE(r.contains(absent)) << absent;
  }
}

TEST(JellyfinMediaSource, CopyStreamWhenTheSoundNeedsConverting) {
  const auto ac3 = with_streams(std::string(kVideo) + R"(,{"id":2,"streamType":2,"codec":"ac3"},
      {"id":3,"streamType":2,"codec":"aac","default":true})");
  // The first stream marked default is what plays; aac needs no conversion.
  EXPECT_FALSE(needs_sound_conversion(ac3));
  // The selected mark picks the playing stream just as default does, and the codec is recognised
  // in upper case.
  const auto dts = with_streams(std::string(kVideo) + R"(,{"id":2,"streamType":2,"codec":"aac"},
      {"id":3,"streamType":2,"codec":"DTS","selected":true})");
  EXPECT_TRUE(needs_sound_conversion(dts));
  const Record copy = source(dts, {.play_session = "00ff"});
  // The audio parameter is the place among the audio streams. The DTS stream is the second of
  // them, so it is 1, while its MediaStreams index is 2.
  EXPECT_EQ(copy["TranscodingUrl"],
            "/Videos/706c6578000000000000000000000001/original/start.m3u8?session=00ff&audio=1");
  EXPECT_EQ(copy["TranscodingContainer"], "ts");
  EXPECT_EQ(copy["TranscodingSubProtocol"], "hls");
  EXPECT_EQ(copy["SupportsTranscoding"], true);
  EXPECT_EQ(copy["SupportsDirectPlay"], false);
  EXPECT_FALSE(copy.contains("Path"));
  // Without a play session the same title plays directly.
  EXPECT_TRUE(source(dts).contains("Path"));

  const auto hevc = with_streams(R"({"id":1,"streamType":1,"codec":"hevc","width":1,"height":1},
      {"id":2,"streamType":2,"codec":"truehd"})");
  EXPECT_EQ(source(hevc, {.play_session = "s"})["TranscodingContainer"], "mp4");

  // A missing part of the question means no conversion: the last three rows lack the audio codec,
  // the audio stream and the video stream in turn. Upper-case codec names are used here too.
  const std::pair<std::string, bool> sounds[] = {
      {R"({"id":1,"streamType":1,"codec":"VP9","width":1,"height":1},{"id":2,"streamType":2,"codec":"FLAC"})",
       false},
      {R"({"id":1,"streamType":1,"codec":"av1","width":1,"height":1},{"id":2,"streamType":2,"codec":"pcm"})",
       true},
      {R"({"id":1,"streamType":1,"codec":"mpeg2video","width":1,"height":1},{"id":2,"streamType":2,"codec":"ac3"})",
       false},
      {R"({"id":1,"streamType":1,"codec":"h264","width":1,"height":1},{"id":2,"streamType":2})",
       false},
      {R"({"id":1,"streamType":1,"codec":"h264","width":1,"height":1})", false},
      {R"({"id":2,"streamType":2,"codec":"ac3"})", false},
  };
  for (const auto& [streams, converts] : sounds) {
    EXPECT_EQ(needs_sound_conversion(with_streams(streams)), converts) << streams;
  }
}

TEST(JellyfinMediaSource, EnhancedStreamAddresses) {
  const auto plex =
      with_streams(R"({"id":1,"streamType":1,"codec":"h264","width":1920,"height":1080,
      "frameRate":23.976},{"id":2,"streamType":2,"codec":"aac"})");
  // The same title under another key: a Plex key of 1 becomes plex-1 in the address, while a key
  // that starts with i_ is used as it stands.
  auto folder = plex;
  folder.rating_key = "i_aaaaaaaaaaaaaaab";
  enhancer::Recipe recipe;
  // The query text is taken from the recipe itself, so these cases check how the address is put
  // together and not how a recipe is written.
  const std::string q = recipe.query();

  // The title is held by pointer, so plex and folder must outlive the cases; the recipe is a copy,
  // and later changes to a local one do not reach it.
  struct Case {
    const plex::Metadata* title;
    enhancer::Recipe recipe;
    MediaSourceOptions options;
    std::string url;
  };
  // Slot 2 shows up twice, as ~2 after the id and in the recipe's own query. The tv recipe changes
  // the playlist name to master. A start of zero adds no parameter, and other starts are written
  // with three decimals, so 12.5 becomes 12.500.
  enhancer::Recipe slot2 = recipe;
  slot2.slot = 2;
  enhancer::Recipe tv = recipe;
  tv.tv = true;
  const Case cases[] = {
      {&plex, recipe, {}, "/v1/enhanced/plex-1/index.m3u8?" + q},
      {&plex, slot2, {}, "/v1/enhanced/plex-1~2/index.m3u8?" + slot2.query()},
      {&folder, recipe, {}, "/v1/enhanced/i_aaaaaaaaaaaaaaab/index.m3u8?" + q},
      {&plex, tv, {}, "/v1/enhanced/plex-1/master.m3u8?" + tv.query()},
      {&plex, recipe, {.start_sec = 0.0}, "/v1/enhanced/plex-1/index.m3u8?" + q},
      {&plex, recipe, {.start_sec = 12.5}, "/v1/enhanced/plex-1/index.m3u8?" + q + "&start=12.500"},
      {&plex,
       recipe,
       {.start_sec = 754.25},
       "/v1/enhanced/plex-1/index.m3u8?" + q + "&start=754.250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    MediaSourceOptions options = c.options;
    options.plan = enhanced(c.recipe);
    // A play session never turns an enhanced stream into a copy stream.
    options.play_session = "s";
    const Record r = source(*c.title, options);
    EXPECT_EQ(r["TranscodingUrl"], c.url);
    EXPECT_EQ(r["TranscodingContainer"], "mp4");
    EXPECT_EQ(r["SupportsTranscoding"], true);
    EXPECT_FALSE(r.contains("Path"));
  }

  // A one-part title with HLS text is a master playlist; an embedded ASS track read as WebVTT
  // adds "assvtt".
  const auto subs = with_streams(std::string(kVideo) + R"(,{"id":3,"streamType":3,"codec":"ass"})");
  const Record with_ass = source(subs, {.plan = enhanced(), .ass_as_webvtt = true});
  EXPECT_EQ(with_ass["TranscodingUrl"], "/v1/enhanced/plex-1/master.m3u8?" + q + "&assvtt=1");
  // The same title without the WebVTT option has no text inside the stream, so it falls back to
  // the index playlist.
  EXPECT_EQ(source(subs, {.plan = enhanced()})["TranscodingUrl"],
            "/v1/enhanced/plex-1/index.m3u8?" + q);
}

TEST(JellyfinMediaSource, EnhancedFrameRates) {
  const auto title = with_streams(R"({"id":1,"streamType":1,"codec":"h264","width":1,"height":1,
      "frameRate":23.976})");
  const auto rate = [&](enhancer::Recipe recipe) {
    return source(title, {.plan = enhanced(recipe)})["MediaStreams"][0]["RealFrameRate"];
  };
  enhancer::Recipe interpolate;
  interpolate.interpolate = true;
  // The factor is in tenths: 25 means 2.5 times, and 23.976 * 2.5 = 59.94. The product may differ
  // in its last bits, hence the tolerant comparison. A factor of 10 is 1.0 and leaves the rate as
  // it was.
  interpolate.interpolate_tenths = 25;
  EXPECT_DOUBLE_EQ(rate(interpolate).get<double>(), 59.94);
  interpolate.interpolate_tenths = 10;
  EXPECT_EQ(rate(interpolate), 23.976);
  enhancer::Recipe fields;
  // One frame per field doubles the rate. Doubling a floating-point number is exact, so a plain
  // comparison will do.
  fields.field_rate = true;
  EXPECT_EQ(rate(fields), 23.976 * 2);
  EXPECT_EQ(rate({}), 23.976);
  // Direct play keeps the source's rate whatever the recipe would have said.
  EXPECT_EQ(source(title)["MediaStreams"][0]["AverageFrameRate"], 23.976);
}

TEST(JellyfinMediaSource, BurnChoices) {
  const auto title = with_streams(kSubtitles);
  // Nothing asked: the default track is the embedded PGS one, the fifth subtitle stream and
  // the third of those inside the file.
  EXPECT_EQ(burn_choice(title, std::nullopt), 2u);
  // pgs_ordinal is asked by place among all subtitle streams, burn_choice by MediaStreams index.
  // Both answer with the place among the embedded ones: 30, 33, 34, so 2.
  EXPECT_EQ(pgs_ordinal(title, 4), 2u);
  EXPECT_FALSE(pgs_ordinal(title, 1));  // a sidecar file
  EXPECT_FALSE(pgs_ordinal(title, 3));  // a DVD track
  EXPECT_FALSE(pgs_ordinal(title, 9));
  // Asked by MediaStreams index of the enhanced list: 5 is the PGS track, 2 a text track.
  EXPECT_EQ(burn_choice(title, 5), 2u);
  // A track asked for by index that cannot be burnt gives nothing. It must not fall back to the
  // default PGS track, or the client would see subtitles it did not choose.
  EXPECT_FALSE(burn_choice(title, 2));
  EXPECT_FALSE(burn_choice(title, 1));
  EXPECT_FALSE(burn_choice(title, -1));
  EXPECT_FALSE(burn_choice(title, 7));

  // A default track that is text is not burnt in either.
  const auto text_default = with_streams(
      std::string(kVideo) + R"(,{"id":3,"streamType":3,"codec":"srt","default":true})");
  EXPECT_FALSE(burn_choice(text_default, std::nullopt));
  EXPECT_FALSE(burn_choice(with_streams(kVideo), 1));
}

TEST(JellyfinMediaSource, AudioChoices) {
  const auto title = with_streams(std::string(kVideo) + R"(,{"id":2,"streamType":2,"codec":"aac"},
      {"id":3,"streamType":2,"codec":"ac3","default":true})");
  EXPECT_EQ(audio_choice(title, std::nullopt), 1u);
  EXPECT_EQ(audio_choice(title, 1), 0u);
  // Unlike burn_choice, audio_choice falls back to the default stream when the index is no audio
  // stream: 0 is the video and 9 is past the end, so both give the ac3 stream at ordinal 1.
  EXPECT_EQ(audio_choice(title, 0), 1u);
  EXPECT_EQ(audio_choice(title, 9), 1u);
  // Without any audio the answer is 0, not an empty value.
  EXPECT_EQ(audio_choice(with_streams(kVideo), std::nullopt), 0u);
  // The record carries the MediaStreams index, so the stream with ordinal 1 is 2 here, after the
  // video and the aac stream.
  EXPECT_EQ(source(title)["DefaultAudioStreamIndex"], 2);
}

TEST(JellyfinMediaSource, DeviceSteps) {
  Record r = Record::object();
  // Without a lift answer nothing is written, even though a height is given.
  put_device_steps(r, 2160, std::nullopt);
  EXPECT_FALSE(r.contains("VorelanDevice"));
  put_device_steps(r, 2160, true);
  EXPECT_EQ(write_record(r), R"({"VorelanDevice":{"Lift":true,"Upscale":2160}})");
  Record list = Record::array();
  // A record that is not an object has no members to add to and must be left unchanged.
  put_device_steps(list, 1080, false);
  EXPECT_EQ(list, Record::array());
}

}  // namespace
}  // namespace keel::server::jellyfin::dto
