/*
 * Takes watched marks and playback positions from a client and passes them on to the title's
 * source. Both handlers check the body, then the key, then the hub, so a malformed request is
 * refused before anything is sent. A watched mark goes through the hub whatever the key; a
 * position goes to Plex as a GET with query parameters, or to Jellyfin as a JSON report when the
 * key is an upstream one. Success is answered with 204 and no body.
 */
#include "keel/server/api/plex/reports.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "keel/core/json.hpp"
#include "keel/core/json_record.hpp"
#include "keel/server/api/json_body.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::api::plex {

namespace asio = boost::asio;
namespace json = core::json;
namespace http = transport::http;

namespace {

constexpr std::array<std::string_view, 1> kWatchedKeys = {"watched"};
constexpr std::array<std::string_view, 3> kTimelineKeys = {"state", "position_sec", "duration_sec"};
// The order has to match TimelineState: reading casts an index here to the enum, and to_text uses
// the enum as an index.
constexpr std::array<std::string_view, 3> kStates = {"playing", "paused", "stopped"};

// The reader gives a number in one of three forms, so both 90 and 90.5 are accepted for a double.
// The range is not checked here; clamping happens on conversion to the sent units.
bool read_f64(json::Reader& r, double& out) {
  json::Reader::Number n;
  if (!r.read_number(n)) return false;
  switch (n.form) {
    case json::Reader::Number::Form::Unsigned:
      out = static_cast<double>(n.u);
      break;
    case json::Reader::Number::Form::Signed:
      out = static_cast<double>(n.i);
      break;
    case json::Reader::Number::Form::Float:
      out = n.d;
      break;
  }
  return true;
}

bool read_state(json::Reader& r, TimelineState& out) {
  // A failed peek compares unequal as well and takes this branch.
  if (r.peek() != json::Reader::Kind::String) {
    r.fail_value("invalid type, expected a string");
    return false;
  }
  std::string text;
  if (!r.read_string(text)) return false;
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (text == kStates[i]) {
      out = static_cast<TimelineState>(i);
      return true;
    }
  }
  r.fail_value(json::unknown_variant(text, kStates));
  return false;
}

// x rounded half away from zero after clamping below at 0, within [0, max].
template <class Int>
Int clamp_round(double x) noexcept {
  // Written as a negation so that NaN ends here too: its comparisons are false, and casting NaN to
  // an integer is undefined.
  if (!(x > 0)) return 0;
  const double r = std::round(x);
  // The largest 64-bit integers have no exact double: for uint64_t the limit rounds up to 2^64,
  // which no longer fits. Comparing with >= returns the maximum there instead of making an
  // undefined cast.
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(r);
}

http::Response no_content() {
  http::Response res;
  res.status = 204;
  return res;
}

http::Response answer(const tl::expected<void, server::plex::PlexError>& sent) {
  if (!sent) return plex_error(sent.error()).into_response();
  return no_content();
}

ApiError no_hub() { return ApiError(ErrorCode::Internal, "the Plex source is not available"); }

}  // namespace

std::string_view to_text(TimelineState state) noexcept {
  return kStates[static_cast<std::size_t>(state)];
}

tl::expected<Watched, http::Response> read_watched(const http::Request& req) {
  Watched body;
  auto read = read_json_body(req, [&body](json::Reader& r) {
    return json::read_record(r, "Watched", kWatchedKeys, 1, 1,
                             [&](std::size_t) { return r.read_bool(body.watched); });
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return body;
}

tl::expected<Timeline, http::Response> read_timeline(const http::Request& req) {
  Timeline body;
  auto read = read_json_body(req, [&body](json::Reader& r) {
    // `k` is an index into kTimelineKeys: 0 is `state`, 1 is `position_sec`, 2 is `duration_sec`.
    return json::read_record(r, "Timeline", kTimelineKeys, 3, 3, [&](std::size_t k) {
      if (k == 0) return read_state(r, body.state);
      return read_f64(r, k == 1 ? body.position_sec : body.duration_sec);
    });
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return body;
}

// Whole milliseconds: 12.3456 seconds gives 12346, and a negative time gives 0.
std::uint64_t plex_millis(double seconds) noexcept {
  return clamp_round<std::uint64_t>(seconds * 1000.0);
}

// A tick is 100 nanoseconds, ten million to the second, so 1.5 seconds gives 15000000.
std::int64_t position_ticks(double seconds) noexcept {
  return clamp_round<std::int64_t>(seconds * 10'000'000.0);
}

std::string timeline_path(std::string_view rating_key, const Timeline& timeline) {
  const std::string key(rating_key);
  // %2F is an encoded slash: for rating key 42 the `key` parameter decodes to
  // /library/metadata/42, next to the bare 42 in `ratingKey`.
  return "/:/timeline?ratingKey=" + key + "&key=%2Flibrary%2Fmetadata%2F" + key +
         "&state=" + std::string(to_text(timeline.state)) +
         "&time=" + std::to_string(plex_millis(timeline.position_sec)) +
         "&duration=" + std::to_string(plex_millis(timeline.duration_sec));
}

asio::awaitable<http::Response> watched(const ApiState& state, http::Request& req) {
  auto body = read_watched(req);
  if (!body) co_return std::move(body.error());
  auto key = valid_key(req.param("id").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  if (!state.plex) co_return no_hub().into_response();
  auto sent = co_await state.plex->set_watched(std::move(*key), body->watched);
  co_return answer(sent);
}

asio::awaitable<http::Response> timeline(const ApiState& state, http::Request& req) {
  auto body = read_timeline(req);
  if (!body) co_return std::move(body.error());
  auto key = valid_key(req.param("id").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  if (!state.plex) co_return no_hub().into_response();
  if (!key->is_upstream()) {
    auto sent = co_await state.plex->command("GET", timeline_path(key->text(), *body));
    co_return answer(sent);
  }
  // Upstream reports need no user id; the duration is not sent.
  json::Value report = json::Value::object();
  // Jellyfin gets its own id from upstream_id(), not the key text that the client sent.
  report["ItemId"] = std::string(key->upstream_id());
  report["PositionTicks"] = position_ticks(body->position_sec);
  std::string path = "/Sessions/Playing/Stopped";
  // Playing and paused share the Progress path and differ in `IsPaused`. A stop goes to its own
  // path with just the id and the position.
  if (body->state != TimelineState::Stopped) {
    path = "/Sessions/Playing/Progress";
    report["IsPaused"] = body->state == TimelineState::Paused;
    report["CanSeek"] = true;
  }
  auto sent =
      co_await state.plex->jellyfin()->send_json("POST", std::move(path), std::move(report));
  co_return answer(sent);
}

}  // namespace keel::server::api::plex
