// The headset API's Plex routes over real HTTP on 127.0.0.1, read with curl and ffprobe, against
// a fake Plex Media Server and a fake Plex account service.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/plex/link.hpp"
#include "keel/server/filter.hpp"
#include "plex/fake_library.hpp"
#include "support/curl_fetch.hpp"
#include "support/test_server.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace http = transport::http;
using core::testing::run_co;
using core::testing::run_tool;
using core::testing::TempDir;
using server::plex::HubState;
using server::plex::PlexHub;
using server::plex::SavedServer;
using server::plex::ServerCandidate;
using server::plex::testing::FakeLibrary;
using server::plex::testing::media_server;
using server::plex::testing::ok_json;
using server::testing::answer;
using server::testing::curl_fetch;
using server::testing::FakePeer;
using server::testing::Fetched;
using server::testing::PeerRequest;

// The film and the picture, made once for the whole suite.
struct Fixtures {
  TempDir dir;
  std::string film;
  std::string picture;
  std::filesystem::path picture_path;

  Fixtures() {
    const auto film_path = dir / "film.mp4";
    // Three seconds of mpeg4 are what the ffprobe check on the parts route expects to read back.
    // The faststart flag puts the MP4 index ahead of the media data, so a reader over HTTP need
    // not fetch the end of the file first.
    core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3",
                                 "-c:v", "mpeg4", "-q:v", "8", "-movflags", "+faststart",
                                 film_path.string()});
    picture_path = dir / "poster.png";
    core::testing::make_fixture(
        {"-f", "lavfi", "-i", "color=c=red:s=40x60", "-frames:v", "1", picture_path.string()});
    film = server::testing::slurp(film_path);
    picture = server::testing::slurp(picture_path);
  }

  static const Fixtures& get() {
    // A function-local static is built on the first call, so the encoding runs at most once per
    // process and the tests share the result read-only.
    static const Fixtures f;
    return f;
  }
};

// Only the creation of a PIN is answered. Whatever else is asked gets a 404, so a link started
// here stays pending and the tests can look at it in that state.
std::optional<std::string> account_service(const PeerRequest& r) {
  if (r.method == "POST" && r.target == "/api/v2/pins") {
    return ok_json(R"({"id":77,"code":"WXYZ"})");
  }
  return answer(404, "Not Found", "");
}

asio::awaitable<void> long_pause(std::chrono::milliseconds) {
  // The requested delay is ignored in favour of an hour of real time. With as_tuple a cancelled
  // wait hands back its error code instead of throwing, so the coroutine ends normally at
  // teardown.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Gives each test its own hub, server, clock and fake peers. Requests travel in two ways: get()
// uses curl over loopback and so counts as coming from this PC, while from() builds a request for
// calling a handler directly, which is how a test can pose as another address.
class PlexApi : public ::testing::Test {
 protected:
  PlexApi() {
    library_.film = Fixtures::get().film;
    library_.picture = Fixtures::get().picture;
    // Both account addresses lead to the fake account service, and the last one is an address
    // where nothing answers. The members are already built when this body runs, so their base
    // addresses can be used here.
    auto seams = server::plex::testing::test_seams(clock_, account_.base(), account_.base(),
                                                   server::plex::testing::closed_address());
    seams.sleep = long_pause;  // the PIN poll never runs inside a test
    // The saved link lives in the test's own directory, so no test starts with the link of
    // another.
    hub_ = std::make_shared<PlexHub>(dir_ / "plex.json", "Srv", "pc", seams);
    server_.state->plex = hub_;
  }

  // Writes the link straight into the hub's state, skipping the PIN and the server search. The id
  // "m1" is the one pms_ reports, so a link to pms_ passes the identity check, while another base
  // address gives a dead or a foreign server under the same saved id. Account name and server list
  // are left as they were.
  void link_to(std::string base) {
    hub_->with_state([&](HubState& s) {
      s.token = "acct";
      s.server = SavedServer{"m1", "Den", std::move(base), "pms-secret", "1.40.1"};
    });
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + std::string(path);
  }
  Fetched get(std::string_view path, const std::vector<std::string>& extra = {}) {
    return curl_fetch(dir_.path(), url(path), extra);
  }
  // The identity probe is left out because the hub may send it ahead of a request. What remains is
  // what the routes themselves asked of Plex, in order of arrival, so tests can compare the count
  // before and after a call.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms_.requests()) {
      if (r.target != "/identity") out.push_back(r.target);
    }
    return out;
  }

  // A request as a handler sees it, from `peer`.
  static http::Request from(std::string_view peer, bool door = false) {
    http::Request r;
    transport::ConnectionContext ctx;
    ctx.peer = {asio::ip::make_address(std::string(peer)), 5000};
    r.extensions.insert(ctx);
    if (door) r.extensions.insert(filter::RemoteAtHome{});
    return r;
  }

  TempDir dir_;
  // Shared with the hub through its seams, so time there moves only when a test calls advance().
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  // Declared before pms_, whose handler calls it through this: the library is built first and
  // destroyed after the peer that uses it.
  FakeLibrary library_;
  FakePeer pms_{
      media_server("m1", "1.40.1", {}, [this](const PeerRequest& r) { return library_(r); })};
  FakePeer account_{account_service};
  server::testing::TestServer server_;
  std::shared_ptr<PlexHub> hub_;
};

TEST_F(PlexApi, StatusWritesEveryKeyAndChecksTheChosenServer) {
  auto unlinked = get("/v1/plex/status");
  EXPECT_EQ(unlinked.status, 200);
  EXPECT_EQ(unlinked.headers["content-type"], "application/json");
  EXPECT_EQ(unlinked.body,
            R"({"linked":false,"linking":null,"account":null,"server":null,"servers":[],)"
            R"("message":null})");

  // The saved server supplies id, name and version, while "reachable" comes from asking the
  // address. That is why the same record gives true here and false further down.
  link_to(pms_.base());
  hub_->with_state([](HubState& s) {
    s.account = "kim";
    s.servers = {ServerCandidate{"m1", "Den", "t", {}, "1.40.1", true}};
  });
  EXPECT_EQ(get("/v1/plex/status").body,
            R"({"linked":true,"linking":null,"account":"kim","server":{"machine_id":"m1",)"
            R"("name":"Den","version":"1.40.1","reachable":true},"servers":[{"machine_id":"m1",)"
            R"("name":"Den","owned":true}],"message":null})");

  // Only the saved address changes. Account and server list stay, and the message is now made up
  // from the server's name.
  link_to(server::plex::testing::closed_address());
  const auto off = json::parse(get("/v1/plex/status").body).value();
  EXPECT_EQ(off["server"]["reachable"], false);
  EXPECT_EQ(off["message"], "Plex Media Server on Den did not answer.");
  // The address is still dead, so two messages compete here, and the one stored in the state wins
  // over the one about the unreachable server.
  hub_->with_state([](HubState& s) { s.message = "The Plex code expired. Start linking again."; });
  EXPECT_EQ(json::parse(get("/v1/plex/status").body).value()["message"],
            "The Plex code expired. Start linking again.");
}

TEST_F(PlexApi, LinkingShowsTheCodeOnlyOnThisPc) {
  auto started = get("/v1/plex/link", {"-X", "POST"});
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"code":"WXYZ","url":"https://link.example/pin","expires_sec":900})");
  // After 37.9 of 900 seconds 862.1 remain, written as 862. Rounding up would give 863, and so
  // would cutting the elapsed time to 37 before subtracting.
  clock_->advance(std::chrono::milliseconds(37'900));
  const auto here = json::parse(get("/v1/plex/status").body).value();
  EXPECT_EQ(json::write_compact(here["linking"]),
            R"({"code":"WXYZ","url":"https://link.example/pin","expires_sec":862})");

  // A headset on the home network, and a phone carried in by the remote door over loopback.
  for (auto req : {from("192.168.1.20"), from("127.0.0.1", true)}) {
    // Called directly because curl can only arrive over plain loopback. Other devices still get a
    // full status answer; just the code is blanked to null, with no refusal that would hide the
    // rest.
    auto answer = run_co(status(*server_.state, req));
    const auto seen = json::parse(answer.body.data()).value();
    EXPECT_TRUE(seen["linking"].is_null()) << answer.body.data();
  }
}

TEST_F(PlexApi, ChangingTheLinkIsRefusedAwayFromThisPc) {
  auto post = from("10.0.0.2");
  post.method = http::Method::Post;
  auto refused = run_co(link(*server_.state, post));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(
      refused.body.data(),
      R"({"error":{"code":"forbidden","message":"Plex is linked on the PC itself, in the Vorelan Server window"}})");
  // The refusal has to come before the account service is contacted, otherwise a remote caller
  // could still create PINs.
  EXPECT_TRUE(account_.requests().empty());
  // The mapped IPv6 form of a home-network address must not slip through as local.
  auto del = from("::ffff:10.0.0.2");
  EXPECT_EQ(run_co(unlink(*server_.state, del)).status, 403u);

  // The body is read before the peer is looked at.
  auto pick = from("10.0.0.2");
  pick.headers.add("Content-Type", "application/json");
  pick.body = "not json";
  // The same peer gets 400 for a broken body and 403 for a good one, which is what fixes the order
  // of the two checks.
  EXPECT_EQ(run_co(pick_server(*server_.state, pick)).status, 400u);
  pick.body = R"({"machine_id":"m1"})";
  EXPECT_EQ(run_co(pick_server(*server_.state, pick)).status, 403u);

  link_to(pms_.base());
  EXPECT_EQ(get("/v1/plex/link", {"-X", "DELETE"}).status, 204);
  EXPECT_FALSE(hub_->is_linked());
  // Unlinking when nothing is linked is a success too, so a client can repeat the call without
  // harm.
  EXPECT_EQ(get("/v1/plex/link", {"-X", "DELETE"}).status, 204);
}

TEST_F(PlexApi, PickServerChoosesAListedServer) {
  const std::vector<std::string> json_body = {"-X", "PUT", "-H", "Content-Type: application/json",
                                              "--data"};
  // curl takes the argument after "--data" as its value, so the body must be pushed last, onto a
  // fresh copy of the shared arguments.
  auto put = [&](std::string body) {
    auto args = json_body;
    args.push_back(std::move(body));
    return get("/v1/plex/server", args);
  };
  // Without an account token the answer is 409, whatever id was named. The 502 for an unknown id
  // below needs a token and a list to search.
  auto not_linked = put(R"({"machine_id":"m1"})");
  EXPECT_EQ(not_linked.status, 409);
  EXPECT_EQ(
      not_linked.body,
      R"({"error":{"code":"not_linked","message":"Link Plex in Vorelan Server on your PC."}})");

  // A token and a list but no chosen server: the state between linking the account and picking a
  // machine.
  hub_->with_state([&](HubState& s) {
    s.token = "acct";
    s.servers = {ServerCandidate{"m1", "Den", "t1", {pms_.base()}, "1.40.1", true}};
  });
  auto unknown = put(R"({"machine_id":"x"})");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":"plex_unreachable","message":"No such Plex server."}})");
  // The body reader's refusals stay plain text.
  auto shapeless = put(R"({"machine_id":1})");
  EXPECT_EQ(shapeless.status, 422);
  // The column points at the offending value: in {"machine_id":1} the brace, the quoted name and
  // the colon fill columns 1 to 14, so the digit stands at 15.
  EXPECT_EQ(shapeless.body,
            "Failed to deserialize the JSON body into the target type: invalid type: a number, "
            "expected a string at line 1 column 15");
  EXPECT_EQ(shapeless.headers["content-type"], "text/plain; charset=utf-8");

  // An extra field is ignored, not refused. The base address then comes from the candidate's list,
  // as the request carries only the id.
  EXPECT_EQ(put(R"({"machine_id":"m1","other":true})").status, 204);
  EXPECT_TRUE(hub_->is_linked());
  EXPECT_EQ(hub_->pms()->base_url, pms_.base());
  // The choice must be on disk by the time the 204 arrives, since nothing here waits for a later
  // write.
  EXPECT_NE(server::testing::slurp(dir_ / "plex.json").find("\"m1\""), std::string::npos);
}

TEST_F(PlexApi, HomeListsWhatToContinueAndTheVideoSections) {
  EXPECT_EQ(get("/v1/plex/home").status, 409);
  link_to(pms_.base());
  auto home = get("/v1/plex/home");
  ASSERT_EQ(home.status, 200) << home.body;
  const auto v = json::parse(home.body).value();
  ASSERT_EQ(v["continue"].size(), 3u);
  // The poster is a path on this server, with the Plex path percent-encoded into its query so that
  // the slashes stay part of one value. It points at item 30 although the card itself is item 40.
  EXPECT_EQ(json::write_compact(v["continue"][0]),
            R"({"id":"40","type":"episode","title":"Pilot","subtitle":"Show · S1 · E1",)"
            R"("poster":"/v1/plex/image?path=%2Flibrary%2Fmetadata%2F30%2Fthumb%2F1&w=300&h=450",)"
            R"("progress":null,"watched":false,"duration_sec":null})");
  EXPECT_EQ(v["continue"][1]["progress"], 0.5);
  EXPECT_EQ(
      json::write_compact(v["sections"]),
      R"([{"key":"1","title":"Films","type":"movie"},{"key":"2","title":"Shows","type":"show"}])");
  const auto asked = targets();
  // Searches the whole list because home sends several requests and their order is left open.
  EXPECT_NE(std::find(asked.begin(), asked.end(),
                      "/library/onDeck?X-Plex-Container-Start=0&X-Plex-Container-Size=20"),
            asked.end());
}

TEST_F(PlexApi, SectionItemsAskPlexForOnePageInTheChosenOrder) {
  link_to(pms_.base());
  const std::string added = "/library/sections/1/all?sort=addedAt:desc,titleSort";
  // The last field has two meanings: for a 200 it is the exact target Plex must see, otherwise a
  // piece of the error text. Sizes are held within 1 to 200 with 60 as default, so 0 becomes 1 and
  // 500 becomes 200. Names are matched by case, hence the refusal of "Title" and "ASC". The genre
  // 1%26x%3D2 decodes to 1&x=2, which would add a parameter of its own to the Plex request if it
  // were passed on.
  const struct {
    std::string query;
    int status;
    std::string plex_or_message;
  } cases[] = {
      {"", 200, added + "&X-Plex-Container-Start=0&X-Plex-Container-Size=60"},
      {"?size=0&start=7", 200, added + "&X-Plex-Container-Start=7&X-Plex-Container-Size=1"},
      {"?size=500", 200, added + "&X-Plex-Container-Start=0&X-Plex-Container-Size=200"},
      {"?sort=title", 200,
       "/library/sections/1/all?sort=titleSort&X-Plex-Container-Start=0&X-Plex-Container-Size=60"},
      {"?sort=year&dir=asc&unwatched=true&genre=12", 200,
       "/library/sections/1/all?sort=year,originallyAvailableAt,titleSort"
       "&X-Plex-Container-Start=0&X-Plex-Container-Size=60&unwatched=1&genre=12"},
      {"?sort=Title", 400, "unknown sort (see docs/PLEX.md section 4.7)"},
      {"?dir=ASC", 400, "dir is asc or desc"},
      {"?genre=", 400, "malformed Plex id"},
      {"?genre=1%26x%3D2", 400, "malformed Plex id"},
      {"?start=-1", 400, "Failed to deserialize query string"},
      {"?unwatched=1", 400, "Failed to deserialize query string"},
      {"?size=1&size=2", 400, "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    // Comparing counts shows that an accepted query costs exactly one Plex request and a refused
    // one costs none.
    const auto before = targets().size();
    auto got = get("/v1/plex/sections/1/items" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query << " " << got.body;
    const auto asked = targets();
    if (c.status == 200) {
      // Must be an ASSERT: if no request arrived at all, back() on the empty list would be
      // undefined behaviour.
      ASSERT_EQ(asked.size(), before + 1) << c.query;
      EXPECT_EQ(asked.back(), c.plex_or_message);
    } else {
      EXPECT_EQ(asked.size(), before) << c.query;
      EXPECT_NE(got.body.find(c.plex_or_message), std::string::npos) << got.body;
    }
  }
  const auto page = json::parse(get("/v1/plex/sections/1/items").body).value();
  // More than the 60 items asked for, so this is the size of the section and not of the page.
  EXPECT_EQ(page["total"], 250);
  EXPECT_EQ(page["items"][0]["id"], "12");
  EXPECT_EQ(page["items"][0]["subtitle"], "2020");
}

TEST_F(PlexApi, KeysFromClientsNeverReachPlexUnchecked) {
  link_to(pms_.base());
  // The keys are judged after percent-decoding: the first becomes 1/../../identity, which would
  // leave the sections path, and the fourth becomes 1?x=1, which would start a query. The third
  // has 21 digits, one over the limit.
  for (const std::string key :
       {"1%2F..%2F..%2Fidentity", "abc", "123456789012345678901", "1%3Fx%3D1", "jf_0123"}) {
    // The sort is wrong as well, yet the answer complains about the key, so the key is checked
    // before the query's values.
    auto got = get("/v1/plex/sections/" + key + "/items?sort=Title");
    EXPECT_EQ(got.status, 400) << key;
    EXPECT_EQ(got.body, R"({"error":{"code":"bad_request","message":"malformed Plex id"}})");
    EXPECT_EQ(get("/v1/plex/sections/" + key + "/filters").status, 400) << key;
    EXPECT_EQ(get("/v1/plex/items/" + key + "/preview/0.jpg").status, 400) << key;
  }
  EXPECT_TRUE(targets().empty());
  EXPECT_EQ(get("/v1/plex/sections/00042/items").status, 404);  // passed on with its zeros
  // The key travels as text; turning it into a number on the way would have asked for section 42.
  EXPECT_TRUE(targets().back().starts_with("/library/sections/00042/all?"));
}

TEST_F(PlexApi, FiltersListGenresAndLettersInUse) {
  link_to(pms_.base());
  auto got = get("/v1/plex/sections/1/filters");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"genres":[{"key":"7","title":"Drama"}],"letters":[{"letter":"T","size":1}]})");
  // Looks anywhere in the list, so the test does not depend on whether genres or letters are asked
  // for first.
  auto asked = [&](std::string_view target) {
    const auto all = targets();
    return std::find(all.begin(), all.end(), target) != all.end();
  };
  // With no filter set the question mark stays, with nothing behind it.
  EXPECT_TRUE(asked("/library/sections/1/firstCharacter?"));
  EXPECT_TRUE(asked("/library/sections/1/genre"));
  get("/v1/plex/sections/1/filters?unwatched=true&genre=7");
  // The letters follow the chosen filters, so the list offers only letters that occur among the
  // titles left.
  EXPECT_TRUE(asked("/library/sections/1/firstCharacter?unwatched=1&genre=7"));
  // A failing letters request leaves only the letters out.
  library_.refuse_letters = true;
  EXPECT_EQ(get("/v1/plex/sections/1/filters").body,
            R"({"genres":[{"key":"7","title":"Drama"}],"letters":[]})");
  // Section 2 has genres nowhere: the genres failure answers.
  EXPECT_EQ(get("/v1/plex/sections/2/filters").status, 404);
}

TEST_F(PlexApi, SearchKeepsTitlesAndSkipsEmptyQueries) {
  link_to(pms_.base());
  // The query decodes to two spaces and counts as empty: the answer is an empty page, made without
  // asking Plex. A missing q, below, is an error instead.
  EXPECT_EQ(get("/v1/plex/search?q=%20%20").body, R"({"total":0,"items":[]})");
  EXPECT_TRUE(targets().empty());
  EXPECT_EQ(get("/v1/plex/search").status, 400);
  auto found = get("/v1/plex/search?q=a%20b%26c&limit=0");
  // The text is decoded and then encoded again, so the ampersand in "a b&c" stays inside the query
  // value. A limit of 0 is raised to 1, and 500 is cut to 100 further down.
  EXPECT_EQ(targets().back(), "/hubs/search?query=a%20b%26c&limit=1");
  const auto v = json::parse(found.body).value();
  EXPECT_EQ(v["total"], 1);
  EXPECT_EQ(v["items"][0]["title"], "Test Film");
  get("/v1/plex/search?q=x&limit=500");
  EXPECT_EQ(targets().back(), "/hubs/search?query=x&limit=100");
}

TEST_F(PlexApi, ImagesComeThroughThePhotoTranscoder) {
  link_to(pms_.base());
  auto poster = get("/v1/plex/image?path=/library/metadata/12/thumb/1700000000");
  EXPECT_EQ(poster.status, 200);
  EXPECT_EQ(poster.headers["content-type"], "image/png");
  EXPECT_EQ(poster.headers["cache-control"], "max-age=86400");
  EXPECT_EQ(poster.body, Fixtures::get().picture);
  // No size was given, so 300 by 450 is filled in. The path goes out encoded as one value, slashes
  // included.
  EXPECT_EQ(targets().back(),
            "/photo/:/transcode?width=300&height=450&minSize=1&upscale=1"
            "&url=%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1700000000");
  get("/v1/plex/image?path=/library/x&w=10&h=5000");
  // Each side is held to 32..3840 on its own, so 10 by 5000 becomes 32 by 3840 and the proportions
  // are not kept.
  EXPECT_TRUE(targets().back().starts_with("/photo/:/transcode?width=32&height=3840&"));

  const auto before = targets().size();
  // The second path decodes once to a text that still holds %2F, so a further decoding would turn
  // it into a slash; %5C is a backslash. The others climb with "..", lie outside /library/ or lack
  // the leading slash.
  for (const std::string path :
       {"/library/../etc", "/library/metadata/1%252F", "/photo/x", "library/x", "/library/a%5Cb"}) {
    auto got = get("/v1/plex/image?path=" + path);
    EXPECT_EQ(got.status, 400) << path;
    EXPECT_EQ(got.body,
              R"({"error":{"code":"bad_request","message":"path must be a Plex library image"}})");
  }
  EXPECT_EQ(get("/v1/plex/image?w=1").status, 400);
  EXPECT_EQ(get("/v1/plex/image?path=/library/x&w=abc").status, 400);
  // One count taken before the loop covers the refused paths and the two malformed queries
  // together: none of them reached Plex.
  EXPECT_EQ(targets().size(), before);
}

TEST_F(PlexApi, PreviewThumbnailsFallBackToPlexsOwnPicture) {
  link_to(pms_.base());
  auto first = get("/v1/plex/items/12/preview/0.jpg");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "image/jpeg");
  EXPECT_EQ(first.headers["cache-control"], "max-age=86400");
  // The number in the file name is the frame: 0.jpg becomes index 0 of part 5, which the route
  // found from title 12.
  EXPECT_EQ(targets().back(),
            "/photo/:/transcode?width=320&height=240&minSize=1&upscale=1"
            "&url=%2Flibrary%2Fparts%2F5%2Findexes%2Fsd%2F0");
  // A bad name and a missing frame get the same 404. "1.jpg" is well formed but there is no such
  // frame, and twenty nines do not fit into 64 bits, so the overflow must end here and not wrap to
  // some valid frame.
  for (const std::string file : {".jpg", "-1.jpg", "3.png", "1.jpg", "99999999999999999999.jpg"}) {
    auto got = get("/v1/plex/items/12/preview/" + file);
    EXPECT_EQ(got.status, 404) << file;
    EXPECT_EQ(got.body, R"({"error":{"code":"not_found","message":"no such frame"}})");
  }
  library_.refuse_index_transcode = true;
  // With the transcoder refusing, the last request is for the index picture itself, and the client
  // still gets a 200. A leading plus is accepted in a frame number, unlike in a part id.
  auto plain = get("/v1/plex/items/12/preview/+0.jpg");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(targets().back(), "/library/parts/5/indexes/sd/0");
  EXPECT_EQ(get("/v1/plex/items/13/preview/0.jpg").status, 404);
}

TEST_F(PlexApi, PartsRelayByteRangesFromPlex) {
  link_to(pms_.base());
  const std::string part = "/v1/plex/parts/5/file.mp4";
  // A part id alone does not say where the file lies. The hub learns that from a title's metadata,
  // so before title 12 has been read part 5 is unknown.
  auto early = get(part);
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.body,
            R"({"error":{"code":"not_found","message":"read the title before its parts"}})");
  // "%2B5" decodes to "+5", and 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number can hold. These get 400 even though no part is known yet, so the form of the id is
  // checked before the lookup.
  for (const std::string bad : {"123456789012345678901", "%2B5", "-1",
                                "jf_0123456789abcdef0123456789abcdef", "18446744073709551616"}) {
    auto got = get("/v1/plex/parts/" + bad + "/file.mp4");
    EXPECT_EQ(got.status, 400) << bad;
    EXPECT_EQ(got.body, R"({"error":{"code":"bad_request","message":"malformed part id"}})");
  }

  // Reading the title makes the hub remember its parts; the same URL that gave 404 above works
  // from here on.
  ASSERT_TRUE(run_co(hub_->metadata(*RemoteKey::parse("12"))).value());
  const std::string& film = Fixtures::get().film;
  // The file name in the URL plays no part in the lookup: "anything.mkv" fetches the same film and
  // is still labelled video/mp4.
  auto whole = get("/v1/plex/parts/5/anything.mkv");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, film);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["cache-control"], "no-store");
  EXPECT_FALSE(whole.has("etag"));
  EXPECT_FALSE(whole.has("last-modified"));

  // Both ends of a byte range are included, so 100-199 is 100 bytes. The client's If-None-Match is
  // dropped on the way to Plex, which fits the missing ETag: no validator handed out here could
  // match.
  auto some = get(part, {"-H", "Range: bytes=100-199", "-H", "If-None-Match: \"fake\""});
  EXPECT_EQ(some.status, 206);
  EXPECT_EQ(some.headers["content-range"], "bytes 100-199/" + std::to_string(film.size()));
  EXPECT_EQ(some.headers["content-length"], "100");
  EXPECT_EQ(some.body, film.substr(100, 100));
  const auto sent = pms_.requests().back();
  EXPECT_EQ(sent.header("range"), "bytes=100-199");
  EXPECT_FALSE(sent.header("if-none-match"));

  // Offsets start at 0, so the film's size is the first position past its last byte and the range
  // cannot be met.
  auto beyond = get(part, {"-H", "Range: bytes=" + std::to_string(film.size()) + "-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(film.size()));

  auto head = get(part, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(film.size()));
  EXPECT_EQ(head.body.find(film.substr(0, 64)), std::string::npos);  // headers only
  // HEAD is passed on as HEAD, so asking for the headers does not pull the whole film from Plex.
  EXPECT_EQ(pms_.requests().back().method, "HEAD");

  // A real media reader opens the URL, so ranges and headers must work together for it to find
  // codec and length.
  const auto probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                "-of", "default=nw=1", url(part)});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("codec_name=mpeg4"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("duration=3.0"), std::string::npos) << probe.out;

  // Plex's own refusals pass through the one mapping.
  server::plex::Metadata gone;
  gone.rating_key = "13";
  gone.media.emplace_back().parts.push_back({});
  gone.media[0].parts[0].id = 6;
  gone.media[0].parts[0].key = "/library/parts/6/1/missing.mkv";
  // Registers the part by hand, without a metadata request. The route now knows part 6, so the 404
  // below comes from Plex not having the file and carries a different message from that of an
  // unknown part.
  hub_->facts().remember_parts(gone, false);
  auto missing = get("/v1/plex/parts/6/file.mkv");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"Plex has no such title"}})");
}

TEST_F(PlexApi, PartsPassPlexsRangeRefusalOnAsItCame) {
  const std::string refusal = "<html><body>416 Requested Range Not Satisfiable</body></html>";
  // This peer reports "m1" too, so it passes the identity check for the link made by link_to. The
  // HEAD answer has no body, as HTTP requires.
  FakePeer plex(media_server("m1", "1.40.1", {}, [&](const PeerRequest& r) {
    if (r.target != "/library/parts/7/1/film.mkv") return answer(404, "Not Found", "");
    return answer(416, "Requested Range Not Satisfiable", r.method == "HEAD" ? "" : refusal,
                  "Content-Type: text/html\r\nContent-Range: bytes */5000\r\nETag: \"e\"\r\n");
  }));
  link_to(plex.base());
  server::plex::Metadata title;
  title.rating_key = "14";
  title.media.emplace_back().parts.push_back({});
  title.media[0].parts[0].id = 7;
  title.media[0].parts[0].key = "/library/parts/7/1/film.mkv";
  hub_->facts().remember_parts(title, false);

  const std::string part = "/v1/plex/parts/7/file.mkv";
  // Byte 6000 lies past the 5000 the peer reports.
  auto got = get(part, {"-H", "Range: bytes=6000-"});
  EXPECT_EQ(got.status, 416);
  // Body, type and range are relayed unchanged, where other Plex errors are turned into this API's
  // JSON. The peer's ETag is removed, and accept-ranges and no-store are set as on a successful
  // part.
  EXPECT_EQ(got.body, refusal);
  EXPECT_EQ(got.headers["content-type"], "text/html");
  EXPECT_EQ(got.headers["content-range"], "bytes */5000");
  EXPECT_EQ(got.headers["content-length"], std::to_string(refusal.size()));
  EXPECT_EQ(got.headers["accept-ranges"], "bytes");
  EXPECT_EQ(got.headers["cache-control"], "no-store");
  EXPECT_FALSE(got.has("etag"));
  EXPECT_EQ(plex.requests().back().header("range"), "bytes=6000-");

  auto head = get(part, {"-I", "-H", "Range: bytes=6000-"});
  EXPECT_EQ(head.status, 416);
  EXPECT_EQ(head.headers["content-range"], "bytes */5000");
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_EQ(plex.requests().back().method, "HEAD");
}

// Whatever answers at the saved address proves the machine id before the token goes there: a
// stranger serving a whole library under another id gets nothing but token-less "/identity".
TEST_F(PlexApi, AStrangerAtTheSavedAddressNeverSeesTheToken) {
  // Serves the same library as the real server, so the machine id is the only thing that gives it
  // away.
  FakePeer stranger(media_server("someone-else", "1.40.1", {},
                                 [this](const PeerRequest& r) { return library_(r); }));
  link_to(pms_.base());
  // Has to happen while the real server is saved. Without a remembered part 5 the parts route
  // would answer 404 before it ever turned to the stranger.
  ASSERT_TRUE(run_co(hub_->metadata(*RemoteKey::parse("12"))).value());
  link_to(stranger.base());

  const std::vector<std::string> paths = {
      "/v1/plex/items/12",
      "/v1/plex/parts/5/file.mp4",
      "/v1/plex/image?path=/library/metadata/12/thumb/1700000000",
      "/v1/plex/items/12/preview/0.jpg",
      "/v1/plex/home",
      "/v1/plex/sections/1/items",
      "/v1/plex/search?q=film",
  };
  for (const auto& path : paths) {
    const auto got = get(path);
    EXPECT_EQ(got.status, 502) << path << " " << got.body;
  }
  EXPECT_FALSE(json::parse(get("/v1/plex/status").body).value()["server"]["reachable"]);
  // The identity probe is the one request allowed, and even that must go without the token,
  // because the answer is not known yet when it is sent.
  for (const auto& r : stranger.requests()) {
    EXPECT_EQ(r.target, "/identity");
    EXPECT_FALSE(r.header("x-plex-token"));
  }

  // Once the search may run again it finds the real server at its listed address.
  hub_->with_state([&](HubState& s) {
    // The list was empty until now, so the hub had no other address for "m1" to turn to during the
    // 502s above.
    s.servers = {ServerCandidate{"m1", "Den", "pms-secret", {pms_.base()}, "1.40.1", true}};
  });
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(get("/v1/plex/parts/5/file.mp4").status, 200);
  // The address found by the search replaces the saved one, so the link no longer points at the
  // stranger.
  EXPECT_EQ(hub_->pms()->base_url, pms_.base());
  EXPECT_EQ(pms_.requests().back().header("x-plex-token"), "pms-secret");
  // Checked again because the recovery itself might have probed the old address with the token.
  for (const auto& r : stranger.requests()) EXPECT_FALSE(r.header("x-plex-token"));
}

}  // namespace
}  // namespace keel::server::api::plex
