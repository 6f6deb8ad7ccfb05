/*
 * Answers a test's HTTP requests from a real server whose Plex, upstream and folder sources are
 * built in the same process. Two plain functions play the remote servers and map a request target
 * to fixed JSON, while the folder titles pass through the library model. Constructing BrowseRig
 * starts the fakes, links the hub to them, starts the server and then adds and marks the folder
 * titles. A test sends requests with get, builds ids with the helpers and reads back what the
 * fakes were asked. The order of the members matters, because later ones use earlier ones.
 */
#pragma once

// The Jellyfin API over loopback with all three catalogues behind it: a linked fake Plex Media
// Server with a film section and a show section, the PC's folders (a real library model with
// a film and a two-episode show) and a linked fake upstream Jellyfin server that answers only
// the linked token. Sign-in goes through the fake Plex account of jellyfin_rig.hpp. A test may
// hand the fake Plex real bytes for the film's part file and add real clips to the folders.

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/probe/ffprobe_runner.hpp"
#include "keel/core/probe/parse.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/library_port.hpp"
#include "library/library_fixture.hpp"
#include "plex/fake_library.hpp"
#include "support/fake_tvmaze.hpp"
#include "support/real_library.hpp"

namespace keel::server::jellyfin::testing {

using server::testing::FakeTvmaze;

// Used on both sides: the hub is linked with it, and fake_upstream refuses a request whose
// authorization header lacks it.
inline constexpr const char* kLinkedToken = "linked-up-tok";
// Part of most paths fake_upstream knows, so a request made for another user would end in its 404.
inline constexpr const char* kUpstreamUser = "u-77";
/// The part file of the fake Plex's Alpha Film (rating key 101, part 9).
inline constexpr const char* kPlexPartKey = "/library/parts/9/1/file.mkv";

/// The upstream GUIDs the fake hands out.
inline std::string upstream_guid(int n) {
  // Pads the number with zeros to six digits, so 14 ends in "000014". The number may have at most
  // six digits; with more, the subtraction below would wrap around.
  std::string s = std::to_string(n);
  return "abcdef00000000000000000000" + std::string(6 - s.size(), '0') + s;
}

/// Plex's part: the target split at "?" and answered from a table of paths.
inline std::optional<std::string> fake_plex_library(const PeerRequest& r) {
  const auto q = r.target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target as the path.
  const std::string path = r.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
  // `inner` is the bare member text without braces, so a caller can add further members such as
  // "size" after the list.
  const auto mc = [](const std::string& inner) {
    return ok_json(R"({"MediaContainer":{)" + inner + "}}");
  };
  const auto list = [&](const std::string& items) { return mc(R"("Metadata":[)" + items + "]"); };
  // Started but not finished: viewOffset is one minute of a 90-minute duration. That puts it among
  // the titles to resume, and lastViewedAt gives its place there. The part key must stay equal to
  // kPlexPartKey.
  const std::string movie101 =
      R"({"ratingKey":"101","type":"movie","title":"Alpha Film","addedAt":1700000300,)"
      R"("librarySectionID":1,"duration":5400000,"viewOffset":60000,"lastViewedAt":1700009000,)"
      R"("Media":[{"Part":[{"id":9,"key":"/library/parts/9/1/file.mkv","size":1000,)"
      R"("duration":5400000,"Stream":[{"id":1,"streamType":1,"codec":"h264","width":1920,)"
      R"("height":1080}]}]}]})";
  // Has no viewOffset and no Media, so it stands for a film that was never started.
  const std::string movie102 =
      R"({"ratingKey":"102","type":"movie","title":"Beta Film","addedAt":1700000100,)"
      R"("librarySectionID":1,"duration":6000000})";
  const std::string show201 =
      R"({"ratingKey":"201","type":"show","title":"Gamma Show","addedAt":1700000050,)"
      R"("librarySectionID":2,"leafCount":3,"viewedLeafCount":1})";
  const auto season = [](int key, int index) {
    return R"({"ratingKey":")" + std::to_string(key) + R"(","type":"season","title":"Season )" +
           std::to_string(index) + R"(","index":)" + std::to_string(index) +
           R"(,"parentRatingKey":"201","librarySectionID":2})";
  };
  // episode(302, 211, 1, 2, ...) becomes "Gamma 1x2" under season 211. Episodes carry no
  // librarySectionID, unlike the seasons and the show, yet the ancestors test expects the section
  // at the end of the chain.
  const auto episode = [](int key, int season_key, int season, int index, int added) {
    return R"({"ratingKey":")" + std::to_string(key) + R"(","type":"episode","title":"Gamma )" +
           std::to_string(season) + "x" + std::to_string(index) + R"(","index":)" +
           std::to_string(index) + R"(,"parentIndex":)" + std::to_string(season) +
           R"(,"parentRatingKey":")" + std::to_string(season_key) +
           R"(","grandparentRatingKey":"201","grandparentTitle":"Gamma Show","addedAt":)" +
           std::to_string(added) + "}";
  };
  if (path == "/library/sections") {
    return mc(
        R"("Directory":[{"key":"1","title":"Films","type":"movie","agent":"tv.plex.agents.movie"},)"
        R"({"key":"2","title":"Series","type":"show","agent":"tv.plex.agents.series"}])"
        R"(,"size":2)");
  }
  if (path == "/library/sections/1/all") return list(movie101 + "," + movie102);
  if (path == "/library/sections/2/all") {
    // Newest first, as the Latest route asks with addedAt:desc. Episode 301 is missing from this
    // listing and appears only under the show, its season and its own key.
    if (query.find("type=4") != std::string::npos) {
      return list(episode(303, 212, 2, 1, 1700000900) + "," + episode(302, 211, 1, 2, 1700000800));
    }
    if (query.find("type=3") != std::string::npos)
      return list(season(212, 2) + "," + season(211, 1));
    // Without a type the section lists its shows, as opposed to episodes or seasons.
    return list(show201);
  }
  if (path == "/library/metadata/101") return list(movie101);
  if (path == "/library/metadata/102") return list(movie102);
  if (path == "/library/metadata/201") return list(show201);
  if (path == "/library/metadata/211") return list(season(211, 1));
  if (path == "/library/metadata/212") return list(season(212, 2));
  if (path == "/library/metadata/301") return list(episode(301, 211, 1, 1, 1700000700));
  if (path == "/library/metadata/302") return list(episode(302, 211, 1, 2, 1700000800));
  // Plex sends the seasons and episodes out of order.
  if (path == "/library/metadata/201/children") return list(season(212, 2) + "," + season(211, 1));
  if (path == "/library/metadata/201/allLeaves") {
    return list(episode(303, 212, 2, 1, 1700000900) + "," + episode(302, 211, 1, 2, 1700000800) +
                "," + episode(301, 211, 1, 1, 1700000700));
  }
  if (path == "/library/metadata/211/children") {
    return list(episode(302, 211, 1, 2, 1700000800) + "," + episode(301, 211, 1, 1, 1700000700));
  }
  // One started film and one episode not yet begun, so the resume route has to drop the episode
  // and the next-up route the film.
  if (path == "/library/onDeck") {
    return list(movie101 + "," + episode(302, 211, 1, 2, 1700000800));
  }
  // Includes the film itself and ignores the count asked for, so both the filter and the limit
  // have to be applied by the server.
  if (path == "/library/metadata/101/similar") return list(movie101 + "," + movie102);
  if (path == "/hubs/search") {
    // The same two hits for any search text. The season is there to be dropped, as no test asks
    // for that type.
    return mc(R"("Hub":[{"Metadata":[)" + movie102 + "," + season(211, 1) + "]}]");
  }
  if (path == "/library/sections/1/genre") {
    // The genre number is given inside a path here and as a bare key in section 2; both forms must
    // lead to an id.
    return mc(R"("Directory":[{"key":"/library/sections/1/all?genre=7","title":"Drama"}])");
  }
  if (path == "/library/sections/2/genre") {
    return mc(R"("Directory":[{"key":"8","title":"drama"},{"key":"9","title":"Comedy"}])");
  }
  if (path == "/library/sections/1/actor") {
    return mc(R"("Directory":[{"key":"55","title":"Zoe Actor","thumb":"/t/55"},)"
              R"({"key":"56","title":"Adam Actor"}])");
  }
  // The same person as in section 1 but without a thumb, to be merged into one entry.
  if (path == "/library/sections/2/actor")
    return mc(R"("Directory":[{"key":"55","title":"Zoe Actor"}])");
  if (path == "/library/sections/1/studio") {
    return mc(R"("Directory":[{"key":"3","title":"Acme Films"},{"key":"4","title":""}])");
  }
  // Has to come after the studio list of section 1, which would otherwise be answered with this
  // empty list.
  if (path.starts_with("/library/sections/") &&
      (path.ends_with("/studio") || path.ends_with("/director") || path.ends_with("/writer"))) {
    return mc(R"("Directory":[])");
  }
  // Any key not in the table, such as 999, ends here, so unknown titles behave as they would on a
  // server that lacks them.
  return answer(404, "Not Found", "");
}

/// The upstream Jellyfin server: every answer needs the linked token.
inline std::optional<std::string> fake_upstream(const PeerRequest& r) {
  // A missing header becomes an empty string and so fails the token check below like a wrong one.
  const auto auth = r.header("authorization").value_or("");
  if (auth.find(std::string("Token=\"") + kLinkedToken + "\"") == std::string::npos) {
    return answer(401, "Unauthorized", "");
  }
  const auto json = [](const std::string& body) {
    return answer(200, "OK", body, "Content-Type: application/json\r\n");
  };
  // `extra` is pasted in after the last member, so it has to begin with a comma.
  const auto item = [](int n, const std::string& name, const std::string& type,
                       const std::string& extra = {}) {
    return R"({"Id":")" + upstream_guid(n) + R"(","Name":")" + name + R"(","Type":")" + type +
           R"(","ServerId":"upstream-srv")" + extra + "}";
  };
  const std::string& t = r.target;
  const std::string user = std::string("/Users/") + kUpstreamUser;
  // Compared in full, so a views request with a query string would get the 404. The routes below
  // match by prefix because paging and filters follow.
  if (t == user + "/Views") {
    return json(R"({"Items":[)" +
                item(90, "Den Films", "CollectionFolder", R"(,"CollectionType":"movies")") +
                R"(],"TotalRecordCount":1})");
  }
  // The date lies far ahead of the Plex film's lastViewedAt, which puts this title first in the
  // joined list.
  if (t.starts_with(user + "/Items/Resume")) {
    return json(R"({"Items":[)" +
                item(11, "Upstream Resume", "Movie",
                     R"(,"UserData":{"LastPlayedDate":"2030-01-01T00:00:00.0000000Z"})") +
                R"(],"TotalRecordCount":1})");
  }
  // A bare array and not an object with "Items", with a date later than any addedAt of the fake
  // Plex.
  if (t.starts_with(user + "/Items/Latest")) {
    return json(
        "[" +
        item(12, "Upstream Latest", "Movie", R"(,"DateCreated":"2031-01-01T00:00:00.0000000Z")") +
        "]");
  }
  if (t.starts_with("/Shows/NextUp")) {
    return json(R"({"Items":[)" + item(13, "Upstream Next", "Episode") +
                R"(],"TotalRecordCount":1})");
  }
  // The "?" keeps this from catching a detail request such as /Items/<id>. The query itself is not
  // read, so any search, type or filter gets the same film.
  if (t.starts_with(user + "/Items?")) {
    return json(R"({"Items":[)" + item(14, "Upstream Film", "Movie") +
                R"(],"TotalRecordCount":1})");
  }
  // GUID 14 is the only one with a detail answer; the others exist in their lists alone.
  if (t == user + "/Items/" + upstream_guid(14)) return json(item(14, "Upstream Film", "Movie"));
  return answer(404, "Not Found", "");
}

/// The server with all three catalogues linked.
class BrowseRig {
 public:
  // Runs after the members below are built, so the server is already up when the titles are added.
  // The titles must be added before they are marked, since title() has to find them.
  BrowseRig() {
    const auto videos = dir / "videos";
    std::filesystem::create_directories(videos / "Far Lands" / "Season 1");
    real.add((videos / "Far Lands" / "Season 1").string(),
             {"Far Lands S01E01.mkv", "Far Lands S01E02.mkv"});
    real.add(videos.string(), {"Quiet Harbour.mkv"});
    auto& state = *server.state;

    // The first episode finished, the film half watched.
    boost::asio::io_context io;
    // run_co drives the coroutine to its end on a local io_context, so the marks are stored before
    // a test sends its first request.
    core::testing::run_co(io,
                          folders::mark_title_played(state, *title("Far Lands S01E01"), 0.0, true));
    core::testing::run_co(io,
                          folders::mark_title_played(state, *title("Quiet Harbour"), 300.0, false));
  }
  // The body of a destructor runs before the members are destroyed, so work left in the pool
  // finishes while the hub, the library and the server still exist.
  ~BrowseRig() { pool.join(); }

  /// The folder title whose file name begins with `name`.
  std::optional<core::dto::ItemRecord> title(std::string_view name) const {
    for (const auto& t : real.hub->snapshot()->items()) {
      // A title may have no parts, and front() must not be called then. The first match wins, so a
      // prefix shared by two files would give whichever comes first.
      if (!t.parts.empty() && t.parts.front().file_name.starts_with(name)) return t;
    }
    return std::nullopt;
  }
  std::string folder_id(std::string_view name) const {
    // The lookup is dereferenced unchecked: `name` must begin the file name of a title that was
    // added.
    return folders::item_id(title(name)->id.text());
  }
  std::string show_id() const {
    const auto door = folders::Door::of(*server.state);
    // Takes the first show, which is the only one the constructor adds; at() throws if the library
    // has none.
    return *shows::jellyfin_id(door.library->shows.shows.at(0).key);
  }
  /// From now on the fake Plex answers the film's part file with `bytes`, byte ranges honoured.
  void serve_plex_part(std::string bytes) {
    // The fake's request handler reads the bytes under the same lock, so a test may set them while
    // the server is running.
    std::lock_guard lock(plex_part_mu_);
    plex_part_ = std::move(bytes);
  }

  /// Adds `file`, a real video in the videos folder, as a ready folder title probed at
  /// `seconds`.
  void add_clip(const std::filesystem::path& file, double seconds) {
    // Uses a made-up h264 probe result and does not run ffprobe. The file must exist all the same,
    // as its size and time are read from disk.
    add_clip(file, core::library::fixture::probe_of("h264", seconds));
  }
  /// "Two Tongues", a folder film of 160 s (long enough to be listed on TVs) made by ffmpeg,
  /// with English and French sound and an English sidecar (.en.srt), probed by ffprobe.
  void add_two_language_film() {
    const auto clip = dir / "videos" / "Two Tongues.mkv";
    // The picture is tiny and has one frame per second, to keep 160 s quick to encode. The two
    // tones differ in pitch, 440 and 660 Hz, and the language tags go by audio order: the first is
    // English, the second French.
    core::testing::make_fixture({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=64x36:rate=1:duration=160",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:duration=160",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=660:duration=160",
                                 "-map",
                                 "0",
                                 "-map",
                                 "1",
                                 "-map",
                                 "2",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-c:a",
                                 "aac",
                                 "-ac",
                                 "1",
                                 "-metadata:s:a:0",
                                 "language=eng",
                                 "-metadata:s:a:1",
                                 "language=fra",
                                 clip.string()});
    // The stream is a temporary that closes at the end of this statement, so the subtitle file is
    // complete on disk before the clip is added.
    std::ofstream(dir / "videos" / "Two Tongues.en.srt")
        << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
    add_probed_clip(clip);
  }
  /// The same with what the real ffprobe finds in `file`.
  void add_probed_clip(const std::filesystem::path& file) {
    auto argv = core::probe::ffprobe_args(file);
    // ffprobe_args gives the arguments alone; the program name has to come first.
    argv.insert(argv.begin(), "ffprobe");
    const auto run = core::testing::run_tool(argv);
    auto probed = core::probe::parse(run.out);
    // Throws instead of adding a title without probe data, so the test stops with ffprobe's own
    // error text.
    if (run.exit_code != 0 || !probed) throw std::runtime_error("ffprobe failed: " + run.err);
    add_clip(file, std::move(*probed));
  }
  // Takes a file through the steps of a scan by hand: seen, settled, then a finished probe job.
  // Size and modification time are read once and repeated in all three reports, so that they speak
  // of the same state of the file.
  void add_clip(const std::filesystem::path& file, core::probe::ProbeResult probed) {
    using namespace core::library;
    const core::OsFileSystem os;
    const auto meta = os.metadata(file);
    if (!meta) throw std::runtime_error("no clip at " + file.string());
    const auto seen = fixture::seen(file.parent_path().string(), file.filename().string(),
                                    meta->size, meta->mtime_ms);
    (void)real.hub->apply(Observation(seen));
    // Moves the library's manual clock, not the rig's own `clock`, so 11 s pass between the two
    // reports without any real waiting.
    real.clock->advance(std::chrono::seconds(11));
    (void)real.hub->apply(Observation(fixture::settled(seen.key, seen.size, seen.mtime_ms)));
    // The part id is looked up only now because the model has the file only after the reports
    // above, and the probe result must name that part.
    const auto part = *real.hub->with_library(
        [&](Library& m) { return static_cast<LibraryModel&>(m).file(seen.key)->part_id; });
    (void)real.hub->apply(Observation(JobFinished{
        part, JobKind::Probe, JobOutcome{std::move(probed)}, seen.size, seen.mtime_ms}));
  }

  std::string season_id(std::uint32_t season) const {
    const auto door = folders::Door::of(*server.state);
    // The key is put together from the show and the number, without a check that the season
    // exists. Tests use this to get well-formed ids for missing seasons, such as 7.
    return *shows::jellyfin_id(shows::season_key_of(door.library->shows.shows.at(0).key, season));
  }

  /// One exchange on a fresh connection.
  WireResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    server::testing::RawClient c(server.port);
    // The request is written by hand, so the target goes out exactly as the test spelled it,
    // escapes and letter case included. A header is given as a full "Name: value" line without its
    // line end.
    std::string text =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    c.send(text + "Connection: close\r\n\r\n");
    return c.read_response(false);
  }

  std::vector<std::string> upstream_targets() const {
    std::vector<std::string> out;
    for (const auto& r : upstream.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<std::string> plex_targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms.requests()) {
      // Leaves out the /identity checks, so tests that compare targets see only the requests for
      // library data.
      if (r.target != "/identity") out.push_back(r.target);
    }
    return out;
  }

  // The first of the members. They are built in the order declared and destroyed in reverse, so
  // each one may use those above it: the hub needs the clock, the account and both fakes, and the
  // server needs nearly everything.
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  core::testing::TempDir dir{"keel-jf-browse-"};
  boost::asio::thread_pool pool{2};
  server::testing::RealLibrary real;
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx{
      folder_settings(dir / "videos")};
  FakeAccount account{two_profiles()};
  FakeTvmaze tvmaze;
  // The lock and the bytes stand before pms because its handler uses them; they must exist before
  // the first request and outlive the fake.
  std::mutex plex_part_mu_;
  std::optional<std::string> plex_part_;
  // Plex takes every timeline report; the film's part is served once a test gave its bytes.
  FakePeer pms{plex::testing::media_server(
      "m1", "1.40.1", {}, [this](const PeerRequest& r) -> std::optional<std::string> {
        if (r.target.starts_with("/:/timeline?")) return answer(200, "OK", "");
        {
          std::lock_guard lock(plex_part_mu_);
          // Until a test has given bytes, the request falls through to fake_plex_library, which
          // has no entry for the part and answers 404.
          if (plex_part_ && r.target == kPlexPartKey) {
            // Still under the lock, so the bytes cannot be replaced while the range is being cut
            // out.
            return plex::testing::ranged(r, *plex_part_, "video/mp4");
          }
        }
        return fake_plex_library(r);
      })};
  // Built before the hub, which saves this fake's base address when it is linked.
  FakePeer upstream{fake_upstream};
  std::shared_ptr<plex::PlexHub> hub =
      linked_hub(clock, account, dir.path(), pms.base(),
                 jellyfin_source::Saved{upstream.base(), kLinkedToken, kUpstreamUser, "Kim",
                                        "upstream-srv", "Den", std::nullopt});
  // Declared last, since the callback reads hub, real, settings_tx, tvmaze and pool through
  // `this`. For the same reason it is the first member to be destroyed, before anything its state
  // refers to.
  server::testing::TestServer server{jellyfin::server_router, [this](auto registry, auto executor) {
                                       return rig_state({clock,
                                                         hub,
                                                         HubPort::make(real.hub),
                                                         real.bus,
                                                         settings_tx.subscribe(),
                                                         {dir / "videos"},
                                                         dir.path(),
                                                         tvmaze.base(),
                                                         pool.get_executor()},
                                                        std::move(registry), std::move(executor));
                                     }};
};

}  // namespace keel::server::jellyfin::testing
