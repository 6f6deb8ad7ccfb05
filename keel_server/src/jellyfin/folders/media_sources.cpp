#include "keel/server/jellyfin/folders/media_sources.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "keel/core/ascii.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"

namespace keel::server::jellyfin::folders {

namespace {

constexpr std::array<std::string_view, 4> kBrowserPictures = {"h264", "hevc", "av1", "vp9"};
constexpr std::array<std::string_view, 5> kBrowserSounds = {"aac", "mp3", "opus", "vorbis", "flac"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void without_subtitles(plex::Metadata& record) {
  for (auto& media : record.media) {
    for (auto& part : media.parts) {
      std::erase_if(part.streams,
                    [](const plex::Stream& s) { return s.stream_type == plex::Stream::kSubtitle; });
    }
  }
}

bool browser_needs_audio_converted(const core::dto::ItemRecord& title, std::size_t position) {
  if (!title.video || !one_of(kBrowserPictures, core::ascii::lowered(title.video->codec))) {
    return false;
  }
  const std::string sound =
      position < title.audio.size() ? core::ascii::lowered(title.audio[position].codec) : "aac";
  return !one_of(kBrowserSounds, sound);
}

void offer_converted_audio(dto::Record& media_source, const core::dto::ItemRecord& title,
                           std::size_t position) {
  if (!media_source.is_object()) return;
  media_source.erase("Path");
  media_source["SupportsDirectPlay"] = false;
  media_source["SupportsTranscoding"] = true;
  media_source["TranscodingSubProtocol"] = "hls";
  media_source["TranscodingContainer"] = "mp4";
  media_source["TranscodingUrl"] = "/Videos/" + item_id(title.id.text()) +
                                   "/original/start.m3u8?audio=" + std::to_string(position);
}

std::optional<std::string> media_url(const core::dto::ItemRecord& title) {
  if (title.parts.empty()) return std::nullopt;
  return core::dto::media_path_of(title, title.parts.front());
}

boost::asio::awaitable<plex::Metadata> subtitle_record(const api::ApiState& state, const Door& door,
                                                       const core::dto::ItemRecord& title) {
  if (!state.folders || !state.library) co_return door.meta(title);
  auto listing = subtitle_tracks(state.library->snapshot(), state.folders->subtitles(), title,
                                 api::plex::ffprobe_path(state));
  const SubtitleList tracks = co_await std::move(listing);
  if (!tracks) co_return door.meta(title);
  co_return door.meta(title, *tracks);
}

}  // namespace keel::server::jellyfin::folders
