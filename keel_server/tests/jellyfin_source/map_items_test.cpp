/*
 * Checks how Jellyfin's JSON becomes Plex-style metadata: single streams, whole items, their dates
 * and their media sources. Small helpers parse a piece of JSON and run one mapping, and the tests
 * compare the resulting fields. Input of the wrong type or out of range mostly leaves its field
 * absent, and the tables fix where that line runs. Nothing here uses a network, a clock or state
 * shared between tests.
 */
#include <gtest/gtest.h>

#include "keel/server/jellyfin_source/items.hpp"

namespace keel::server::jellyfin_source::map {
namespace {

using core::json::Value;
using plex::Metadata;
using plex::Stream;

// The id goes in with capital letters and is expected back in lower case, so the tests notice if
// it is passed through unchanged.
constexpr std::string_view kId = "0123456789ABCDEF0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef";

// value() throws on text that does not parse, so a typing mistake in a test fails there and is not
// taken for a mapping result.
Value parse(std::string_view text) { return core::json::parse(text).value(); }

// Builds an object with the valid id plus the given members, adding the comma only when there are
// some. ASSERT cannot be used in a function that returns a value, so a failed mapping is reported
// with EXPECT and an empty Metadata is returned.
Metadata map_item(std::string_view extra) {
  auto v = parse(std::string("{\"Id\":\"") + std::string(kId) + "\"" + (extra.empty() ? "" : ",") +
                 std::string(extra) + "}");
  auto m = metadata(v);
  EXPECT_TRUE(m) << extra;
  return m.value_or(Metadata{});
}

// Item id and source id are fixed to "item1" and "S"; they matter only for the key of an external
// subtitle. The two numbers are the indexes of the chosen audio and subtitle streams.
std::optional<Stream> map_stream(std::string_view json, std::optional<std::int64_t> audio = {},
                                 std::optional<std::int64_t> sub = {}) {
  return streams(parse(json), "item1", "S", audio, sub);
}

// ---- streams ---------------------------------------------------------------------------

TEST(UpstreamStreams, SkippedElements) {
  // An element is skipped when it is no object, when its type is not exactly one of the known
  // names, or when its index is missing, negative or not an integer. Even 1.0 and "1" are refused
  // as an index.
  for (std::string_view s :
       {R"([])", R"(5)", R"({"Type":"Audio","Index":-1})", R"({"Type":"Audio","Index":1.0})",
        R"({"Type":"Data","Index":0})", R"({"Type":"EmbeddedImage","Index":0})",
        R"({"Type":"audio","Index":0})", R"({"Type":"Audio"})",
        R"({"Type":"Audio","Index":"1"})"}) {
    EXPECT_FALSE(map_stream(s)) << s;
  }
}

TEST(UpstreamStreams, BareAudioStreamHasOnlyItsFlags) {
  // The whole struct is compared, so a field that is filled without any input for it fails the
  // test too.
  Stream want;
  want.stream_type = 2;
  want.id = 2;
  want.forced = false;
  want.is_default = false;
  want.selected = false;
  EXPECT_EQ(map_stream(R"({"Type":"Audio","Index":2})"), want);
}

// Numbers follow a few rules. A width of 0 is absent and 1920.4 becomes 1920. Bit rates go from
// bits to kilobits with the rest dropped, so 640000 gives 640 and 999 gives 0, not absent. A
// RealFrameRate of 0 still hides the average rate, which is used only when the real one is
// missing. A bit depth of 256 is left out.
TEST(UpstreamStreams, FieldRules) {
  struct Case {
    std::string_view json;
    std::function<bool(const Stream&)> check;
  };
  // The pixel shape is worked out for anamorphic video only. With 720 by 480 shown at 16:9 it is
  // (16 x 480) : (9 x 720), that is 7680:6480, or 32:27 in lowest terms. Spaces around the numbers
  // are allowed, but "16/9" is not read. Chroma subsampling comes from the digits in the pixel
  // format in either case, and nv12, which has none of that form, gives nothing.
  const Case cases[] = {
      {R"({"Type":"Subtitle","Index":0,"Codec":"SubRip"})",
       [](auto& s) { return s.codec == "srt"; }},
      {R"({"Type":"Audio","Index":0,"Codec":"PCM_S24LE"})",
       [](auto& s) { return s.codec == "pcm"; }},
      {R"({"Type":"Video","Index":0,"Codec":"HEVC"})", [](auto& s) { return s.codec == "hevc"; }},
      {R"({"Type":"Audio","Index":0,"Codec":"DTS"})", [](auto& s) { return s.codec == "dca"; }},
      {R"({"Type":"Subtitle","Index":0,"Codec":"hdmv_pgs_subtitle"})",
       [](auto& s) { return s.codec == "pgs"; }},
      {R"({"Type":"Subtitle","Index":0,"Codec":"dvd_subtitle"})",
       [](auto& s) { return s.codec == "vobsub"; }},
      {R"({"Type":"Subtitle","Index":0,"Codec":"vtt"})",
       [](auto& s) { return s.codec == "webvtt"; }},
      {R"({"Type":"Video","Index":0,"Width":0})", [](auto& s) { return !s.width; }},
      {R"({"Type":"Video","Index":0,"Width":1920.4})", [](auto& s) { return s.width == 1920u; }},
      {R"({"Type":"Audio","Index":0,"BitRate":640000})", [](auto& s) { return s.bitrate == 640u; }},
      {R"({"Type":"Audio","Index":0,"BitRate":999})", [](auto& s) { return s.bitrate == 0u; }},
      {R"({"Type":"Video","Index":0,"RealFrameRate":0,"AverageFrameRate":23.976})",
       [](auto& s) { return !s.frame_rate; }},
      {R"({"Type":"Video","Index":0,"AverageFrameRate":23.976})",
       [](auto& s) { return s.frame_rate == 23.976; }},
      {R"({"Type":"Audio","Index":0,"Title":"Commentary","DisplayTitle":"Commentary - English - AAC"})",
       [](auto& s) {
         // A title already contained in the display title stands alone. Otherwise the display
         // title is added in brackets, and an empty title gives way to it altogether.
         return s.extended_display_title == "Commentary" &&
                s.display_title == "Commentary - English - AAC";
       }},
      {R"({"Type":"Audio","Index":0,"Title":"Commentary","DisplayTitle":"English - AAC"})",
       [](auto& s) { return s.extended_display_title == "Commentary (English - AAC)"; }},
      {R"({"Type":"Audio","Index":0,"Title":"","DisplayTitle":"English"})",
       [](auto& s) { return s.extended_display_title == "English"; }},
      {R"({"Type":"Audio","Index":0,"Language":"eng","IsForced":true,"IsDefault":1})",
       [](auto& s) {
         // One language value fills both fields. Only a JSON true counts as a flag, so the 1 for
         // IsDefault reads as false.
         return s.language == "eng" && s.language_code == "eng" && s.forced == true &&
                s.is_default == false;
       }},
      {R"({"Type":"Audio","Index":0,"ColorTransfer":"smpte2084","IsInterlaced":true})",
       [](auto& s) { return !s.color_trc && !s.scan_type; }},
      {R"({"Type":"Video","Index":0,"ColorTransfer":"smpte2084"})",
       [](auto& s) { return s.color_trc == "smpte2084" && s.scan_type == "progressive"; }},
      {R"({"Type":"Video","Index":0,"IsInterlaced":true})",
       [](auto& s) { return s.scan_type == "interlaced"; }},
      {R"({"Type":"Video","Index":0,"VideoRangeType":"DOVIWithHDR10","DvProfile":8,"DvBlSignalCompatibilityId":1})",
       [](auto& s) {
         // Dolby Vision is recognised by the range type or by a profile alone, and on video
         // streams only. Plain HDR10 leaves all three fields absent, not false.
         return s.dovi_present == true && s.dovi_profile == 8 && s.dovi_bl_compat_id == 1;
       }},
      {R"({"Type":"Video","Index":0,"VideoRangeType":"HDR10"})",
       [](auto& s) { return !s.dovi_present && !s.dovi_profile && !s.dovi_bl_compat_id; }},
      {R"({"Type":"Video","Index":0,"DvProfile":5})",
       [](auto& s) { return s.dovi_present == true && s.dovi_profile == 5; }},
      {R"({"Type":"Audio","Index":0,"VideoRangeType":"DOVI","DvProfile":5})",
       [](auto& s) { return !s.dovi_present; }},
      {R"({"Type":"Video","Index":0,"PixelFormat":"yuv420p10le"})",
       [](auto& s) { return s.chroma_subsampling == "4:2:0"; }},
      {R"({"Type":"Video","Index":0,"PixelFormat":"YUVJ444P"})",
       [](auto& s) { return s.chroma_subsampling == "4:4:4"; }},
      {R"({"Type":"Video","Index":0,"PixelFormat":"nv12"})",
       [](auto& s) { return !s.chroma_subsampling; }},
      {R"({"Type":"Video","Index":0,"Width":720,"Height":480,"IsAnamorphic":true,"AspectRatio":" 16 : 9"})",
       [](auto& s) { return s.pixel_aspect_ratio == "32:27"; }},
      {R"({"Type":"Video","Index":0,"Width":720,"Height":480,"IsAnamorphic":false,"AspectRatio":"16:9"})",
       [](auto& s) { return !s.pixel_aspect_ratio; }},
      {R"({"Type":"Video","Index":0,"Width":720,"Height":480,"IsAnamorphic":true,"AspectRatio":"16/9"})",
       [](auto& s) { return !s.pixel_aspect_ratio; }},
      {R"({"Type":"Video","Index":0,"BitDepth":10,"Profile":"Main 10"})",
       [](auto& s) { return s.bit_depth == 10 && s.profile == "main 10"; }},
      {R"({"Type":"Video","Index":0,"BitDepth":256})", [](auto& s) { return !s.bit_depth; }},
      {R"({"Type":"Audio","Index":0,"Channels":6,"SampleRate":48000})",
       [](auto& s) { return s.channels == 6u && s.sampling_rate == 48000u; }},
  };
  for (const auto& c : cases) {
    auto s = map_stream(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_TRUE(c.check(*s)) << c.json;
  }
}

TEST(UpstreamStreams, ExternalSubtitleKeysAndSelection) {
  // The file ending follows the codec: ssa becomes ass, vtt stays vtt, and a missing codec gives
  // srt. An embedded subtitle gets no key at all.
  auto ext = streams(parse(R"({"Type":"Subtitle","Index":5,"Codec":"ssa","IsExternal":true})"),
                     "item1", "src 1/..", std::nullopt, std::nullopt);
  ASSERT_TRUE(ext);
  // The source id is one encoded segment, whatever the upstream server sent.
  EXPECT_EQ(ext->key, "jf:/Videos/item1/src%201%2F../Subtitles/5/0/Stream.ass");
  EXPECT_EQ(map_stream(R"({"Type":"Subtitle","Index":5,"Codec":"vtt","IsExternal":true})")->key,
            "jf:/Videos/item1/S/Subtitles/5/0/Stream.vtt");
  EXPECT_EQ(map_stream(R"({"Type":"Subtitle","Index":5,"IsExternal":true})")->key,
            "jf:/Videos/item1/S/Subtitles/5/0/Stream.srt");
  EXPECT_FALSE(map_stream(R"({"Type":"Subtitle","Index":5,"Codec":"srt"})")->key);

  // Each type is compared with its own choice. Audio stream 2 is not selected although the chosen
  // subtitle is 2, and a video stream is not selected even when its index equals both.
  EXPECT_EQ(map_stream(R"({"Type":"Audio","Index":1})", 1, 1)->selected, true);
  EXPECT_EQ(map_stream(R"({"Type":"Audio","Index":2})", 1, 2)->selected, false);
  EXPECT_EQ(map_stream(R"({"Type":"Subtitle","Index":2})", 1, 2)->selected, true);
  EXPECT_EQ(map_stream(R"({"Type":"Video","Index":1})", 1, 1)->selected, false);
}

// ---- items -----------------------------------------------------------------------------

TEST(UpstreamItems, OnlyItemsWithA32DigitIdMap) {
  // The id has to be a string of exactly 32 hex digits. Without one the whole item is dropped, as
  // no key could be made for it.
  for (std::string_view v : {R"([])", R"({})", R"({"Id":"01234567-89ab-cdef-0123-456789abcdef"})",
                             R"({"Id":"0123456789abcdef0123456789abcde"})",
                             R"({"Id":"0123456789abcdef0123456789abcdef0"})",
                             R"({"Id":"0123456789abcdef0123456789abcdeg"})", R"({"Id":5})"}) {
    EXPECT_FALSE(metadata(parse(v))) << v;
  }
  // With no type and no name the item still maps, as a folder with an empty title. Each image path
  // is built from the lowercased item id and ends in the tag.
  const auto m = map_item(R"("ImageTags":{"Primary":"t1"},"BackdropImageTags":["b1"])");
  EXPECT_EQ(m.rating_key, "jf_" + kLower);
  EXPECT_EQ(m.type, "folder");
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.thumb, "/Items/" + kLower + "/Images/Primary/t1");
  EXPECT_EQ(m.art, "/Items/" + kLower + "/Images/Backdrop/b1");
  EXPECT_TRUE(m.media.empty());
}

TEST(UpstreamItems, TypesAndParentKeys) {
  // Names are matched in their exact case, so "movie" falls through to folder, as does a type
  // without an entry of its own.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"Movie", "movie"},       {"Video", "movie"},       {"MusicVideo", "movie"},
      {"Series", "show"},       {"Season", "season"},     {"Episode", "episode"},
      {"BoxSet", "collection"}, {"Playlist", "playlist"}, {"movie", "folder"},
      {"Folder", "folder"},
  };
  for (auto [t, want] : types) {
    EXPECT_EQ(map_item("\"Type\":\"" + std::string(t) + "\"").type, want) << t;
  }
  const std::string season = R"("SeasonId":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")";
  const std::string series = R"("SeriesId":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB")";
  const std::string a = "jf_" + std::string(32, 'a');
  const std::string b = "jf_" + std::string(32, 'b');
  // An episode has its season as parent and its series as grandparent. A season has the series as
  // parent and no grandparent. A movie gets neither, even when a series id is sent.
  auto ep = map_item(R"("Type":"Episode",)" + season + "," + series);
  EXPECT_EQ(ep.parent_rating_key, a);
  EXPECT_EQ(ep.grandparent_rating_key, b);
  auto se = map_item(R"("Type":"Season",)" + series);
  EXPECT_EQ(se.parent_rating_key, b);
  EXPECT_FALSE(se.grandparent_rating_key);
  auto mv = map_item(R"("Type":"Movie",)" + series);
  EXPECT_FALSE(mv.parent_rating_key);
  EXPECT_FALSE(mv.grandparent_rating_key);
  // A parent id that is not in the 32-digit form leaves the key absent but does not drop the item.
  EXPECT_FALSE(map_item(R"("Type":"Episode","SeasonId":"x","SeriesId":"y")").parent_rating_key);
}

TEST(UpstreamItems, NumberRules) {
  // Ticks are 100 ns, so 10,000 make a millisecond: 72000000000 gives 7200000. A run time of 9999
  // ticks is known but rounds down to 0, while zero, negative or non-integer ticks leave the
  // duration absent.
  EXPECT_EQ(map_item(R"("RunTimeTicks":72000000000)").duration, 7200000u);
  EXPECT_EQ(map_item(R"("RunTimeTicks":9999)").duration, 0u);
  for (std::string_view t : {"0", "-5", "7.5e10", "72000000000.0"}) {
    EXPECT_FALSE(map_item("\"RunTimeTicks\":" + std::string(t)).duration) << t;
  }
  // A fraction is rounded, so 2019.5 gives 2020. The value 4294967296 is one more than 32 bits can
  // hold and is left out, not wrapped to 0.
  EXPECT_EQ(map_item(R"("ProductionYear":2019.5)").year, 2020u);
  EXPECT_EQ(map_item(R"("ProductionYear":2019)").year, 2019u);
  EXPECT_FALSE(map_item(R"("ProductionYear":-3)").year);
  EXPECT_FALSE(map_item(R"("ProductionYear":4294967296)").year);
  EXPECT_FALSE(map_item(R"("ProductionYear":"2019")").year);

  // A played item without a count is seen once. A count above zero is taken as it is, with or
  // without the flag, and unplayed with a count of 0 leaves the field absent.
  EXPECT_EQ(map_item(R"("UserData":{"Played":true})").view_count, 1u);
  EXPECT_FALSE(map_item(R"("UserData":{"Played":false,"PlayCount":0})").view_count);
  EXPECT_EQ(map_item(R"("UserData":{"Played":true,"PlayCount":4})").view_count, 4u);
  EXPECT_EQ(map_item(R"("UserData":{"PlayCount":3})").view_count, 3u);

  // Viewed is the total less the unplayed: 10 less 3 is 7. With 12 unplayed of 10 it stops at 0,
  // as an unsigned difference would wrap. Without an unplayed count nothing is known, so the field
  // stays absent.
  auto watched = map_item(R"("RecursiveItemCount":10,"UserData":{"UnplayedItemCount":12})");
  EXPECT_EQ(watched.viewed_leaf_count, 0u);
  auto plain = map_item(R"("RecursiveItemCount":10)");
  EXPECT_EQ(plain.leaf_count, 10u);
  EXPECT_FALSE(plain.viewed_leaf_count);
  EXPECT_EQ(
      map_item(R"("RecursiveItemCount":10,"UserData":{"UnplayedItemCount":3})").viewed_leaf_count,
      7u);
}

TEST(UpstreamItems, TextsDatesAndLists) {
  auto m = map_item(
      R"("Name":"Film","SortName":"","Overview":"About","PremiereDate":"2021-06-04T00:00:00.0000000Z",)"
      R"("DateCreated":"1970-01-02","OfficialRating":"PG","CommunityRating":7.5,)"
      R"("Studios":[{"Name":"Studio A"},{"Name":"B"}],"Taglines":["Go"],)"
      R"("Genres":["Drama",5,"Action"],"SeasonName":"S1","SeriesName":"Show",)"
      R"("UserData":{"IsFavorite":true,"Rating":8,"LastPlayedDate":"1970-01-01T00:01:00Z",)"
      R"("PlaybackPositionTicks":50000})");
  EXPECT_EQ(m.title, "Film");
  // An empty sort name counts as none, unlike the title, which is empty when missing.
  EXPECT_FALSE(m.title_sort);
  EXPECT_EQ(m.summary, "About");
  EXPECT_EQ(m.originally_available_at, "2021-06-04");
  EXPECT_EQ(m.added_at, 86400);
  EXPECT_EQ(m.last_viewed_at, 60);
  EXPECT_EQ(m.content_rating, "PG");
  EXPECT_EQ(m.audience_rating, 7.5);
  EXPECT_EQ(m.user_rating, 8.0);
  // Only the first studio is kept.
  EXPECT_EQ(m.studio, "Studio A");
  EXPECT_EQ(m.tagline, "Go");
  // The 5 in the list is passed over without losing the genres around it.
  ASSERT_EQ(m.genres.size(), 2u);
  EXPECT_EQ(m.genres[0], (plex::Tag{std::nullopt, "Drama", std::nullopt, std::nullopt}));
  EXPECT_EQ(m.genres[1].tag, "Action");
  EXPECT_EQ(m.parent_title, "S1");
  EXPECT_EQ(m.grandparent_title, "Show");
  // The position is in ticks as well: 50000 divided by 10,000 is 5 ms.
  EXPECT_EQ(m.view_offset, 5u);
  EXPECT_TRUE(m.favorite);
  // A date cut short is left out, and the text "true" does not make a favourite. User data that is
  // no object is treated as missing.
  EXPECT_FALSE(map_item(R"("PremiereDate":"2021-06")").originally_available_at);
  EXPECT_FALSE(map_item(R"("UserData":{"IsFavorite":"true"})").favorite);
  EXPECT_FALSE(map_item(R"("UserData":[1])").view_count);
}

TEST(UpstreamItems, UnixSeconds) {
  // Fractions of a second and the zone are ignored, so the 10:20:30 with +02:00 and the one with Z
  // give the same number. A day up to 31 is accepted in each month and runs over into the next. In
  // the odd row the plus is allowed and the unreadable hour counts as 0, leaving 1 x 60 + 2 = 62.
  // A year too large for the sum gives nothing, not an overflow.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02", 86400},
      {"2000-02-30", 951868800},  // counts as 2000-03-01
      {"2000-03-01", 951868800},
      {"2000-13-01", std::nullopt},
      {"2000-00-01", std::nullopt},
      {"2000-01-32", std::nullopt},
      {"2021-06-04T10:20:30.5+02:00", 1622802030},
      {"2021-06-04T10:20:30.0000000Z", 1622802030},
      {"1969-12-31T23:59:59", -1},
      {"+1970-01-01Tab:01:02", 62},
      {"2021-06", std::nullopt},
      {"x-01-01", std::nullopt},
      {"2021-06-04-1", std::nullopt},
      {"9223372036854775807-01-01", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(unix_seconds(text), want) << text;
}

TEST(UpstreamItems, MediaSourceToOneMediaWithOnePart) {
  EXPECT_TRUE(map_item(R"("MediaSources":[])").media.empty());

  // Even an empty source makes one media with one part, so the item stays playable. Its missing id
  // is replaced by the item's own id in lower case.
  auto empty = map_item(R"("MediaSources":[{}])");
  ASSERT_EQ(empty.media.size(), 1u);
  ASSERT_EQ(empty.media[0].parts.size(), 1u);
  const auto& p0 = empty.media[0].parts[0];
  EXPECT_EQ(p0.key, "jf:/Videos/" + kLower + "/stream?static=true&mediaSourceId=" + kLower);
  EXPECT_FALSE(p0.file);
  EXPECT_FALSE(p0.container);
  EXPECT_TRUE(p0.streams.empty());

  // Two sources and four streams go in. Only the first source is used, and its Data stream is
  // dropped, which leaves three.
  auto m = map_item(
      R"("MediaSources":[{"Id":"Src-1","Path":"/m/a.mkv","Container":"mkv,webm","Size":123456789012,)"
      R"("RunTimeTicks":600000000,"DefaultAudioStreamIndex":1,"MediaStreams":[)"
      R"({"Type":"Audio","Index":1,"Codec":"aac"},{"Type":"Data","Index":2},)"
      R"({"Type":"Video","Index":0,"Codec":"h264","Width":1920,"Height":1080},)"
      R"({"Type":"Video","Index":3,"Codec":"mjpeg","Width":320,"Height":240}]},{"Id":"other"}])");
  ASSERT_EQ(m.media.size(), 1u);
  const auto& media = m.media[0];
  // The first name of the list "mkv,webm".
  EXPECT_EQ(media.container, "mkv");
  // Codec and size come from the h264 stream, not from the later mjpeg one of 320 by 240.
  EXPECT_EQ(media.video_codec, "h264");
  EXPECT_EQ(media.width, 1920u);
  EXPECT_EQ(media.height, 1080u);
  EXPECT_FALSE(media.video_resolution);
  const auto& part = media.parts.at(0);
  EXPECT_EQ(part.key, "jf:/Videos/" + kLower + "/stream?static=true&mediaSourceId=Src-1");
  EXPECT_EQ(part.file, "/m/a.mkv");
  EXPECT_EQ(part.size, 123456789012u);
  // 600000000 ticks divided by 10,000 are 60000 ms.
  EXPECT_EQ(part.duration, 60000u);
  EXPECT_EQ(part.container, "mkv");
  ASSERT_EQ(part.streams.size(), 3u);
  // Selected because its index equals DefaultAudioStreamIndex. The streams keep the order they
  // were sent in, so the video stream with index 0 comes second.
  EXPECT_EQ(part.streams[0].selected, true);
  EXPECT_EQ(part.streams[1].id, 0u);
  // FNV-1a 64 of "Src-1" with the top bit set.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : std::string_view("Src-1")) {
    // The cast matters where char is signed: a byte above 127 would otherwise be extended with
    // ones and change the upper bits. The multiplication is meant to wrap at 64 bits.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // The id depends only on the source id, so the same source gets the same part id each time it is
  // mapped.
  EXPECT_EQ(part.id, h | (1ull << 63));

  // A path counts as a file only when the source is not read over Http; a URL in its place is left
  // out.
  EXPECT_FALSE(map_item(R"("MediaSources":[{"Path":"http://x/a.mkv","Protocol":"Http"}])")
                   .media[0]
                   .parts[0]
                   .file);
  EXPECT_EQ(
      map_item(R"("MediaSources":[{"Path":"/a.mkv","Protocol":"File"}])").media[0].parts[0].file,
      "/a.mkv");
  // A source id of any shape stays inside the query value.
  EXPECT_EQ(map_item(R"("MediaSources":[{"Id":"a&b=c d"}])").media[0].parts[0].key,
            "jf:/Videos/" + kLower + "/stream?static=true&mediaSourceId=a%26b%3Dc%20d");
}

}  // namespace
}  // namespace keel::server::jellyfin_source::map
