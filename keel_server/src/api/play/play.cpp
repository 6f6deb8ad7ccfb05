/*
 * Answers a screen's request to play a title and takes its notice that playback stopped. A play
 * request names a title, which is loaded from Plex or the local library into one common form; the
 * planner then weighs its facts against the device, the settings, the enhancer's ability and who
 * holds the GPU. An enhanced plan claims a worker slot before the answer is built, since the slot
 * is part of the stream's address. Other plans answer with the direct path, if the plan allows
 * one, and a reason.
 */
#include "keel/server/api/play.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "api/blocking.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/json_body.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/link.hpp"
#include "keel/server/enhancer/describe.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/enhancer/records.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::api::play {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using enhancer::PlanOutcome;

// The body through the one JSON body reader, then the record's own converter.
template <class Record>
tl::expected<Record, http::Response> read_body(const http::Request& req) {
  auto doc = read_json_document(req);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // Two different failures end as a ready response here: a body that is no JSON document, and a
  // document that does not fit the record.
  auto record = Record::from_json(*doc);
  if (!record) return tl::unexpected(unfit_json_body(record.error().text()));
  return std::move(*record);
}

// What the request needs of its title, from either source.
struct Title {
  platform::TitleFacts facts;
  // Path of the first part's file, used when the plan is not enhanced; empty when the title has no
  // parts.
  std::optional<std::string> direct;
  std::string text;
  // Serves only to keep the asked track index in range.
  std::size_t audio_tracks = 0;
  std::optional<double> duration_sec;
};

platform::NamingOptions naming_of(const core::Settings& settings) {
  return {settings.library.hide_short_clips_under_sec, settings.library.strip_site_prefix};
}

asio::awaitable<tl::expected<Title, ApiError>> remote_title(const ApiState& state,
                                                            const RemoteKey& key,
                                                            const core::Settings& settings) {
  if (!state.plex) {
    co_return tl::unexpected(
        ApiError(ErrorCode::NotLinked, "Link Plex in Vorelan Server on your PC."));
  }
  auto loading = state.plex->metadata(key);
  auto meta = co_await std::move(loading);
  if (!meta) co_return tl::unexpected(api::plex::plex_error(meta.error()));
  // The outer result carries a Plex failure, while an empty optional inside a good result means
  // Plex answered but has no such title.
  if (!*meta) co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
  const auto& m = **meta;
  Title t;
  t.facts = platform::TitleFacts::from_plex(m, naming_of(settings));
  if (!m.media.empty() && !m.media.front().parts.empty()) {
    t.direct = server::plex::map::part_media_path(m.media.front().parts.front());
  }
  // An episode is shown with its show's name, as in "Some Show: Pilot"; without a show name the
  // bare title is used.
  t.text =
      m.type == "episode" && m.grandparent_title ? *m.grandparent_title + ": " + m.title : m.title;
  t.audio_tracks = server::plex::map::audio_tracks(m).size();
  // Plex gives milliseconds: 5400000 becomes 5400.0 seconds.
  if (m.duration) t.duration_sec = static_cast<double>(*m.duration) / 1000.0;
  co_return t;
}

tl::expected<Title, ApiError> library_title(const ApiState& state, const std::string& id) {
  std::shared_ptr<const core::library::LibrarySnapshot> snap;
  // The item pointer below points into this snapshot, so the snapshot has to stay alive until the
  // title is filled in. Without a library or a snapshot the answer is the same as for an unknown
  // id.
  if (state.library) snap = state.library->snapshot();
  const core::dto::ItemRecord* item = snap ? snap->item(std::string_view(id)) : nullptr;
  if (item == nullptr) return tl::unexpected(ApiError::not_found("no such title"));
  Title t;
  t.facts = platform::TitleFacts::from_item(*item);
  if (!item->parts.empty()) t.direct = core::dto::media_path_of(*item, item->parts.front());
  t.text = item->title;
  t.audio_tracks = item->audio.size();
  t.duration_sec = item->duration_sec;
  return t;
}

std::string_view delivery_of(const enhancer::Plan& plan) {
  // The cases follow the order of the alternatives in the plan's variant, so reordering those
  // changes the words sent to clients without a compile error.
  switch (plan.value.index()) {
    case 0:
      return "enhanced";
    case 1:
      return "direct";
    case 2:
      return "not_on_this_screen";
    default:
      return "no_file";
  }
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  // The view borrows the string's characters, so the argument must outlive the result and stay
  // unchanged.
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// One settings snapshot for the whole request.
std::shared_ptr<const core::Settings> settings_of(const ApiState& state) {
  std::shared_ptr<const core::Settings> settings;
  if (state.settings) settings = state.settings->get();
  // Default settings stand in when there is no store or it returns null, so callers can
  // dereference the result without a check.
  if (!settings) settings = std::make_shared<const core::Settings>();
  return settings;
}

asio::awaitable<tl::expected<Title, ApiError>> load_title(const ApiState& state,
                                                          const TitleRef& ref,
                                                          const core::Settings& settings) {
  if (!ref.remote) co_return library_title(state, ref.key);
  const auto key = RemoteKey::parse(ref.key);
  // A malformed key reports the missing link first, so an unlinked server gives the link error
  // rather than claiming that Plex was searched.
  if (!key) {
    // Never sent upstream: no Plex or upstream title has such a key.
    if (!state.plex || !state.plex->is_linked()) {
      co_return tl::unexpected(api::plex::plex_error(server::plex::PlexError::not_linked()));
    }
    co_return tl::unexpected(ApiError::not_found("Plex has no such title"));
  }
  auto loading = remote_title(state, *key, settings);
  co_return co_await std::move(loading);
}

// A start at or past the recorded end (durations are rounded, players report positions a
// little past it) starts at the title's last 4-second segment.
std::optional<double> start_within(std::optional<double> start_sec, const Title& title) {
  // The start passes through unchanged when it is absent, when it lies before the end, or when the
  // duration is missing, not finite or not positive and so gives no end to compare with.
  if (!start_sec || !title.duration_sec || !std::isfinite(*title.duration_sec) ||
      *title.duration_sec <= 0 || *start_sec < *title.duration_sec) {
    return start_sec;
  }
  // Rounding up and stepping back one gives the last segment that holds any video. For 130.2
  // seconds, 32.55 rounds up to 33 and the start is 32 * 4 = 128; for exactly 100 seconds it is
  // 96, not 100. A title under 4 seconds starts at 0.
  return std::max(0.0, (std::ceil(*title.duration_sec / 4.0) - 1.0) * 4.0);
}

struct EnhancerAbility {
  enhancer::EnhanceLevel level = enhancer::EnhanceLevel::off();
  bool two_views = false;
};

// What the enhancer can do; a question that fails plans without it.
asio::awaitable<EnhancerAbility> enhancer_ability(const ApiState& state) {
  EnhancerAbility ability;
  if (!state.workers) co_return ability;
  auto host = state.workers;
  // Both questions go to the host in one blocking call, off the coroutine's own thread. If that
  // call fails, the defaults remain: level off and no two views.
  auto asking = detail::run_blocking(
      [host] { return std::make_pair(host->level(), host->encodes_two_views()); });
  if (auto got = co_await std::move(asking)) {
    ability.level = got->first;
    ability.two_views = got->second;
  }
  co_return ability;
}

// The asked audio track, within the title's tracks.
std::uint64_t audio_track(std::optional<std::uint64_t> asked, const Title& title) {
  if (!asked) return 0;
  // The zero test keeps the unsigned subtraction from wrapping. With 3 tracks, a request for track
  // 5 gives track 2; with no tracks the result is 0.
  const std::uint64_t last = title.audio_tracks == 0 ? 0 : title.audio_tracks - 1;
  return std::min(*asked, last);
}

// The burned-in subtitle and the worker slot of an enhanced plan.
void prepare_recipe(const ApiState& state, PlanOutcome& outcome, const enhancer::PlayRequest& ask,
                    const platform::DeviceProfile& profile,
                    std::chrono::steady_clock::time_point now) {
  enhancer::Recipe* recipe = outcome.plan.recipe();
  // Plans without a recipe need no worker, so they claim no slot.
  if (recipe == nullptr) return;
  recipe->burn_subtitle = ask.burn_subtitle();
  // This may set the recipe's slot, which the stream address later reads, so it has to run before
  // the answer is built.
  enhanced::claim_gpu_slot(state, profile, *recipe, now);
}

// Every worker whose slot no screen holds is stopped: its stream has ended, and it would keep
// its GPU memory.
asio::awaitable<void> retire_idle_workers(const ApiState& state,
                                          std::chrono::steady_clock::time_point now) {
  const std::vector<unsigned> idle = enhanced::idle_workers(state, now);
  // Returning early spares a blocking call when there is nothing to stop.
  if (idle.empty()) co_return;
  auto host = state.workers;
  auto stopping = detail::run_blocking([host, idle] {
    for (unsigned slot : idle) host->retire(slot);
    return true;
  });
  co_await std::move(stopping);
}

// The screens table and the log.
void record_plan(const ApiState& state, const PlanOutcome& outcome,
                 const platform::DeviceProfile& profile, const Title& title) {
  const std::string described = platform::screens::describe(outcome, title.facts.source);
  if (state.screens) {
    // Without a clock the plan is still recorded, with time 0.
    const std::int64_t at = state.clock ? state.clock->now_ms() : 0;
    state.screens->planned(profile, title.text, described, at);
  }
  KEEL_INFO("vorelan playback plan device={} class={} delivery={}", profile.name.value_or(""),
            platform::to_text(profile.device_class), outcome.plan.debug());
}

// The answer, keys in alphabetical order.
http::Response answer(const PlanOutcome& outcome, const TitleRef& ref,
                      std::optional<double> start_sec, const Title& title) {
  std::optional<std::string> url;
  std::optional<std::string> label;
  std::optional<std::string> reason;
  if (const enhancer::Recipe* recipe = outcome.plan.recipe()) {
    url = stream_address(ref.canonical, recipe->slot, recipe->query(), start_sec);
    label = outcome.label;
  } else {
    // A plan that has a reason of the direct kind lets the client play the file itself. The
    // remaining outcomes keep a null url and only explain themselves.
    if (outcome.plan.why() != nullptr) url = title.direct;
    reason = enhancer::reason(outcome, title.facts.source);
  }
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.member("delivery", delivery_of(outcome.plan));
  w.member("label", label);
  w.member("reason", reason);
  w.member("shelf", std::string_view(title.facts.three_d ? "3d_vr" : "2d"));
  w.member("source", platform::to_text(title.facts.source));
  w.member("url", url);
  w.end_object();
  return http::Response::json(std::move(out));
}

}  // namespace

TitleRef title_ref(std::string_view item) {
  // The size test keeps a bare "plex-" from becoming a remote reference with an empty key; it
  // falls through and is treated as a library id.
  if (item.starts_with("plex-") && item.size() > 5) {
    return {true, std::string(item.substr(5)), std::string(item)};
  }
  // A bare number is also taken as a Plex key: "123" gives key "123" and canonical form
  // "plex-123", so both spellings lead to the same stream address.
  if (!item.empty() && core::ascii::all_digits(item)) {
    return {true, std::string(item), "plex-" + std::string(item)};
  }
  return {false, std::string(item), std::string(item)};
}

std::string stream_address(std::string_view canonical, std::uint64_t slot, std::string_view query,
                           std::optional<double> start_sec) {
  std::string url = "/v1/enhanced/";
  url += canonical;
  // Slot 0 is left unmarked. For "plex-12" the path is "/v1/enhanced/plex-12/index.m3u8" on slot 0
  // and "/v1/enhanced/plex-12~1/index.m3u8" on slot 1.
  if (slot != 0) url += "~" + std::to_string(slot);
  url += "/index.m3u8?";
  url += query;
  // A start of zero, a negative one or one that is not finite is left out, so the address then
  // carries no start at all. A start of 8 is written as "&start=8.000".
  if (start_sec && std::isfinite(*start_sec) && *start_sec > 0) {
    url += fmt::format("&start={:.3f}", *start_sec);
  }
  return url;
}

asio::awaitable<http::Response> play(const ApiState& state, http::Request& req) {
  auto body = read_body<enhancer::PlayRequest>(req);
  if (!body) co_return std::move(body.error());
  const enhancer::PlayRequest& ask = *body;
  const auto settings = settings_of(state);
  // This is checked before the title is loaded, so a bad number costs no Plex request, and the
  // comparisons in start_within never meet a NaN start.
  if (ask.start_sec && !std::isfinite(*ask.start_sec)) {
    co_return ApiError(ErrorCode::BadRequest, "start_sec must be a finite number").into_response();
  }

  const TitleRef ref = title_ref(ask.item);
  auto loading = load_title(state, ref, *settings);
  auto title = co_await std::move(loading);
  if (!title) co_return std::move(title.error()).into_response();
  const std::optional<double> start_sec = start_within(ask.start_sec, *title);

  platform::DeviceProfile profile = ask.device.profile(ask.prefs);
  auto asking = enhancer_ability(state);
  const EnhancerAbility ability = co_await std::move(asking);
  // The enhancer can only take this preference away; a screen that did not ask for two views does
  // not get them.
  if (!ability.two_views) profile.prefs.two_views = false;

  // One time point serves the GPU check, the claim and the search for idle workers, so all three
  // judge the leases at the same moment.
  const auto now = std::chrono::steady_clock::now();
  // The holder is a view into the profile's id, so the profile must stay in place and keep its id
  // until the GPU check has finished.
  const auto holder = view_of(profile.id);
  std::optional<double> fps;
  if (title->facts.video) fps = title->facts.video->fps;
  auto checking = enhanced::gpu_held_by_other(state, holder, fps, now);
  const std::optional<std::string> held = co_await std::move(checking);

  PlanOutcome outcome = enhancer::plan(title->facts, profile, settings->enhance, ability.level,
                                       held, audio_track(ask.audio, *title));
  // The claim comes before the idle workers are looked up; otherwise the worker this plan is about
  // to use could still count as unheld and be stopped.
  prepare_recipe(state, outcome, ask, profile, now);
  auto retiring = retire_idle_workers(state, now);
  co_await std::move(retiring);
  record_plan(state, outcome, profile, *title);
  co_return answer(outcome, ref, start_sec, *title);
}

asio::awaitable<http::Response> stopped(const ApiState& state, http::Request& req) {
  auto body = read_body<enhancer::StoppedRequest>(req);
  if (!body) co_return std::move(body.error());
  // Without a lease table there is nothing to release, and the screen still gets its 204.
  if (state.gpu_leases) {
    state.gpu_leases->stopped(body->device, std::chrono::steady_clock::now());
  }
  http::Response res;
  res.status = 204;
  co_return res;
}

}  // namespace keel::server::api::play
