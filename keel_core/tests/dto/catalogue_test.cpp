/*
 * Pins the exact JSON that catalogue records are written as, along with the member types, paths
 * and state rule behind them. Most tests fill a record, pass it through to_json and write_compact,
 * and compare whole strings, so member order, nulls and left-out members all count. The rest check
 * how shared and compact members copy and compare, how a content rectangle is read, and how the
 * states of parts fold into one item state. The two ids at the top are spelt out again inside the
 * expected strings, so a change to either must be made in both places.
 */
#include "keel/core/dto/catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keel::core::dto {
namespace {

// Dereferenced at once, so the text has to be a valid id: the prefix and then sixteen base32
// characters. The repeated letters make each id easy to find in the long expected strings.
const ItemId kItem = *ItemId::parse("i_aaaaaaaaaaaaaaaa");
const PartId kPart = *PartId::parse("p_bbbbbbbbbbbbbbbb");

// The compact form has no spaces between tokens, which lets the tests compare it byte for byte or
// search it for a member and its value.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Leaves bit_rate_bps, interlaced and both sar members at their defaults, so the written form has
// a null bit rate and ends at pix_fmt. VideoRecordOmittedMembers and FullLibraryRecord spell these
// values out as text and must change along with them.
VideoRecord hevc_video() {
  VideoRecord v;
  v.codec = "hevc";
  v.profile = "Main 10";
  v.width = 3840;
  v.height = 1920;
  v.fps = 60.0;
  v.fps_num = 60;
  v.fps_den = 1;
  v.bit_depth = 10;
  v.hdr = HdrFormat::Hdr10;
  v.pix_fmt = "yuv420p10le";
  return v;
}

// Sets no media_path, so to_json builds one from the part's id and the item id it is given. That
// is why the tests pass kItem as a second argument. The state is left at its default, which is
// written as ready.
PartRecord bare_part() {
  return PartRecord{.id = kPart,
                    .file_name = "clip.mkv",
                    .playable = {.mode = ServingMode::Pending, .mime = "video/x-matroska"}};
}

// A shared member reads like an optional, compares by value, and a change to one copy never
// shows in another.
TEST(CatalogueTest, SharedValueCopiesOnChange) {
  // An empty holder behaves as an empty std::optional does: false in a condition, equal to
  // nullopt, and value() throws the same exception type.
  SharedValue<VideoRecord> none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(none.value_or(VideoRecord{.codec = "x"}).codec, "x");

  SharedValue<VideoRecord> part_video = VideoRecord{.codec = "h264", .width = 64};
  SharedValue<VideoRecord> item_video = part_video;  // shared
  // as_const keeps both reads on the const path. The non-const arrow has to give a writer its own
  // copy, as the write below shows, so using non-const access here could part the two before their
  // addresses are compared.
  EXPECT_EQ(&*std::as_const(item_video), &*std::as_const(part_video));

  // The write must separate item_video first: part_video goes on reading 64 while item_video reads
  // 128.
  item_video->width = 128;
  EXPECT_EQ(part_video->width, 64u);
  EXPECT_EQ(item_video->width, 128u);
  EXPECT_FALSE(item_video == part_video);
  item_video->width = 64;
  EXPECT_TRUE(item_video == part_video);  // equal by value, though no longer shared

  // An optional that holds a record converts to a filled holder, and reset() empties it again.
  SharedValue<VideoRecord> from_optional(std::optional<VideoRecord>(VideoRecord{.codec = "av1"}));
  EXPECT_EQ(from_optional->codec, "av1");
  from_optional.reset();
  EXPECT_FALSE(from_optional.has_value());
}

// A part's video facts read in place inside what holds them (its file's probe result): the
// holder lives while a record points into it, and records compare by value either way.
TEST(CatalogueTest, SharedFactsReadInsideTheirHolder) {
  SharedFacts<VideoRecord> none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(none.value_or(VideoRecord{.codec = "x"}).codec, "x");

  // The int stands before the video, so the video's address differs from the holder's. A pointer
  // taken to the holder instead of the member would show up in the address check below.
  struct Holder {
    int other = 0;
    VideoRecord video{.codec = "h264", .width = 64};
  };
  auto holder = std::make_shared<const Holder>();
  // A weak pointer sees whether the holder is alive without keeping it alive, so expired() depends
  // on the records alone once the local pointer is reset.
  std::weak_ptr<const Holder> watch = holder;
  PartRecord part{.id = *PartId::parse("p_aaaaaaaaaaaaaaaa")};
  // Takes two things: the owner to keep alive and the object inside it to read. This is the same
  // idea as the aliasing constructor of std::shared_ptr.
  part.video = SharedFacts<VideoRecord>(holder, holder->video);
  holder.reset();
  // An ASSERT and not an EXPECT, because lock() on an expired pointer gives null and the next line
  // reads through it.
  ASSERT_FALSE(watch.expired());  // the record keeps it
  // The pointer from lock() is a temporary that lasts to the end of the full expression, so the
  // holder stays alive while the address is taken.
  EXPECT_EQ(&*part.video, &watch.lock()->video);

  ItemRecord item{.id = *ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  item.video = part.video;
  // Assigning from one record to another copies the pointer and not the facts: both read the same
  // object in the holder.
  EXPECT_EQ(&*item.video, &*part.video);
  // Built from a plain record, so it has facts of its own and takes no share in the holder. That
  // lets the comparison show equality by value, and it also means own cannot keep the holder alive
  // at the end.
  SharedFacts<VideoRecord> own = VideoRecord{.codec = "h264", .width = 64};
  EXPECT_TRUE(own == part.video);  // by value
  own = VideoRecord{.codec = "h264", .width = 128};
  EXPECT_FALSE(own == part.video);
  // Two records still keep the holder. One lets go through reset() and the other by assigning
  // nullopt, and the holder may expire after both have done so.
  part.video.reset();
  item.video = std::nullopt;
  EXPECT_TRUE(watch.expired());
}

// Copies of one shared value made and dropped on many threads at once leave it whole (its count
// is atomic; ThreadSanitizer checks this in CI), and the last copy frees it.
TEST(CatalogueTest, SharedValueCopiesOnManyThreads) {
  SharedValue<VideoRecord> shared(VideoRecord{.codec = "hevc", .width = 3840});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Captured by value, so each of the eight threads owns a handle to the one record and goes on
    // copying from that handle.
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        SharedValue<VideoRecord> copy = shared;
        // The move hands the reference on from copy, so both the copying and the moving paths run
        // 2000 times in each thread.
        SharedValue<VideoRecord> moved = std::move(copy);
        // A wrong width ends the whole process from the worker, without using a gtest check off
        // the main thread. Since moved is not const, the arrow is the one a writer uses, so a pass
        // may also make a private copy while other threads hold the value.
        if (moved->width != 3840) std::abort();
      }
    });
  }
  // Joining comes before any further use of the value, and it is needed in any case: destroying a
  // std::thread that is still joinable calls std::terminate.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->codec, "hevc");
  SharedValue<VideoRecord> last = shared;
  // Assigning an empty value lets go of the original handle. The captured handles went with their
  // threads, so last is left alone with the record.
  shared = SharedValue<VideoRecord>();
  last->width = 1920;  // the only owner now: changed in place
  EXPECT_EQ(last->width, 1920u);
}

// The one-pointer members stand in for std::optional<std::string> and std::vector: same reads,
// same comparisons, and copies that never share what one of them changes afterwards.
TEST(CatalogueTest, CompactMembersReadLikeWhatTheyReplace) {
  // An absent text is equal to nullopt and to an empty std::optional, but not to a text of no
  // characters. The check on OptText("") further down shows the other side of that difference.
  OptText none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_TRUE(none == std::optional<std::string>());
  EXPECT_FALSE(none == "");
  EXPECT_EQ(none.value_or("fallback"), "fallback");
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(std::optional<std::string>(none), std::nullopt);

  // The append below goes through the copy, so text must keep its first wording and the two must
  // then compare unequal.
  OptText text = "Checking the file";
  OptText copy = text;
  *copy += " again";
  EXPECT_EQ(*text, "Checking the file");
  EXPECT_TRUE(text == std::string("Checking the file"));
  EXPECT_TRUE(text == std::optional<std::string>("Checking the file"));
  EXPECT_FALSE(text == copy);
  EXPECT_TRUE(OptText("") == "");  // an empty text is still a text
  // Assigning nullopt empties the copy, and assigning from a filled text afterwards fills it again
  // with an equal value.
  copy = std::nullopt;
  EXPECT_FALSE(copy.has_value());
  copy = text;
  EXPECT_TRUE(copy == text);

  // A list that was never filled reads as empty with size 0, so callers need no check before using
  // it.
  RareList<bool> flags;
  EXPECT_TRUE(flags.empty());
  EXPECT_EQ(flags.size(), 0u);
  flags.reserve(4);
  EXPECT_TRUE(flags.empty());  // room alone holds nothing
  EXPECT_TRUE(flags == std::vector<bool>{});
  flags.push_back(true);
  flags.push_back(false);
  // Copied while it holds two flags. The third push goes to other alone, so flags still shows
  // true, false while other has three.
  RareList<bool> other = flags;
  other.push_back(true);
  EXPECT_EQ(flags.view(), (std::vector<bool>{true, false}));
  EXPECT_EQ(other.size(), 3u);
  EXPECT_FALSE(flags == other);
  other.clear();
  EXPECT_TRUE(other.empty());
  // Filled from a vector, the list supports a range-for loop and indexing in the vector's order:
  // eng, then fra.
  RareList<std::string> langs = std::vector<std::string>{"eng", "fra"};
  std::string joined;
  for (const std::string& l : langs) joined += l;
  EXPECT_EQ(joined, "engfra");
  EXPECT_EQ(langs[1], "fra");
  // A list made from an empty vector equals one made from nothing, so equality looks at the
  // elements and not at how the list came about.
  EXPECT_TRUE(RareList<int>(std::vector<int>{}) == RareList<int>());
}

// interlaced is written only when true, and each sar member only when it is not zero. The two sar
// members are judged apart, so 1 and 0 gives sar_num with no sar_den. Readers must take a missing
// member as its default.
TEST(CatalogueTest, VideoRecordOmittedMembers) {
  struct Case {
    bool interlaced;
    std::uint32_t sar_num, sar_den;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {false, 0, 0, ""},
      {false, 4, 3, ",\"sar_num\":4,\"sar_den\":3"},
      {true, 0, 0, ",\"interlaced\":true"},
      {false, 1, 0, ",\"sar_num\":1"},
      {false, 0, 1, ",\"sar_den\":1"},
      {true, 1, 1, ",\"interlaced\":true,\"sar_num\":1,\"sar_den\":1"},
  };
  // Ends after pix_fmt with the brace still open. Each case adds its own tail and then the brace,
  // which also fixes the optional members to the end of the record.
  const std::string head =
      "{\"codec\":\"hevc\",\"profile\":\"Main 10\",\"width\":3840,\"height\":1920,\"fps\":60.0,"
      "\"fps_num\":60,\"fps_den\":1,\"bit_rate_bps\":null,\"bit_depth\":10,\"hdr\":\"hdr10\","
      "\"pix_fmt\":\"yuv420p10le\"";
  for (const auto& c : cases) {
    VideoRecord v = hevc_video();
    v.interlaced = c.interlaced;
    v.sar_num = c.sar_num;
    v.sar_den = c.sar_den;
    EXPECT_EQ(compact(to_json(v)), head + c.tail + "}");
  }
}

// The members that may be absent, such as profile and bit_depth, are still written, as null. hdr
// is left unset too but comes out as sdr, since it has a default value and no absent state.
TEST(CatalogueTest, VideoRecordNullsAndFloats) {
  VideoRecord v;
  v.codec = "h264";
  v.width = 1920;
  v.height = 1080;
  // The double is written with the digits 29.97002997002997, while the exact rate stays in fps_num
  // and fps_den as 30000 over 1001.
  v.fps = 30000.0 / 1001.0;
  v.fps_num = 30000;
  v.fps_den = 1001;
  v.bit_rate_bps = 8000000;
  EXPECT_EQ(compact(to_json(v)),
            "{\"codec\":\"h264\",\"profile\":null,\"width\":1920,\"height\":1080,"
            "\"fps\":29.97002997002997,\"fps_num\":30000,\"fps_den\":1001,"
            "\"bit_rate_bps\":8000000,\"bit_depth\":null,\"hdr\":\"sdr\",\"pix_fmt\":null}");
  // A non-finite value is null even where the member is not optional.
  v.fps = std::numeric_limits<double>::quiet_NaN();
  // JSON has no way to write NaN or infinity. The comma in the search text makes sure that null is
  // the whole value of fps.
  EXPECT_NE(compact(to_json(v)).find("\"fps\":null,"), std::string::npos);
  v.fps = std::numeric_limits<double>::infinity();
  EXPECT_NE(compact(to_json(v)).find("\"fps\":null,"), std::string::npos);
}

// bytes, etag and reason are written as null when unset, but if_decoder is left out entirely. The
// first string has no trace of it and the second has it as the last member.
TEST(CatalogueTest, ServingRecord) {
  ServingRecord s{.mode = ServingMode::Direct, .mime = "video/mp4"};
  EXPECT_EQ(compact(to_json(s)),
            "{\"mode\":\"direct\",\"bytes\":null,\"mime\":\"video/mp4\",\"etag\":null,"
            "\"reason\":null}");
  s.mode = ServingMode::Patched;
  s.bytes = 1000;
  // The quotes are part of the tag itself, as in an HTTP entity tag, so they appear escaped inside
  // the JSON string.
  s.etag = "\"e1\"";
  s.reason = "index moved to the front";
  s.if_decoder = AudioRecord{"aac", 200, "audio/mp4", "\"a1\""};
  EXPECT_EQ(compact(to_json(s)),
            "{\"mode\":\"patched\",\"bytes\":1000,\"mime\":\"video/mp4\",\"etag\":\"\\\"e1\\\"\","
            "\"reason\":\"index moved to the front\",\"if_decoder\":{\"codec\":\"aac\","
            "\"bytes\":200,\"mime\":\"audio/mp4\",\"etag\":\"\\\"a1\\\"\"}}");
}

// These records are filled by position, so swapping two members of the same type in a struct would
// still compile here and show up only in the expected text.
TEST(CatalogueTest, SmallRecords) {
  EXPECT_EQ(compact(to_json(AudioTrackRecord{"aac", 2, "eng"})),
            "{\"codec\":\"aac\",\"channels\":2,\"language\":\"eng\"}");
  EXPECT_EQ(compact(to_json(AudioTrackRecord{"ac3", 6, std::nullopt})),
            "{\"codec\":\"ac3\",\"channels\":6,\"language\":null}");
  // The index appears twice in the output, once as a member and once as the last segment of the
  // path. The record stores the path it is given, so the two 3s have to be kept in step by whoever
  // fills it.
  EXPECT_EQ(
      compact(to_json(SubtitleRecord{3, std::nullopt, "srt", subtitle_path(kItem, kPart, 3)})),
      "{\"index\":3,\"language\":null,\"format\":\"srt\",\"path\":"
      "\"/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/subtitles/3\"}");
  EXPECT_EQ(compact(to_json(ContentRect{0.0, 0.125, 1.0, 0.75})),
            "{\"x\":0.0,\"y\":0.125,\"w\":1.0,\"h\":0.75}");
  // A non-finite number turns only its own member into null; the other three are written as usual.
  EXPECT_EQ(compact(to_json(ContentRect{std::nan(""), 0.5, 1.0, 1.0})),
            "{\"x\":null,\"y\":0.5,\"w\":1.0,\"h\":1.0}");
}

// A part's path nests under its item, so media_path needs both ids while thumb_path needs just the
// item's.
TEST(CatalogueTest, PathsOfAnItem) {
  EXPECT_EQ(thumb_path(kItem), "/v1/items/i_aaaaaaaaaaaaaaaa/thumb");
  EXPECT_EQ(media_path(kItem, kPart),
            "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/media");
}

// Unlike the video record, this one leaves nothing out: a default record still writes all eleven
// members, with null for those that have no value.
TEST(CatalogueTest, StereoRecord) {
  StereoRecord s;
  EXPECT_EQ(compact(to_json(s)),
            "{\"projection\":\"unknown\",\"fov_deg\":null,\"layout\":\"unknown\","
            "\"swap_eyes\":false,\"source\":\"none\",\"projection_source\":\"none\","
            "\"eye_width\":0,\"eye_height\":0,\"needs_choice\":false,\"unsupported\":null,"
            "\"content_rect\":null}");
  s.projection = Projection::Unknown;
  // The unsupported kind travels beside the projection and not in it, so projection stays unknown
  // while this member names what was found.
  s.unsupported = UnsupportedProjection::Fisheye220;
  // The top of the range that OverridesTest accepts for fov_deg, so the writer must cope with the
  // full width of the member.
  s.fov_deg = 65535;
  s.layout = Layout::Mono;
  s.swap_eyes = true;
  s.source = StereoSource::Metadata;
  // The source of the projection is kept apart from the source of the rest. Two different values
  // here would expose a writer that mixed them up.
  s.projection_source = StereoSource::Override;
  s.needs_choice = true;
  s.content_rect = ContentRect{0.0, 0.0, 1.0, 1.0};
  EXPECT_EQ(compact(to_json(s)),
            "{\"projection\":\"unknown\",\"fov_deg\":65535,\"layout\":\"mono\","
            "\"swap_eyes\":true,\"source\":\"metadata\",\"projection_source\":\"override\","
            "\"eye_width\":0,\"eye_height\":0,\"needs_choice\":true,"
            "\"unsupported\":\"fisheye_220\","
            "\"content_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0}}");
}

// picture_subtitles and subtitles_over_picture are left out when empty, each judged on its own,
// while subtitles is written as [] even when it has no entries.
TEST(CatalogueTest, BarePartOmitsEmptyPictureSubtitleLists) {
  PartRecord p = bare_part();
  // Stops before the closing brace so that each check can add the optional lists after subtitles,
  // where the writer puts them.
  const std::string head =
      "{\"id\":\"p_bbbbbbbbbbbbbbbb\",\"index\":0,\"number\":null,\"file_name\":\"clip.mkv\","
      "\"added_ms\":0,\"duration_sec\":null,\"original_bytes\":0,\"state\":\"ready\","
      "\"state_detail\":null,\"video\":null,\"start_pts_us\":null,\"playable\":{\"mode\":"
      "\"pending\",\"bytes\":null,\"mime\":\"video/x-matroska\",\"etag\":null,\"reason\":null},"
      "\"media_path\":\"/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/media\","
      "\"subtitles\":[]";
  EXPECT_EQ(compact(to_json(p, kItem)), head + "}");

  p.picture_subtitles = {"pgs:eng"};
  EXPECT_EQ(compact(to_json(p, kItem)), head + ",\"picture_subtitles\":[\"pgs:eng\"]}");
  // Clearing the list must bring back the left-out form and not an empty []. The next expected
  // string has no picture_subtitles at all.
  p.picture_subtitles.clear();
  p.subtitles_over_picture = {true, false};
  EXPECT_EQ(compact(to_json(p, kItem)), head + ",\"subtitles_over_picture\":[true,false]}");
  // With both lists filled, picture_subtitles comes first, although subtitles_over_picture was set
  // earlier.
  p.picture_subtitles = {"a", "b"};
  EXPECT_EQ(compact(to_json(p, kItem)),
            head + ",\"picture_subtitles\":[\"a\",\"b\"],\"subtitles_over_picture\":[true,false]}");
}

TEST(CatalogueTest, NonFiniteDurationIsNull) {
  PartRecord p = bare_part();
  // The optional holds a value here, but that value is NaN, so it is written just like an unset
  // duration.
  p.duration_sec = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(compact(to_json(p, kItem)).find("\"duration_sec\":null,"), std::string::npos);
  p.duration_sec = 0.5;
  EXPECT_NE(compact(to_json(p, kItem)).find("\"duration_sec\":0.5,"), std::string::npos);
}

TEST(CatalogueTest, FullLibraryRecord) {
  // C++20 wants designated initialisers in declaration order, so reordering the struct's members
  // breaks the build here. The written order is separate: state comes before index in this list
  // but after original_bytes in the JSON.
  PartRecord part{
      .id = kPart,
      .state = ItemState::Processing,
      .index = 0,
      .number = 1,
      .file_name = "alps_180_sbs.mp4",
      .added_ms = 1690000000000,
      .duration_sec = 60.0,
      .original_bytes = 123456789,
      .state_detail = "making the thumbnail",
      .video = hevc_video(),
      .start_pts_us = -21333,
      .playable = {.mode = ServingMode::Direct,
                   .bytes = 123456789,
                   .mime = "video/mp4",
                   .etag = "\"x\"",
                   .reason = std::nullopt},
      .media_path = media_path(kItem, kPart),
      .subtitles = {{2, "eng", "srt", subtitle_path(kItem, kPart, 2)}},
  };
  // Two of the seven members are set. The expected text shows the other five as null, so overrides
  // are written in full once an item has them.
  Overrides overrides;
  overrides.layout = Layout::SbsHalf;
  overrides.fov_deg = 180;
  // Differs on purpose from its part where it can: the item has its own revision, title and
  // sort_ms, and its stereo source and projection source are override and filename.
  ItemRecord item{
      .id = kItem,
      .short_clip = false,
      .state = ItemState::Processing,
      .revision = 7,
      .title = "Alps",
      .sort_ms = 1700000000000,
      .added_ms = 1690000000000,
      .state_detail = "making the thumbnail",
      .duration_sec = 60.0,
      .total_bytes = 123456789,
      .parts = {part},
      .missing_parts = {2, 3},
      .video = hevc_video(),
      .audio = {{"aac", 2, "eng"}},
      .stereo = {.projection = Projection::Equirect180,
                 .fov_deg = 180,
                 .layout = Layout::SbsHalf,
                 .source = StereoSource::Override,
                 .projection_source = StereoSource::Filename,
                 .eye_width = 1920,
                 .eye_height = 1920},
      .thumb_path = thumb_path(kItem),
      .overrides = overrides,
  };
  // The negative generated_ms, like the part's negative start_pts_us, shows that these members are
  // signed and written with their sign.
  LibraryRecord library{.revision = 42, .generated_ms = -5, .items = {item}};

  // Used twice below, once for the part and once for the item, since both were filled from
  // hevc_video().
  const std::string video =
      "{\"codec\":\"hevc\",\"profile\":\"Main 10\",\"width\":3840,\"height\":1920,\"fps\":60.0,"
      "\"fps_num\":60,\"fps_den\":1,\"bit_rate_bps\":null,\"bit_depth\":10,\"hdr\":\"hdr10\","
      "\"pix_fmt\":\"yuv420p10le\"}";
  const std::string expected =
      "{\"revision\":42,\"generated_ms\":-5,\"items\":[{\"id\":\"i_aaaaaaaaaaaaaaaa\","
      "\"revision\":7,\"title\":\"Alps\",\"sort_ms\":1700000000000,\"added_ms\":1690000000000,"
      "\"state\":\"processing\",\"state_detail\":\"making the thumbnail\",\"duration_sec\":60.0,"
      "\"total_bytes\":123456789,\"parts\":[{\"id\":\"p_bbbbbbbbbbbbbbbb\",\"index\":0,"
      "\"number\":1,\"file_name\":\"alps_180_sbs.mp4\",\"added_ms\":1690000000000,"
      "\"duration_sec\":60.0,\"original_bytes\":123456789,\"state\":\"processing\","
      "\"state_detail\":\"making the thumbnail\",\"video\":" +
      video +
      ",\"start_pts_us\":-21333,\"playable\":{\"mode\":\"direct\",\"bytes\":123456789,"
      "\"mime\":\"video/mp4\",\"etag\":\"\\\"x\\\"\",\"reason\":null},"
      "\"media_path\":\"/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/media\","
      "\"subtitles\":[{\"index\":2,\"language\":\"eng\",\"format\":\"srt\",\"path\":"
      "\"/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/subtitles/2\"}]}],"
      "\"missing_parts\":[2,3],\"video\":" +
      video +
      ",\"audio\":[{\"codec\":\"aac\",\"channels\":2,\"language\":\"eng\"}],"
      "\"stereo\":{\"projection\":\"equirect_180\",\"fov_deg\":180,\"layout\":\"sbs_half\","
      "\"swap_eyes\":false,\"source\":\"override\",\"projection_source\":\"filename\","
      "\"eye_width\":1920,\"eye_height\":1920,\"needs_choice\":false,\"unsupported\":null,"
      "\"content_rect\":null},\"short_clip\":false,"
      "\"thumb_path\":\"/v1/items/i_aaaaaaaaaaaaaaaa/thumb\",\"overrides\":{\"layout\":"
      "\"sbs_half\",\"swap_eyes\":null,\"projection\":null,\"fov_deg\":180,\"title\":null,"
      "\"split\":null,\"force_remux\":null}}]}";
  EXPECT_EQ(compact(to_json(library)), expected);

  // The empty forms of an item: no parts, no video, no thumbnail, no overrides.
  ItemRecord empty{.id = kItem};
  // The item's four kinds of emptiness: lists are written as [], absent values as null, numbers as
  // 0, and the stereo record in full with its defaults.
  EXPECT_EQ(compact(to_json(empty)),
            "{\"id\":\"i_aaaaaaaaaaaaaaaa\",\"revision\":0,\"title\":\"\",\"sort_ms\":0,"
            "\"added_ms\":0,\"state\":\"ready\",\"state_detail\":null,\"duration_sec\":null,"
            "\"total_bytes\":0,\"parts\":[],\"missing_parts\":[],\"video\":null,\"audio\":[],"
            "\"stereo\":{\"projection\":\"unknown\",\"fov_deg\":null,\"layout\":\"unknown\","
            "\"swap_eyes\":false,\"source\":\"none\",\"projection_source\":\"none\","
            "\"eye_width\":0,\"eye_height\":0,\"needs_choice\":false,\"unsupported\":null,"
            "\"content_rect\":null},\"short_clip\":false,\"thumb_path\":null,"
            "\"overrides\":null}");
  EXPECT_EQ(compact(to_json(LibraryRecord{})), "{\"revision\":0,\"generated_ms\":0,\"items\":[]}");
}

// A record keeps no copy of the usual thumbnail and media paths: they are built when asked and
// when written; a path held in the record is used as it is.
TEST(CatalogueTest, UsualPathsBuiltWhenAsked) {
  const std::string usual_thumb = "/v1/items/i_aaaaaaaaaaaaaaaa/thumb";
  const std::string usual_media = "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_bbbbbbbbbbbbbbbb/media";
  // The first two members are what the record holds and the last two what must come out. The
  // thumbnail has three cases: an engaged but empty text gives the usual path, nullopt means there
  // is no thumbnail, and other text is used unchanged.
  struct Case {
    std::optional<std::string> thumb_held;
    std::string media_held;
    std::optional<std::string> thumb_shown;
    std::string media_shown;
  };
  const std::vector<Case> cases = {
      {std::string(), "", usual_thumb, usual_media},
      {std::nullopt, "", std::nullopt, usual_media},
      {std::string("/t.jpg"), "/v1/plex/parts/7/file.mkv", "/t.jpg", "/v1/plex/parts/7/file.mkv"},
  };
  for (const Case& c : cases) {
    ItemRecord item{.id = kItem, .thumb_path = c.thumb_held};
    PartRecord part = bare_part();
    part.media_path = c.media_held;
    item.parts.push_back(part);
    // Each path is checked twice, through its function and in the written JSON, so the two cannot
    // drift apart.
    EXPECT_EQ(thumb_path_of(item), c.thumb_shown);
    EXPECT_EQ(media_path_of(item, item.parts[0]), c.media_shown);
    const json::Value v = to_json(item);
    // Both branches are made a json::Value so that an item with no thumbnail is compared with JSON
    // null and not with an empty string.
    EXPECT_EQ(v["thumb_path"], c.thumb_shown ? json::Value(*c.thumb_shown) : json::Value());
    EXPECT_EQ(v["parts"][0]["media_path"], c.media_shown);
  }
}

TEST(CatalogueTest, WrittenTextsAreEscaped) {
  // One title with the three kinds of character that need escaping: quotes, a line feed and a
  // backslash. The expected text is escaped twice, once for JSON and once for C++.
  ItemRecord item{.id = kItem, .title = "a \"b\"\n\\"};
  const std::string out = compact(to_json(item));
  EXPECT_NE(out.find("\"title\":\"a \\\"b\\\"\\n\\\\\""), std::string::npos) << out;
}

TEST(CatalogueTest, ContentRectReading) {
  // An object may have its members in any order, whole numbers, and extra keys. An array must have
  // exactly four numbers in the order x, y, w, h. Null is refused, so a rectangle written with a
  // non-finite member does not read back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":0,"y":0.125,"w":1,"h":0.75})", ""},
      {R"({"h":0.75,"w":1.0,"y":0.125,"x":0.0,"extra":true})", ""},
      {R"([0.0,0.125,1.0,0.75])", ""},
      {R"({"x":0,"y":0.125,"w":1})", "missing field `h`"},
      {R"({"x":null,"y":0.125,"w":1,"h":1})", "invalid type: null, expected f64"},
      {R"([0.0,0.125])", "invalid length 2, expected struct ContentRect with 4 elements"},
      {R"([0.0,0.125,1.0,0.75,1.0])", "invalid length 5, expected fewer elements in array"},
      {R"("rect")", "invalid type: string \"rect\", expected struct ContentRect"},
  };
  for (const auto& [input, error] : cases) {
    auto v = json::parse(input);
    // Stops the test if the case itself is not valid JSON, since the next line reads through the
    // result.
    ASSERT_TRUE(v) << input;
    auto r = ContentRect::from_json(*v);
    if (error.empty()) {
      ASSERT_TRUE(r) << input << ": " << r.error();
      // All accepted cases spell the same rectangle, so one expected value serves them. A new
      // accepted case has to use these numbers too.
      EXPECT_EQ(*r, (ContentRect{0.0, 0.125, 1.0, 0.75})) << input;
    } else {
      ASSERT_FALSE(r) << input;
      EXPECT_EQ(r.error(), error) << input;
    }
  }
}

struct AggregateCase {
  std::string name;
  // Each pair is one part's state and detail, in list order. The order matters, because the detail
  // comes from the first part that has the winning state.
  std::vector<std::pair<ItemState, std::optional<std::string>>> parts;
  ItemState state;
  std::optional<std::string> detail;
};

// The highest state among the parts wins, in the order settling, error, unsupported, processing,
// ready. For example, processing "p", unsupported "u" and error "e" give error with "e". A ready
// item has no detail, even if a part has one, and an empty list counts as ready.
TEST(CatalogueTest, AggregateItemState) {
  using S = ItemState;
  // Gives the absent detail a name and a type, which keeps the nested braces of the table
  // readable.
  const std::optional<std::string> none;
  const std::vector<AggregateCase> cases = {
      {"empty", {}, S::Ready, none},
      {"all ready", {{S::Ready, "r"}, {S::Ready, none}}, S::Ready, none},
      {"ready and processing", {{S::Ready, none}, {S::Processing, "P"}}, S::Processing, "P"},
      {"settling outranks error", {{S::Error, "A"}, {S::Settling, "B"}}, S::Settling, "B"},
      {"error outranks unsupported and processing",
       {{S::Processing, "p"}, {S::Unsupported, "u"}, {S::Error, "e"}},
       S::Error,
       "e"},
      {"unsupported outranks processing",
       {{S::Processing, "p"}, {S::Unsupported, "u"}},
       S::Unsupported,
       "u"},
      {"first matching part without detail",
       {{S::Error, none}, {S::Error, "later"}},
       S::Error,
       none},
      {"first of several in list order",
       {{S::Processing, "one"}, {S::Processing, "two"}},
       S::Processing,
       "one"},
  };
  for (const auto& c : cases) {
    std::vector<PartRecord> parts;
    for (const auto& [state, detail] : c.parts) {
      // A fresh part for each entry. They all share one id, and just the state and detail vary.
      PartRecord p = bare_part();
      p.state = state;
      p.state_detail = detail;
      parts.push_back(std::move(p));
    }
    const AggregateState got = aggregate_item_state(parts);
    EXPECT_EQ(got.state, c.state) << c.name;
    // When the first part with the winning state has no detail, the result has none either; a
    // later part's text is not borrowed.
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace keel::core::dto
