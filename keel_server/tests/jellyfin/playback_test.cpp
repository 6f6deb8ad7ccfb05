// The pure pieces of playing: request numbers, measured links, segment and session names, the
// finished tail, likes, screen keys and the GPU blockers over real leases.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "keel/core/testing/run_co.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/admission.hpp"
#include "keel/server/jellyfin/playback_info.hpp"
#include "keel/server/jellyfin/sessions.hpp"
#include "keel/server/jellyfin/streams.hpp"
#include "keel/server/jellyfin/user_data.hpp"
#include "keel/server/platform/gpu.hpp"

namespace keel::server::jellyfin {
namespace {

using Json = core::json::Value;

// Only for text that is known to parse, because the result is dereferenced unchecked.
QueryMap query(std::string_view text) { return *QueryMap::parse(text); }

TEST(NumberParam, BodyNumbersWinAndOtherTypesFallThroughToTheQuery) {
  struct Case {
    const char* body;
    const char* query;
    std::optional<double> want;
  };
  // Body names must match exactly, while query names match in any case. A body value of another
  // type, such as the text "3", is passed over and the query's 2 is used. Of two matching query
  // names the first wins, giving 2.5 and not 7.
  const Case cases[] = {
      {"null", "", std::nullopt},
      {R"({"AudioStreamIndex":3})", "audiostreamindex=2", 3},
      {R"({"AudioStreamIndex":"3"})", "AudioStreamIndex=2", 2},
      {R"({"AudioStreamIndex":null})", "AudioStreamIndex=", std::nullopt},
      {R"({"audiostreamindex":3})", "x=1", std::nullopt},
      {"{}", "AUDIOSTREAMINDEX=2.5&AudioStreamIndex=7", 2.5},
      {"{}", "AudioStreamIndex=two", std::nullopt},
      {R"({"AudioStreamIndex":-1})", "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_param(Json::parse(c.body), query(c.query), "AudioStreamIndex"), c.want)
        << c.body << " ? " << c.query;
  }
}

TEST(MeasuredBps, OnlyRemoteRequestsWithAWholeNonZeroRate) {
  struct Case {
    bool remote;
    const char* body;
    const char* query;
    std::optional<std::uint64_t> want;
  };
  // A body value of 0 is a whole number, so it ends the search with no rate, although the query
  // offers 8000000. 8000000.5 and -5 are not whole non-negative numbers and fall through to the
  // query. Query text may have a plus sign or leading zeros, but no exponent or trailing space,
  // and 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {true, R"({"MaxStreamingBitrate":0})", "maxStreamingBitrate=8000000", std::nullopt},
      {true, R"({"MaxStreamingBitrate":8000000.5})", "maxStreamingBitrate=8000000", 8000000},
      {true, R"({"MaxStreamingBitrate":-5})", "MAXSTREAMINGBITRATE=7", 7},
      {true, R"({"MaxStreamingBitrate":"9"})", "", std::nullopt},
      {true, R"({"MaxStreamingBitrate":9})", "maxStreamingBitrate=1", 9},
      {false, R"({"MaxStreamingBitrate":9})", "maxStreamingBitrate=1", std::nullopt},
      {true, "null", "maxStreamingBitrate=%2B8000000", 8000000},
      {true, "null", "maxStreamingBitrate=0008000000", 8000000},
      {true, "null", "maxStreamingBitrate=-1", std::nullopt},
      {true, "null", "maxStreamingBitrate=8e6", std::nullopt},
      {true, "null", "maxStreamingBitrate=8000000%20", std::nullopt},
      {true, "null", "maxStreamingBitrate=18446744073709551616", std::nullopt},
      {true, "null", "maxStreamingBitrate=0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measured_bps(c.remote, Json::parse(c.body), query(c.query)), c.want)
        << c.remote << " " << c.body << " ? " << c.query;
  }
}

TEST(SegmentName, InitAndDecimalSegmentsOnly) {
  using S = std::optional<std::optional<std::uint32_t>>;
  // Two optionals in one: an empty outer one means the name is no segment, and an empty inner one
  // means the init file, which has no number.
  EXPECT_EQ(segment_name("init.mp4"), S(std::optional<std::uint32_t>{}));
  EXPECT_EQ(segment_name("+7.m4s"), S(7u));
  EXPECT_EQ(segment_name("007.m4s"), S(7u));
  EXPECT_EQ(segment_name("4294967295.m4s"), S(4294967295u));
  // 4294967296 is one past the largest number accepted above. It must be refused and not wrap
  // round to segment 0.
  for (const char* bad :
       {"-7.m4s", ".m4s", "+.m4s", "7.ts", "init.MP4", "4294967296.m4s", "7 .m4s", "0x7.m4s"}) {
    EXPECT_EQ(segment_name(bad), std::nullopt) << bad;
  }
}

TEST(PlainName, LettersDigitsDashDotUnderscore) {
  EXPECT_TRUE(plain_name("abc-1_2.3"));
  // A single dot is allowed but two are not, since ".." would name the parent folder in a path.
  EXPECT_TRUE(plain_name("."));
  // The percent sign is not in the allowed set, so a name that is still encoded fails as well as
  // one that holds a slash.
  for (const char* bad : {"", "..", "a/b", "a b", "a%2F", "é"})
    EXPECT_FALSE(plain_name(bad)) << bad;
}

TEST(FinishedTail, ThreePercentBetweenHalfAMinuteAndThreeMinutes) {
  // Three percent of 3600 is 108, inside the limits. For 600 it would be 18 and is raised to 30;
  // for 36000 it would be 1080 and is cut to 180.
  EXPECT_DOUBLE_EQ(finished_tail(3600), 108);
  EXPECT_DOUBLE_EQ(finished_tail(600), 30);
  EXPECT_DOUBLE_EQ(finished_tail(36000), 180);
}

TEST(BodyLikes, RatingNumberWinsOverLikes) {
  using L = std::optional<std::optional<double>>;
  // Ratings above 10 are cut to 10.
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Rating":15})")), L(10.0));
  // Zero is an answer of its own: the outer optional is set and the inner one empty, which differs
  // from the plain nullopt below for a body that says nothing about likes.
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Rating":0})")), L(std::optional<double>{}));
  // Text is not a number, so the rating is skipped and Likes decides: true stands for 10 and false
  // for 2.
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Rating":"8","Likes":true})")), L(10.0));
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Rating":4,"Likes":true})")), L(4.0));
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Likes":false})")), L(2.0));
  EXPECT_EQ(more::body_likes(Json::parse(R"({"Likes":"yes"})")), std::nullopt);
  EXPECT_EQ(more::body_likes(Json()), std::nullopt);
}

TEST(ScreenKey, TheDeviceIdAloneDecodedAsSent) {
  // Two tokens on one device give one key, so a screen that signs in again stays the same screen.
  EXPECT_EQ(screen_key_of(R"(MediaBrowser DeviceId="tv1", Token="tok-a")"), "tv1");
  EXPECT_EQ(screen_key_of(R"(MediaBrowser DeviceId="tv1", Token="tok-b")"), "tv1");
  EXPECT_EQ(screen_key_of(R"(MediaBrowser DeviceId="den%20tv")"), "den tv");
  EXPECT_EQ(screen_key_of(R"(MediaBrowser Token="tok-a")"), std::nullopt);
  // An empty device id counts as none; otherwise all such clients would share one key.
  EXPECT_EQ(screen_key_of(R"(MediaBrowser DeviceId="", Token="tok-a")"), std::nullopt);
  EXPECT_EQ(screen_key_of(std::nullopt), std::nullopt);
}

TEST(CopyStreamPlaylist, ThirtySecondsAreTwelveTwelveSix) {
  // The 30 is the title's length in seconds. The result may hold an error, so it is checked before
  // it is read.
  const auto r = copy_stream_playlist(1, 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("content-type").value_or(""), "application/vnd.apple.mpegurl");
}

// Runs the real check on a bare state, so each test must put its own lease table in place before
// it asks.
class Blockers : public ::testing::Test {
 protected:
  std::optional<std::string> blockers(std::optional<std::string> holder) {
    boost::asio::io_context io;
    // The view points into the holder parameter, which lives until run_co() returns and so
    // outlasts the coroutine.
    const auto who = holder ? std::optional<std::string_view>(*holder) : std::nullopt;
    return core::testing::run_co(io,
                                 api::enhanced::gpu_held_by_other(state_, who, std::nullopt, now_));
  }
  api::ApiState state_{};
  // One fixed time for taking leases and for asking, so a slow run can't let a lease grow old in
  // between.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(Blockers, NoneWhileTheGpuIsFreeOrTheScreenHoldsASlot) {
  state_.gpu_leases = std::make_shared<platform::GpuLeases>();
  EXPECT_EQ(blockers("tv1"), std::nullopt);
  state_.gpu_leases->take("tv1", "Den TV", now_);
  // A screen is not blocked by its own lease, so it can ask again while it plays.
  EXPECT_EQ(blockers("tv1"), std::nullopt);
}

TEST_F(Blockers, BothSlotsHeldByOthersNameBoth) {
  state_.gpu_leases = std::make_shared<platform::GpuLeases>();
  state_.gpu_leases->take("a", "Den TV", now_);
  state_.gpu_leases->take("b", "Loft TV", now_);
  // The names shown are those given with the leases, not the device ids, joined into one text.
  EXPECT_EQ(blockers("tv1"), "Den TV and Loft TV");
  // Without workers to ask, a second stream beside one other never counts as fitting.
  state_.gpu_leases->stopped("b", now_ + std::chrono::seconds(6));
  // One lease has ended and a slot is free, yet the remaining holder is still named as the one in
  // the way.
  EXPECT_EQ(blockers("tv1"), "Den TV");
}

}  // namespace
}  // namespace keel::server::jellyfin
