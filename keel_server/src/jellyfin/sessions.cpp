/*
 * Takes the playback reports of clients and passes them on. report_playback reads a request into a
 * Report, tells the GPU leases and the screens about it, then goes by the kind of item:
 * folder_report stores position and track choice in the local marks, plex_report sends the
 * position to the Plex server or to the upstream Jellyfin server, followed by plex_tracks for
 * changed tracks. A failure to save or send is logged and does not change the client's empty
 * answer.
 */
#include "keel/server/jellyfin/sessions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "keel/core/log.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/jellyfin/admission.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/streams.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using platform::ScreenState;

// One playback report with its fields already checked. An empty optional means that the client
// sent nothing usable, which later steps treat as "leave as it is" for the tracks. No event means
// the start of playback.
struct Report {
  std::optional<std::string> event;
  std::optional<std::string> device;
  std::string device_name;
  core::json::Value body;
  bool stopped = false;
  bool paused = false;
  bool transcode = false;
  std::optional<double> position_sec;
  std::optional<std::uint32_t> audio_index;
  std::optional<std::int64_t> subtitle_index;

  std::string_view event_name() const { return event ? std::string_view(*event) : "Start"; }
  // Stopped wins over paused, so a final report that still says "IsPaused" counts as stopped.
  std::string_view state_text() const {
    return stopped ? "stopped" : (paused ? "paused" : "playing");
  }
};

// Jellyfin counts ten million ticks to the second, so 900000000 gives 90.0.
std::optional<double> body_position(const core::json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("PositionTicks");
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>() / 1e7;
}

// Reads each field by itself: a wrong type leaves that one at its default and the rest of the
// report still counts.
Report read_report(const http::Request& req) {
  Report r;
  if (const auto e = req.param("event")) r.event = std::string(*e);
  const auto auth = authorization_text(req);
  r.device = screen_key_of(auth);
  if (auth) r.device_name = platform::device::auth_field(*auth, "Device").value_or("-");
  if (r.device_name.empty()) r.device_name = "-";
  r.body = body_json(req);
  const auto& b = r.body;
  // Only the event in the path ends a playback; nothing in the body can.
  r.stopped = r.event && *r.event == "Stopped";
  if (b.is_object()) {
    const auto paused = b.find("IsPaused");
    r.paused = paused != b.end() && paused->is_boolean() && paused->get<bool>();
    const auto method = b.find("PlayMethod");
    r.transcode = method != b.end() && method->is_string() && *method == "Transcode";
    const auto audio = b.find("AudioStreamIndex");
    // The range is tested before the narrowing cast, so -1 or 4294967296 leaves the index unset
    // instead of wrapping to another track.
    if (audio != b.end() && audio->is_number_integer() && audio->get<std::int64_t>() >= 0 &&
        audio->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      r.audio_index = static_cast<std::uint32_t>(audio->get<std::int64_t>());
    }
    const auto sub = b.find("SubtitleStreamIndex");
    // Kept signed, because -1 is a meaningful value here: subtitles switched off.
    if (sub != b.end() && sub->is_number_integer()) r.subtitle_index = sub->get<std::int64_t>();
  }
  r.position_sec = body_position(b);
  return r;
}

std::optional<std::string> string_member(const core::json::Value& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whole milliseconds (or ticks), negatives taken as 0, halves away from zero.
std::uint64_t rounded(double v) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0) || !std::isfinite(v)) return 0;
  const double r = std::round(v);
  // The constant is 2^64. Casting a double that large to 64 bits is undefined, so it is pinned to
  // the maximum first.
  return r >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(r);
}

// Stores a folder title's position and then its track choice, each only when there is something
// worth saving. A key the library does not know ends it quietly.
asio::awaitable<void> folder_report(const api::ApiState& state, const Report& r,
                                    const std::string& key) {
  const auto door = folders::Door::of(state);
  const auto* found = door.library->title(key);
  if (found == nullptr) co_return;
  // A copy, so the steps after the awaits below do not lean on the library's own record.
  const core::dto::ItemRecord title = *found;
  const std::string& id = title.id.text();
  // A report without a position becomes -1 and fails the test below, so it stores no position but
  // can still change the tracks.
  const double position = r.position_sec.value_or(-1);
  if (std::isfinite(position) && position >= 0) {
    const auto duration = title.duration_sec;
    const bool known = duration && std::isfinite(*duration) && *duration > 0;
    // A title of 3600 seconds has a tail of 108, so it counts as finished from 3492 on. With an
    // unknown duration it never does.
    const bool finished = known && position >= *duration - finished_tail(*duration);
    // Under 5 seconds nothing new is stored, so merely opening a title leaves no mark. If a
    // position exists already, even 2 seconds replaces it, so starting over is kept.
    if (finished || position >= 5 || door.position_of(id) != nullptr) {
      auto storing = folders::mark_title_played(state, title, position, finished);
      auto stored = co_await std::move(storing);
      if (!stored) {
        KEEL_WARN("play position not saved item={} error={}", key, stored.error().message);
      }
    }
  }
  auto listing = folders::subtitle_record(state, door, title);
  const plex::Metadata record = co_await std::move(listing);
  core::library::TrackChoice remembered;
  if (const auto it = door.marks.tracks.find(id); it != door.marks.tracks.end()) {
    remembered = it->second;
  }
  // Starts from the remembered choice, so a report that names only one kind of track keeps the
  // other.
  core::library::TrackChoice choice = remembered;
  if (r.audio_index) {
    // The second value of the pair tells whether the stream is a subtitle. An index that points to
    // the wrong kind is ignored, here and in the subtitle branch below.
    if (const auto s = dto::plex_stream(record, r.transcode, *r.audio_index); s && !s->second) {
      choice.audio = s->first;
    }
  }
  if (r.subtitle_index) {
    // Off is stored as 0, a choice in its own right and not the same as having none. Other
    // negative numbers are ignored.
    if (*r.subtitle_index == -1) {
      choice.subtitle = 0;
    } else if (*r.subtitle_index >= 0 && *r.subtitle_index <= 0xffffffffLL) {
      const auto s =
          dto::plex_stream(record, r.transcode, static_cast<std::uint32_t>(*r.subtitle_index));
      if (s && s->second) choice.subtitle = s->first;
    }
  }
  // Reports tend to repeat the same indexes, so a mark is written only when the choice differs.
  if (choice == remembered) co_return;
  core::library::SetTracks change{choice.audio, choice.subtitle, title.id};
  co_await folders::save_mark(state, core::library::Observation{std::move(change)});
}

// Plex keeps the picked tracks per part; only what changed is sent.
asio::awaitable<void> plex_tracks(const api::ApiState& state, const Report& r,
                                  const plex::Metadata& record) {
  if (record.media.empty() || record.media.front().parts.empty()) co_return;
  // Only the first part of the first media is compared with the report.
  const plex::Part& part = record.media.front().parts.front();
  const auto stream_of = [&](std::uint64_t id) -> const plex::Stream* {
    for (const auto& s : part.streams) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };
  std::vector<std::string> query;
  if (r.audio_index) {
    if (const auto s = dto::plex_stream(record, r.transcode, *r.audio_index); s && !s->second) {
      const auto* stream = stream_of(s->first);
      // A stream not found in this part counts as not selected, so the choice is sent rather than
      // lost.
      if (stream == nullptr || !stream->selected.value_or(false)) {
        query.push_back(fmt::format("audioStreamID={}", s->first));
      }
    }
  }
  if (r.subtitle_index) {
    if (*r.subtitle_index == -1) {
      // Stream type 3 is a subtitle in Plex. Switching off is sent only while one is selected.
      const bool any = std::any_of(part.streams.begin(), part.streams.end(), [](const auto& s) {
        return s.stream_type == 3 && s.selected.value_or(false);
      });
      if (any) query.emplace_back("subtitleStreamID=0");
    } else if (*r.subtitle_index >= 0 && *r.subtitle_index <= 0xffffffffLL) {
      const auto s =
          dto::plex_stream(record, r.transcode, static_cast<std::uint32_t>(*r.subtitle_index));
      if (s && s->second) {
        const auto* stream = stream_of(s->first);
        if (stream == nullptr || !stream->selected.value_or(false)) {
          query.push_back(fmt::format("subtitleStreamID={}", s->first));
        }
      }
    }
  }
  if (query.empty()) co_return;
  const std::string path =
      fmt::format("/library/parts/{}?{}&allParts=1", part.id, fmt::join(query, "&"));
  auto sending = state.plex->command("PUT", path);
  auto sent = co_await std::move(sending);
  // The position has been dealt with by now, so a lost track choice is only noted at debug level.
  if (!sent) KEEL_DEBUG("track choice to plex error={}", sent.error().text());
}

// Parameters by value: the task outlives the report.
asio::awaitable<void> stop_transcode(std::shared_ptr<plex::PlexHub> hub, std::string session) {
  auto fetching = hub->fetch("GET", "/video/:/transcode/universal/stop?session=" + session);
  co_await std::move(fetching);
}

// Loads the item's metadata first, because the timeline needs its duration and the track choice
// its streams; without it the position is dropped with a warning.
asio::awaitable<void> plex_report(const api::ApiState& state, const Report& r,
                                  const std::string& key) {
  const double position = r.position_sec.value_or(0);
  const std::string session = string_member(r.body, "PlaySessionId").value_or("-");
  const bool upstream = platform::title::remote_source(key) == platform::TitleSource::Jellyfin;
  // The Plex server holds no transcode nor track choice of an upstream title.
  if (!upstream && r.stopped && state.plex && plain_name(session)) {
    asio::co_spawn(co_await asio::this_coro::executor, stop_transcode(state.plex, session),
                   asio::detached);
  }
  auto loading = plex_item(state, key);
  auto record = co_await std::move(loading);
  if (!record) {
    KEEL_WARN(
        "play position dropped: no metadata event={} item={} at={:.1f} device={} session={} "
        "error={}",
        r.event_name(), key, position, r.device_name, session, record.error().message);
    co_return;
  }
  // Plex gives milliseconds; an unknown duration becomes 0.
  const double duration = record->duration ? static_cast<double>(*record->duration) / 1000.0 : 0;
  // Begins as a failure, so that a report with no server to go to is logged as not saved.
  tl::expected<void, plex::PlexError> sent = tl::unexpected(plex::PlexError::not_linked());
  if (upstream) {
    if (state.plex && state.plex->jellyfin()) {
      core::json::Value body = core::json::Value::object();
      // The upstream id is the key without its first three characters. substr throws on a shorter
      // key, so this relies on remote_source having placed the key upstream.
      body["ItemId"] = key.substr(3);
      // Seconds back to ticks: 90.5 becomes 905000000.
      body["PositionTicks"] = rounded(std::max(position, 0.0) * 1e7);
      std::string path = "/Sessions/Playing/Stopped";
      // Start, pause and progress all go to the Progress address; only a stop has its own.
      if (!r.stopped) {
        path = "/Sessions/Playing/Progress";
        body["IsPaused"] = r.paused;
        body["CanSeek"] = true;
      }
      auto sending = state.plex->jellyfin()->send_json("POST", std::move(path), std::move(body));
      sent = co_await std::move(sending);
    }
  } else if (state.plex) {
    // Time and duration go out in whole milliseconds, so a position of 90.5 seconds is sent as
    // 90500.
    const std::string path = fmt::format(
        "/:/timeline?ratingKey={0}&key=%2Flibrary%2Fmetadata%2F{0}&state={1}&time={2}&duration={3}",
        key, r.state_text(), rounded(position * 1000), rounded(duration * 1000));
    auto sending = state.plex->pms_send("GET", path);
    auto answer = co_await std::move(sending);
    if (!answer) {
      // pms_send can succeed with an error status in the answer, so anything outside 2xx is turned
      // into a failure here to reach the warning below.
      sent = tl::unexpected(answer.error());
    } else if (answer->status < 200 || answer->status > 299) {
      sent = tl::unexpected(plex::PlexError::status_of(answer->status));
    } else {
      sent = {};
    }
  }
  if (sent) {
    KEEL_INFO("play position to plex event={} item={} at={:.1f} state={} device={} session={}",
              r.event_name(), key, position, r.state_text(), r.device_name, session);
  } else {
    KEEL_WARN(
        "play position not saved by plex event={} item={} at={:.1f} state={} device={} "
        "session={} error={}",
        r.event_name(), key, position, r.state_text(), r.device_name, session, sent.error().text());
  }
  // Start reports carry no event and leave the track choice alone. This runs even if the position
  // could not be sent.
  if (!upstream && r.event && state.plex) {
    auto choosing = plex_tracks(state, r, *record);
    co_await std::move(choosing);
  }
}

}  // namespace

// The stretch at the end that counts as watched: 3 % of the duration, at least 30 and at most 180
// seconds. So 600 seconds gives 30 (3 % would be 18), 3600 gives 108 and 7200 gives 180 (3 % would
// be 216).
double finished_tail(double duration_sec) noexcept {
  return std::clamp(duration_sec * 0.03, 30.0, 180.0);
}

asio::awaitable<http::Response> report_playback(const api::ApiState& state, http::Request& req) {
  const Report r = read_report(req);
  // A view into r.device; r stays unchanged in the coroutine until the end, so the view holds. A
  // request without a device key passes none on.
  const auto holder = r.device ? std::optional<std::string_view>(*r.device) : std::nullopt;
  if (state.gpu_leases) {
    const auto now = std::chrono::steady_clock::now();
    if (r.stopped) {
      state.gpu_leases->stopped(holder, now);
    } else {
      state.gpu_leases->report(holder, now);
    }
  }
  if (state.screens) {
    const ScreenState s =
        r.stopped ? ScreenState::Stopped : (r.paused ? ScreenState::Paused : ScreenState::Playing);
    state.screens->report(holder, s, state.clock ? state.clock->now_ms() : 0);
  }
  // Leases and screens have been told by now, so a report without a usable item id still counts
  // for them.
  if (const auto id = string_member(r.body, "ItemId")) {
    const auto parsed = dto::parse_id(*id);
    if (parsed) {
      if (const auto* f = parsed->get<dto::ItemKey::FolderTitle>()) {
        // The start of a folder title stores nothing; its position and tracks are taken from the
        // later reports.
        if (r.event) {
          auto storing = folder_report(state, r, f->key);
          co_await std::move(storing);
        }
      } else if (const auto* t = parsed->get<dto::ItemKey::Item>()) {
        auto reporting = plex_report(state, r, t->key);
        co_await std::move(reporting);
      }
    }
  }
  co_return no_content_answer();
}

}  // namespace keel::server::jellyfin
