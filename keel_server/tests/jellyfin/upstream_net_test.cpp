/*
 * Runs items() and views() against a scripted Jellyfin server on loopback and checks both
 * directions: what is asked upstream, and what lists come out. The function upstream() picks an
 * answer by path, the fixture links a hub to the peer that runs it, and the peer keeps each
 * request for seen() and expect_only_linked_token() to look at afterwards. The hub's other
 * addresses are closed ones, so the scripted peer is the one server that can answer.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "keel/core/testing/captured_log.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/plex/hub.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::jellyfin::upstream {
namespace {

namespace json = core::json;
using plex::testing::answer;
using plex::testing::closed_address;
using plex::testing::FakePeer;
using plex::testing::PeerRequest;
using plex::testing::run_co;
using plex::testing::test_seams;

// The two tokens differ, so a search through a request or a log shows whose token got there.
constexpr const char* kLinkedToken = "linked-tok-7";
constexpr const char* kClientToken = "client-tok-3";

// Pads the number to six digits behind a fixed beginning to get 32 hex digits: guid(90) ends in
// "000090". The number may have six digits at most, because with seven the unsigned 6 - s.size()
// wraps round and the string constructor throws.
std::string guid(int n) {
  std::string s = std::to_string(n);
  return "abcdef00000000000000000000" + std::string(6 - s.size(), '0') + s;
}

// Each record carries the upstream's server id and a media source called "s", the two values that
// must be gone after rewriting. The ids count up from guid(0), so a test can check the order. Zero
// records give "[]".
std::string records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"Id":")" + guid(i) + R"(","Name":"T)" + std::to_string(i) +
           R"(","Type":"Episode","ServerId":"upstream-srv","MediaSources":[{"Id":"s",)"
           R"("MediaStreams":[{"Type":"Video","Index":0,"Codec":"h264"}]}]})";
  }
  return out + "]";
}

// The upstream Jellyfin server: it answers only with the linked token.
std::optional<std::string> upstream(const PeerRequest& r) {
  const auto auth = r.header("authorization").value_or("");
  // The closing quote is part of the search, so a longer token that merely begins like the linked
  // one is refused as well.
  if (auth.find(std::string("Token=\"") + kLinkedToken + "\"") == std::string::npos) {
    return answer(401, "Unauthorized", "");
  }
  const auto json_answer = [](const std::string& body) {
    return answer(200, "OK", body, "Content-Type: application/json\r\n");
  };
  const std::string& t = r.target;
  // The total of 57 is larger than the 20 records sent, so a total taken from the page's length
  // would show.
  if (t.starts_with("/Users/u-77/Items/Resume")) {
    return json_answer(R"({"Items":)" + records(20) + R"(,"TotalRecordCount":57})");
  }
  // A bare array, with no object around it and so no total.
  if (t.starts_with("/Users/u-77/Items/Latest")) return json_answer(records(16));
  if (t.starts_with("/Shows/NextUp")) {
    return json_answer(R"({"Items":)" + records(3) + R"(,"TotalRecordCount":-1})");
  }
  // The "?" keeps this prefix from matching the Resume and Latest paths; it also means that the
  // list is answered only when a query is sent.
  if (t.starts_with("/Users/u-77/Items?")) {
    return json_answer(R"({"Items":)" + records(2) + R"(,"TotalRecordCount":"many"})");
  }
  // An exact match: a request for the views with any query added would end in the 404 below. The
  // fifth library has no CollectionType.
  if (t == "/Users/u-77/Views") {
    return json_answer(R"({"Items":[
      {"Id":")" + guid(90) +
                       R"(","Name":"Films","CollectionType":"movies","ServerId":"up"},
      {"Id":")" + guid(91) +
                       R"(","Name":"Music","CollectionType":"music","ServerId":"up"},
      {"Id":")" + guid(92) +
                       R"(","Name":"Books","CollectionType":"books"},
      {"Id":")" + guid(93) +
                       R"(","Name":"TV","CollectionType":"livetv"},
      {"Id":")" + guid(94) +
                       R"(","Name":"Everything","ServerId":"up"}],"TotalRecordCount":5})");
  }
  if (t == "/broken") return json_answer("{");
  return answer(404, "Not Found", "");
}

class UpstreamLists : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the peer already has its address when the link is
  // stored.
  UpstreamLists() {
    linked_->jellyfin()->store_link(
        {peer_.base(), kLinkedToken, "u-77", "Kim", "upstream-srv", "Den", std::nullopt});
  }

  // The search text is form-encoded here and means "tom & jerry", which lets a test see how values
  // are encoded again on the way out.
  QueryMap client_query() {
    // What a TV app sends: its own token and user among the real parameters.
    return *QueryMap::parse("api_key=" + std::string(kClientToken) +
                            "&UserId=client-user&Limit=20&SearchTerm=tom+%26+jerry&Fields=A,B");
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.target);
    return out;
  }

  // Looks through the whole head of every request, so a token in the URL counts as much as one in
  // a header. With no requests it passes, so tests check the number of requests separately.
  void expect_only_linked_token() const {
    for (const auto& r : peer_.requests()) {
      EXPECT_EQ(r.head.find(kClientToken), std::string::npos) << r.head;
      EXPECT_NE(r.header("authorization").value_or("").find(kLinkedToken), std::string::npos);
      EXPECT_EQ(r.target.find("client-user"), std::string::npos) << r.target;
    }
  }

  // Declared before linked_, whose initialiser uses it; members are initialised in the order they
  // are declared.
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  FakePeer peer_{upstream};
  std::shared_ptr<plex::PlexHub> linked_ = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      test_seams(clock_, closed_address(), closed_address(), closed_address()));
  // Its server_id is what rewritten records must carry in place of "upstream-srv".
  dto::ItemContext context_{dto::server_id("9f1e4c2a77b04d1e"), std::nullopt};
};

TEST_F(UpstreamLists, ResumeKeepsTheUpstreamTotalAndRewritesRecords) {
  const auto page = run_co(items(*linked_, context_, "/Users/{user}/Items/Resume", client_query()));
  // An ASSERT, because items[3] is read further down and must exist.
  ASSERT_EQ(page.items.size(), 20u);
  EXPECT_EQ(page.total, 57u);
  for (const auto& item : page.items) {
    EXPECT_EQ(item["ServerId"], context_.server_id);
    EXPECT_TRUE(dto::upstream_id(item["Id"].get<std::string>()));  // ids are upstream GUIDs
    EXPECT_TRUE(item["MediaSources"].is_array());
    EXPECT_NE(item["MediaSources"][0]["Id"], "s");
  }
  EXPECT_EQ(page.items[3]["Id"], guid(3));  // upstream order

  // One list costs one request upstream.
  ASSERT_EQ(seen().size(), 1u);
  // The user travels in the path, the client's token and user not at all; values re-encoded.
  EXPECT_EQ(seen()[0].substr(0, seen()[0].find('?')), "/Users/u-77/Items/Resume");
  EXPECT_NE(seen()[0].find("SearchTerm=tom%20%26%20jerry"), std::string::npos) << seen()[0];
  EXPECT_NE(seen()[0].find("Fields=A%2CB"), std::string::npos) << seen()[0];
  EXPECT_EQ(seen()[0].find("userId"), std::string::npos) << seen()[0];
  expect_only_linked_token();
}

TEST_F(UpstreamLists, TotalsOfArraysAndOfOddCounts) {
  const auto latest =
      run_co(items(*linked_, context_, "/Users/{user}/Items/Latest", client_query()));
  EXPECT_EQ(latest.items.size(), 16u);
  // Without a total in the answer, the number of records stands in for it.
  EXPECT_EQ(latest.total, 16u);

  const auto next = run_co(items(*linked_, context_, "/Shows/NextUp", client_query()));
  EXPECT_EQ(next.items.size(), 3u);
  EXPECT_EQ(next.total, 3u);  // -1 is no count
  // Without "{user}" in the path the upstream user goes into the query.
  const auto targets = seen();
  // Requests are kept in the order they came, so index 1 is the NextUp request.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(targets[1].starts_with("/Shows/NextUp?")) << targets[1];
  EXPECT_TRUE(targets[1].ends_with("&userId=u-77")) << targets[1];

  const auto all = run_co(items(*linked_, context_, "/Users/{user}/Items", client_query()));
  EXPECT_EQ(all.items.size(), 2u);
  EXPECT_EQ(all.total, 2u);  // a text is no count
  expect_only_linked_token();
}

TEST_F(UpstreamLists, ViewsKeepOnlyVideoLibraries) {
  const auto got = run_co(views(*linked_, context_));
  std::vector<std::string> names;
  for (const auto& v : got) names.push_back(v["Name"].get<std::string>());
  // "Everything" stays although it names no type, while music, books and live TV are dropped; the
  // upstream order is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"Films", "Everything"}));
  EXPECT_EQ(got[0]["ServerId"], context_.server_id);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/Users/u-77/Views"}));
  expect_only_linked_token();
}

// The peer is running and linked_ points to it, but the calls go through a second hub without a
// link, so nothing may arrive there.
TEST_F(UpstreamLists, NotLinkedAsksNobody) {
  auto unlinked = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      test_seams(clock_, closed_address(), closed_address(), closed_address()));
  const auto page = run_co(items(*unlinked, context_, "/Users/{user}/Items", client_query()));
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total, 0u);
  EXPECT_TRUE(run_co(views(*unlinked, context_)).empty());
  EXPECT_TRUE(seen().empty());
}

TEST_F(UpstreamLists, AnUpstreamThatFailsGivesNothingAndADebugLine) {
  core::testing::CapturedLog log;
  // Set once the capture is in place, since the lines checked below are written at debug level and
  // a higher level would swallow them.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  // Gone: nobody answers.
  linked_->jellyfin()->store_link(
      {closed_address(), kLinkedToken, "u-77", "Kim", "upstream-srv", "Den", std::nullopt});
  const auto page = run_co(items(*linked_, context_, "/Users/{user}/Items/Resume", client_query()));
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total, 0u);
  EXPECT_TRUE(run_co(views(*linked_, context_)).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("debug jellyfin list error="), std::string::npos) << text;
  // The logged path includes the query, so the two token checks below also show that the client's
  // api_key was removed before the line was written.
  EXPECT_NE(text.find("path=/Users/u-77/Items/Resume?"), std::string::npos) << text;
  EXPECT_NE(text.find("debug jellyfin libraries error="), std::string::npos) << text;
  EXPECT_EQ(text.find(kClientToken), std::string::npos);
  EXPECT_EQ(text.find(kLinkedToken), std::string::npos);

  // An error status is the same.
  linked_->jellyfin()->store_link(
      {peer_.base(), "wrong", "u-77", "Kim", "upstream-srv", "Den", std::nullopt});
  // The peer is reachable again but gets the token "wrong", answers 401, and the list is empty
  // just as when nobody answers.
  EXPECT_TRUE(run_co(items(*linked_, context_, "/Shows/NextUp", client_query())).items.empty());
}

}  // namespace
}  // namespace keel::server::jellyfin::upstream
