// Playback positions and title overrides over real HTTP on 127.0.0.1 (curl), against the real
// library hub and model.

#include <gtest/gtest.h>

#include "keel/core/json.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/library_port.hpp"
#include "support/curl_fetch.hpp"
#include "support/real_library.hpp"
#include "support/test_server.hpp"

namespace keel::server::api {
namespace {

using testing::curl_fetch;
using testing::Fetched;

class UserState : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add("/lib/films", {"Alpha.mkv"});
    // Two files that the library joins into one title with two parts. The film has a single part,
    // and that difference is how the loop below tells them apart.
    lib.add("/lib/show", {"Show cd1.mkv", "Show cd2.mkv"});
    server.state->library = HubPort::make(lib.hub);
    const auto snap = lib.hub->snapshot();
    // Two titles from three files shows that cd1 and cd2 were joined; the tests of the show depend
    // on it.
    ASSERT_EQ(snap->items().size(), 2u);
    // The ids are taken from the snapshot, so no test has to know how the library derives them.
    for (const auto& item : snap->items()) {
      if (item.parts.size() == 1) {
        film = item.id.text();
        film_part = item.parts[0].id.text();
      } else {
        show = item.id.text();
      }
    }
    // Without these checks an empty id would lead to URLs such as /v1/items//progress and to
    // misleading failures later.
    ASSERT_FALSE(film.empty());
    ASSERT_FALSE(show.empty());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }
  // Sends the body as given, except that curl would take one starting with "@" as a file name.
  // With a null type no header is added and curl sends its own form type, which the 415 case uses.
  Fetched put(const std::string& path, const std::string& body,
              const char* type = "application/json") {
    std::vector<std::string> args{"-X", "PUT", "--data-binary", body};
    if (type) {
      args.push_back("-H");
      args.push_back(std::string("Content-Type: ") + type);
    }
    return curl_fetch(dir.path(), url(path), args);
  }
  Fetched get(const std::string& path) { return curl_fetch(dir.path(), url(path)); }
  // A body that is no JSON fails the test but still returns a null value, so the caller can carry
  // on with its other checks.
  static core::json::Value json_of(const Fetched& f) {
    auto v = core::json::parse(f.body);
    EXPECT_TRUE(v) << f.body;
    return v ? *v : core::json::Value();
  }
  // The number is pasted in as text, so "-0.0" reaches the server exactly so. Extra fields must
  // start with a comma: position("1", ",\"duration_sec\":0") ends in ],"duration_sec":0}.
  std::string position(const std::string& pos, const std::string& extra = "") const {
    return R"({"position_sec":)" + pos + R"(,"part_ids":[")" + film_part + "\"]" + extra + "}";
  }

  core::testing::TempDir dir{"keel-user-"};
  // Declared before the server, so it is destroyed after it and the hub outlives the server that
  // uses it.
  testing::RealLibrary lib;
  testing::TestServer server;
  std::string film, film_part, show;
};

TEST_F(UserState, APositionIsStoredAndStampedByTheLibrary) {
  EXPECT_EQ(get("/v1/progress").body, R"({"items":{}})");
  // The client's updated_ms of 5 and the unknown field are accepted but have no effect: the answer
  // below carries the time of the library's clock and no such field.
  const auto f = put("/v1/items/" + film + "/progress",
                     position("12.5", R"(,"duration_sec":600,"updated_ms":5,"extra":1)"));
  ASSERT_EQ(f.status, 200) << f.body;
  const std::string stamped = std::to_string(lib.clock->now_ms());
  // The text is compared whole, which also fixes the order of the fields and the form of the
  // numbers: 600 comes back as 600.0. At 12.5 of 600 seconds the title is not finished.
  EXPECT_EQ(f.body, R"({"position_sec":12.5,"duration_sec":600.0,"finished":false,"updated_ms":)" +
                        stamped + R"(,"part_ids":[")" + film_part + R"("]})");
  // The list holds the same record the PUT answered with, keyed by the id of the title.
  EXPECT_EQ(get("/v1/progress").body, R"({"items":{")" + film + "\":" + f.body + "}}");

  // Zero and negative zero are positions too.
  EXPECT_EQ(put("/v1/items/" + film + "/progress", position("0")).status, 200);
  EXPECT_EQ(put("/v1/items/" + film + "/progress", position("-0.0")).status, 200);
}

TEST_F(UserState, PositionsThatDoNotFitAreRefused) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  const std::string p = "/v1/items/" + film + "/progress";
  // Each body is well-formed JSON with fields of the right type, so the refusals come from the
  // checks on the values, the title and its parts, not from the JSON reader.
  const std::vector<Case> cases{
      {"/v1/items/i_ab/progress", position("1"), 400, "malformed item id"},
      {"/v1/items/i_zzzzzzzzzzzzzzzz/progress", position("1"), 404, "no such item"},
      {p, position("-1"), 400, "position_sec must be a finite number of seconds, zero or more"},
      {p, position("1", R"(,"duration_sec":0)"), 400,
       "duration_sec must be a positive number of seconds or null"},
      {p, position("1", R"(,"duration_sec":-3)"), 400,
       "duration_sec must be a positive number of seconds or null"},
      {p, R"({"position_sec":1,"part_ids":[]})", 400,
       "part_ids must name the parts the position refers to"},
      {p, R"({"position_sec":1,"part_ids":["p_zzzzzzzzzzzzzzzz"]})", 400,
       "the parts of this title changed; refresh the library and send the position again"},
  };
  for (const Case& c : cases) {
    const auto f = put(c.path, c.body);
    EXPECT_EQ(f.status, c.status) << c.body;
    EXPECT_EQ(json_of(f)["error"]["message"], c.message) << c.body;
  }
  // Not one of the refused positions, including those for the known film, may have been stored.
  EXPECT_EQ(get("/v1/progress").body, R"({"items":{}})");
}

// A position of 30 is already stored when 40 is refused. A handler that simply read the record
// back would answer 200 with the old 30, so both the error and the unchanged list are checked.
TEST_F(UserState, ARefusedPositionIsNotAnsweredWithTheOldOne) {
  const std::string p = "/v1/items/" + film + "/progress";
  ASSERT_EQ(put(p, position("30")).status, 200);
  const auto kept = get("/v1/progress").body;
  // The id has a valid form but names no part of this film, so it passes the reader and is refused
  // by the library.
  const auto f = put(p, R"({"position_sec":40,"part_ids":["p_zzzzzzzzzzzzzzzz"]})");
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(json_of(f)["error"]["message"],
            "the parts of this title changed; refresh the library and send the position again");
  EXPECT_EQ(get("/v1/progress").body, kept);
}

TEST_F(UserState, TheJsonReaderRefusesBeforeTheChecks) {
  // The item id is itself malformed and would be refused with 400. Getting the reader's errors
  // below instead shows that the body is read before the id is checked.
  const std::string p = "/v1/items/i_ab/progress";
  struct Case {
    std::string body;
    const char* type;
    int status;
    std::string contains;
  };
  // Syntax errors give 400, while valid JSON of the wrong shape gives 422. The column is that of
  // the repeated key's closing quote: the second "position_sec" fills columns 19 to 32. In the
  // last case the key is repeated too, but the text breaks off, and the syntax error wins.
  for (const Case& c : std::vector<Case>{
           {position("1"), nullptr, 415, "Content-Type: application/json"},
           {position("1"), "text/plain", 415, "Content-Type: application/json"},
           {"{\"position_sec\":", "application/json", 400, "Failed to parse"},
           {position("1") + " x", "application/json", 400, "Failed to parse"},
           {R"({"part_ids":[]})", "application/json", 422, "missing field `position_sec`"},
           {R"({"position_sec":"1","part_ids":[]})", "application/json", 422, "invalid type"},
           {R"({"position_sec":1,"part_ids":["P_AAAAAAAAAAAAAAAA"]})", "application/json", 422,
            R"(not a valid id (expected p_<16 base32>): P_AAAAAAAAAAAAAAAA)"},
           // A key given twice is the record's refusal, not a syntax error.
           {R"({"position_sec":1,"position_sec":2,"part_ids":[]})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: duplicate field "
            "`position_sec` at line 1 column 32"},
           {R"({"position_sec":1,"part_ids":[],"position_sec":)", "application/json", 400,
            "Failed to parse"},
       }) {
    const auto f = put(p, c.body, c.type);
    EXPECT_EQ(f.status, c.status) << c.body;
    const auto v = json_of(f);
    EXPECT_NE(v["error"]["message"].get<std::string>().find(c.contains), std::string::npos)
        << f.body;
  }
}

// The answer is the record after the library has tidied it, not an echo of the request, so each
// step compares what was sent with what was kept.
TEST_F(UserState, OverridesAreAnsweredAsTheLibraryKeepsThem) {
  const std::string p = "/v1/items/" + film + "/overrides";
  auto f = put(p, R"({"layout":null,"swap_eyes":null})");
  ASSERT_EQ(f.status, 200) << f.body;
  // Fields that were not sent are listed as null as well, so a client sees the complete record.
  EXPECT_EQ(f.body,
            R"({"layout":null,"swap_eyes":null,"projection":null,"fov_deg":null,"title":null,)"
            R"("split":null,"force_remux":null})");

  f = put(p, R"({"layout":"sbs_half","projection":"equirect_180","fov_deg":180,"title":" Film "})");
  ASSERT_EQ(f.status, 200) << f.body;
  auto v = json_of(f);
  EXPECT_EQ(v["layout"], "sbs_half");
  EXPECT_EQ(v["projection"], "equirect_180");
  // Searches the raw text, so that a number written as 180.0 would not pass.
  EXPECT_EQ(f.body.find(R"("fov_deg":180,)") != std::string::npos, true) << f.body;
  // The spaces around the title in the request are gone.
  EXPECT_EQ(v["title"], "Film");
  // The item record carries them.
  EXPECT_EQ(json_of(get("/v1/items/" + film))["overrides"], v);

  // Values without meaning are not refused here: a negative angle and the layout "unknown" are
  // accepted with 200 and kept as null.
  f = put("/v1/items/" + show + "/overrides", R"({"fov_deg":-5,"layout":"unknown"})");
  ASSERT_EQ(f.status, 200) << f.body;
  v = json_of(f);
  EXPECT_TRUE(v["fov_deg"].is_null());
  EXPECT_TRUE(v["layout"].is_null());
}

TEST_F(UserState, OverrideRefusals) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string contains;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/items/" + film + "/overrides", "[1]", 422, "an overrides record is a JSON object"},
           {"/v1/items/" + film + "/overrides", "7", 422, "an overrides record is a JSON object"},
           {"/v1/items/" + film + "/overrides", R"({"layout":"mono",
"layout":"sbs_half"})",
            422,
            "Failed to deserialize the JSON body into the target type: duplicate field `layout` "
            "at line 2 column 8"},
           {"/v1/items/" + film + "/overrides", R"({"title":{"a":1,"a":2}})", 422,
            "duplicate field `a` at line 1 column 19"},
           {"/v1/items/" + film + "/overrides", R"({"layout":"mono",)", 400,
            "Failed to parse the request body as JSON: "},
           {"/v1/items/i_aaaaaaaaaaaaaaaaa/overrides", "{}", 400, "malformed item id"},
           {"/v1/items/i_zzzzzzzzzzzzzzzz/overrides", "{}", 404, "no such item"},
       }) {
    const auto f = put(c.path, c.body);
    EXPECT_EQ(f.status, c.status) << c.path << " " << c.body;
    EXPECT_NE(json_of(f)["error"]["message"].get<std::string>().find(c.contains), std::string::npos)
        << f.body;
  }
}

TEST_F(UserState, OverridesOfATitleThatVanishedAreNotEchoed) {
  // Splitting the two-part show replaces it by two titles with ids of their own.
  const auto f = put("/v1/items/" + show + "/overrides", R"({"split":true})");
  // The override did take effect, but the id in the URL no longer names a title, so there is no
  // record to answer with.
  EXPECT_EQ(f.status, 404) << f.body;
  EXPECT_EQ(json_of(f)["error"]["message"], "no such item");
  // The film and the two halves of the show make three titles, which confirms that the split was
  // carried out despite the 404.
  EXPECT_EQ(lib.hub->snapshot()->items().size(), 3u);
}

}  // namespace
}  // namespace keel::server::api
