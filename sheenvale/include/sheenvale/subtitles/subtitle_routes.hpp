#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/subtitles/text_subtitles.hpp"

namespace sheenvale {

/// What the subtitle routes read of a title's TV description: its parts and the segment
/// layout (segment i runs from i × L to (i + 1) × L, L = gop × fps_den / fps_num).
struct SubtitleTitle {
  std::vector<TvPart> parts;
  int gop = 0;
  int fps_num = 0;
  int fps_den = 1;
  long long frames = 0;
  long long segments = 0;
  /// The rate at which the picture reader lays out the source's pictures; none when 0.
  PictureRate pictures;
};

/// Fetches the TV description of a title (the caller's loader of the title's stream facts,
/// read in its TV form with the service's segment length).
using SubtitleTitleLoader =
    std::function<tl::expected<SubtitleTitle, EnhanceError>(const std::string& item)>;

/// The request key's fields that subtitle URIs carry on.
struct SubtitleKey {
  std::string item;
  int quality = 2;
  bool hdr = false;
  double saturation = 1.0;
  double contrast = 100;
  double middle_grey = 50;
  double peak = 406;
  std::string up;
  bool blacks = false;
  bool tv = false;
  int audio = 0;
  bool aac = false;
  int max_height = 2160;
  int abr = 0;
  int seg = 0;
  bool src_pq = false;
  std::optional<int> pgs;
};

/// The query on subtitle URIs: like a media URI's, without interpolation and strength.
std::string subtitle_query(const SubtitleKey& key);

/// The WebVTT media playlist of track `track`.
std::string subtitle_playlist(const SubtitleTitle& title, long long track,
                              const std::string& query);

/// The routes below /v1/enhanced/{item}/subs/: playlists, WebVTT segments, the ASS header and
/// ASS events. Served for any item, whatever title is being made; called from many connection
/// threads at once. The description of each title is fetched once (a failed fetch is not
/// kept) without holding the lock across the fetch.
class SubtitleRoutes {
 public:
  SubtitleRoutes(TextSubtitles& text, SubtitleTitleLoader load)
      : text_(text), load_(std::move(load)) {}

  /// `path` is the text after "subs/"; `query` the request's query.
  HTTPResponse subtitles(const SubtitleKey& key, std::string_view path,
                         const std::map<std::string, std::string>& query);
  tl::expected<SubtitleTitle, EnhanceError> tv_info(const std::string& item);

 private:
  TextSubtitles& text_;
  SubtitleTitleLoader load_;
  std::mutex lock_;
  std::map<std::string, SubtitleTitle> infos_;
};

}  // namespace sheenvale
