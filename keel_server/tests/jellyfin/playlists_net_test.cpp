/*
 * Drives the Jellyfin playlist routes over real sockets against an in-memory fake of Plex, and
 * checks both the answer an app gets and the exact request line that reached Plex. A request
 * passes from Server::request through the router and the hub to FakePlaylists::handle, which
 * changes its lists and records the target. Every fixture starts a fresh fake, so the first
 * playlist has key 501 and the first entry id 11, and the tests rely on those numbers. Playlists
 * exist in the fake alone, which is why a second Server on the same plex.json can find them again.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "plex/fake_plex.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::jellyfin {
namespace {

using plex::testing::answer;
using plex::testing::closed_address;
using plex::testing::FakePeer;
using plex::testing::media_server;
using plex::testing::ok_json;
using plex::testing::PeerRequest;
using plex::testing::test_seams;

// An id of 32 hex digits that is no Plex key. The tests expect it to go upstream as "jf_" plus the
// same digits and to come back to the app unchanged.
constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";
// The id of a folder title. Plex has no key for it, so the routes are expected to leave it out of
// any list of ids.
const std::string kFolderId = folders::item_id("i_aaaaaaaaaaaaaaab");

// Undoes percent-encoding: "Trip%20%26%20more" becomes "Trip & more". A '%' with fewer than two
// characters after it is copied as it stands, and '+' is not turned into a space.
std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(core::ascii::hex_value(s[i + 1]) * 16 +
                               core::ascii::hex_value(s[i + 2]));
      // Passes the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the value still encoded, or "" when the name is absent. The first "name=" anywhere in
// the target counts, so a name must not be the tail of an earlier parameter's name.
std::string param_of(const std::string& target, const std::string& name) {
  const auto at = target.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  // For the last parameter find() gives npos; the length is then far too large and substr stops at
  // the end of the target.
  return target.substr(start, target.find('&', start) - start);
}

// The library URI's keys: what follows ".../library/metadata/", split at ",".
std::vector<std::string> uri_keys(const std::string& encoded_uri) {
  // Decoding comes first because the slashes of the marker and the commas between keys arrive as
  // %2F and %2C.
  const std::string uri = decoded(encoded_uri);
  const std::string marker = "/library/metadata/";
  // The URI must contain the marker. When nothing follows it, rest is empty and the result is no
  // keys, which is how a playlist without titles is made.
  std::string rest = uri.substr(uri.find(marker) + marker.size());
  std::vector<std::string> keys;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    keys.push_back(rest.substr(0, comma));
    // The last key has no comma after it, so there is nothing left to erase.
    if (comma == std::string::npos) break;
    rest.erase(0, comma + 1);
  }
  return keys;
}

// A Plex Media Server that keeps video playlists in memory for as long as it runs.
class FakePlaylists {
 public:
  // Entries are kept in playlist order. Each has its own id beside the title's key, so removing
  // one entry leaves another entry of the same title alone.
  struct Playlist {
    std::string title;
    std::vector<std::pair<std::uint64_t, std::string>> entries;  // playlistItemID, key
  };

  std::string base() const { return pms_.base(); }
  // The requests received so far, oldest first, as "METHOD target". The /identity requests are
  // left out so that back() and size() speak of playlist traffic only.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms_.requests()) {
      if (r.target != "/identity") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  // Makes the create request answer with an empty container that names no new playlist, though the
  // HTTP answer itself is a success.
  bool refuse_create = false;

 private:
  // The key goes into the JSON without escaping, so it must hold no quotes or backslashes. The id
  // is written as a number, as opposed to the key, which is a string.
  static std::string entry(std::uint64_t id, const std::string& key) {
    return R"({"ratingKey":")" + key + R"(","type":"movie","title":"Title )" + key +
           R"(","playlistItemID":)" + std::to_string(id) + "}";
  }

  // Plays the part of Plex for one request, holding the lock throughout so that the lists and both
  // counters change together. Methods and query prefixes are compared literally, so a request with
  // its parameters in another order ends in a 404.
  std::optional<std::string> handle(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    const std::string& t = r.target;
    if (r.method == "GET" && t == "/playlists?playlistType=video") {
      // totalSize is 99 whatever the number of lists, so a server that copied it into
      // TotalRecordCount would fail the restart test, which expects 1.
      std::string body = R"({"MediaContainer":{"size":)" + std::to_string(lists_.size()) +
                         R"(,"totalSize":99,"Metadata":[)";
      bool first = true;
      for (const auto& [key, list] : lists_) {
        if (!first) body += ",";
        first = false;
        body += R"({"ratingKey":")" + key +
                R"(","type":"playlist","playlistType":"video",)"
                R"("title":)" +
                nlohmann::json(list.title).dump() + "}";
      }
      return ok_json(body + "]}}");
    }
    if (r.method == "POST" && t.starts_with("/playlists?type=video&smart=0&title=")) {
      if (refuse_create) return ok_json(R"({"MediaContainer":{"size":0}})");
      const std::string key = std::to_string(next_key_++);
      Playlist list{decoded(param_of(t, "title")), {}};
      // Entry ids run on across all playlists: creating with two keys takes 11 and 12, and two
      // titles added later get 13 and 14.
      for (const auto& k : uri_keys(param_of(t, "uri")))
        list.entries.emplace_back(next_entry_++, k);
      lists_[key] = list;
      return ok_json(R"({"MediaContainer":{"Metadata":[{"ratingKey":")" + key +
                     R"(","type":"playlist","title":"x"}]}})");
    }
    const std::string prefix = "/playlists/";
    if (!t.starts_with(prefix)) return answer(404, "Not Found", "");
    // Takes what stands between the prefix and the next slash: in "/playlists/501/items?..." the
    // prefix ends at 11 and the slash is at 14, which leaves "501".
    const std::string key = t.substr(prefix.size(), t.find('/', prefix.size()) - prefix.size());
    const auto it = lists_.find(key);
    if (it == lists_.end()) return answer(404, "Not Found", "");
    auto& list = it->second;
    if (r.method == "GET" && t.starts_with(prefix + key + "/items?")) {
      // stoull throws on an empty string, so a page request has to carry both the start and the
      // size.
      const auto start = std::stoull(param_of(t, "X-Plex-Container-Start"));
      const auto size = std::stoull(param_of(t, "X-Plex-Container-Size"));
      // totalSize counts the whole playlist, not the page, so the server can report the full count
      // from any page.
      std::string body = R"({"MediaContainer":{"totalSize":)" +
                         std::to_string(list.entries.size()) + R"(,"Metadata":[)";
      // A start beyond the last entry gives an empty page instead of an error.
      for (std::size_t i = start; i < list.entries.size() && i < start + size; ++i) {
        if (i > start) body += ",";
        body += entry(list.entries[i].first, list.entries[i].second);
      }
      return ok_json(body + "]}}");
    }
    if (r.method == "PUT" && t.starts_with(prefix + key + "/items?uri=")) {
      for (const auto& k : uri_keys(param_of(t, "uri")))
        list.entries.emplace_back(next_entry_++, k);
      return ok_json("{}");
    }
    if (r.method == "DELETE" && t.starts_with(prefix + key + "/items/")) {
      // The entry id is the last path segment. An id that the list doesn't hold removes nothing
      // and is still answered with success.
      const auto id = std::stoull(t.substr(t.rfind('/') + 1));
      std::erase_if(list.entries, [&](const auto& e) { return e.first == id; });
      return ok_json("{}");
    }
    return answer(404, "Not Found", "");
  }

  // Guards the lists and the two counters below.
  std::mutex mu_;
  std::map<std::string, Playlist> lists_;
  std::uint64_t next_key_ = 501;
  std::uint64_t next_entry_ = 11;
  // Declared last because its handler uses the members above: they exist before the first request
  // can come in, and the peer is destroyed before they are.
  FakePeer pms_{media_server("m1", "1.0", {}, [this](const PeerRequest& r) { return handle(r); })};
};

// The server with its hub; plex.json lives in `dir`, so a second server started on the same
// folder is the program after a restart.
struct Server {
  // With `link` the hub is given an account and a server and saves them. Without it the hub knows
  // only what plex_json already holds, which is nothing for a new folder.
  Server(const std::filesystem::path& plex_json, const std::string& pms_base, bool link) {
    hub = std::make_shared<plex::PlexHub>(
        plex_json, "Srv", "pc",
        test_seams(clock, closed_address(), closed_address(), closed_address()));
    if (link) {
      hub->with_state([&](plex::HubState& s) {
        s.token = "acct";
        s.server = plex::SavedServer{"m1", "Den", pms_base, "pms-secret", {}};
      });
      // Writes the link to plex.json, where a later Server built with `link` false picks it up.
      hub->persist();
    }
    server.state->server_id = "9f1e4c2a77b04d1e8a3b0c5d6e7f8091";
    server.state->plex = hub;
  }

  // Opens a new connection for each request and asks for it to be closed afterwards, so no state
  // is carried from one request to the next by the connection.
  server::testing::WireResponse request(const std::string& method, const std::string& target,
                                        const std::string& body = {}) {
    server::testing::RawClient c(server.port);
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    // A POST states its Content-Length even when the body is empty; other methods get the body
    // headers only when there is a body.
    if (!body.empty() || method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    c.send(text + "Connection: close\r\n\r\n" + body);
    return c.read_response(false);
  }

  // For requests that should succeed. A wrong status is recorded without stopping the test, and a
  // body that is no JSON gives a discarded value instead of an exception.
  nlohmann::json json(const std::string& method, const std::string& target,
                      const std::string& body = {}) {
    const auto res = request(method, target, body);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return nlohmann::json::parse(res.body, nullptr, false);
  }

  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  std::shared_ptr<plex::PlexHub> hub;
  // The last member, so it is destroyed before this struct lets go of the hub and the clock.
  server::testing::TestServer server{jellyfin::server_router};
};

class Playlists : public ::testing::Test {
 protected:
  std::vector<std::string> entry_keys(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["Items"]) out.push_back(item["Id"]);
    return out;
  }

  core::testing::TempDir dir_{"keel-jf-playlists-"};
  FakePlaylists pms_;
  // Needs the folder and the fake's address, so it must stay declared after both.
  std::unique_ptr<Server> app_ = std::make_unique<Server>(dir_ / "plex.json", pms_.base(), true);
};

TEST_F(Playlists, CreateAddRemoveAndFindThemAgainAfterARestart) {
  const std::string a = dto::item_id("101"), b = dto::item_id("202"), c = dto::item_id("303");
  // Of the five ids two remain: 7 and null are no strings, and the folder title has no Plex key.
  const auto made =
      app_->json("POST", "/Playlists",
                 R"({"Name":"Trip & more","Ids":[")" + a + R"(",")" + kFolderId + R"(",")" + kGuid +
                     R"(",7,null],"UserId":"x","MediaType":"Video"})");
  // 501 is the fake's first key, wrapped in the form that apps see.
  EXPECT_EQ(made, nlohmann::json::parse(R"({"Id":")" + dto::item_id("501") + R"("})"));
  const std::string id = made["Id"];
  // The title percent-encoded, folder titles dropped, upstream keys passed unchanged.
  EXPECT_EQ(pms_.targets().back(),
            "POST /playlists?type=video&smart=0&title=Trip%20%26%20more&uri=" +
                more::library_uri("m1", {"101", std::string("jf_") + kGuid}));

  EXPECT_EQ(
      app_->request("POST", "/Playlists/" + id + "/Items?ids=" + b + "," + kFolderId + "," + c)
          .status,
      204);
  EXPECT_EQ(pms_.targets().back(),
            "PUT /playlists/501/items?uri=" + more::library_uri("m1", {"202", "303"}));

  auto page = app_->json("GET", "/Playlists/" + id + "/Items");
  EXPECT_EQ(entry_keys(page), (std::vector<std::string>{a, kGuid, b, c}));
  EXPECT_EQ(page["TotalRecordCount"], 4);
  EXPECT_EQ(page["StartIndex"], 0);
  std::vector<std::string> entries;
  for (const auto& item : page["Items"]) entries.push_back(item["PlaylistItemId"]);
  EXPECT_EQ(entries, (std::vector<std::string>{"11", "12", "13", "14"}));

  // Only numeric entries are sent, one after another.
  const auto before = pms_.targets().size();
  // "abc" and the empty piece between the two commas are skipped without failing the request.
  EXPECT_EQ(app_->request("DELETE", "/Playlists/" + id + "/Items?entryIds=12,abc,,14").status, 204);
  const auto sent = pms_.targets();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
            (std::vector<std::string>{"DELETE /playlists/501/items/12",
                                      "DELETE /playlists/501/items/14"}));

  // Restart: a new program on the same data folder finds the playlist where Plex keeps it.
  app_.reset();
  // The old server is gone before this one starts, and `link` is false, so both the link and the
  // playlist have to come from outside the process.
  app_ = std::make_unique<Server>(dir_ / "plex.json", pms_.base(), false);
  const auto lists = app_->json("GET", "/Playlists");
  EXPECT_EQ(lists["TotalRecordCount"], 1);  // the number received, not Plex's totalSize
  EXPECT_EQ(lists["StartIndex"], 0);
  ASSERT_EQ(lists["Items"].size(), 1u);
  EXPECT_EQ(lists["Items"][0]["Id"], id);
  EXPECT_EQ(lists["Items"][0]["Name"], "Trip & more");
  EXPECT_EQ(lists["Items"][0]["Type"], "Playlist");
  // Entries 12 and 14 were removed, which leaves 11 and 13: titles 101 and 202.
  EXPECT_EQ(entry_keys(app_->json("GET", "/Playlists/" + id + "/Items")),
            (std::vector<std::string>{a, b}));
}

TEST_F(Playlists, TitleAndIdsFromBodyOrQuery) {
  const std::string a = dto::item_id("101");
  struct Case {
    std::string query;
    std::string body;
    // The title as it is expected in Plex's request line, that is, already percent-encoded.
    std::string title;
    std::vector<std::string> keys;
  };
  // The body goes before the query, and "Playlist" is the title when neither gives a usable one. A
  // body that is no JSON, or a Name that is no string, counts as absent, while query names match
  // in any letter case. An empty name in the query does not count, unlike one in the body.
  const std::vector<Case> cases = {
      // An empty body name still counts; an empty id array gives way to the query's ids.
      {"?name=Query&Ids=" + a, R"({"Name":"","Ids":[]})", "", {"101"}},
      {"?name=", "", "Playlist", {}},
      {"?NAME=Evening%20films", "not json", "Evening%20films", {}},
      {"", R"({"Name":5})", "Playlist", {}},
      // Every id names a folder title: still created, with no key in the URI.
      {"?Ids=" + kFolderId, "", "Playlist", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_->request("POST", "/Playlists" + c.query, c.body).status, 200) << c.query;
    EXPECT_EQ(pms_.targets().back(), "POST /playlists?type=video&smart=0&title=" + c.title +
                                         "&uri=" + more::library_uri("m1", c.keys))
        << c.query << " " << c.body;
  }
  // The expectations above are built with library_uri itself, so its output is spelled out here
  // once; otherwise a change in it would go unnoticed.
  EXPECT_EQ(more::library_uri("m1", {"101", "202"}),
            "server%3A%2F%2Fm1%2Fcom.plexapp.plugins.library%2Flibrary%2Fmetadata%2F101%2C202");
  EXPECT_EQ(more::library_uri("m1", {}),
            "server%3A%2F%2Fm1%2Fcom.plexapp.plugins.library%2Flibrary%2Fmetadata%2F");
}

// Limit is held between 1 and 500, and a missing or unreadable one means 500. A negative
// StartIndex becomes 0.
TEST_F(Playlists, PageSizesAreBetweenOneAndFiveHundred) {
  const std::string id = app_->json("POST", "/Playlists", "")["Id"];
  struct Case {
    std::string query;
    std::string start;
    std::string size;
  };
  for (const auto& c : std::vector<Case>{{"?Limit=0", "0", "1"},
                                         {"?limit=9999", "0", "500"},
                                         {"", "0", "500"},
                                         {"?StartIndex=-5&Limit=x", "0", "500"},
                                         {"?startindex=3&Limit=20", "3", "20"}}) {
    const auto page = app_->json("GET", "/Playlists/" + id + "/Items" + c.query);
    EXPECT_EQ(pms_.targets().back(), "GET /playlists/501/items?X-Plex-Container-Start=" + c.start +
                                         "&X-Plex-Container-Size=" + c.size)
        << c.query;
    // StartIndex repeats the start that was asked for, even 3 in this empty playlist.
    EXPECT_EQ(page["StartIndex"], std::stoi(c.start));
  }
}

TEST_F(Playlists, IdsThatNameNoPlexTitleAndPlexFailures) {
  // Each method comes with a query it could act on, so the 404 can only be due to the id in the
  // path.
  for (const auto& [method, query] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", "?ids=" + dto::item_id("1")}, {"DELETE", "?entryIds=1"}}) {
    for (const std::string id : {kFolderId, std::string("nonsense"), dto::library_id("1")}) {
      const auto res = app_->request(method, "/Playlists/" + id + "/Items" + query);
      EXPECT_EQ(res.status, 404) << method << " " << id;
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"]["message"], "no such item");
    }
  }
  // Plex that has no such playlist.
  const auto missing =
      app_->request("DELETE", "/Playlists/" + dto::item_id("9") + "/Items?entryIds=1");
  // Here the id is well formed and the request does go to Plex; the different message tells Plex's
  // own 404 from an id that is refused beforehand.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["message"], "Plex has no such title");

  // Plex's answer is a success without a playlist in it, so the server has no id to return and
  // must report a failure.
  pms_.refuse_create = true;
  const auto refused = app_->request("POST", "/Playlists", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"], "Plex made no playlist");
}

TEST_F(Playlists, WithoutPlexOnlyRequestsThatNeedNoPlexSucceed) {
  core::testing::TempDir other{"keel-jf-playlists-unlinked-"};
  // Uses a folder of its own, because the plex.json in dir_ already holds a link.
  Server unlinked(other / "plex.json", pms_.base(), false);
  const auto before = pms_.targets().size();
  const std::string id = dto::item_id("501");
  // Nothing usable to add or remove: Plex is not needed.
  EXPECT_EQ(unlinked.request("POST", "/Playlists/" + id + "/Items?ids=" + kFolderId).status, 204);
  EXPECT_EQ(unlinked.request("DELETE", "/Playlists/" + id + "/Items?entryIds=x,").status, 204);
  // Creating always needs Plex, even with no titles to put in.
  const auto create = unlinked.request("POST", "/Playlists?name=a", "");
  EXPECT_EQ(create.status, 409);
  EXPECT_EQ(nlohmann::json::parse(create.body)["error"]["code"], "not_linked");
  EXPECT_EQ(unlinked.request("DELETE", "/Playlists/" + id + "/Items?entryIds=3").status, 409);
  EXPECT_EQ(unlinked.request("POST", "/Playlists/" + id + "/Items?ids=" + dto::item_id("1")).status,
            409);
  // The fake was reachable the whole time, so an equal count shows that neither the 204 nor the
  // 409 answers involved a request to it.
  EXPECT_EQ(pms_.targets().size(), before);
}

TEST(PlaylistHelpers, KeysTextsAndSearchKinds) {
  // Only the Plex item and the guid give keys. The folder title, the empty and the unknown text
  // and the genre id are dropped, and the order is kept.
  EXPECT_EQ(more::title_keys(
                {dto::item_id("7"), kFolderId, "", "x", std::string(kGuid), dto::genre_id(2)}),
            (std::vector<std::string>{"7", std::string("jf_") + kGuid}));
  EXPECT_EQ(more::json_texts(nlohmann::ordered_json::parse(R"(["a",1,null,"b",{}])")),
            (std::vector<std::string>{"a", "b"}));
  // The parameter's name is matched exactly, so "ID" is passed over; with no match the result is
  // empty.
  EXPECT_EQ(more::path_id({{"user", "u"}, {"ID", "no"}, {"id", "yes"}}), "yes");
  EXPECT_EQ(more::path_id({}), "");
  plex::Metadata t;
  // An empty list of wanted kinds lets a movie through but not an artist. A list that holds just
  // an empty text is not an empty list: it matches no type, so the movie is dropped.
  for (const auto& [type, wanted, keep] :
       std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
           {"movie", {}, true},
           {"episode", {"episode", "show"}, true},
           {"show", {"movie"}, false},
           {"artist", {}, false},
           {"movie", {""}, false}}) {
    t.type = type;
    EXPECT_EQ(more::keep_search_kinds(t, wanted), keep) << type;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin
