#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/jellyfin/folders/subtitle_tracks.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

/// The TV apps' subtitle routes: whole tracks as WebVTT or ASS, and live ASS while a worker
/// plays the title.
namespace keel::server::jellyfin {

/// A Jellyfin id's title: its key (a folder title's "i_" key, a Plex rating key or an upstream
/// "jf_" key) and its Plex-shaped description with its subtitle streams.
struct SubtitleTitle {
  std::string key;
  server::plex::Metadata title;
};

/// The title key of an id: a folder title's key, or a Plex or upstream title's; 404 "no such
/// item" for any other id.
tl::expected<std::string, api::ApiError> subtitle_title_key(std::string_view id);

/// The id's title with its description; 404 "no such item", or the title's lookup errors.
boost::asio::awaitable<tl::expected<SubtitleTitle, api::ApiError>> resolve_subtitle(
    const api::ApiState& state, std::string id);

/// GET /Videos/{id}/{source}/Subtitles/{index}/{file} and .../{index}/{offset}/{file}.
boost::asio::awaitable<transport::http::Response> subtitle_file(const api::ApiState& state,
                                                                transport::http::Request& req);
/// GET /Videos/{id}/{source}/Subtitles/{index}/{offset}/Live/events.
boost::asio::awaitable<transport::http::Response> live_events(const api::ApiState& state,
                                                              transport::http::Request& req);

/// The subtitle streams inside folder titles' files, listed with the ffprobe beside the
/// configured ffmpeg and kept per file version.
class FolderFileTracks final : public api::subtitle_hls::FileTracks {
 public:
  boost::asio::awaitable<std::vector<api::subtitle_hls::FileTrack>> list(
      const api::ApiState& state, const core::dto::ItemRecord& item) override;

 private:
  folders::SubtitleTracks cache_;
};

}  // namespace keel::server::jellyfin
