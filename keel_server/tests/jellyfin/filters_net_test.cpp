/*
 * Checks how tag ids are read, how persons and studios are looked up, which Plex sections a query
 * covers and what filter text a section request gets. A fake Plex server answers with fixed JSON;
 * the fixture links one hub to it and leaves a second hub unlinked. The tests run the coroutines
 * to their end, then compare the results and often the ordered requests the server saw, so walking
 * order and remembering are checked too. What a lookup learns stays in its hub for the rest of the
 * same test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/filters.hpp"
#include "keel/server/jellyfin/tag_lookups.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::jellyfin::more {
namespace {

using plex::PersonKind;
using plex::testing::answer;
using plex::testing::closed_address;
using plex::testing::FakePeer;
using plex::testing::media_server;
using plex::testing::ok_json;
using plex::testing::PeerRequest;
using plex::testing::run_co;
using plex::testing::test_seams;

// library() compares whole targets, so a tag-list request with another start or size ends in the
// 404; targets() cuts this suffix off again to keep the expected lists short.
constexpr std::string_view kPage = "?X-Plex-Container-Start=0&X-Plex-Container-Size=2000";

// `entries` must be JSON objects joined by commas; an empty string gives a valid empty list, which
// is not the same as the 404.
std::string directories(const std::string& entries) {
  return ok_json(R"({"MediaContainer":{"Directory":[)" + entries + "]}}");
}

// A Plex Media Server with three video sections and their tag lists.
std::optional<std::string> library(const PeerRequest& r) {
  const std::string& t = r.target;
  // Asked without the paging suffix. The music section stands between the video ones, so a walk
  // has to skip key 4 and still go on to 2 and 3.
  if (t == "/library/sections") {
    return directories(R"({"key":"1","title":"Films","type":"movie","agent":"tv.plex.agents.movie"},
      {"key":"4","title":"Music","type":"artist","agent":"tv.plex.agents.music"},
      {"key":"2","title":"TV","type":"show","agent":"tv.plex.agents.series"},
      {"key":"3","title":"Camcorder","type":"movie","agent":"com.plexapp.agents.none"})");
  }
  const auto page = [&](const std::string& path) { return t == path + std::string(kPage); };
  // Three forms of key: Drama's id is the 5 after "=", comedy's is the plain 6, and Thriller's key
  // ends in a slash and so gives no id.
  if (page("/library/sections/1/genre")) {
    return directories(R"({"key":"/library/sections/1/all?genre=5","title":"Drama"},
      {"key":"6","title":"comedy"},{"key":"/library/sections/1/genre/","title":"Thriller"})");
  }
  if (page("/library/sections/1/actor")) return directories(R"({"key":"100","title":"Ann"})");
  if (page("/library/sections/2/actor")) return directories("");
  // Tom is listed in the last video section alone, so finding him takes a walk past sections 1 and
  // 2.
  if (page("/library/sections/3/actor")) {
    return directories(R"({"key":"/library/people/777","title":"Tom","thumb":"/t/777.jpg"})");
  }
  if (page("/library/sections/1/director")) return directories("");
  if (page("/library/sections/2/director")) {
    return directories(R"({"key":"+555","title":"Dee"})");
  }
  if (page("/library/sections/1/studio")) return directories(R"({"key":"1","title":"A24"})");
  // The same studio as in section 1 with another spelling, to show which one is kept. The key "x/"
  // gives no id, but its title can still be remembered.
  if (page("/library/sections/2/studio")) {
    return directories(R"({"key":"2","title":"a24"},{"key":"x/","title":"Ghibli"})");
  }
  if (page("/library/sections/3/studio")) return directories("");
  // Writers have no list in any section, so a writer filter has to work without one.
  return answer(404, "Not Found", "");
}

class TagLookups : public ::testing::Test {
 protected:
  TagLookups() {
    // The saved server's address is what leads this hub to the fake.
    hub_->with_state([&](plex::HubState& s) {
      s.token = "acct";
      s.server = plex::SavedServer{"m1", "Den", pms_.base(), "pms-secret", {}};
    });
    state_.plex = hub_;
    // Built like hub_ but given no token or saved server, so lookups through it have nothing to
    // ask.
    unlinked_.plex = std::make_shared<plex::PlexHub>(
        std::nullopt, "Srv", "pc",
        test_seams(clock_, closed_address(), closed_address(), closed_address()));
  }

  // The requests in the order they arrived. "/identity" is left out so that the expected lists
  // hold only section and tag requests.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms_.requests()) {
      if (r.target == "/identity") continue;
      auto t = r.target;
      if (const auto q = t.find(kPage); q != std::string::npos) t.erase(q);
      out.push_back(t);
    }
    return out;
  }

  // Must stay declared before hub_, whose initializer passes this clock on; members are
  // initialized in order of declaration.
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  FakePeer pms_{media_server("m1", "1.0", {}, library)};
  std::shared_ptr<plex::PlexHub> hub_ = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      test_seams(clock_, closed_address(), closed_address(), closed_address()));
  api::ApiState state_;
  api::ApiState unlinked_;
};

TEST(TagIds, KeysOfEveryForm) {
  struct Case {
    const char* key;
    std::optional<std::uint64_t> id;
  };
  // The number is read after the last "/" or "=", may have a leading plus, and must fill the rest
  // of the key, so "1x" gives none. The last two rows are the 64-bit edge: 18446744073709551615
  // still fits, one more gives no id instead of wrapping to 0.
  for (const auto& c : std::vector<Case>{{"12", 12},
                                         {"+12", 12},
                                         {"/library/sections/1/all?genre=77", 77},
                                         {"/library/people/9", 9},
                                         {"/library/people/", std::nullopt},
                                         {"a=+", std::nullopt},
                                         {"-3", std::nullopt},
                                         {"", std::nullopt},
                                         {"1x", std::nullopt},
                                         {"18446744073709551616", std::nullopt},
                                         {"18446744073709551615", 18446744073709551615u}}) {
    plex::Directory d;
    d.key = c.key;
    EXPECT_EQ(tag_id(d), c.id) << c.key;
  }
}

TEST_F(TagLookups, PersonsAreFoundInTheirSectionOnceAndByKind) {
  const auto tom = plex::person_key(777, PersonKind::Cast);
  const auto found = run_co(person(state_, tom));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Tom");
  EXPECT_EQ(found->thumb, "/t/777.jpg");
  // One request for the section list, then one actor list for each video section in the server's
  // order, up to the section that has Tom.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/library/sections", "/library/sections/1/actor",
                                      "/library/sections/2/actor", "/library/sections/3/actor"}));
  // Remembered: no Plex request the second time.
  const auto before = targets().size();
  EXPECT_EQ(run_co(person(state_, tom))->name, "Tom");
  EXPECT_EQ(targets().size(), before);

  // Listed only as a director: the actor kind does not find it.
  const auto as_actor = run_co(person(state_, plex::person_key(555, PersonKind::Cast)));
  ASSERT_FALSE(as_actor);
  EXPECT_EQ(as_actor.error().status, 404);
  EXPECT_EQ(as_actor.error().message, "no such person");
  EXPECT_EQ(run_co(person(state_, plex::person_key(555, PersonKind::Director)))->name, "Dee");
}

TEST_F(TagLookups, StudiosWalkEverySectionAndTheLastSpellingWins) {
  // Section 1 answers "A24" and section 2 "a24". Both have the same studio key, and the walk does
  // not stop at the first hit, so the later spelling replaces the earlier one.
  const auto found = run_co(studio(state_, plex::studio_key("A24")));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "a24");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/library/sections", "/library/sections/1/studio",
                                      "/library/sections/2/studio", "/library/sections/3/studio"}));
  // A tag whose key gives no id is still remembered by name.
  EXPECT_EQ(hub_->facts().studio(plex::studio_key("ghibli")), "Ghibli");

  const auto missing = run_co(studio(state_, plex::studio_key("Nobody")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such studio");
  // Twice four: the section list and three studio lists for the hit, and the same again for the
  // miss. A name that is not remembered costs a full walk.
  EXPECT_EQ(targets().size(), 8u);
}

TEST_F(TagLookups, NotLinkedAnswersOnlyWhatIsRemembered) {
  EXPECT_EQ(run_co(person(unlinked_, plex::person_key(1, PersonKind::Writer))).error().message,
            "no such person");
  EXPECT_EQ(run_co(studio(unlinked_, plex::studio_key("A24"))).error().message, "no such studio");
  // Facts put in by hand are enough for an answer without a server; the lookups above failed just
  // because nothing was remembered yet.
  unlinked_.plex->facts().remember_studio("Pixar");
  unlinked_.plex->facts().remember_person(plex::person_key(1, PersonKind::Writer), {"W", {}});
  EXPECT_EQ(*run_co(studio(unlinked_, plex::studio_key("pixar"))), "Pixar");
  EXPECT_EQ(run_co(person(unlinked_, plex::person_key(1, PersonKind::Writer)))->name, "W");
  EXPECT_TRUE(targets().empty());
}

std::vector<std::string> section_keys(const std::vector<plex::VideoSection>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.key);
  return out;
}

TEST_F(TagLookups, SectionsAQueryCovers) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Types that belong to no section kind, such as BoxSet or the lower-case "movie", narrow nothing
  // and give the three video sections. An id of an unknown Plex section gives an empty list
  // instead, and an empty ParentId counts as absent.
  const std::vector<Case> cases = {
      {"", {"1", "2", "3"}},
      {"IncludeItemTypes=Movie", {"1", "3"}},
      {"IncludeItemTypes=Episode", {"2"}},
      {"IncludeItemTypes=Series,Movie", {"1", "2", "3"}},
      {"IncludeItemTypes=BoxSet", {"1", "2", "3"}},
      {"IncludeItemTypes=movie", {"1", "2", "3"}},
      // A Plex section wins over the types; an id of another kind falls back to them.
      {"ParentId=" + dto::library_id("2") + "&IncludeItemTypes=Movie", {"2"}},
      {"ParentId=" + dto::library_id("9"), {}},
      {"ParentId=" + std::string(dto::kFolderLibraryId) + "&IncludeItemTypes=Movie", {"1", "3"}},
      {"ParentId=&IncludeItemTypes=Season", {"2"}},
  };
  for (const auto& c : cases) {
    const auto got = run_co(sections_for(state_, *QueryMap::parse(c.query)));
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(section_keys(*got), c.want) << c.query;
  }
  // Without a link the answer is an empty list and no error, so a caller can go on with its other
  // sources.
  const auto none = run_co(sections_for(unlinked_, QueryMap{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TagLookups, FilterTextsOfASection) {
  const plex::VideoSection films{"1", "Films", "movie", false};
  const plex::VideoSection tv{"2", "TV", "show", false};
  struct Case {
    std::string query;
    const plex::VideoSection* section;
    std::string want;
  };
  // Names are matched in any case and keep the query's order. Two unknown genres become a single
  // "genre=0", not the empty text of the first row, which means no filter. Genre ids stand before
  // genre names (8, then Drama's 5), while studio names stand before studio ids. A studio id is
  // turned into the remembered spelling, here "a24".
  const std::vector<Case> cases = {
      {"", &films, ""},
      {"Genres=drama|COMEDY", &films, "&genre=5,6"},
      {"Genres=Western|Noir", &films, "&genre=0"},
      {"Genres=Thriller", &films, "&genre=0"},  // its key gives no id
      {"GenreIds=" + dto::genre_id(8) + "&Genres=Drama", &films, "&genre=8,5"},
      {"PersonIds=" + dto::person_id(plex::person_key(40, PersonKind::Writer)), &tv, "&writer=40"},
      {"Studios=Studio%20Ghibli&StudioIds=" + dto::studio_id("A24"), &tv,
       "&studio=Studio%20Ghibli,a24"},
  };
  for (const auto& c : cases) {
    const auto filters = Filters::parse(*QueryMap::parse(c.query));
    const auto got = run_co(filtered_items(state_, filters, *c.section));
    // The streamed text is evaluated only when the check fails, so error() is not read on a good
    // result.
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.query;
  }
  // A studio id holds a key and no name, so one that no section lists cannot be put into the text.
  // That is a 404, unlike an unknown genre name, which becomes 0.
  const auto unknown = run_co(filtered_items(
      state_, Filters::parse(*QueryMap::parse("StudioIds=" + dto::studio_id("Nobody"))), films));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().message, "no such studio");
}

}  // namespace
}  // namespace keel::server::jellyfin::more
