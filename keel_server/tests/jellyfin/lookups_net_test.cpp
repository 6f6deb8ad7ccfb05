/*
 * Runs the Jellyfin lookups against a fake Plex Media Server over real sockets and checks what
 * they make of its answers. The fixture holds two API states, one whose hub has a saved server at
 * the fake's address and one whose hub has none, so each lookup can be tried linked and unlinked.
 * Favourites come from a stub library port and are joined to the titles Plex returns. The fake
 * records its requests, which lets tests prove that a refusal was made without asking Plex.
 */
#include <gtest/gtest.h>

#include <string>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/library_port.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::jellyfin {
namespace {

namespace asio = boost::asio;
using plex::testing::answer;
using plex::testing::closed_address;
using plex::testing::FakePeer;
using plex::testing::media_server;
using plex::testing::ok_json;
using plex::testing::PeerRequest;
using plex::testing::run_co;
using plex::testing::test_seams;

// The library as the lookups see it: only the user's marks.
class MarksOnly final : public LibraryPort {
 public:
  // The marks are set once here and only copied out afterwards, so a lookup can't alter them
  // between checks.
  explicit MarksOnly(std::set<std::string> favourites) { marks_.favorites = std::move(favourites); }
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return {}; }
  // Writing is refused with an error, so a lookup that tried to change the library would not get a
  // success back.
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::make_unexpected(core::Error::unimplemented("apply"));
  }
  ProgressMap progress() const override { return {}; }
  core::library::UserMarks marks() const override { return marks_; }

 private:
  core::library::UserMarks marks_;
};

// Targets are matched whole, query string included. A lookup that changes its sort, paging or
// includeMarkers parameter falls through to the 404 at the end and fails its test.
std::optional<std::string> library(const PeerRequest& r) {
  const std::string& t = r.target;
  if (t == "/library/sections") {
    return ok_json(R"({"MediaContainer":{"Directory":[
      {"key":"1","title":"Films","type":"movie","agent":"tv.plex.agents.movie"},
      {"key":"4","title":"Music","type":"artist","agent":"tv.plex.agents.music"},
      {"key":"2","title":"TV","type":"show","agent":"tv.plex.agents.series"},
      {"key":"3","title":"Camcorder","type":"movie","agent":"com.plexapp.agents.none"}]}})");
  }
  // size and totalSize differ on purpose, so a test can tell which one became the total.
  if (t == "/library/sections/1/all?sort=titleSort") {
    return ok_json(R"({"MediaContainer":{"size":2,"totalSize":57,"Metadata":[
      {"ratingKey":"12","type":"movie","title":"A","thumb":"/library/metadata/12/thumb/1","studio":"Ghibli"},
      {"ratingKey":"13","type":"movie","title":"B"}]}})");
  }
  if (t == "/library/sections/2/all") {
    return ok_json(R"({"MediaContainer":{"size":1,"Metadata":[{"ratingKey":"20","title":"S"}]}})");
  }
  if (t == "/library/onDeck?X-Plex-Container-Start=0&X-Plex-Container-Size=40") {
    return ok_json(R"({"MediaContainer":{"Metadata":[{"ratingKey":"13","title":"B"},
      {"ratingKey":"14","title":"C"},{"ratingKey":"15","title":"D"}]}})");
  }
  if (t == "/library/metadata/12?includeMarkers=1") {
    return ok_json(
        R"({"MediaContainer":{"Metadata":[{"ratingKey":"12","type":"movie","title":"A"}]}})");
  }
  // An answer of 200 with no titles in it, a different way of missing from an HTTP 404.
  if (t == "/library/metadata/60?includeMarkers=1") {
    return ok_json(R"({"MediaContainer":{"Metadata":[]}})");
  }
  if (t == "/library/metadata/50?includeMarkers=1") return answer(500, "Oops", "");
  // Carries two headers the relay has to drop beside the one it has to keep.
  if (t == "/photo/poster.png") {
    return answer(200, "OK", "PNGDATA",
                  "Content-Type: image/png\r\nX-Plex-Secret: 1\r\nCache-Control: no-cache\r\n");
  }
  if (t == "/photo/teapot") return answer(418, "I'm a teapot", "short and stout");
  return answer(404, "Not Found", "");
}

class Lookups : public ::testing::Test {
 protected:
  // The members are built before this body runs, so pms_ already has an address to store as the
  // saved server. Only linked_ receives a token and server; unlinked_ stays as constructed.
  Lookups() {
    linked_->with_state([&](plex::HubState& s) {
      s.token = "acct";
      s.server = plex::SavedServer{"m1", "Den", pms_.base(), "pms-secret", {}};
    });
    state_.server_id = "9f1e4c2a-77b0-4d1e-8a3b-0c5d6e7f8091";
    state_.plex = linked_;
    // Of these marks, 12 and 14 match titles the fake serves, and "i_x" matches none of them.
    state_.library = std::make_shared<MarksOnly>(std::set<std::string>{"12", "14", "i_x"});
    unlinked_state_.plex = unlinked_;
  }

  // Requests for /identity are left out, so that counts cover only the lookups' own requests.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms_.requests()) {
      if (r.target != "/identity") out.push_back(r.target);
    }
    return out;
  }

  // Declared ahead of the hubs because members are initialized in declaration order and both hubs'
  // seams take this clock.
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  FakePeer pms_{media_server("m1", "1.0", {}, library)};
  std::shared_ptr<plex::PlexHub> linked_ = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      test_seams(clock_, closed_address(), closed_address(), closed_address()));
  std::shared_ptr<plex::PlexHub> unlinked_ = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      test_seams(clock_, closed_address(), closed_address(), closed_address()));
  api::ApiState state_;
  api::ApiState unlinked_state_;
};

// Pairs each key with its favourite flag, so one comparison checks order, membership and marks.
std::vector<std::pair<std::string, bool>> marked(const TitlePage& page) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& t : page.titles) out.emplace_back(t.rating_key, t.favorite);
  return out;
}

TEST_F(Lookups, ListsCarryFavouritesTotalsAndRememberArt) {
  const auto page = run_co(plex_list(state_, "/library/sections/1/all?sort=titleSort"));
  ASSERT_TRUE(page);
  EXPECT_EQ(marked(*page),
            (std::vector<std::pair<std::string, bool>>{{"12", true}, {"13", false}}));
  EXPECT_EQ(page->total, 57u);  // totalSize, not the page's size
  // Listing titles has a side effect: the hub's facts now hold the thumb of title 12 and the
  // studio. The studio is looked up through studio_key, here from lower case, and comes back in
  // the spelling Plex used.
  EXPECT_EQ(linked_->facts().art("12")->thumb, "/library/metadata/12/thumb/1");
  EXPECT_EQ(linked_->facts().studio(plex::studio_key("ghibli")), "Ghibli");

  // This answer has a size but no totalSize, so the total falls back to 1.
  const auto sized = run_co(plex_list(state_, "/library/sections/2/all"));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->total, 1u);

  // No count at all: the number of titles.
  const auto deck = run_co(on_deck(state_));
  ASSERT_TRUE(deck);
  EXPECT_EQ(deck->total, 3u);
  EXPECT_EQ(marked(*deck), (std::vector<std::pair<std::string, bool>>{
                               {"13", false}, {"14", true}, {"15", false}}));

  // A failing Plex is reported as 502, not as its own 500. The message carries the standard phrase
  // for 500, not the "Oops" the fake sent.
  const auto failed = run_co(plex_list(state_, "/library/metadata/50?includeMarkers=1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().message, "Plex answered 500 Internal Server Error");
}

TEST_F(Lookups, SectionsAreTheVideoSections) {
  const auto sections = run_co(plex_sections(state_));
  ASSERT_TRUE(sections);
  // The artist section is left out, and the others keep Plex's order. The last flag is true for
  // the section whose agent is "com.plexapp.agents.none".
  EXPECT_EQ(*sections, (std::vector<plex::VideoSection>{{"1", "Films", "movie", false},
                                                        {"2", "TV", "show", false},
                                                        {"3", "Camcorder", "movie", true}}));
}

TEST_F(Lookups, OneTitle) {
  const auto title = run_co(plex_item(state_, "12"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->title, "A");
  EXPECT_TRUE(title->favorite);

  const auto missing = run_co(plex_item(state_, "60"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "no such item");

  // Keys of no remote form never reach Plex.
  const auto before = targets().size();
  // Without the check on its form, a key such as "12/../13" or "12?x=1" would change the path or
  // query of the request it is placed in. The request count before and after shows that the 404
  // was decided locally.
  for (const std::string key : {"i_aaaaaaaaaaaaaaab", "12/../13", "jf_0123", "", "12?x=1"}) {
    const auto refused = run_co(plex_item(state_, key));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().status, 404) << key;
  }
  EXPECT_EQ(targets().size(), before);
}

TEST_F(Lookups, RelayPassesStatusAndOnlyTwoHeaders) {
  struct Relayed {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Flattens the response to plain values inside the coroutine, because a streamed body can only
  // be read by awaiting its source.
  const auto relay = [&](std::string path) {
    // The path is a by-value parameter, not a capture, so it lives in the coroutine's own frame
    // across suspensions.
    return run_co([](const api::ApiState& state, std::string p) -> asio::awaitable<Relayed> {
      auto res = co_await plex_relay(state, std::move(p));
      Relayed out{res.status, {}, {}};
      for (const auto& f : res.headers.fields()) out.headers.emplace_back(f.name, f.value);
      if (res.body.is_stream()) {
        while (true) {
          // An error and an empty piece both end the loop, so a stream that breaks off shows up as
          // a short body in the comparisons below.
          auto piece = co_await res.body.source()->next();
          if (!piece || piece->empty()) break;
          out.body += *piece;
        }
      } else {
        out.body = res.body.data();
      }
      co_return out;
    }(state_, std::move(path)));
  };
  const auto poster = relay("/photo/poster.png");
  EXPECT_EQ(poster.status, 200u);
  EXPECT_EQ(poster.body, "PNGDATA");
  // The content type and length pass with lower-case names, 7 being the bytes of "PNGDATA";
  // X-Plex-Secret and Cache-Control do not.
  EXPECT_EQ(poster.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"content-type", "image/png"}, {"content-length", "7"}}));

  const auto teapot = relay("/photo/teapot");
  EXPECT_EQ(teapot.status, 418u);
  EXPECT_EQ(teapot.body, "short and stout");
  // The fake sent no content type here, and none is made up; 15 is the length of "short and
  // stout".
  EXPECT_EQ(teapot.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-length", "15"}}));
}

// Without a link, lists succeed and are empty, so a client can still show its screens. A single
// title or a relayed picture has no empty form, so both answer 409.
TEST_F(Lookups, NotLinkedIsEmptyForListsAndAnErrorForTitles) {
  const auto page = run_co(plex_list(unlinked_state_, "/library/sections/1/all"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->titles.empty());
  EXPECT_EQ(page->total, 0u);
  const auto sections = run_co(plex_sections(unlinked_state_));
  ASSERT_TRUE(sections);
  EXPECT_TRUE(sections->empty());
  const auto deck = run_co(on_deck(unlinked_state_));
  ASSERT_TRUE(deck);
  EXPECT_TRUE(deck->titles.empty());

  const auto title = run_co(plex_item(unlinked_state_, "12"));
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().status, 409);
  EXPECT_EQ(title.error().message, "Link Plex in Vorelan Server on your PC.");
  const auto res = run_co(plex_relay(unlinked_state_, "/photo/poster.png"));
  EXPECT_EQ(res.status, 409u);
  // Nothing went to the Plex Media Server of the linked hub either.
  EXPECT_TRUE(targets().empty());
}

TEST_F(Lookups, ItemContextWithoutAnEnhancer) {
  const auto context = run_co(enhance_level(state_));
  // The id ends in the first 16 hex digits of the state's server_id with the dashes removed:
  // 9f1e4c2a-77b0-4d1e becomes 9f1e4c2a77b04d1e.
  EXPECT_EQ(context.server_id, "766f726c000000009f1e4c2a77b04d1e");
  EXPECT_EQ(context.level, enhancer::EnhanceLevel::off());
}

// The total is total_size, else size, else the number of titles. Each step adds a stronger source,
// from 3 to 2 to 0, and the last shows that a total of 0 counts as present.
TEST(JellyfinListingTotal, FirstCountThatIsThere) {
  plex::Container c;
  c.metadata.resize(3);
  EXPECT_EQ(listing_total(c), 3u);
  c.size = 2;
  EXPECT_EQ(listing_total(c), 2u);
  c.total_size = 0;
  EXPECT_EQ(listing_total(c), 0u);
}

}  // namespace
}  // namespace keel::server::jellyfin
