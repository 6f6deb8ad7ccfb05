#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sheenvale/api/key.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/plan/service_options.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "sheenvale/subtitles/subtitle_routes.hpp"
#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

/// Fetches a title's description: (companion, item, segment seconds, tv).
using InfoLoader = std::function<tl::expected<StreamInfo, EnhanceError>(
    const std::string&, const std::string&, double, bool)>;

/// Probes a TV title's input for the sound track of the given ordinal.
using SoundProbe =
    std::function<tl::expected<ProbedTitle, EnhanceError>(std::string_view, std::int64_t)>;
/// Decides a burn-in: (input, subtitle ordinal, width, height).
using BurnDecision = std::function<std::optional<SubtitleBurn>(std::string_view, int, int, int)>;

/// The probe of a TV title's first part made while its description loaded, kept for the sound
/// probe of the same input and track that follows it, so opening a title runs ffprobe once.
/// Each kept probe is handed out once. Thread-safe.
class ProbeMemo {
 public:
  void put(std::string_view input, std::int64_t ordinal, const ProbedTitle& probed);
  std::optional<ProbedTitle> take(std::string_view input, std::int64_t ordinal);

 private:
  std::mutex mu_;
  std::string input_;
  std::int64_t ordinal_ = 0;
  std::optional<ProbedTitle> kept_;
};

struct ServiceParts {
  std::shared_ptr<ProbeMemo> probes = std::make_shared<ProbeMemo>();
  InfoLoader load = [memo = probes](const std::string& companion, const std::string& item,
                                    double seg_sec, bool tv) {
    return load_stream_info(companion, item, seg_sec, tv, [memo](std::string_view input) {
      auto probed = probe_title(input, 0);
      if (probed) memo->put(input, 0, *probed);
      return probed;
    });
  };
  SoundProbe probe = [memo = probes](
                         std::string_view input,
                         std::int64_t ordinal) -> tl::expected<ProbedTitle, EnhanceError> {
    if (auto kept = memo->take(input, ordinal)) return *kept;
    return probe_title(input, ordinal);
  };
  BurnDecision burn = [](std::string_view input, int ordinal, int width, int height) {
    return SubtitleBurn::of(input, ordinal, width, height);
  };
  /// Members left empty get the worker's own sources (media_sources).
  MediaSources sources;
  std::filesystem::path costs_file;
  std::string chip = "this Mac";
  std::chrono::milliseconds idle{120000};
  std::chrono::milliseconds watchdog_tick{5000};
};

/// The one enhancement service: the routes under /v1/enhanced/, the request key of the title
/// being served, admission of one title at a time, restarts near the player and the status.
class Service {
 public:
  Service(ServiceOptions options, ServiceParts parts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  HTTPResponse handle(const HTTPRequest& request);

  // Waits of media requests; tests shorten them.
  std::chrono::milliseconds wait{15000};
  std::chrono::milliseconds init_wait{8000};

 private:
  using Lock = std::unique_lock<std::mutex>;
  HTTPResponse status();
  HTTPResponse playlist(const Key& key, double start, bool warm);
  HTTPResponse init_response(const Key& key);
  HTTPResponse segment(const Key& key, long long n);
  HTTPResponse set_look(const std::string& item, const Query& query);
  HTTPResponse subtitles(const Key& key, const std::string& rest, const Query& query);

  std::optional<HTTPResponse> admit_locked(Lock& lock, const Key& key);
  tl::expected<void, EnhanceError> use_key_locked(Lock& lock, const Key& key);
  bool ladder_sibling_locked(const Key& key) const;
  void note_rate_locked(const Key& key);
  /// A new look: taken by the runs from the segment after the one the player shows.
  void use_tone_locked(const ToneParams& tone);
  void restart_locked(int segment, const std::string& why);
  bool reach_locked(int n, const RunStatus& run) const;
  double segment_seconds() const;
  void watchdog_loop();
  tl::expected<StreamInfo, EnhanceError> tv_info(const std::string& item);

  const ServiceOptions options_;
  ServiceParts parts_;
  Pipeline pipeline_;
  std::unique_ptr<TextSubtitles> text_;
  std::unique_ptr<SubtitleRoutes> subtitle_routes_;

  std::mutex cond_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool have_key_ = false;
  Key key_;
  /// Raised with every new key, so waiting requests see a change.
  std::uint64_t key_serial_ = 0;
  StreamInfo info_;
  std::map<std::string, StreamInfo> infos_;
  ToneParams live_tone_;
  int live_kbps_ = 0;
  int start_segment_ = 0;
  int last_asked_ = -1;
  int restarts_ = 0;
  double startup_ms_ = 0;
  std::int64_t last_request_ms_ = 0;
  std::thread watchdog_;
};

}  // namespace sheenvale
