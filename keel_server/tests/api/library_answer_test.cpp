// The library list's answers: written and compressed in one pass, the plain text inflated from
// the kept gzip member as it is sent, one encoding per snapshot, and only the newest snapshot's
// answer kept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/api/library.hpp"
#include "support/gunzip.hpp"

namespace keel::server::api::library {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using core::library::LibrarySnapshot;
using Result = tl::expected<AnswerPtr, std::string>;

// The name /proc/self/maps gives the mapping that holds `p` ("" when none does).
std::string mapping_name(const void* p) {
  // Taken as a number, so that it can be compared with the hexadecimal bounds in the file.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream fields(line);
    // Reading `from` stops at the dash, which `dash` then takes up. The hex flag stays set on the
    // stream, so `to` is read in the same base.
    fields >> std::hex >> from >> dash >> to;
    // The upper bound is the first address past the mapping: a range of 1000-3000 holds 2fff but
    // not 3000.
    if (at < from || at >= to) continue;
    // Five fields (range, permissions, offset, device, inode), then the name.
    std::string skip;
    // The range is already read, so four fields are left to pass over.
    for (int i = 0; i < 4; ++i) fields >> skip;
    std::string name;
    // A name may hold spaces, as "/memfd:library answer (deleted)" does, so the rest of the line
    // is taken whole once the padding before it is skipped.
    std::getline(fields >> std::ws, name);
    return name;
  }
  return "";
}

// The list of `varied_titles`, revision 12, made -7 ms after the epoch.
constexpr std::string_view kVariedList =
    "{\"revision\":12,\"generated_ms\":-7,\"items\":[{\"id\":\"i_aaaaaaaaaaaaaaaa\",\"revisio"
    "n\":3,\"title\":\"Film \\\"aaaaaaaaaaaaaaaa\\\" \xC3\xA9t\xC3\xA9\",\"sort_ms\":-1,\"add"
    "ed_ms\":1690000000000,\"state\":\"ready\",\"state_detail\":null,\"duration_sec\":null,\""
    "total_bytes\":99,\"parts\":[{\"id\":\"p_aaaaaaaaaaaaaaaa\",\"index\":0,\"number\":null,\""
    "file_name\":\"Film \\\"aaaaaaaaaaaaaaaa\\\" \xC3\xA9t\xC3\xA9.mp4\",\"added_ms\":1690000"
    "000000,\"duration_sec\":0.1,\"original_bytes\":0,\"state\":\"ready\",\"state_detail\":nu"
    "ll,\"video\":null,\"start_pts_us\":null,\"playable\":{\"mode\":\"direct\",\"bytes\":null"
    ",\"mime\":\"video/mp4\",\"etag\":null,\"reason\":null},\"media_path\":\"/v1/items/i_aaaa"
    "aaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/media\",\"subtitles\":[]}],\"missing_parts\":[],\""
    "video\":null,\"audio\":[],\"stereo\":{\"projection\":\"unknown\",\"fov_deg\":null,\"layo"
    "ut\":\"unknown\",\"swap_eyes\":false,\"source\":\"none\",\"projection_source\":\"none\","
    "\"eye_width\":0,\"eye_height\":0,\"needs_choice\":false,\"unsupported\":null,\"content_r"
    "ect\":null},\"short_clip\":false,\"thumb_path\":null,\"overrides\":null},{\"id\":\"i_aaa"
    "aaaaaaaaaaaab\",\"revision\":4,\"title\":\"Film \\\"aaaaaaaaaaaaaaab\\\" \xC3\xA9t\xC3\xA9\""
    ",\"sort_ms\":-2,\"added_ms\":1690000000001,\"state\":\"processing\",\"state_detail\":\"p"
    "robing \\\"the\\\"\\tfile \xE2\x9C\x93\",\"duration_sec\":5423.125,\"total_bytes\":99,\""
    "parts\":[{\"id\":\"p_aaaaaaaaaaaaaaab\",\"index\":1,\"number\":7,\"file_name\":\"Film \\"
    "\"aaaaaaaaaaaaaaab\\\" \xC3\xA9t\xC3\xA9.mp4\",\"added_ms\":1690000000001,\"duration_sec"
    "\":null,\"original_bytes\":1234567,\"state\":\"error\",\"state_detail\":\"bad\\nfile\",\""
    "video\":{\"codec\":\"hevc\",\"profile\":\"Main 10\",\"width\":3840,\"height\":2160,\"fps"
    "\":23.976023976023978,\"fps_num\":24000,\"fps_den\":1001,\"bit_rate_bps\":48000000,\"bit"
    "_depth\":10,\"hdr\":\"dolby_vision\",\"pix_fmt\":\"yuv420p10le\",\"sar_num\":4,\"sar_den"
    "\":3},\"start_pts_us\":-21333,\"playable\":{\"mode\":\"remuxed\",\"bytes\":5,\"mime\":\""
    "audio/mp4\",\"etag\":\"\\\"e\\\"\",\"reason\":\"needs a decoder\",\"if_decoder\":{\"code"
    "c\":\"aac\",\"bytes\":77,\"mime\":\"audio/aac\",\"etag\":\"\\\"a\\\"\"}},\"media_path\":"
    "\"/v1/plex/parts/9/file.mkv\",\"subtitles\":[{\"index\":2,\"language\":\"eng\",\"format\""
    ":\"srt\",\"path\":\"/s/2\"},{\"index\":3,\"language\":null,\"format\":\"ass\",\"path\":\""
    "/s/3\"}],\"picture_subtitles\":[\"pgs 1\",\"vobsub\"],\"subtitles_over_picture\":[true,f"
    "alse]}],\"missing_parts\":[2,3],\"video\":{\"codec\":\"hevc\",\"profile\":\"Main 10\",\""
    "width\":3840,\"height\":2160,\"fps\":23.976023976023978,\"fps_num\":24000,\"fps_den\":10"
    "01,\"bit_rate_bps\":48000000,\"bit_depth\":10,\"hdr\":\"dolby_vision\",\"pix_fmt\":\"yuv"
    "420p10le\",\"sar_num\":4,\"sar_den\":3},\"audio\":[{\"codec\":\"eac3\",\"channels\":6,\""
    "language\":\"deu\"},{\"codec\":\"aac\",\"channels\":2,\"language\":null}],\"stereo\":{\""
    "projection\":\"equirect_180\",\"fov_deg\":180,\"layout\":\"sbs_half\",\"swap_eyes\":true"
    ",\"source\":\"override\",\"projection_source\":\"filename\",\"eye_width\":1920,\"eye_hei"
    "ght\":1920,\"needs_choice\":true,\"unsupported\":\"fisheye_220\",\"content_rect\":{\"x\""
    ":0.0,\"y\":0.125,\"w\":1.0,\"h\":0.75}},\"short_clip\":false,\"thumb_path\":\"/v1/items/"
    "i_aaaaaaaaaaaaaaab/thumb\",\"overrides\":{\"layout\":\"sbs_half\",\"swap_eyes\":false,\""
    "projection\":null,\"fov_deg\":null,\"title\":\"Mine \\\\ yours\",\"split\":null,\"force_"
    "remux\":null}},{\"id\":\"i_aaaaaaaaaaaaaaac\",\"revision\":5,\"title\":\"Film \\\"aaaaaa"
    "aaaaaaaaac\\\" \xC3\xA9t\xC3\xA9\",\"sort_ms\":-3,\"added_ms\":1690000000002,\"state\":\""
    "ready\",\"state_detail\":null,\"duration_sec\":null,\"total_bytes\":99,\"parts\":[{\"id\""
    ":\"p_aaaaaaaaaaaaaaac\",\"index\":2,\"number\":null,\"file_name\":\"Film \\\"aaaaaaaaaaa"
    "aaaac\\\" \xC3\xA9t\xC3\xA9.mp4\",\"added_ms\":1690000000002,\"duration_sec\":0.1,\"orig"
    "inal_bytes\":2469134,\"state\":\"ready\",\"state_detail\":null,\"video\":null,\"start_pt"
    "s_us\":null,\"playable\":{\"mode\":\"direct\",\"bytes\":null,\"mime\":\"video/mp4\",\"et"
    "ag\":null,\"reason\":null},\"media_path\":\"/v1/items/i_aaaaaaaaaaaaaaac/parts/p_aaaaaaa"
    "aaaaaaaac/media\",\"subtitles\":[]}],\"missing_parts\":[],\"video\":null,\"audio\":[],\""
    "stereo\":{\"projection\":\"unknown\",\"fov_deg\":null,\"layout\":\"unknown\",\"swap_eyes"
    "\":false,\"source\":\"none\",\"projection_source\":\"none\",\"eye_width\":0,\"eye_height"
    "\":0,\"needs_choice\":false,\"unsupported\":null,\"content_rect\":null},\"short_clip\":t"
    "rue,\"thumb_path\":null,\"overrides\":null},{\"id\":\"i_aaaaaaaaaaaaaaad\",\"revision\":"
    "6,\"title\":\"Film \\\"aaaaaaaaaaaaaaad\\\" \xC3\xA9t\xC3\xA9\",\"sort_ms\":-4,\"added_m"
    "s\":1690000000003,\"state\":\"processing\",\"state_detail\":\"probing \\\"the\\\"\\tfile"
    " \xE2\x9C\x93\",\"duration_sec\":5423.125,\"total_bytes\":18446744073709551615,\"parts\""
    ":[{\"id\":\"p_aaaaaaaaaaaaaaad\",\"index\":3,\"number\":7,\"file_name\":\"Film \\\"aaaaa"
    "aaaaaaaaaad\\\" \xC3\xA9t\xC3\xA9.mp4\",\"added_ms\":1690000000003,\"duration_sec\":null"
    ",\"original_bytes\":3703701,\"state\":\"error\",\"state_detail\":\"bad\\nfile\",\"video\""
    ":{\"codec\":\"hevc\",\"profile\":\"Main 10\",\"width\":3840,\"height\":2160,\"fps\":23.9"
    "76023976023978,\"fps_num\":24000,\"fps_den\":1001,\"bit_rate_bps\":48000000,\"bit_depth\""
    ":10,\"hdr\":\"dolby_vision\",\"pix_fmt\":\"yuv420p10le\",\"interlaced\":true,\"sar_num\""
    ":4,\"sar_den\":3},\"start_pts_us\":-21333,\"playable\":{\"mode\":\"remuxed\",\"bytes\":5"
    ",\"mime\":\"audio/mp4\",\"etag\":\"\\\"e\\\"\",\"reason\":\"needs a decoder\",\"if_decod"
    "er\":{\"codec\":\"aac\",\"bytes\":77,\"mime\":\"audio/aac\",\"etag\":\"\\\"a\\\"\"}},\"m"
    "edia_path\":\"/v1/plex/parts/9/file.mkv\",\"subtitles\":[{\"index\":2,\"language\":\"eng"
    "\",\"format\":\"srt\",\"path\":\"/s/2\"},{\"index\":3,\"language\":null,\"format\":\"ass"
    "\",\"path\":\"/s/3\"}],\"picture_subtitles\":[\"pgs 1\",\"vobsub\"],\"subtitles_over_pic"
    "ture\":[true,false]}],\"missing_parts\":[2,3],\"video\":{\"codec\":\"hevc\",\"profile\":"
    "\"Main 10\",\"width\":3840,\"height\":2160,\"fps\":23.976023976023978,\"fps_num\":24000,"
    "\"fps_den\":1001,\"bit_rate_bps\":48000000,\"bit_depth\":10,\"hdr\":\"dolby_vision\",\"p"
    "ix_fmt\":\"yuv420p10le\",\"interlaced\":true,\"sar_num\":4,\"sar_den\":3},\"audio\":[{\""
    "codec\":\"eac3\",\"channels\":6,\"language\":\"deu\"},{\"codec\":\"aac\",\"channels\":2,"
    "\"language\":null}],\"stereo\":{\"projection\":\"equirect_180\",\"fov_deg\":180,\"layout"
    "\":\"sbs_half\",\"swap_eyes\":true,\"source\":\"override\",\"projection_source\":\"filen"
    "ame\",\"eye_width\":1920,\"eye_height\":1920,\"needs_choice\":true,\"unsupported\":\"fis"
    "heye_220\",\"content_rect\":{\"x\":0.0,\"y\":0.125,\"w\":1.0,\"h\":0.75}},\"short_clip\""
    ":false,\"thumb_path\":\"/v1/plex/thumb?x=\\\"1\\\"\",\"overrides\":{\"layout\":\"sbs_hal"
    "f\",\"swap_eyes\":false,\"projection\":null,\"fov_deg\":null,\"title\":\"Mine \\\\ yours"
    "\",\"split\":null,\"force_remux\":null}}]}";

// Title `n`, with an id made from its number.
core::dto::ItemRecord title(std::uint64_t n) {
  // 32 characters, so one of them stands for five bits of the number.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string hash(16, 'a');
  // Fills the hash from its right end, lowest bits first, and leaves 'a' for zero. 1 gives fifteen
  // 'a's and a 'b'; 33 is 1 * 32 + 1 and ends in "bb". Sixteen characters have room for 80 bits,
  // so different numbers never share an id.
  for (int i = 15; i >= 0; --i, n >>= 5) hash[static_cast<std::size_t>(i)] = kAlphabet[n & 31];
  core::dto::ItemRecord item{.id = *core::dto::ItemId::from_hash16(hash)};
  // The quotes need escaping in JSON and the accented letters are two bytes each in UTF-8, so even
  // the plain titles exercise the text writer.
  item.title = "Film \"" + hash + "\" \xC3\xA9t\xC3\xA9";
  core::dto::PartRecord part{.id = *core::dto::PartId::from_hash16(hash)};
  part.file_name = item.title + ".mp4";
  item.parts.push_back(std::move(part));
  return item;
}

// Depends on `count` alone, so two calls give equal records. The tests rely on this to build the
// expected text apart from the snapshot.
std::vector<core::dto::ItemRecord> titles(std::size_t count) {
  std::vector<core::dto::ItemRecord> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(title(i));
  return out;
}

std::shared_ptr<const LibrarySnapshot> snapshot(std::uint64_t revision, std::size_t count) {
  // The time is fixed, and the expected record in the test of the kept member repeats it; the two
  // must change together.
  return std::make_shared<const LibrarySnapshot>(revision, 1'700'000'000'000, titles(count));
}

// Titles that between them set every member the list writes, each of the optional ones both
// held and left out, with texts that need escaping and numbers at their edges.
std::vector<core::dto::ItemRecord> varied_titles() {
  using namespace core::dto;
  std::vector<ItemRecord> out;
  // Odd numbers get the optional members and even ones go without. Numbers 1 and 3 then differ in
  // a few values, such as the byte total and the thumbnail path. kVariedList spells out the
  // result, so a change to any value here must be made there too.
  for (std::uint64_t n = 0; n < 4; ++n) {
    ItemRecord item = title(n);
    const bool full = n % 2 == 1;
    item.revision = 3 + n;
    // Runs from -1 to -4, so negative times are written as well.
    item.sort_ms = -1 - static_cast<std::int64_t>(n);
    item.added_ms = 1'690'000'000'000 + static_cast<std::int64_t>(n);
    // The largest 64-bit value must come out digit for digit as 18446744073709551615; passing
    // through a double would round it.
    item.total_bytes = n == 3 ? std::numeric_limits<std::uint64_t>::max() : 99;
    item.short_clip = n == 2;
    PartRecord& part = item.parts[0];
    part.index = static_cast<std::uint32_t>(n);
    part.added_ms = item.added_ms;
    part.original_bytes = 1234567 * n;
    // Lasts only in the even titles, since the full ones replace `playable` as a whole further
    // down.
    part.playable.mime = "video/mp4";
    if (full) {
      item.state = ItemState::Processing;
      item.state_detail = "probing \"the\"\tfile \xE2\x9C\x93";
      item.duration_sec = 5423.125;
      item.missing_parts = {2, 3};
      // The frame rate is a fraction with no short decimal form and is expected as
      // 23.976023976023978. `interlaced` is true only for number 3: the list writes that member
      // when it is true and leaves it out otherwise.
      VideoRecord video{.codec = "hevc",
                        .profile = "Main 10",
                        .width = 3840,
                        .height = 2160,
                        .fps = 24000.0 / 1001.0,
                        .fps_num = 24000,
                        .fps_den = 1001,
                        .bit_rate_bps = 48'000'000,
                        .pix_fmt = "yuv420p10le",
                        .bit_depth = 10,
                        .hdr = HdrFormat::DolbyVision,
                        .interlaced = n == 3,
                        .sar_num = 4,
                        .sar_den = 3};
      // The same record goes to the title and to its part, because the list writes both.
      item.video = video;
      part.video = video;
      // The second track has no language, which must appear as null rather than be dropped.
      item.audio = {{"eac3", 6, "deu"}, {"aac", 2, std::nullopt}};
      // In `content_rect` the whole numbers are expected with their fraction, as 0.0 and 1.0,
      // beside 0.125 and 0.75.
      item.stereo = {.projection = Projection::Equirect180,
                     .fov_deg = 180,
                     .layout = Layout::SbsHalf,
                     .swap_eyes = true,
                     .source = StereoSource::Override,
                     .projection_source = StereoSource::Filename,
                     .eye_width = 1920,
                     .eye_height = 1920,
                     .needs_choice = true,
                     .unsupported = UnsupportedProjection::Fisheye220,
                     .content_rect = ContentRect{0.0, 0.125, 1.0, 0.75}};
      // Two ways to hold a thumbnail: the empty path of number 1 is written as the item's own
      // /v1/items/.../thumb, and the path of number 3 is written as given, its quotes escaped. The
      // even titles hold none and get null.
      item.thumb_path = n == 1 ? std::string() : std::string("/v1/plex/thumb?x=\"1\"");
      Overrides overrides;
      overrides.layout = Layout::SbsHalf;
      // A held false must be written as false, unlike the overrides left unset here, which are
      // written as null.
      overrides.swap_eyes = false;
      overrides.title = "Mine \\ yours";
      item.overrides = overrides;
      part.state = ItemState::Error;
      part.state_detail = "bad\nfile";
      part.number = 7;
      // JSON has no NaN, so the list is expected to write null for it, just as for a duration that
      // was never set.
      part.duration_sec = std::numeric_limits<double>::quiet_NaN();
      part.start_pts_us = -21333;
      // `if_decoder` is set only here. The list leaves the member out when it is unset, whereas an
      // unset `reason` or `etag` is written as null.
      part.playable = {.mode = ServingMode::Remuxed,
                       .bytes = 5,
                       .mime = "audio/mp4",
                       .etag = "\"e\"",
                       .reason = "needs a decoder",
                       .if_decoder = AudioRecord{"aac", 77, "audio/aac", "\"a\""}};
      // Written as it stands. The even parts set no path, and the list gives them one made from
      // the item and part ids.
      part.media_path = "/v1/plex/parts/9/file.mkv";
      part.subtitles = {{2, "eng", "srt", "/s/2"}, {3, std::nullopt, "ass", "/s/3"}};
      // Both of these lists are left out of the text when empty, while an empty `subtitles` is
      // still written as [].
      part.picture_subtitles = {"pgs 1", "vobsub"};
      part.subtitles_over_picture = {true, false};
    } else {
      part.duration_sec = 0.1;
      part.playable.mode = ServingMode::Direct;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Runs the answers on `io` until every one has finished.
std::vector<Result> answers(asio::io_context& io, AnswerCache& cache,
                            const std::vector<std::shared_ptr<const LibrarySnapshot>>& asked) {
  // One slot per request, filled by index, so the results keep the order of `asked` whichever
  // answer finishes first.
  std::vector<std::optional<Result>> got(asked.size());
  // Only a finishing answer releases the guard below, so `asked` must hold at least one snapshot
  // or run() would never return.
  std::size_t left = asked.size();
  // The encoding is done on another executor. The guard keeps run() going while `io` itself has
  // nothing ready.
  auto guard = asio::make_work_guard(io);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // The handlers run inside io.run() on this one thread, so `got` and `left` need no lock. `i`
    // is captured by value because the loop moves on before any handler runs.
    asio::co_spawn(io, cache.answer(asked[i]), [&, i](std::exception_ptr failed, Result r) {
      // An exception becomes an ordinary error, so the caller's check reports it instead of the
      // run being torn down.
      got[i] = failed ? Result(tl::unexpect, "threw") : std::move(r);
      if (--left == 0) guard.reset();
    });
  }
  // A context that has run out of work stays stopped, and run() would return at once. Tests that
  // call this helper repeatedly with the same `io` need the restart.
  io.restart();
  io.run();
  std::vector<Result> out;
  // Every slot is filled by now, since the guard went only when `left` reached zero.
  for (auto& r : got) out.push_back(std::move(*r));
  return out;
}

// Every piece of a streamed body, joined; the first error instead.
tl::expected<std::string, core::IoError> read_stream(http::Body& body) {
  asio::io_context io;
  std::optional<tl::expected<std::string, core::IoError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string all;
        for (;;) {
          // An error ends the read and discards what came before it, so a caller never mistakes a
          // partial text for a whole one.
          auto piece = co_await body.source()->next();
          if (!piece) {
            out = tl::unexpected(std::move(piece.error()));
            co_return;
          }
          // An empty piece marks the end of the body.
          if (piece->empty()) break;
          all.append(*piece);
        }
        out = std::move(all);
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(LibraryAnswer, TheKeptMemberAndThePlainBodyHoldTheRecord) {
  // 0, a few, and enough titles for many batches and several gzip output steps.
  for (const std::size_t count : {0UL, 2UL, 1500UL}) {
    SCOPED_TRACE(count);
    const auto snap = snapshot(42, count);
    std::string expected;
    // The expected text takes the other route, through a JSON tree, so it doesn't depend on the
    // writer under test. Revision and time must equal those of `snap`.
    core::json::append_compact(expected, core::dto::to_json(core::dto::LibraryRecord{
                                             42, 1'700'000'000'000, titles(count)}));

    // Held by a shared pointer because the plain body inflates from the kept member while it is
    // read, and so needs the answer to stay alive.
    const auto answer = std::make_shared<const LibraryAnswer>(encode_answer(*snap));
    EXPECT_EQ(testing::gunzip(answer->gzip.view()), expected);
    // This is the length before compression, which lets the plain body state its size before
    // inflating anything.
    EXPECT_EQ(answer->text_size, expected.size());
    // Kept at its size: no doubled buffer stays mapped.
    EXPECT_LT(answer->gzip.capacity(), answer->gzip.size() + 4096 * 16);
    // Its sealed file holds the same bytes and takes no others.
    ASSERT_TRUE(answer->gzip_file.valid());
    // One byte more than the member, so a file with anything after it would give a longer read and
    // fail the count.
    std::string in_file(answer->gzip.size() + 1, '\0');
    EXPECT_EQ(::pread(answer->gzip_file.get(), in_file.data(), in_file.size(), 0),
              static_cast<ssize_t>(answer->gzip.size()));
    // Drops the spare byte before the contents are compared.
    in_file.resize(answer->gzip.size());
    EXPECT_TRUE(in_file == answer->gzip.view());
    // Writing over an existing byte tests that contents are locked without growing the file; the
    // truncation after it tests that the file can't shrink.
    EXPECT_EQ(::pwrite(answer->gzip_file.get(), "x", 1, 0), -1);
    EXPECT_EQ(::ftruncate(answer->gzip_file.get(), 0), -1);
    // The member is held once: the kept bytes are the file's own pages.
    EXPECT_EQ(mapping_name(answer->gzip.view().data()), "/memfd:library answer (deleted)");

    http::Body body = plain_body(answer);
    // Asked before the first read, as a response needs its length ahead of its body.
    EXPECT_EQ(body.size(), expected.size());
    const auto read = read_stream(body);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
}

// The list's bytes for titles that use every member, as the list was written when each title
// was first built as a JSON tree: clients and their caches see the same text.
TEST(LibraryAnswer, TheListOfVariedTitlesKeepsItsBytes) {
  const LibrarySnapshot snap(12, -7, varied_titles());
  // The answer is a temporary that lives until the end of this statement, so its view is used
  // within it and only the inflated copy is kept.
  const std::string text = testing::gunzip(encode_answer(snap).gzip.view());
  EXPECT_EQ(text, kVariedList);
}

TEST(LibraryAnswer, ADamagedKeptMemberEndsThePlainBodyWithAnError) {
  LibraryAnswer damaged = encode_answer(*snapshot(7, 40));
  // A view into `damaged`, which must stay whole and in place until both bad copies are made.
  const std::string_view kept = damaged.gzip.view();
  LibraryAnswer cut;
  // Keeps the full length, so the body promises more than the cut member can deliver, and the
  // shortfall has to show as an error.
  cut.text_size = damaged.text_size;
  // Cut short, and with its deflate data overwritten.
  cut.gzip.append(kept.substr(0, kept.size() / 2));
  LibraryAnswer garbled;
  garbled.text_size = damaged.text_size;
  // The first ten bytes are the gzip header. Keeping them lets the failure come from the
  // compressed data and not from an unknown format.
  garbled.gzip.append(kept.substr(0, 10));
  // A first byte of 0xFF sets both block type bits, a type that deflate reserves, so inflating
  // fails at the first block.
  garbled.gzip.append(std::string(kept.size() - 10, '\xFF'));
  for (LibraryAnswer* bad : {&cut, &garbled}) {
    http::Body body = plain_body(std::make_shared<const LibraryAnswer>(std::move(*bad)));
    const auto read = read_stream(body);
    ASSERT_FALSE(read);
    // The same text is expected for both kinds of damage, one found where the data ends and the
    // other where it starts.
    EXPECT_EQ(read.error().text(), "the kept library list is damaged");
  }
}

TEST(LibraryAnswer, OnlyTheNewestSnapshotsAnswerStaysAlive) {
  // Encodings run on the pool while the waiting coroutines run on `io`, so an answer crosses
  // between threads on its way back.
  asio::thread_pool pool(2);
  asio::io_context io;
  AnswerCache cache(pool.get_executor());
  // Weak pointers, so that watching the answers doesn't keep them alive.
  std::vector<std::weak_ptr<const LibraryAnswer>> made;
  for (std::uint64_t revision = 1; revision <= 6; ++revision) {
    const auto snap = snapshot(revision, 50);
    // Two requests for one snapshot must end up with the same object; the comparison below is of
    // pointers, not of contents.
    auto got = answers(io, cache, {snap, snap});
    ASSERT_TRUE(got[0]) << got[0].error();
    ASSERT_TRUE(got[1]) << got[1].error();
    EXPECT_EQ(*got[0], *got[1]);
    made.push_back(*got[0]);
    got.clear();  // what a finished response lets go of
    // Leaves out the last entry, the newest. After revision 3, entries 0 and 1 must be gone and
    // entry 2 must still be held by the cache.
    for (std::size_t i = 0; i + 1 < made.size(); ++i) EXPECT_TRUE(made[i].expired()) << i;
    EXPECT_FALSE(made.back().expired());
    // Asked again: the kept answer, not a new encoding.
    auto again = answers(io, cache, {snap});
    ASSERT_TRUE(again[0]);
    // Compares addresses, since a second encoding would have equal bytes and pass a comparison of
    // contents.
    EXPECT_EQ(again[0]->get(), made.back().lock().get());
    // Revisions count from 1 and should cost one encoding each, so after the third the total is 3,
    // in spite of three requests per round.
    EXPECT_EQ(cache.encodings(), revision);
  }
}

TEST(LibraryAnswer, RequestsThatComeTogetherShareOneEncoding) {
  // Several threads, so encodings that weren't shared could really run side by side.
  asio::thread_pool pool(4);
  asio::io_context io;
  AnswerCache cache(pool.get_executor());
  const auto snap = snapshot(9, 2000);
  // All 16 coroutines are queued before `io` runs, so none of them starts with an answer already
  // kept.
  const auto got = answers(io, cache, std::vector(16, snap));
  EXPECT_EQ(cache.encodings(), 1u);
  for (const Result& r : got) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *got.front());
  }
}

TEST(LibraryAnswer, AnEncodingDroppedWithItsPoolEndsTheWaitWithAnError) {
  // Never run, so an encoding handed to it stays in its queue. It is on the heap so that it can be
  // destroyed while the request waits.
  auto dead = std::make_unique<asio::io_context>();
  asio::io_context io;
  AnswerCache cache(dead->get_executor());
  std::optional<Result> got;
  asio::co_spawn(io, cache.answer(snapshot(3, 5)),
                 [&](std::exception_ptr, Result r) { got = std::move(r); });
  // poll() runs what is ready and returns without blocking: the request starts, queues its
  // encoding and is left waiting. run() could hang here.
  io.poll();
  EXPECT_FALSE(got);
  dead.reset();  // the queued encoding is destroyed without running
  // Needed in case poll() left `io` stopped, as run() would then return before the waiter is
  // resumed.
  io.restart();
  io.run();
  // The outer optional says that the wait ended at all; the inner value then has to be an error
  // and not an answer.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "the library list was never encoded");
}

}  // namespace
}  // namespace keel::server::api::library
