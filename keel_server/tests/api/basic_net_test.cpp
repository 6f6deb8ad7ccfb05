// Hello, ping, the speed test, the library list and single titles over real HTTP on 127.0.0.1,
// read with curl.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "keel/core/json.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/library.hpp"
#include "keel/server/api/speedtest.hpp"
#include "keel/server/library_port.hpp"
#include "support/curl_fetch.hpp"
#include "support/gunzip.hpp"
#include "support/test_server.hpp"

namespace keel::server::api {
namespace {

using core::library::LibrarySnapshot;
using testing::curl_fetch;
using testing::Fetched;
using testing::gunzip;

// Stands in for the catalogue behind the routes, so a test can swap the whole snapshot while the
// server runs. The lock is needed because the test thread publishes while the server reads.
// Readers get a shared pointer, so an answer already being built keeps its old snapshot alive
// after a swap.
class SwappableLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const LibrarySnapshot> snapshot() const override {
    std::lock_guard lock(mu);
    return snap;
  }
  // Refuses every observation: in these tests the catalogue changes through publish alone.
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
  void publish(std::shared_ptr<const LibrarySnapshot> s) {
    std::lock_guard lock(mu);
    snap = std::move(s);
  }

  mutable std::mutex mu;
  std::shared_ptr<const LibrarySnapshot> snap = LibrarySnapshot::empty_at(1, 5);
};

core::dto::ItemRecord item(const char* id, const char* title) {
  // The parse result is dereferenced unchecked, so callers must pass a well-formed id.
  core::dto::ItemRecord r{.id = *core::dto::ItemId::parse(id)};
  r.title = title;
  // The part id is the same for every item made here; a test that needs distinct parts has to
  // replace it, as the 4000-title list does.
  core::dto::PartRecord p{.id = *core::dto::PartId::parse("p_bbbbbbbbbbbbbbbb")};
  p.file_name = std::string(title) + ".mp4";
  r.parts.push_back(p);
  return r;
}

// Keeps the order in which the object yields its keys, so comparing the result checks key order as
// well as presence.
std::vector<std::string> keys_of(const core::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

class BasicRoutes : public ::testing::Test {
 protected:
  // The routes read this state, so it is filled before a test sends its first request. Subscribing
  // to settings_tx lets a test send new settings later and see them in the next answer.
  void SetUp() override {
    server.state->library = library;
    server.state->server_id = "0a1b2c3d";
    server.state->machine_name = "studio";
    server.state->settings.emplace(server.settings_tx.subscribe());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }
  Fetched get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return curl_fetch(dir.path(), url(path), extra);
  }
  // A body that does not parse records a failure showing the text and yields an empty value, so
  // the test goes on without dereferencing a missing result. ASSERT_TRUE cannot be used here,
  // since it needs a function returning void.
  core::json::Value json_of(const Fetched& f) {
    auto v = core::json::parse(f.body);
    EXPECT_TRUE(v) << f.body;
    return v ? *v : core::json::Value();
  }

  core::testing::TempDir dir{"keel-basic-"};
  testing::TestServer server;
  // Shared with the server state from SetUp on, so what a test publishes here is what the routes
  // answer from.
  std::shared_ptr<SwappableLibrary> library = std::make_shared<SwappableLibrary>();
};

TEST_F(BasicRoutes, HelloHasItsKeysInOrderAndDefaults) {
  const auto f = get("/v1/hello");
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.headers.at("content-type"), "application/json");
  // No listener address published and the port setting 0: the default port.
  EXPECT_EQ(f.body,
            R"({"protocol":1,"app":"Vorelan Server","version":"1.0.5","server_id":"0a1b2c3d",)"
            R"("name":"studio","os":"macos","transports":{"tcp":47800,"quic":null,)"
            R"("alpn":"quillet/1"},"features":["sse","progress_sync","overrides",)"
            R"("patched_serving","projections","audio_only"],)"
            R"("library":{"short_clip_under_sec":150},"recommend":{"streams":4,"range_mib":8}})");
}

TEST_F(BasicRoutes, HelloNamesTheBoundPortAndTheDeviceName) {
  core::WatchSender<ServerStatus> status_tx{ServerStatus{}};
  ServerStatus st;
  st.address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port);
  status_tx.send(st);
  // Subscribed after the send, so the subscription must hand out the current value and not just
  // later changes.
  server.state->status.emplace(status_tx.subscribe());
  core::Settings s = testing::TestServer::ephemeral();
  // Must win over the machine name "studio" from SetUp, just as the 30 below replaces the 150 seen
  // in the default answer.
  s.network.device_name = "Living Room PC";
  s.library.hide_short_clips_under_sec = 30;
  server.settings_tx.send(std::make_shared<const core::Settings>(s));

  const auto v = json_of(get("/v1/hello"));
  EXPECT_EQ(v["name"], "Living Room PC");
  EXPECT_EQ(v["transports"]["tcp"], server.port);
  EXPECT_EQ(keys_of(v["transports"]), (std::vector<std::string>{"tcp", "quic", "alpn"}));
  EXPECT_EQ(v["library"]["short_clip_under_sec"], 30);
}

TEST_F(BasicRoutes, PingAnswersTheServerTimeInNanoseconds) {
  // The two local readings bracket the request, so the server's time has to fall between them.
  // Both sides use the same machine's clock.
  const auto before = core::SystemClock().now_ns();
  const auto f = get("/v1/ping");
  const auto after = core::SystemClock().now_ns();
  EXPECT_EQ(f.status, 204);
  EXPECT_TRUE(f.body.empty());
  const std::string t = f.headers.at("x-server-time-ns");
  // Stops the test here on an empty header, because std::stoll throws when it finds no digits.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
}

TEST_F(BasicRoutes, SpeedTestSendsExactlyTheAskedBytes) {
  // The sizes cover less than one 8-byte generator word, exactly one, one and a part (13 = 8 + 5),
  // and more than one 262144-byte chunk.
  for (const std::uint64_t n : {1ULL, 8ULL, 13ULL, 300000ULL}) {
    const auto f = get("/v1/speedtest?bytes=" + std::to_string(n));
    ASSERT_EQ(f.status, 200) << n;
    EXPECT_EQ(f.body.size(), n);
    EXPECT_EQ(f.headers.at("content-length"), std::to_string(n));
    EXPECT_EQ(f.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(f.headers.at("cache-control"), "no-store");
  }
  // Two requests of equal size must differ, so the seed may not be fixed.
  EXPECT_NE(get("/v1/speedtest?bytes=4096").body, get("/v1/speedtest?bytes=4096").body);
}

TEST_F(BasicRoutes, SpeedTestRefusesCountsOutsideItsLimits) {
  struct Case {
    const char* query;
    int status;
    const char* message;
  };
  // 0 and 1073741825 lie one step outside the accepted range at either end. A null message means
  // the wording is left open and the status and code alone are checked.
  for (const Case& c : {
           Case{"?bytes=0", 400, "bytes must be between 1 and 1073741824"},
           Case{"?bytes=1073741825", 400, "bytes must be between 1 and 1073741824"},
           Case{"", 400, "Failed to deserialize query string: missing field `bytes`"},
           Case{"?bytes=ten", 400, nullptr},
       }) {
    const auto f = get(std::string("/v1/speedtest") + c.query);
    EXPECT_EQ(f.status, c.status) << c.query;
    const auto v = json_of(f);
    EXPECT_EQ(v["error"]["code"], "bad_request") << f.body;
    if (c.message) {
      EXPECT_EQ(v["error"]["message"], c.message) << c.query;
    }
  }
}

TEST(SpeedTestBody, IsTheGeneratorOutputInLittleEndianChunks) {
  auto res = speedtest::speedtest_response(300000, 42);
  ASSERT_TRUE(res);
  speedtest::SplitMix64 gen{42};
  std::vector<std::size_t> chunks;
  std::string all;
  // Each pass pulls one chunk: a fresh io_context runs a single coroutine, and run() returns once
  // it has finished and set piece. An empty piece marks the end of the body.
  for (;;) {
    boost::asio::io_context io;
    std::optional<std::string> piece;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto p = co_await res->body.source()->next();
          piece = std::string(*p);
        },
        boost::asio::detached);
    io.run();
    if (piece->empty()) break;
    chunks.push_back(piece->size());
    all += *piece;
  }
  // 300000 bytes are one full chunk of 262144 and a rest of 300000 - 262144 = 37856.
  EXPECT_EQ(chunks, (std::vector<std::size_t>{262144, 37856}));
  for (std::size_t i = 0; i < 16; i += 8) {
    std::uint64_t v = gen.next();
    // Shifting v right by 8 after each byte puts the next one lowest, so all[i] is checked against
    // the least significant byte and all[i + 7] against the most significant.
    for (std::size_t b = 0; b < 8; ++b, v >>= 8) {
      EXPECT_EQ(static_cast<unsigned char>(all[i + b]), v & 0xFF);
    }
  }
  // The largest permitted count is accepted; nothing is read from this body.
  EXPECT_TRUE(speedtest::speedtest_response(1073741824, 1).has_value());
}

TEST_F(BasicRoutes, LibraryListIsValidatedByItsTag) {
  library->publish(std::make_shared<const LibrarySnapshot>(
      7, 1234, std::vector<core::dto::ItemRecord>{item("i_aaaaaaaaaaaaaaaa", "Alpha")}));
  const auto first = get("/v1/library");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.at("etag");
  EXPECT_TRUE(tag.starts_with("\"r7-")) << tag;
  EXPECT_EQ(first.headers.at("cache-control"), "no-cache");
  EXPECT_EQ(first.headers.at("vary"), "Accept-Encoding");
  // curl sends no Accept-Encoding unless told to, so this answer must come uncompressed.
  EXPECT_FALSE(first.has("content-encoding"));
  const auto v = json_of(first);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"revision", "generated_ms", "items"}));
  EXPECT_EQ(v["revision"], 7);
  EXPECT_EQ(v["generated_ms"], 1234);
  ASSERT_EQ(v["items"].size(), 1u);
  EXPECT_EQ(v["items"][0]["title"], "Alpha");

  // The tag goes back exactly as received, quotes included.
  const auto again = get("/v1/library", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.at("etag"), tag);
  EXPECT_EQ(again.headers.at("cache-control"), "no-cache");
  EXPECT_EQ(again.headers.at("vary"), "Accept-Encoding");

  // A new revision makes the old tag miss.
  library->publish(std::make_shared<const LibrarySnapshot>(
      8, 1300, std::vector<core::dto::ItemRecord>{item("i_aaaaaaaaaaaaaaaa", "Alpha")}));
  // The item is unchanged; the step from revision 7 to 8 alone must bring the full list again.
  const auto changed = get("/v1/library", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_TRUE(changed.headers.at("etag").starts_with("\"r8-"));
}

TEST_F(BasicRoutes, GzipAnswersAreSharedAndByteIdentical) {
  library->publish(std::make_shared<const LibrarySnapshot>(
      3, 99,
      std::vector<core::dto::ItemRecord>{item("i_aaaaaaaaaaaaaaaa", "Alpha"),
                                         item("i_cccccccccccccccc", "Beta")}));
  const auto plain = get("/v1/library");
  const auto a = get("/v1/library", {"-H", "Accept-Encoding: gzip"});
  const auto b = get("/v1/library", {"-H", "Accept-Encoding: gzip"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.at("content-encoding"), "gzip");
  EXPECT_EQ(a.headers.at("vary"), "Accept-Encoding");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(gunzip(a.body), plain.body);
  // Here curl asks for compression and decodes the answer itself, a second check beside the gunzip
  // helper.
  const auto decoded = get("/v1/library", {"--compressed"});
  EXPECT_EQ(decoded.body, plain.body);

  // A list of many titles: its member spans many pages.
  std::vector<core::dto::ItemRecord> many;
  for (int i = 0; i < 4000; ++i) {
    std::string letters = "aaaaaaaaaaaaaaaa";
    // Writes i in base 26 into the last four letters, lowest digit last: i = 27 gives "b" at 15
    // and "b" at 14. Four letters hold 456976 values, so the 4000 ids stay distinct, and using
    // letters alone keeps them well formed.
    for (int k = 0, n = i; k < 4; ++k, n /= 26) letters[15 - k] = static_cast<char>('a' + n % 26);
    const std::string title = "Title " + std::to_string(i * 7919);
    auto r = item(("i_" + letters).c_str(), title.c_str());
    r.parts[0].id = *core::dto::PartId::parse("p_" + letters);
    many.push_back(std::move(r));
  }
  library->publish(std::make_shared<const LibrarySnapshot>(4, 99, std::move(many)));
  const auto big_plain = get("/v1/library");
  const auto big = get("/v1/library", {"-H", "Accept-Encoding: gzip"});
  ASSERT_EQ(big.status, 200);
  // Guards the test's own premise: if the titles compressed to 65536 bytes or less, the list would
  // no longer be large enough.
  EXPECT_GT(big.body.size(), 16u * 4096);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two very long bodies.
  EXPECT_TRUE(gunzip(big.body) == big_plain.body);
}

TEST_F(BasicRoutes, AnEmptyLibraryIsAnEmptyList) {
  // Nothing is published, so this reads the starting snapshot at revision 1. The items must be an
  // empty array, not null or a missing key.
  const auto v = json_of(get("/v1/library"));
  EXPECT_EQ(v["revision"], 1);
  EXPECT_TRUE(v["items"].is_array());
  EXPECT_TRUE(v["items"].empty());
}

TEST(LibraryTag, CarriesTheEpochSoAResetCatalogueNeverMatches) {
  auto a = library::LibraryRoute::make();
  auto b = library::LibraryRoute::make();
  // Two routes made in one process already differ in epoch, so equal revision numbers still give
  // different tags.
  EXPECT_NE(a->epoch, b->epoch);
  EXPECT_NE(library::entity_tag(1, a->epoch), library::entity_tag(1, b->epoch));
  // The revision is written in decimal, the epoch as hexadecimal padded with zeros to 16 digits.
  EXPECT_EQ(library::entity_tag(12, 0xab), "\"r12-00000000000000ab\"");
}

TEST_F(BasicRoutes, ItemsAreAnsweredByIdWithEveryKey) {
  library->publish(std::make_shared<const LibrarySnapshot>(
      2, 0, std::vector<core::dto::ItemRecord>{item("i_aaaaaaaaaaaaaaaa", "Alpha")}));
  const auto f = get("/v1/items/i_aaaaaaaaaaaaaaaa");
  ASSERT_EQ(f.status, 200);
  const auto v = json_of(f);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                            "id", "revision", "title", "sort_ms", "added_ms", "state",
                            "state_detail", "duration_sec", "total_bytes", "parts", "missing_parts",
                            "video", "audio", "stereo", "short_clip", "thumb_path", "overrides"}));
  // Values that are not set are sent as null, so the key list above stays complete.
  EXPECT_TRUE(v["overrides"].is_null());
  EXPECT_TRUE(v["thumb_path"].is_null());

  struct Case {
    const char* id;
    int status;
    const char* message;
  };
  // The malformed ids are one letter short, or end in a capital, a 1 or an 8. The last is well
  // formed but not in the published library, hence 404 instead of 400.
  for (const Case& c : {Case{"i_aaaaaaaaaaaaaaa", 400, "malformed item id"},
                        Case{"i_aaaaaaaaaaaaaaaA", 400, "malformed item id"},
                        Case{"i_aaaaaaaaaaaaaaa1", 400, "malformed item id"},
                        Case{"i_aaaaaaaaaaaaaaa8", 400, "malformed item id"},
                        Case{"i_zzzzzzzzzzzzzzzz", 404, "no such item"}}) {
    const auto e = get(std::string("/v1/items/") + c.id);
    EXPECT_EQ(e.status, c.status) << c.id;
    EXPECT_EQ(json_of(e)["error"]["message"], c.message) << c.id;
  }
}

}  // namespace
}  // namespace keel::server::api
