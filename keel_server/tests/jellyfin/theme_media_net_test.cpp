// Theme media records and theme songs relayed from Plex with byte ranges, over loopback.

#include <gtest/gtest.h>

#include <string>

#include "jellyfin/art_rig.hpp"

namespace keel::server::jellyfin::testing {
namespace {

TEST(ThemeMedia, PlexTitlesOfferTheirThemeFolderTitlesNone) {
  ArtRig rig;
  const auto plex = rig.get("/Items/" + dto::item_id("501") + "/ThemeMedia?InheritFromParent=true");
  ASSERT_EQ(plex.status, 200) << plex.body;
  EXPECT_NE(plex.body.find(dto::theme_id("501")), std::string::npos) << plex.body;

  // Remembers how many requests Plex has had, so that the check further down can show that the
  // folder title and the show caused none.
  const auto before = rig.plex_targets().size();
  const auto folder = rig.get("/Items/" + rig.folder_id("Quiet Harbour") + "/ThemeMedia");
  ASSERT_EQ(folder.status, 200) << folder.body;
  // No theme id may appear, yet the result object must still be there: a title without a theme
  // gets an empty answer, not an error.
  EXPECT_EQ(folder.body.find(dto::kThemeTag), std::string::npos) << folder.body;
  EXPECT_NE(folder.body.find("\"ThemeSongsResult\""), std::string::npos) << folder.body;
  EXPECT_EQ(rig.get("/Items/" + rig.show_id() + "/ThemeMedia").status, 200);
  EXPECT_EQ(rig.plex_targets().size(), before);

  const auto none = rig.get("/Items/not-an-id/ThemeMedia");
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("no such item"), std::string::npos);
}

// Checks both ends of the relay: what the client receives, and through rig.pms what Plex was
// asked.
TEST(ThemeSongs, TheSongIsRelayedWithItsRangeAndMethod) {
  ArtRig rig;
  const std::string& song = rig.fixtures.theme_mp3;
  const std::string film = dto::theme_id("501");
  for (const std::string route : {"stream", "universal"}) {
    SCOPED_TRACE(route);
    const auto whole = rig.get("/Audio/" + film + "/" + route);
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.header("content-type"), "audio/mpeg");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.body, song);
  }

  // Both ends of a byte range are included, so 0-99 is 100 bytes, and the number after the slash
  // is the size of the whole song.
  const auto part = rig.get("/Audio/" + film + "/stream", {"Range: bytes=0-99"});
  ASSERT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/" + std::to_string(song.size()));
  EXPECT_EQ(part.body, song.substr(0, 100));
  // The Range header reaches Plex unchanged, so the cut is made there. back() is the newest
  // request, so it has to be read before the next one is sent.
  const auto last = rig.pms.requests().back();
  EXPECT_EQ(last.target, "/library/metadata/501/theme/13");
  EXPECT_EQ(last.header("range"), "bytes=0-99");

  // HEAD is passed on as HEAD, and the length of the whole song comes back without a body.
  const auto head = rig.request("HEAD", "/Audio/" + film + "/stream");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(song.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(rig.pms.requests().back().method, "HEAD");

  // The episode plays its show's theme.
  const auto episode = rig.get("/Audio/" + dto::theme_id("502") + "/stream");
  ASSERT_EQ(episode.status, 200);
  EXPECT_EQ(rig.pms.requests().back().target, "/library/metadata/500/theme/22");
}

TEST(ThemeSongs, RefusalsNameTheMissingSong) {
  ArtRig rig;
  struct Case {
    std::string id;
    std::string message;
  };
  // The first two ids are no theme ids at all, even though the first is a valid item id. The last
  // two are well-formed theme ids that fail later: 503 has no theme to play, and 999 is not known.
  for (const auto& c : {Case{dto::item_id("501"), "no such song"}, Case{"nonsense", "no such song"},
                        Case{dto::theme_id("503"), "the show has no theme song"},
                        Case{dto::theme_id("999"), "no such item"}}) {
    SCOPED_TRACE(c.id);
    const auto r = rig.get("/Audio/" + c.id + "/stream");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin::testing
