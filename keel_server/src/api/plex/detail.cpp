/*
 * Builds the detail page of one Plex title and finds the episode that follows another. Both
 * handlers check the key, load the title and may ask Plex for a list of related titles, which is
 * sorted by number before use. The detail page also needs the enhancer's level, because it
 * predicts for a television or a headset whether the title would be enhanced, passed through or
 * unavailable. That prediction in turn decides whether the title is marked playable.
 */
#include "keel/server/api/plex/detail.hpp"

#include <utility>

#include "api/blocking.hpp"
#include "keel/server/api/extract.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/platform/device.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/card.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/map/video.hpp"
#include "keel/server/plex/order/order.hpp"

namespace keel::server::api::plex {

namespace asio = boost::asio;
namespace json = core::json;
namespace http = transport::http;
using server::plex::Metadata;
namespace map = server::plex::map;

namespace {

// Shared by the stereo record and the enhancement forecast, so both read the title's facts under
// the same naming rules.
constexpr platform::NamingOptions kNaming{150, true};

std::string image_url(std::string_view path, int w, int h) {
  // The path becomes a query value, so it is encoded to keep any "&" or "?" of its own from ending
  // it early.
  return "/v1/plex/image?path=" + map::percent_encode(path) + "&w=" + std::to_string(w) +
         "&h=" + std::to_string(h);
}

bool plays(const Metadata& m) { return m.type == "movie" || m.type == "episode"; }

bool watched_of(const Metadata& m) {
  // A show or season counts as watched when all its episodes are: 10 of 10 is watched, 9 of 10 is
  // not. An unknown or zero episode count is never watched.
  if (m.type == "show" || m.type == "season") {
    return m.leaf_count && *m.leaf_count > 0 && m.viewed_leaf_count &&
           *m.viewed_leaf_count >= *m.leaf_count;
  }
  return m.view_count && *m.view_count > 0;
}

std::optional<double> seconds(std::optional<std::uint64_t> ms) {
  // Zero is treated like a missing value, so a title that was never started has no resume point.
  // Otherwise 90500 gives 90.5 seconds.
  if (!ms || *ms == 0) return std::nullopt;
  return static_cast<double>(*ms) / 1000.0;
}

core::dto::StereoRecord stereo_of(const Metadata& m) {
  const auto s = platform::title::plex_stereo(m, kNaming);
  core::dto::StereoRecord r;
  r.projection = s.projection;
  r.fov_deg = s.fov_deg;
  r.layout = s.layout;
  r.swap_eyes = s.swap_eyes;
  r.source = s.source;
  r.projection_source = s.projection_source;
  r.eye_width = s.eye_width;
  r.eye_height = s.eye_height;
  r.needs_choice = s.needs_choice;
  r.unsupported = s.unsupported;
  return r;
}

// The detail request names only a kind of screen, so a typical profile takes the place of a real
// device: HDR10 on both, Dolby Vision and HDR10+ on the television only.
platform::DeviceProfile screen_of(bool headset) {
  platform::DeviceProfile p;
  p.device_class = headset ? platform::DeviceClass::Immersive : platform::DeviceClass::Tv;
  p.hdr10 = true;
  p.dolby_vision = !headset;
  p.hdr10_plus = !headset;
  return p;
}

PlexEnhance enhance_of(const Metadata& m, const enhancer::EnhanceLevel& level, bool headset) {
  using Kind = enhancer::Why::Kind;
  const auto facts = platform::TitleFacts::from_plex(m, kNaming);
  // The forecast uses default enhancement settings, no other GPU holder and the first audio track,
  // so it can differ from the plan made when the title is really played.
  const auto outcome =
      enhancer::plan(facts, screen_of(headset), core::EnhanceSettings{}, level, std::nullopt, 0);
  PlexEnhance e;
  if (outcome.plan.recipe() != nullptr) {
    e.mode = EnhanceMode::Enhance;
    e.label = outcome.label;
    return e;
  }
  e.reason = enhancer::reason(outcome, facts.source);
  // Unavailable is the starting point. Only the four reasons below turn it into passthrough, so a
  // new kind of reason stays unavailable, and therefore unplayable, until it is added here.
  e.mode = EnhanceMode::Unavailable;
  if (const auto* why = outcome.plan.why()) {
    const Kind k = why->kind();
    if (k == Kind::NoRtx || k == Kind::HeadsetOnly || k == Kind::FullSize || k == Kind::GpuBusy) {
      e.mode = EnhanceMode::Passthrough;
    }
  }
  return e;
}

ApiError no_hub() { return ApiError(ErrorCode::Internal, "the Plex source is not available"); }

ApiError no_title() { return ApiError::not_found("Plex has no such title"); }

// The title by a checked key: the answer to give instead when there is none.
asio::awaitable<tl::expected<Metadata, ApiError>> load(const ApiState& state, RemoteKey key) {
  if (!state.plex) co_return tl::unexpected(no_hub());
  auto loaded = co_await state.plex->metadata(std::move(key));
  // As an error, a failed request keeps Plex's own cause; a good reply without a title becomes not
  // found.
  if (!loaded) co_return tl::unexpected(plex_error(loaded.error()));
  if (!*loaded) co_return tl::unexpected(no_title());
  co_return std::move(**loaded);
}

}  // namespace

tl::expected<DetailQuery, http::Response> read_detail_query(const http::Request& req) {
  DetailQuery q;
  if (const auto query = req.query()) {
    // Repeated names are counted by hand before the value is read, so "screen=tv&screen=headset"
    // is refused instead of one of them being picked.
    int seen = 0;
    std::string_view rest = *query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      // Without a "=" the whole piece is the name, so a bare "screen" counts too.
      if (piece.substr(0, piece.find('=')) == "screen") ++seen;
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (seen > 1) return tl::make_unexpected(extract::bad_query("duplicate field `screen`"));
  }
  auto screen = extract::query_value(req, "screen");
  if (!screen) return tl::make_unexpected(extract::bad_query(screen.error()));
  q.screen = std::move(*screen);
  return q;
}

PlexItemDetail build_detail(const Metadata& m, const std::vector<Metadata>& children,
                            const enhancer::EnhanceLevel& level, bool headset) {
  PlexItemDetail d;
  d.id = m.rating_key;
  d.type = m.type;
  d.title = m.title;
  // The Unix epoch as a release date is taken to mean that no date is known, so the year is left
  // out.
  if (m.originally_available_at != "1970-01-01") d.year = m.year;
  if (m.summary && !m.summary->empty()) d.summary = m.summary;

  // A season without a poster of its own borrows the show's.
  const std::optional<std::string>& poster =
      m.type == "season" ? (m.thumb ? m.thumb : m.parent_thumb) : m.thumb;
  if (poster) d.poster = image_url(*poster, 300, 450);
  if (const auto& art = m.art ? m.art : m.grandparent_art) d.backdrop = image_url(*art, 1920, 1080);

  if (m.type == "season") {
    d.show_title = m.parent_title;
    d.season = m.index;
  } else if (m.type == "episode") {
    d.show_title = m.grandparent_title;
    // For an episode the parent is the season and the grandparent the show; for a season the
    // parent is already the show.
    d.season = m.parent_index;
    d.episode = m.index;
  }
  d.duration_sec = seconds(m.duration);
  d.resume_sec = seconds(m.view_offset);
  d.watched = watched_of(m);
  for (const auto& child : children) d.children.push_back(map::card(child, true));
  d.video = map::video_info(m);

  // This must run before playable is set, which reads the mode. Shows and seasons skip it and keep
  // the default mode.
  if (plays(m)) d.enhance = enhance_of(m, level, headset);
  // Passthrough still counts as playable; a title without a file part does not, whatever the mode.
  d.playable =
      plays(m) && map::first_part(m) != nullptr && d.enhance.mode != EnhanceMode::Unavailable;
  d.audio = map::audio_tracks(m);
  d.subtitles = map::subtitle_tracks(m);
  d.markers = map::markers(m);
  if (const auto facts = map::preview(m)) d.preview = PlexPreview::of(*facts);
  if (plays(m)) d.stereo = stereo_of(m);
  return d;
}

asio::awaitable<http::Response> item_detail(const ApiState& state, http::Request& req) {
  auto query = read_detail_query(req);
  if (!query) co_return std::move(query.error());
  auto key = valid_key(req.param("id").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  auto title = co_await load(state, *key);
  if (!title) co_return std::move(title.error()).into_response();

  std::vector<Metadata> children;
  if (title->type == "show" || title->type == "season") {
    // The hub is used without a null check because load has already returned an error when there
    // is none.
    auto listed = co_await state.plex->container("/library/metadata/" + key->text() + "/children");
    if (!listed) co_return plex_error(listed.error()).into_response();
    children = std::move(listed->metadata);
    // Sorted here, since build_detail keeps the order it is given.
    server::plex::order::by_number(children);
  }

  // The level may probe the worker: a blocking call, off the runtime's threads.
  enhancer::EnhanceLevel level = enhancer::EnhanceLevel::off();
  if (state.workers) {
    auto host = state.workers;
    auto read_level = [host]() { return host->level(); };
    // If the call fails the level stays off, and the page is still answered.
    if (auto got = co_await detail::run_blocking(std::move(read_level))) level = *got;
  }
  // Any other value, or none, means a television.
  const bool headset = query->screen == "headset";
  co_return json_answer(to_json(build_detail(*title, children, level, headset)));
}

asio::awaitable<http::Response> next(const ApiState& state, http::Request& req) {
  auto key = valid_key(req.param("id").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  auto title = co_await load(state, *key);
  if (!title) co_return std::move(title.error()).into_response();

  json::Value answer = json::Value::object();
  // Set first so that each successful answer has the key, with null meaning that nothing follows.
  answer["next"] = nullptr;
  if (title->type != "episode" || !title->grandparent_rating_key) co_return json_answer(answer);
  // The show's key comes from Plex: it must pass the same check before it becomes a path.
  const auto show = RemoteKey::parse(*title->grandparent_rating_key);
  if (!show) co_return json_answer(answer);
  // The list spans the whole show rather than one season, so the last episode of a season can lead
  // on to the next season.
  auto listed = co_await state.plex->container("/library/metadata/" + show->text() + "/allLeaves");
  if (!listed) co_return plex_error(listed.error()).into_response();
  auto episodes = std::move(listed->metadata);
  server::plex::order::by_number(episodes);
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (episodes[i].rating_key != key->text()) continue;
    // The last episode has no successor and leaves null, as does an episode that is not in the
    // list.
    if (i + 1 < episodes.size()) answer["next"] = to_json(map::card(episodes[i + 1], false));
    break;
  }
  co_return json_answer(answer);
}

}  // namespace keel::server::api::plex
