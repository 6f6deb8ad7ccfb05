// The pure rules of the file answer: Range parsing and resolving, If-Range, If-None-Match,
// Accept-Encoding, reason texts and Windows path components.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/memory_source.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/conditional.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/safe_open.hpp"
#include "keel/server/paths_keeper.hpp"

namespace keel::server::api::media {

namespace http = transport::http;
namespace {

using core::testing::MemorySource;

// Uses add(), so a name given twice stays twice, which the test with two Range headers needs.
http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

// The byte at offset n is the digit n, so a body shows which offsets were read: "56789" is 5 to 9.
std::shared_ptr<const core::RangeSource> ten() {
  return std::make_shared<MemorySource>(
      std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
}

// Strong tag, content type and no Cache-Control value.
constexpr FileAnswer kAnswer{"\"abc\"", "video/mp4", std::nullopt};

// Pulls a streamed body to its end on a private io_context. Call it only for a body that is a
// stream, since it goes through source().
std::string drain(http::Body& body) {
  boost::asio::io_context io;
  std::string out;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        for (;;) {
          auto piece = co_await body.source()->next();
          if (!piece) co_return false;
          // An empty piece marks the end of the body, not a pause.
          if (piece->empty()) co_return true;
          out.append(*piece);
        }
      },
      boost::asio::use_future);
  // run() returns when the coroutine has finished, so get() below does not block.
  io.run();
  EXPECT_TRUE(fut.get());
  return out;
}

TEST(FileAnswer, RangesOfATenByteFile) {
  struct Case {
    const char* range;
    unsigned status;
    // Null means the header must be absent, as on a 200.
    const char* content_range;
    const char* body;
  };
  // Ends past the file are cut to it: 5-100 gives 5-9. A suffix longer than the file gives all ten
  // bytes, still as 206. A suffix of 0, a start at 10 and a start too large for 64 bits select no
  // byte, so they give 416. Malformed, reversed or multiple ranges count as no Range at all and
  // give 200.
  const Case cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=3-", 206, "bytes 3-9/10", "3456789"},
      {"BYTES=2-3", 206, "bytes 2-3/10", "23"},
      {"  bytes=2-3\t", 206, "bytes 2-3/10", "23"},
      {"bytes=123456789012345678901234-", 416, "bytes */10", ""},
      // Refused forms: the whole file.
      {"bytes=9-5", 200, nullptr, "0123456789"},
      {"bytes=0-1,3-4", 200, nullptr, "0123456789"},
      {"bytes= 0-1", 200, nullptr, "0123456789"},
      {"bytes =0-1", 200, nullptr, "0123456789"},
      {"items=0-1", 200, nullptr, "0123456789"},
      {"bytes=", 200, nullptr, "0123456789"},
      {"bytes=-", 200, nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = file_response(ten(), kAnswer, http::Method::Get, headers({{"Range", c.range}}));
    // 416 comes back as an error, not a response, and carries its Content-Range as the error's
    // extra header.
    if (c.status == 416) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().status, 416);
      EXPECT_EQ(res.error().message, "the requested range is outside the file");
      ASSERT_TRUE(res.error().header);
      EXPECT_EQ(res.error().header->second, c.content_range);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.get("Content-Range"),
              c.content_range ? std::optional<std::string_view>(c.content_range) : std::nullopt);
    // The length of the part sent, not of the file: "bytes=-3" gives 3.
    EXPECT_EQ(res->headers.get("Content-Length"), std::to_string(std::strlen(c.body)));
    EXPECT_EQ(res->headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->headers.get("ETag"), "\"abc\"");
    EXPECT_EQ(res->headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(drain(res->body), c.body);
  }
}

TEST(FileAnswer, TwoRangeHeadersAreIgnored) {
  // Even though each one alone would be valid, two of them cancel the range.
  auto res = file_response(ten(), kAnswer, http::Method::Get,
                           headers({{"Range", "bytes=0-0"}, {"Range", "bytes=1-1"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(FileAnswer, IfRangeKeepsTheRangeOnlyForTheSameStrongTag) {
  struct Case {
    const char* if_range;
    unsigned status;
  };
  // Spaces around the tag are ignored. An old tag, a weak tag or a date fails the match and gives
  // the whole file, so a client cannot join parts of two different versions.
  for (const Case c : {Case{"\"abc\"", 206}, Case{" \"abc\" ", 206}, Case{"\"old\"", 200},
                       Case{"W/\"abc\"", 200}, Case{"Tue, 15 Dec 2026 08:00:00 GMT", 200}}) {
    SCOPED_TRACE(c.if_range);
    auto res = file_response(ten(), kAnswer, http::Method::Get,
                             headers({{"Range", "bytes=1-2"}, {"If-Range", c.if_range}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(FileAnswer, NotModifiedCarriesValidatorsOnly) {
  const FileAnswer thumb{"\"abc\"", "image/jpeg", "max-age=3600"};
  // "*" matches any tag, a list matches by one of its members, and W/ is ignored in the
  // comparison. If-Range above is stricter and refuses the weak form of the same tag.
  for (const char* inm : {"*", "\"x\", W/\"abc\"", "\"abc\""}) {
    SCOPED_TRACE(inm);
    auto res = file_response(ten(), thumb, http::Method::Get, headers({{"If-None-Match", inm}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_EQ(res->headers.get("ETag"), "\"abc\"");
    EXPECT_EQ(res->headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->headers.get("Cache-Control"), "max-age=3600");
    // A 304 has no body, so the headers that describe one are left out.
    EXPECT_FALSE(res->headers.contains("Content-Type"));
    EXPECT_FALSE(res->headers.contains("Content-Length"));
  }
}

TEST(FileAnswer, HeadHasTheLengthsAndNoBody) {
  auto res = file_response(ten(), kAnswer, http::Method::Head, headers({{"Range", "bytes=2-5"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->headers.get("Content-Range"), "bytes 2-5/10");
  // HEAD reports what GET would send: bytes 2 to 5 are 4 bytes.
  EXPECT_EQ(res->headers.get("Content-Length"), "4");
  EXPECT_FALSE(res->body.is_stream());
}

TEST(FileAnswer, EmptyFile) {
  auto empty = std::make_shared<MemorySource>(std::vector<std::uint8_t>{});
  auto whole = file_response(empty, kAnswer, http::Method::Get, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers.get("Content-Length"), "0");
  // With zero bytes there is nothing to stream, so the body must not be drained.
  EXPECT_FALSE(whole->body.is_stream());
  auto ranged = file_response(empty, kAnswer, http::Method::Get, headers({{"Range", "bytes=0-"}}));
  ASSERT_FALSE(ranged);
  // Even "0-" starts past the end of an empty file, so it is a 416 with total 0.
  EXPECT_EQ(ranged.error().header->second, "bytes */0");
}

TEST(FileAnswer, UnusableHeaderValues) {
  // A control character in the type or the tag would end up in a header line, so the answer fails
  // with a message that names the value at fault.
  auto type = file_response(ten(), {"\"a\"", "video/\x01", std::nullopt}, http::Method::Get, {});
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message, "the file has no usable type");
  auto tag = file_response(ten(), {"\"a\n\"", "video/mp4", std::nullopt}, http::Method::Get, {});
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message, "the file has no usable validator");
}

TEST(FileAnswer, StreamsInChunksAndFailsOnAReadError) {
  // The bounds are inclusive: 1 to 8 is 8 bytes, read in pieces of 3, 3 and 2.
  auto body = stream_range(ten(), 1, 8, 3);
  EXPECT_EQ(body.size(), 8u);
  EXPECT_EQ(drain(body), "12345678");
  // A chunk size of 0 must still move forward. A zero-length piece would read as the end of the
  // body.
  auto zero = stream_range(ten(), 0, 2, 0);
  EXPECT_EQ(drain(zero), "012");

  // A source shorter than it claims: the body fails after what it could read.
  struct Short final : core::RangeSource {
    std::uint64_t len() const override { return 10; }
    tl::expected<void, core::IoError> read_exact_at(std::uint64_t off,
                                                    std::span<std::uint8_t> b) const override {
      // Reads are all or nothing: one that would pass offset 4 fails without giving the bytes
      // before it.
      if (off + b.size() > 4)
        return tl::unexpected(core::IoError::of_kind(core::IoErrorKind::UnexpectedEof));
      std::fill(b.begin(), b.end(), 'x');
      return {};
    }
  };
  // Pieces of 2 bytes: 0-1 and 2-3 succeed, the one at 4 fails, so four bytes arrive before the
  // error.
  auto failing = stream_range(std::make_shared<Short>(), 0, 9, 2);
  boost::asio::io_context io;
  std::string got;
  bool failed = false;
  // Detached, so the outcome comes back through the captured locals. They stay valid because
  // io.run() finishes the coroutine inside this scope.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto piece = co_await failing.source()->next();
          if (!piece) {
            // An error and the end of the body are different results. Taking the first for the
            // second would pass off a cut body as complete.
            failed = true;
            co_return;
          }
          if (piece->empty()) co_return;
          got.append(*piece);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(failed);
  EXPECT_EQ(got, "xxxx");
}

TEST(Conditional, AcceptsGzip) {
  struct Case {
    const char* value;
    bool gzip;
  };
  // q=0 refuses gzip, while a weight that cannot be read still accepts it. "*" alone is not taken
  // as gzip, and x-gzip counts in any case.
  for (const Case c :
       {Case{"gzip;q=0", false}, Case{"gzip;q=0.5", true}, Case{"gzip;q=abc", true},
        Case{"*", false}, Case{"deflate, X-GZIP", true}, Case{"gzip", true}, Case{"br", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(conditional::accepts_gzip(headers({{"Accept-Encoding", c.value}})), c.gzip);
  }
}

TEST(Conditional, QuotedCommaIsComparedWhole) {
  // The comma inside the quotes belongs to the tag. Splitting there would break the match with
  // "a,b" and might match a shorter tag.
  EXPECT_TRUE(conditional::if_none_match_hits(headers({{"If-None-Match", "\"a,b\""}}), "\"a,b\""));
  EXPECT_FALSE(conditional::if_none_match_hits(headers({{"If-None-Match", "\"a,b\""}}), "\"a\""));
  // The weak mark may be on the current tag as well; it is ignored on either side.
  EXPECT_TRUE(conditional::if_none_match_hits(headers({{"If-None-Match", "\"t\""}}), "W/\"t\""));
}

TEST(Presentable, CleansAndCuts) {
  // The literal is split because "\x7fc" would read as a single hex escape. The newline and the
  // DEL each become a space.
  EXPECT_EQ(presentable("a\nb\x7f"
                        "c"),
            "a b c");
  // C2 85 is U+0085, one control character in two bytes, so it becomes one space and not two.
  EXPECT_EQ(presentable("x\xC2\x85y"), "x y");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // é
  const auto cut = presentable(long_text);
  // The text is 600 bytes. The cut at 400 leaves 200 whole two-byte characters.
  EXPECT_EQ(cut.size(), 400u);
}

TEST(SafeOpen, WindowsSpecialComponents) {
  // Device names count in any case, with an extension, with a space before the dot, and with a
  // superscript digit (C2 B2 is ²). A trailing dot or space and a colon are special under any
  // name.
  for (const char* special : {"con.txt", "Lpt1", "COM\xC2\xB2", "nul .mkv", "name.", "a:b", "x "}) {
    EXPECT_TRUE(safe_open::is_windows_special(special)) << special;
  }
  // A device name must match whole and end in a single digit from 1 up, so COM10, LPT0 and the
  // longer "console" are plain.
  for (const char* plain : {"COM10", "console", "LPT0", "film.mkv"}) {
    EXPECT_FALSE(safe_open::is_windows_special(plain)) << plain;
  }
}

// The running server publishes its policy only with the resolved roots; served files must
// find it there.
TEST(FileEnv, ThePolicyComesFromTheResolvedRootsWhenNotGivenApart) {
  ApiState state;
  state.fs = std::make_shared<core::OsFileSystem>();
  state.plans = std::make_shared<core::mp4::PlanCache>();
  // The file system and plan cache are set but there is no policy yet, so no environment is given.
  EXPECT_FALSE(FileEnv::of(state));

  core::testing::TempDir dir;
  auto resolved = core::PathPolicy::resolve(*state.fs, {dir.path()}, dir / "cache");
  ASSERT_TRUE(resolved);
  auto policy = std::make_shared<const core::PathPolicy>(std::move(*resolved));
  // The roots are already published here, but with a null policy.
  core::WatchSender<RootsPtr> roots(
      std::make_shared<const ResolvedRoots>(ResolvedRoots{{"/srv/films"}, "/srv/cache", nullptr}));
  state.roots = roots.subscribe();
  EXPECT_FALSE(FileEnv::of(state));  // not resolved yet
  // Sent on the channel the state already subscribes to, so the next of() sees the policy without
  // a new subscription.
  roots.send(
      std::make_shared<const ResolvedRoots>(ResolvedRoots{{"/srv/films"}, "/srv/cache", policy}));
  auto env = FileEnv::of(state);
  ASSERT_TRUE(env);
  // The same object as the one published, not another policy with equal contents.
  EXPECT_EQ(env->policy, policy);
  EXPECT_EQ(env->plans, state.plans);
}

}  // namespace
}  // namespace keel::server::api::media
