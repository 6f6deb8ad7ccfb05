// Item pictures and preview frames over loopback, asked for the way the SDK builds their URLs:
// no credential in them, sizes in the query.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jellyfin/art_rig.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin::testing {
namespace {

// Kept percent-encoded because it is compared with the raw query text that Plex receives, where
// each "/" of the path is %2F.
const std::string kPosterPath = "%2Flibrary%2Fmetadata%2F501%2Fthumb%2F11";

// The id goes in as it stands, so a malformed one reaches the route unchanged; rest holds the kind
// and, where needed, an index and a query.
std::string images(const std::string& id, const std::string& rest) {
  return "/Items/" + id + "/Images/" + rest;
}

// Looks for the message member as raw text, so it needs compact JSON without a space after the
// colon, and a message without characters that JSON escapes.
void expect_error(const WireResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_NE(r.body.find("\"message\":\"" + message + "\""), std::string::npos) << r.body;
}

TEST(ItemImages, PlexPicturesComeFromThePhotoTranscoderAtTheAskedSize) {
  ArtRig rig;
  const std::string film = dto::item_id("501");
  struct Case {
    std::string target;
    std::string plex;  // the transcoder query Plex must get
    // Selects the expected content type and fixture: logos are asked for as PNG, which can hold
    // transparency, and the others as JPEG.
    bool logo = false;
  };
  // A missing side takes its default of 600 wide or 900 high, and the given ones are held within
  // bounds: 10 becomes 32 and 5000 becomes 3840. Parameter names match in any case, "%2B70"
  // decodes to "+70" and reads as 70, and "maxWidth=abc" is passed over so that width=300 counts.
  const std::vector<Case> cases = {
      {images(film, "Primary?fillHeight=400&fillWidth=300&quality=96&tag=abc"),
       "width=300&height=400&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Primary/0?fillHeight=400&fillWidth=300"),
       "width=300&height=400&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Thumb?maxwidth=10"),
       "width=32&height=900&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Primary?maxWidth=5000&maxHeight=%2B70"),
       "width=3840&height=70&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Primary"), "width=600&height=900&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Primary?maxWidth=abc&width=300"),
       "width=300&height=900&minSize=1&upscale=1&url=" + kPosterPath},
      {images(film, "Backdrop/2?maxWidth=1280"),
       "width=1280&height=900&minSize=1&upscale=1&url=%2Flibrary%2Fmetadata%2F501%2Fart%2F12"},
      {images(film, "Logo?maxWidth=300"),
       "width=300&height=900&minSize=0&upscale=0&format=png&url=%2Flibrary%2Fmetadata%2F501%"
       "2FclearLogo%2F14",
       true},
      // The episode has no poster of its own: its show's.
      {images(dto::item_id("502"), "Primary"),
       "width=600&height=900&minSize=1&upscale=1&url=%2Flibrary%2Fmetadata%2F500%2Fthumb%2F21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = rig.get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), c.logo ? "image/png" : "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "max-age=86400");
    EXPECT_EQ(r.body, c.logo ? rig.fixtures.plex_logo : rig.fixtures.plex_jpeg);
    EXPECT_TRUE(c.logo ? is_png(r.body) : is_jpeg(r.body));
    // Only the newest request is compared, since the server may ask Plex for the title's metadata
    // before it asks for the picture.
    EXPECT_EQ(rig.plex_targets().back(), "GET /photo/:/transcode?" + c.plex);
  }
  // HEAD answers the same head without the picture.
  const auto head = rig.request("HEAD", images(film, "Primary"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "image/jpeg");
}

TEST(ItemImages, PlexTitlesWithoutThePictureAnswerNoSuchImage) {
  ArtRig rig;
  const std::string film = dto::item_id("501");
  // Kinds are case-sensitive; Banner is none of ours; the bare film has no backdrop.
  expect_error(rig.get(images(film, "Banner")), 404, "no such image");
  // The lower-case kind is refused for Plex titles only; a folder title with picture files accepts
  // it.
  expect_error(rig.get(images(film, "primary")), 404, "no such image");
  expect_error(rig.get(images(dto::item_id("503"), "Backdrop")), 404, "no such image");
  expect_error(rig.get(images(dto::item_id("503"), "Logo")), 404, "no such image");
  // An item that can't be found and an id that doesn't parse give the same answer, which differs
  // from that of a known item without the picture.
  expect_error(rig.get(images(dto::item_id("999"), "Primary")), 404, "no such item");
  expect_error(rig.get(images("not-an-id", "Primary")), 404, "no such item");
}

TEST(ItemImages, PersonsShowTheirPhotoAsTheirPrimaryPicture) {
  ArtRig rig;
  // The key joins the person's number and role, and person_id below turns that key into the id
  // used in the address.
  const auto zoe = plex::person_key(55, plex::PersonKind::Cast);
  const auto adam = plex::person_key(56, plex::PersonKind::Director);
  rig.hub->facts().remember_person(zoe, {"Zoe Actor", "/library/metadata/9/people/55"});
  rig.hub->facts().remember_person(adam, {"Adam Director", std::nullopt});
  const auto photo = rig.get(images(dto::person_id(zoe), "Primary?fillWidth=200&fillHeight=200"));
  ASSERT_EQ(photo.status, 200) << photo.body;
  EXPECT_EQ(photo.body, rig.fixtures.plex_jpeg);
  // The remembered path travels as the value of a query parameter, so its slashes have to be
  // encoded.
  EXPECT_EQ(rig.plex_targets().back(),
            "GET /photo/:/transcode?width=200&height=200&minSize=1&upscale=1&url=" +
                plex::map::percent_encode("/library/metadata/9/people/55"));
  expect_error(rig.get(images(dto::person_id(zoe), "Backdrop")), 404, "no such image");
  expect_error(rig.get(images(dto::person_id(adam), "Primary")), 404, "no such image");
}

TEST(ItemImages, UpstreamPicturesComeFromTheUpstreamServer) {
  ArtRig rig;
  // The address holds the bare upstream GUID, without the "jf_" that its catalogue key carries.
  const auto r = rig.get(images(kArtUpstreamGuid, "Primary?fillWidth=300&quality=96"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, rig.fixtures.upstream_png);
  EXPECT_TRUE(is_png(r.body));
  EXPECT_EQ(r.header("content-type"), "image/png");
  // Nothing of it went to Plex.
  EXPECT_TRUE(rig.plex_targets().empty());
}

TEST(ItemImages, FolderTitlesServeTheirPictureFilesElseTheirThumbnail) {
  ArtRig rig;
  // The folders are read in the background. Without this wait the first requests could come before
  // the picture files are known and be answered with the thumbnail redirect.
  rig.wait_for_art();
  const std::string film = rig.folder_id("Quiet Harbour");
  // With a poster file at hand these kinds all answer with it, even Logo and the lower-case
  // spelling.
  for (const std::string kind : {"Primary", "Primary/0", "Thumb", "Logo", "primary"}) {
    SCOPED_TRACE(kind);
    const auto r = rig.get(images(film, kind + "?fillWidth=300&quality=96"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The body equals the file byte for byte although 300 pixels were asked for: picture files are
    // sent as they are, without scaling.
    EXPECT_EQ(r.body, rig.poster);
    EXPECT_TRUE(is_png(r.body));
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "max-age=86400");
  }
  const auto back = rig.get(images(film, "Backdrop?maxWidth=1920"));
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body, rig.backdrop);
  EXPECT_TRUE(is_jpeg(back.body));
  EXPECT_EQ(back.header("content-type"), "image/jpeg");

  // An episode without picture files goes to its own /v1 thumbnail, at the asked width.
  const std::string episode = rig.title("Far Lands S01E01")->id.text();
  // Well formed but belonging to no title. The picture route still redirects, so it is left to the
  // thumbnail route to deal with the missing title.
  const std::string unknown = "i_aaaaaaaaaaaaaabc";
  struct Case {
    std::string target;
    std::string location;
  };
  // Widths default to 600 here too, but the bounds are those of the thumbnails: 20 becomes 64 and
  // 4000 becomes 1920.
  const std::vector<Case> cases = {
      {images(folders::item_id(episode), "Primary"), "/v1/items/" + episode + "/thumb?w=600"},
      {images(folders::item_id(episode), "Logo?fillWidth=20"),
       "/v1/items/" + episode + "/thumb?w=64"},
      {images(folders::item_id(episode), "Backdrop?width=4000"),
       "/v1/items/" + episode + "/thumb?w=1920"},
      {images(folders::item_id(unknown), "Primary"), "/v1/items/" + unknown + "/thumb?w=600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = rig.get(c.target);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), c.location);
  }
  // The show's episodes have no thumbnails, and an unknown show has no titles.
  expect_error(rig.get(images(rig.show_id(), "Primary")), 404, "no such image");
  // Tag plus 24 digits makes a valid show id, so this request gets past the parser and fails only
  // because no show has that hash.
  expect_error(rig.get(images("66736877" + std::string(24, 'e'), "Primary")), 404, "no such image");
  EXPECT_TRUE(rig.plex_targets().empty());
}

// Every picture a record advertises, as the address an app builds from it.
std::vector<std::string> advertised(const nlohmann::json& r) {
  std::vector<std::string> out;
  // The id is passed apart from the kind because an episode or season may advertise a picture that
  // belongs to its show, to be fetched under the show's id.
  const auto add = [&](const nlohmann::json& id, const std::string& kind,
                       const nlohmann::json& tag) {
    out.push_back(images(id.get<std::string>(), kind + "?tag=" + tag.get<std::string>()));
  };
  // Held in a named variable because items() only refers to the object; before C++23, looping
  // straight over the temporary from value() would leave it dangling. The empty default makes a
  // record without tags add nothing.
  const auto tags = r.value("ImageTags", nlohmann::json::object());
  for (const auto& [kind, tag] : tags.items()) add(r["Id"], kind, tag);
  const auto backdrops = [&](const nlohmann::json& id, const nlohmann::json& tags) {
    // The position of a tag in the array is the index an app puts in the address.
    for (std::size_t i = 0; i < tags.size(); ++i) add(id, "Backdrop/" + std::to_string(i), tags[i]);
  };
  backdrops(r["Id"], r.value("BackdropImageTags", nlohmann::json::array()));
  // The record is const, and operator[] on a const object must not be used with a missing key, so
  // each optional member is checked first.
  if (r.contains("ParentBackdropImageTags")) {
    backdrops(r["ParentBackdropItemId"], r["ParentBackdropImageTags"]);
  }
  if (r.contains("SeriesPrimaryImageTag"))
    add(r["SeriesId"], "Primary", r["SeriesPrimaryImageTag"]);
  if (r.contains("ParentThumbImageTag"))
    add(r["ParentThumbItemId"], "Thumb", r["ParentThumbImageTag"]);
  if (r.contains("ParentLogoImageTag")) add(r["ParentLogoItemId"], "Logo", r["ParentLogoImageTag"]);
  return out;
}

TEST(ItemImages, EveryTagOfAFolderFilmShowAndSeasonServesItsFile) {
  ArtRig rig;
  // Pictures beside the show and its season, before anything read the folders.
  const auto picture = [&](const std::string& name, const std::string& colour) {
    // Each picture gets a colour of its own, so their bytes differ and a response body tells which
    // file was served.
    return write_picture(rig.videos() / "Far Lands" / name, colour);
  };
  const std::string show_poster = picture("poster.jpg", "red");
  const std::string show_backdrop = picture("fanart.jpg", "blue");
  const std::string season_poster = picture("Season01-Poster.png", "green");
  const std::vector<std::string> files = {rig.poster, rig.backdrop, show_poster, show_backdrop,
                                          season_poster};

  // The two extra arguments make a body that isn't JSON give a discarded value instead of an
  // exception, so the polling below can test for it.
  const auto json_of = [&](const std::string& target) {
    const auto r = rig.get(target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  };
  const std::string film_id = rig.folder_id("Quiet Harbour");
  // Declared outside the polling so that the last records read can be printed on failure and
  // walked afterwards.
  nlohmann::json film, show, season;
  // The art cache reads the folders in the background; the records show it once read.
  ASSERT_TRUE(core::testing::eventually([&] {
    film = json_of("/Items/" + film_id);
    show = json_of("/Items/" + rig.show_id());
    const auto seasons = json_of("/Shows/" + rig.show_id() + "/Seasons");
    // The object isn't const, so a missing "Items" turns into null with size 0 and simply means
    // another try.
    if (!seasons.is_object() || seasons["Items"].size() != 1) return false;
    season = seasons["Items"][0];
    // All three records must show their art in the same round; a single early one could let the
    // walk below miss pictures of the others.
    return film["BackdropImageTags"].size() == 1 && show["BackdropImageTags"].size() == 1 &&
           season["ImageTags"].contains("Primary") && film["ImageTags"].contains("Primary");
  })) << film.dump()
      << "\n"
      << show.dump() << "\n"
      << season.dump();

  std::size_t fetched = 0;
  for (const auto* record : {&film, &show, &season}) {
    for (const auto& target : advertised(*record)) {
      SCOPED_TRACE(target);
      const auto r = rig.get(target);
      ASSERT_EQ(r.status, 200) << r.body;
      // This only shows that the picture is one of the five files; which file belongs to which
      // address is checked after the loop.
      EXPECT_NE(std::find(files.begin(), files.end(), r.body), files.end());
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("image/"));
      ++fetched;
    }
  }
  // Guards against records that advertise nothing, with which the loop above would pass without
  // fetching a picture.
  EXPECT_GE(fetched, 6u);
  const auto body = [&](const std::string& id, const std::string& kind) {
    return rig.get(images(id, kind)).body;
  };
  EXPECT_EQ(body(film_id, "Primary"), rig.poster);
  // The film has no separate thumb file, so its poster serves that kind too.
  EXPECT_EQ(body(film_id, "Thumb"), rig.poster);
  EXPECT_EQ(body(film_id, "Backdrop"), rig.backdrop);
  EXPECT_EQ(body(film_id, "Backdrop/0"), rig.backdrop);
  EXPECT_EQ(body(rig.show_id(), "Primary"), show_poster);
  EXPECT_EQ(body(rig.show_id(), "Backdrop/0"), show_backdrop);
  EXPECT_EQ(body(season["Id"].get<std::string>(), "Primary"), season_poster);
  // The season has a poster of its own but no backdrop, and takes the one of its show.
  EXPECT_EQ(body(season["Id"].get<std::string>(), "Backdrop"), show_backdrop);
}

TEST(ItemImages, FolderShowsTakeTheirCachedTvmazePicturesWithoutAnyRequest) {
  ArtRig rig;
  auto& state = *rig.server.state;
  // The cache is looked up by the show's catalogue key, so the entry must be stored under the key
  // the library itself gave.
  const std::string show_key = folders::Door::of(state).library->shows.shows.at(0).key;
  tvmaze::TvmazeConfig config;
  // Nothing may be fetched: a lookup or download would go nowhere.
  config.api_base = plex::testing::closed_address();
  auto cache = tvmaze::TvmazeCache::make(
      rig.dir / "data", rig.dir / "cache",
      {std::make_shared<core::OsFileSystem>(), rig.pool.get_executor(), std::nullopt}, config);
  tvmaze::OnlineShow show;
  show.url = config.site_home + "shows/7";
  show.name = "Far Lands";
  show.image = config.image_origin + "uploads/images/medium_portrait/1/7.png";
  tvmaze::OnlineEpisode first;
  first.season = 1;
  first.number = 1;
  first.image = config.image_origin + "uploads/images/medium_landscape/1/71.jpg";
  // Only the first episode is entered, which leaves the second one as the case without an online
  // picture.
  show.episodes = {first};
  // Stamped with the rig's clock and not the system's, the same clock the rest of the test state
  // runs on.
  cache->insert(show_key, {show, rig.clock->now_ms()});
  // An ofstream doesn't create folders and fails without a word, so the folder must exist before
  // the files are stored.
  std::filesystem::create_directories(cache->image_dir());
  // Files are named by the hash of the picture's address, so each must be stored under the very
  // address its record holds.
  const auto store = [&](const std::string& url, const std::string& bytes) {
    // Binary mode keeps the bytes unchanged on each platform. The stream is a temporary, so the
    // file is closed by the end of the statement and complete before a request reads it.
    std::ofstream(cache->image_dir() / tvmaze::image_hash(url), std::ios::binary) << bytes;
  };
  store(*show.image, rig.fixtures.upstream_png);
  store(*first.image, rig.fixtures.plex_jpeg);
  // Handed to the server only after the records and files are in place, so no request can see it
  // half filled.
  state.tvmaze = cache;

  const auto poster = rig.get(images(rig.show_id(), "Primary?fillWidth=300"));
  ASSERT_EQ(poster.status, 200) << poster.body;
  EXPECT_EQ(poster.body, rig.fixtures.upstream_png);
  EXPECT_EQ(poster.header("content-type"), "image/png");
  EXPECT_EQ(poster.header("cache-control"), "max-age=86400");
  const auto episode = rig.folder_id("Far Lands S01E01");
  const auto still = rig.get(images(episode, "Thumb"));
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(still.body, rig.fixtures.plex_jpeg);
  EXPECT_EQ(still.header("content-type"), "image/jpeg");
  // Only posters come from TVmaze, and only for kinds spelled as the apps spell them.
  EXPECT_EQ(rig.get(images(episode, "Backdrop")).status, 302);
  EXPECT_EQ(rig.get(images(episode, "primary")).status, 302);
  EXPECT_EQ(rig.get(images(rig.folder_id("Far Lands S01E02"), "Primary")).status, 302);
  expect_error(rig.get(images(rig.show_id(), "Backdrop")), 404, "no such image");
}

TEST(Trickplay, FramesAreThePicturesOfTheTitleEveryFiveSeconds) {
  ArtRig rig;
  const std::string film = dto::item_id("501");
  // The file name is the frame number; the media source "x" names nothing real and doesn't affect
  // the answer.
  const auto frame = [&](const std::string& file) {
    return rig.get("/Videos/" + film + "/Trickplay/320/" + file + "?MediaSourceId=x");
  };
  std::vector<std::string> seen;
  // Frame n shows second n x 5, so a preview of 12 seconds has frames at 0, 5 and 10.
  for (int n = 0; n * 5 < kPreviewSeconds; ++n) {
    SCOPED_TRACE(n);
    const auto r = frame(std::to_string(n) + ".jpg");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "max-age=86400");
    EXPECT_TRUE(is_jpeg(r.body));
    // The fixture frames are keyed by milliseconds, so frame 2 is found under 10000.
    EXPECT_EQ(r.body, rig.fixtures.frames.at(n * 5000));
    // Scaled to 320 wide first; Plex refuses, so the raw index frame is served.
    const auto targets = rig.plex_targets();
    const std::string raw = "/library/parts/77/indexes/sd/" + std::to_string(n * 5000);
    // Stops the test before the index two from the end could reach outside the list.
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[targets.size() - 2],
              "GET /photo/:/transcode?width=320&height=180&minSize=1&"
              "upscale=1&url=" +
                  plex::map::percent_encode(raw));
    EXPECT_EQ(targets.back(), "GET " + raw);
    seen.push_back(r.body);
  }
  ASSERT_EQ(seen.size(), 3u);
  // Neighbouring frames must differ, or a server that sent the same picture for each number would
  // pass.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  // A leading plus is accepted, so "+1" is read as frame 1.
  EXPECT_EQ(frame("+1.jpg").body, seen[1]);

  // Three frames for 12 seconds: frame 3 is past the end.
  for (const std::string bad : {"3.jpg", "12.png", "-1.jpg", ".jpg", "1.jpg.jpg"}) {
    SCOPED_TRACE(bad);
    // Besides numbers out of range, this covers a wrong extension, a missing number, and
    // "1.jpg.jpg", which still isn't a number once one ".jpg" is taken off.
    expect_error(frame(bad), 404, "no such frame");
  }
  // Folder titles have no preview frames here and answer as if unknown, while a Plex title without
  // them, as below, gets a message of its own.
  expect_error(rig.get("/Videos/" + rig.folder_id("Quiet Harbour") + "/Trickplay/320/0.jpg"), 404,
               "no such item");
  expect_error(rig.get("/Videos/" + dto::item_id("503") + "/Trickplay/320/0.jpg"), 404,
               "no preview thumbnails");
}

}  // namespace
}  // namespace keel::server::jellyfin::testing
