/*
 * Answers a client's question of how to play a title. The id is resolved to a folder or Plex
 * title, a device profile is read from the request, and the planner decides from both whether the
 * file is enhanced or played as it is. The plan is then adjusted, claimed, shown on the screens
 * list and written into a media source. The order matters, because each step reads what the
 * earlier ones left in the profile, the plan or the title record.
 */
#include "keel/server/jellyfin/playback_info.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "api/blocking.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/plex/subtitles.hpp"
#include "keel/server/enhancer/describe.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/jellyfin/admission.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/detail.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/sign_in.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/remote/door/extensions.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using api::ErrorCode;

// The title a playback request is about, from whichever catalogue holds it.
struct PlayTitle {
  // Filled for folder titles too, by subtitle_record, so later steps such as the audio choice can
  // read it whichever catalogue the title came from.
  plex::Metadata record;
  // Present for a folder title.
  std::optional<core::dto::ItemRecord> folder;
};

// Only an id that parses as a folder title is looked up in the folder library. Everything else, an
// unparsable id included, goes to plex_title_of, which supplies the error.
asio::awaitable<tl::expected<PlayTitle, ApiError>> resolve(const api::ApiState& state,
                                                           std::string id) {
  const auto parsed = dto::parse_id(id);
  if (parsed) {
    if (const auto* t = parsed->get<dto::ItemKey::FolderTitle>()) {
      const auto door = folders::Door::of(state);
      const auto* title = door.library->title(t->key);
      if (title == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
      // The library's record is copied, so the reference given to subtitle_record points into this
      // coroutine's frame and the result does not depend on the library's own entry.
      PlayTitle out{{}, *title};
      auto listing = folders::subtitle_record(state, door, *out.folder);
      out.record = co_await std::move(listing);
      co_return out;
    }
  }
  auto loading = plex_title_of(state, id);
  auto record = co_await std::move(loading);
  if (!record) co_return tl::unexpected(std::move(record.error()));
  co_return PlayTitle{std::move(record->title), std::nullopt};
}

// Never returns null: with no settings store, or a store that has nothing to give, the caller gets
// default settings.
std::shared_ptr<const core::Settings> settings_of(const api::ApiState& state) {
  std::shared_ptr<const core::Settings> settings;
  if (state.settings) settings = state.settings->get();
  if (!settings) settings = std::make_shared<const core::Settings>();
  return settings;
}

// Fraction dropped; NaN and negatives become 0, values beyond the range the largest value.
std::uint64_t to_u64(double d) {
  // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
  // as well.
  if (!(d > 0)) return 0;
  // The literal is 2^64, the first double past the range. Converting it or anything larger to an
  // integer would be undefined behaviour, so the bound is checked before the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// Like to_u64, but negatives survive: -1.9 becomes -1 and NaN becomes 0. A negative subtitle index
// therefore reaches burn_choice as sent.
std::int64_t to_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// An episode with a known show reads "Show: Pilot"; any other title stands alone.
std::string screen_title(const plex::Metadata& record) {
  if (record.type == "episode" && record.grandparent_title) {
    return *record.grandparent_title + ": " + record.title;
  }
  return record.title;
}

// The picture steps a client does itself while it plays the file unchanged.
std::optional<bool> device_lift(const enhancer::PlanOutcome& outcome,
                                const platform::DeviceProfile& profile,
                                const platform::TitleFacts& facts,
                                const core::EnhanceSettings& settings) {
  if (outcome.plan.why() == nullptr) return std::nullopt;
  if (profile.device_class == platform::DeviceClass::Immersive) return std::nullopt;
  const bool takes = facts.video && enhancer::takes(*facts.video, false, profile.av1).has_value();
  // The device's own preference wins; the server setting counts only when the device states none.
  const bool hdr_wanted = profile.prefs.rtx_hdr.value_or(settings.rtx_hdr);
  return takes && profile.hdr10 && hdr_wanted && !profile.prefs.browser;
}

}  // namespace

// Accepts only ids that name a Plex item; other kinds of id that parse are answered as not found.
// The key is returned beside the record so that callers need not parse the id again.
asio::awaitable<tl::expected<KeyedTitle, ApiError>> plex_title_of(const api::ApiState& state,
                                                                  std::string_view id) {
  auto key = item_key(id);
  if (!key) co_return tl::unexpected(std::move(key.error()));
  // Points into key, which stays in this coroutine's frame, so it is still valid after the await
  // below.
  const auto* item = key->get<dto::ItemKey::Item>();
  if (item == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  auto loading = plex_item(state, item->key);
  auto record = co_await std::move(loading);
  if (!record) co_return tl::unexpected(std::move(record.error()));
  co_return KeyedTitle{item->key, std::move(*record)};
}

// The body goes first, but only with a JSON number under the exact name: a body value of "3" in
// quotes is passed over and the query is read. In the query the name matches in any ASCII case and
// the first match decides, so an empty or unreadable value there gives nothing.
std::optional<double> number_param(const core::json::Value& body, const QueryMap& query,
                                   std::string_view name) {
  if (body.is_object()) {
    const auto it = body.find(std::string(name));
    if (it != body.end() && it->is_number()) return it->get<double>();
  }
  for (const auto& [key, value] : query.pairs()) {
    if (!core::ascii::iequals(key, name)) continue;
    if (value.empty()) return std::nullopt;
    const auto n = core::num::parse_f64(value);
    return n ? std::optional<double>(*n) : std::nullopt;
  }
  return std::nullopt;
}

// Exceptions from building the playlist stop here and become an error value, so callers have a
// single failure path to handle.
tl::expected<http::Response, ApiError> copy_stream_playlist(std::uint64_t audio,
                                                            double duration_sec) {
  try {
    std::string text =
        platform::cpu_stream::copy_playlist("audio=" + std::to_string(audio), duration_sec);
    return http::Response::with_body(200, "application/vnd.apple.mpegurl", std::move(text));
  } catch (const std::exception&) {
    return tl::unexpected(ApiError(ErrorCode::Internal, "response could not be built"));
  }
}

// Three things end the call early: an unreadable query, an id that resolves to no title, and a
// title without a media source. Other gaps have fallbacks, such as the level "off" when the
// context names none.
asio::awaitable<http::Response> playback_info(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const core::json::Value body = body_json(req);
  const auto* door_device = req.extensions.get<remote::door::RemoteDevice>();
  const bool remote = door_device != nullptr;
  const bool metered = remote && door_device->meter != nullptr;
  // The level is checked first so that the body value is not turned into text when nothing would
  // be logged.
  if (spdlog::should_log(spdlog::level::info)) {
    std::string body_cap = "-";
    if (body.is_object() && body.contains("MaxStreamingBitrate")) {
      body_cap = body["MaxStreamingBitrate"].dump();
    }
    KEEL_INFO("playback info remote={} body_cap={} query_cap={}", remote, body_cap,
              query->param("maxStreamingBitrate").value_or("-"));
  }

  const std::string id(req.param("id").value_or(""));
  auto resolving = resolve(state, id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved.error()).into_response();
  PlayTitle& title = *resolved;
  const bool folder = title.folder.has_value();
  const auto settings = settings_of(state);

  auto leveling = enhance_level(state);
  const dto::ItemContext context = co_await std::move(leveling);
  const enhancer::EnhanceLevel level = context.level.value_or(enhancer::EnhanceLevel::off());

  const auto auth = authorization_text(req);
  platform::DeviceProfile profile = platform::DeviceProfile::from_jellyfin(
      auth ? std::optional<std::string_view>(*auth) : std::nullopt, body);
  profile.prefs = platform::ScreenPrefs::from_jellyfin(body, query->param("EnableTranscoding"));
  // The GPU slot and the screens entry belong to this device.
  profile.id = screen_key_of(auth);
  // AV1 stays on only if the client claims it and the workers confirm they can encode it; no
  // workers or a failed call turns it off. The question may block, so it goes through
  // run_blocking, and the lambda holds its own shared pointer to keep the host alive meanwhile.
  if (profile.av1) {
    bool av1 = false;
    if (state.workers) {
      auto host = state.workers;
      auto asking = api::detail::run_blocking([host] { return host->encodes_av1(); });
      av1 = (co_await std::move(asking)).value_or(false);
    }
    profile.av1 = av1;
  }

  const auto now = std::chrono::steady_clock::now();
  platform::NamingOptions naming{settings->library.hide_short_clips_under_sec,
                                 settings->library.strip_site_prefix};
  const platform::TitleFacts facts = folder ? platform::TitleFacts::from_item(*title.folder)
                                            : platform::TitleFacts::from_plex(title.record, naming);
  std::optional<double> fps;
  if (facts.video) fps = facts.video->fps;
  // A view into profile.id, which must therefore stay unchanged until the check below has been
  // awaited.
  const auto holder = profile.id ? std::optional<std::string_view>(*profile.id) : std::nullopt;
  auto blocking = api::enhanced::gpu_held_by_other(state, holder, fps, now);
  const std::optional<std::string> blockers = co_await std::move(blocking);

  // Clamped in two steps so that odd numbers cannot wrap: -1 becomes 0, and 1e12 becomes
  // 4294967295.
  std::optional<std::uint32_t> asked_audio;
  if (const auto a = number_param(body, *query, "AudioStreamIndex")) {
    asked_audio = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(to_u64(*a), std::numeric_limits<std::uint32_t>::max()));
  }
  // Chosen once and reused for the plan, the measured fit and the converted audio of folder
  // titles, so that all three mean the same track.
  const std::uint32_t audio = dto::audio_choice(title.record, asked_audio);

  enhancer::PlanOutcome outcome =
      enhancer::plan(facts, profile, settings->enhance, level, blockers, audio);
  auto fitting = fit_measured(state, outcome, facts, level,
                              {remote, metered, blockers.has_value(), audio}, body, *query);
  co_await std::move(fitting);

  const bool browser = profile.prefs.browser;
  // A browser gets no client-side picture steps. They are cleared before the plan is claimed,
  // described and copied into the options, so that all of these see the same recipe.
  if (enhancer::Recipe* recipe = outcome.plan.recipe(); recipe != nullptr && browser) {
    recipe->client_upscale.reset();
    recipe->client_lift = false;
  }
  const std::optional<bool> lift = device_lift(outcome, profile, facts, settings->enhance);
  // A folder title on a CPU recipe gets no burned-in subtitle choice; its subtitles are taken off
  // the record further down.
  if (enhancer::Recipe* recipe = outcome.plan.recipe();
      recipe != nullptr && !(folder && recipe->cpu)) {
    std::optional<std::int64_t> asked_sub;
    if (const auto s = number_param(body, *query, "SubtitleStreamIndex")) asked_sub = to_i64(*s);
    recipe->burn_subtitle = dto::burn_choice(title.record, asked_sub);
  }
  // Runs after the last change to the recipe, and with the same moment the GPU check used.
  claim_slot(state, profile, outcome, now);

  KEEL_INFO("jellyfin playback plan device={} class={} source={} delivery={}",
            profile.name.value_or(""), platform::to_text(profile.device_class),
            platform::to_text(facts.source), outcome.plan.debug());
  if (state.screens) {
    state.screens->planned(profile, screen_title(title.record),
                           platform::screens::describe(outcome, facts.source),
                           state.clock ? state.clock->now_ms() : 0);
  }
  const std::string session = make_access_token();

  const enhancer::Recipe* recipe = outcome.plan.recipe();
  const bool enhanced = recipe != nullptr;
  // Has to come before media_source, which reads the record. It concerns folder titles on a CPU
  // recipe and folder titles a browser plays without a recipe.
  if (folder && ((enhanced && recipe->cpu) || (!enhanced && browser))) {
    folders::without_subtitles(title.record);
  }
  dto::MediaSourceOptions options;
  // Ticks are 100 nanoseconds long, so 900000000 ticks make a start of 90 seconds.
  if (const auto t = number_param(body, *query, "StartTimeTicks")) options.start_sec = *t / 1e7;
  if (browser && !folder) options.play_session = session;
  options.plan = outcome.plan;
  options.ass_as_webvtt = profile.name && *profile.name == "Apple TV";
  auto executor = co_await asio::this_coro::executor;
  if (!folder && offers_tv_streams(context.level)) {
    api::plex::warm_subtitles(state, title.record, executor);
  }
  auto source = dto::media_source(context, title.record, options);
  if (!source) {
    co_return ApiError(ErrorCode::NotReady, "Plex has no file for this title").into_response();
  }
  // The picture can play as it is, but the chosen audio track may still need converting for the
  // browser.
  if (folder && browser && !enhanced &&
      folders::browser_needs_audio_converted(*title.folder, audio)) {
    folders::offer_converted_audio(*source, *title.folder, audio);
  }
  if (lift) dto::put_device_steps(*source, 2160, lift);

  if (body.is_object()) {
    // An early start needs a JSON true in the body, so 1 or "true" in quotes does not count, and
    // an enhanced URL without a ladder parameter.
    const auto play = body.find("VorelanPlay");
    const auto url = source->find("TranscodingUrl");
    if (play != body.end() && play->is_boolean() && play->get<bool>() && url != source->end() &&
        url->is_string()) {
      // Refers into source, so this block has to run before source is moved into the answer.
      const auto& text = url->get_ref<const std::string&>();
      if (text.size() >= 13 && text.starts_with("/v1/enhanced/") &&
          text.find("&ladder=") == std::string::npos) {
        api::enhanced::prestart(state, text, executor);
      }
    }
  }
  dto::Record answer = dto::Record::object();
  answer["MediaSources"] = dto::Record::array({std::move(*source)});
  answer["PlaySessionId"] = session;
  co_return json_answer(answer);
}

}  // namespace keel::server::jellyfin
