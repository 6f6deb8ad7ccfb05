#pragma once

// Pictures, preview frames and theme music over loopback for all three catalogues: a linked
// fake Plex Media Server that answers its photo transcoder, preview indexes and theme with
// real pictures and sound made by ffmpeg, a linked fake upstream Jellyfin server with a poster
// of its own, and the PC's folders (the real library model) with picture files beside a film.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/library_port.hpp"
#include "support/fake_tvmaze.hpp"
#include "support/real_library.hpp"

namespace keel::server::jellyfin::testing {

namespace art_fs = std::filesystem;

inline constexpr const char* kArtUpstreamToken = "art-up-tok";
inline constexpr const char* kArtUpstreamGuid = "abcdef00000000000000000000000042";

/// Seconds of the Plex title whose preview frames are served; a frame every 5 seconds.
inline constexpr int kPreviewSeconds = 12;

/// The pictures and sound every fake serves, made once per rig in its folder.
struct ArtFixtures {
  explicit ArtFixtures(const art_fs::path& dir) {
    art_fs::create_directories(dir);
    const auto picture = [&](const std::string& colour, const std::string& size,
                             const art_fs::path& out) {
      core::testing::make_fixture({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size,
                                   "-frames:v", "1", out.string()});
      return core::testing::slurp(out);
    };
    plex_jpeg = picture("red", "96x144", dir / "plex.jpg");
    plex_logo = picture("blue", "80x20", dir / "logo.png");
    upstream_png = picture("green", "48x72", dir / "upstream.png");
    const auto video = dir / "preview.mkv";
    core::testing::make_fixture(
        {"-f", "lavfi", "-i",
         "testsrc=size=160x90:rate=5:duration=" + std::to_string(kPreviewSeconds), "-c:v", "mjpeg",
         video.string()});
    // What Plex's index holds: the title's picture at every 5 seconds.
    for (int s = 0; s < kPreviewSeconds; s += 5) {
      const auto out = dir / ("frame" + std::to_string(s) + ".jpg");
      core::testing::make_fixture(
          {"-ss", std::to_string(s), "-i", video.string(), "-frames:v", "1", out.string()});
      frames[s * 1000] = core::testing::slurp(out);
    }
    const auto song = dir / "theme.mp3";
    core::testing::make_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                                 "libmp3lame", song.string()});
    theme_mp3 = core::testing::slurp(song);
  }

  std::string plex_jpeg;
  std::string plex_logo;
  std::string upstream_png;
  /// Offset in milliseconds to the frame's JPEG.
  std::map<int, std::string> frames;
  std::string theme_mp3;
};

inline bool is_jpeg(const std::string& b) {
  return b.size() > 3 && b.rfind("\xFF\xD8\xFF", 0) == 0;
}
inline bool is_png(const std::string& b) { return b.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

/// The Plex server's titles: a film (501) with its own poster, backdrop, logo, preview index
/// and theme; an episode (502) with only its show's poster and theme; a film (503) without
/// any picture or theme.
inline FakePeer::Handler art_plex(const ArtFixtures& fx) {
  return [&fx](const PeerRequest& r) -> std::optional<std::string> {
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    const auto list = [](const std::string& item) {
      return ok_json(R"({"MediaContainer":{"Metadata":[)" + item + "]}}");
    };
    const auto bytes = [](const std::string& type, const std::string& body) {
      return answer(200, "OK", body, "Content-Type: " + type + "\r\n");
    };
    if (path == "/library/metadata/501") {
      return list(
          R"({"ratingKey":"501","type":"movie","title":"Red Film","duration":12000,)"
          R"("thumb":"/library/metadata/501/thumb/11","art":"/library/metadata/501/art/12",)"
          R"("theme":"/library/metadata/501/theme/13",)"
          R"("Image":[{"type":"clearLogo","url":"/library/metadata/501/clearLogo/14"}],)"
          R"("Media":[{"width":640,"height":360,"Part":[{"id":77,"key":"/library/parts/77/1/f.mkv",)"
          R"("duration":12000,"indexes":"sd"}]}]})");
    }
    if (path == "/library/metadata/502") {
      return list(R"({"ratingKey":"502","type":"episode","title":"Pilot",)"
                  R"("grandparentThumb":"/library/metadata/500/thumb/21",)"
                  R"("grandparentTheme":"/library/metadata/500/theme/22"})");
    }
    if (path == "/library/metadata/503") {
      return list(R"({"ratingKey":"503","type":"movie","title":"Bare Film"})");
    }
    if (path == "/photo/:/transcode") {
      // The preview index is not scaled here: the raw frame is asked for next.
      if (query.find("url=%2Flibrary%2Fparts%2F") != std::string::npos) {
        return answer(500, "Internal Server Error", "");
      }
      if (query.find("format=png") != std::string::npos) return bytes("image/png", fx.plex_logo);
      return bytes("image/jpeg", fx.plex_jpeg);
    }
    const std::string index = "/library/parts/77/indexes/sd/";
    if (path.starts_with(index)) {
      const auto it = fx.frames.find(std::stoi(path.substr(index.size())));
      if (it == fx.frames.end()) return answer(404, "Not Found", "");
      return bytes("image/jpeg", it->second);
    }
    if (path == "/library/metadata/501/theme/13" || path == "/library/metadata/500/theme/22") {
      const std::string& song = fx.theme_mp3;
      const std::string total = std::to_string(song.size());
      if (r.method == "HEAD") {
        return "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + total +
               "\r\n\r\n";
      }
      if (const auto range = r.header("range"); range && range->starts_with("bytes=0-")) {
        const std::size_t last = std::stoul(range->substr(8));
        return answer(206, "Partial Content", song.substr(0, last + 1),
                      "Content-Type: audio/mpeg\r\nContent-Range: bytes 0-" + std::to_string(last) +
                          "/" + total + "\r\n");
      }
      return bytes("audio/mpeg", song);
    }
    return answer(404, "Not Found", "");
  };
}

/// The upstream Jellyfin server: one poster, only with the linked token.
inline FakePeer::Handler art_upstream(const ArtFixtures& fx) {
  return [&fx](const PeerRequest& r) -> std::optional<std::string> {
    const auto auth = r.header("authorization").value_or("");
    if (auth.find(std::string("Token=\"") + kArtUpstreamToken + "\"") == std::string::npos) {
      return answer(401, "Unauthorized", "");
    }
    if (r.target.starts_with(std::string("/Items/") + kArtUpstreamGuid + "/Images/Primary")) {
      return answer(200, "OK", fx.upstream_png, "Content-Type: image/png\r\n");
    }
    return answer(404, "Not Found", "");
  };
}

class ArtRig {
 public:
  ArtRig() : fixtures(dir / "fx") {
    // The film and its pictures; the show's episodes have none.
    art_fs::create_directories(videos() / "Far Lands" / "Season 1");
    poster = write_picture(videos() / "Quiet Harbour-poster.png", "yellow");
    backdrop = write_picture(videos() / "Quiet Harbour-fanart.jpg", "purple");
    real.add((videos() / "Far Lands" / "Season 1").string(),
             {"Far Lands S01E01.mkv", "Far Lands S01E02.mkv"});
    real.add(videos().string(), {"Quiet Harbour.mkv"});
  }
  ~ArtRig() { pool.join(); }

  art_fs::path videos() const { return dir / "videos"; }

  /// The folder title whose file name begins with `name`.
  std::optional<core::dto::ItemRecord> title(std::string_view name) const {
    for (const auto& t : real.hub->snapshot()->items()) {
      if (!t.parts.empty() && t.parts.front().file_name.starts_with(name)) return t;
    }
    return std::nullopt;
  }
  std::string folder_id(std::string_view name) const {
    return folders::item_id(title(name)->id.text());
  }
  std::string show_id() const {
    const auto door = folders::Door::of(*server.state);
    return *shows::jellyfin_id(door.library->shows.shows.at(0).key);
  }
  /// Opens doors until the art cache has read the film's folder.
  void wait_for_art() {
    const auto key = title("Quiet Harbour")->id.text();
    ASSERT_TRUE(core::testing::eventually(
        [&] { return folders::Door::of(*server.state).local_image(key, "Primary").has_value(); }));
  }

  WireResponse request(const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}) {
    server::testing::RawClient c(server.port);
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    c.send(text + "Connection: close\r\n\r\n");
    return c.read_response(method == "HEAD");
  }
  WireResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return request("GET", target, headers);
  }

  /// The Plex targets asked for, without the identity checks.
  std::vector<std::string> plex_targets() const {
    std::vector<std::string> out;
    for (const auto& r : pms.requests()) {
      if (r.target != "/identity") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  core::testing::TempDir dir{"keel-jf-art-"};
  ArtFixtures fixtures;
  std::string poster;
  std::string backdrop;
  boost::asio::thread_pool pool{2};
  server::testing::RealLibrary real;
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx{folder_settings(videos())};
  FakeAccount account{two_profiles()};
  FakePeer pms{plex::testing::media_server("m1", "1.40.1", {}, art_plex(fixtures))};
  FakePeer upstream{art_upstream(fixtures)};
  server::testing::FakeTvmaze tvmaze;
  std::shared_ptr<plex::PlexHub> hub =
      linked_hub(clock, account, dir.path(), pms.base(),
                 jellyfin_source::Saved{upstream.base(), kArtUpstreamToken, "u-9", "Kim",
                                        "upstream-srv", "Den", std::nullopt});
  server::testing::TestServer server{jellyfin::server_router, [this](auto registry, auto executor) {
                                       return rig_state({clock,
                                                         hub,
                                                         HubPort::make(real.hub),
                                                         real.bus,
                                                         settings_tx.subscribe(),
                                                         {videos()},
                                                         dir.path(),
                                                         tvmaze.base(),
                                                         pool.get_executor()},
                                                        std::move(registry), std::move(executor));
                                     }};
};

}  // namespace keel::server::jellyfin::testing
