/*
 * Passes enhanced-stream requests on to GPU workers, one per slot, and turns their replies into
 * client answers. The handlers resolve the item against a library snapshot, which gives the
 * worker's id and slot, rebuild the worker's path with the client's query, and then ask through
 * the EnhancerHost. Playlists are fetched whole, while init files and segments are streamed.
 * Live-rate control may add a rate to the path, and GPU leases record which screen holds which
 * slot. Further functions pre-start streams and judge whether a second stream fits beside the
 * running ones.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <utility>

#include "enhancer/api/unsigned.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/router.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/link.hpp"
#include "keel/server/enhancer/recipe.hpp"
#include "keel/server/enhancer/replies.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/device.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/gpu_meter.hpp"
#include "keel/server/platform/live_rate.hpp"

namespace keel::server::api::enhanced {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using Answer = tl::expected<http::Response, ApiError>;
using Instant = std::chrono::steady_clock::time_point;

std::string_view query_of(std::string_view uri) {
  const auto q = uri.find('?');
  return q == std::string_view::npos ? std::string_view{} : uri.substr(q + 1);
}

// Falls back to an empty snapshot when there is no library or it has none yet. Callers therefore
// dereference the result unchecked, and a lookup in it simply finds no item.
std::shared_ptr<const core::library::LibrarySnapshot> snapshot_of(const ApiState& state) {
  if (state.library) {
    if (auto snap = state.library->snapshot()) return snap;
  }
  return core::library::LibrarySnapshot::empty_at(0, 0);
}

// A missing host goes through the same mapping as a worker's own errors, so the client gets the
// same kind of answer for both.
ApiError no_workers() {
  return map_enhancer_error(enhancer::EnhancerError::unavailable("no Sheenvale found"));
}

// The adaptive rate's two keys, when both read as numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> adaptive(std::string_view query) {
  // Both keys are needed; with only one of them the request is passed on without a rate.
  auto first = query_number(query, "first");
  auto abr = query_number(query, "abr");
  if (!first || !abr) return std::nullopt;
  return std::make_pair(*first, *abr);
}

// One worker request and its answer for the client.
asio::awaitable<Answer> ask(std::shared_ptr<enhancer::EnhancerHost> host, unsigned slot,
                            std::uint16_t port, std::chrono::nanoseconds limit, http::Method method,
                            std::string path, std::optional<std::string> range,
                            http::Method answer_method, std::string_view default_type) {
  // The two methods are separate: `method` goes to the worker, while `answer_method` shapes the
  // reply built for the client.
  if (!host) co_return tl::unexpected(no_workers());
  auto asking = host->request(slot, port, limit, method, std::move(path), std::move(range));
  auto reply = co_await std::move(asking);
  if (!reply) co_return tl::unexpected(map_enhancer_error(reply.error()));
  co_return into_api_response(std::move(*reply), answer_method, default_type);
}

// A segment request: a successful body is passed on while it arrives, so a segment costs one
// piece of memory, not the whole segment, and reaches the client without waiting for its end.
asio::awaitable<Answer> ask_streamed(std::shared_ptr<enhancer::EnhancerHost> host, unsigned slot,
                                     std::uint16_t port, http::Method method, std::string path,
                                     std::optional<std::string> range) {
  if (!host) co_return tl::unexpected(no_workers());
  auto asking =
      host->request_stream(slot, port, kSegmentLimit, method, std::move(path), std::move(range));
  auto reply = co_await std::move(asking);
  if (!reply) co_return tl::unexpected(map_enhancer_error(reply.error()));
  // Without a remaining body the head is the complete reply and is converted directly.
  if (!reply->rest) co_return into_api_response(std::move(reply->head), method, "video/mp4");
  // The headers as for HEAD (the worker's stated length), then the streamed body.
  auto answer = into_api_response(std::move(reply->head), http::Method::Head, "video/mp4");
  if (answer) answer->body = http::Body::stream(std::move(reply->rest));
  co_return answer;
}

// The one place where an Answer becomes a response, so handlers can pass errors and replies alike.
http::Response respond(Answer answer) {
  if (!answer) return std::move(answer.error()).into_response();
  return std::move(*answer);
}

// The client's Range value, passed on unchanged. One the worker link cannot carry is the
// client's fault, answered before the worker is asked (not as the worker's silence).
tl::expected<std::optional<std::string>, ApiError> range_of(const http::Request& req) {
  const auto r = req.headers.get("Range");
  if (!r) return std::nullopt;
  // Length is tested before form, so an overlong value answers 416 even when it is malformed too;
  // a value of acceptable length but bad form answers 400.
  if (r->size() > enhancer::kRangeValueLimit) {
    return tl::unexpected(
        ApiError(ErrorCode::RangeNotSatisfiable, "the requested range is outside the file"));
  }
  if (!enhancer::passable_range(*r)) {
    return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed range header"));
  }
  return std::string(*r);
}

// The "slot" of a status query: a number below 2 picks that slot; anything else slot 0. The
// query must read as key=value pairs with valid escapes.
tl::expected<unsigned, ApiError> status_slot(std::string_view query) {
  std::optional<std::string> slot;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string raw_key(piece.substr(0, eq));
      std::string raw_value(eq == std::string_view::npos ? std::string_view{}
                                                         : piece.substr(eq + 1));
      // Plus signs become spaces before percent-decoding. In the other order a "%2B" would first
      // turn into "+" and then wrongly into a space.
      for (auto* s : {&raw_key, &raw_value}) {
        for (char& c : *s) {
          if (c == '+') c = ' ';
        }
      }
      auto key = percent_decode(raw_key);
      auto value = percent_decode(raw_value);
      if (!key || !value) {
        return tl::unexpected(
            ApiError(ErrorCode::BadRequest, "Failed to deserialize query string"));
      }
      // A repeated key overwrites the earlier value, so "slot=0&slot=1" asks slot 1. Every pair is
      // decoded, so a bad escape in an unrelated key also refuses the request.
      if (*key == "slot") slot = std::move(*value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!slot) return 0u;
  // A "+" was read as a space above; the number keeps its leading "+" here.
  std::string text = *slot;
  if (!text.empty() && text.front() == ' ') text.front() = '+';
  const auto n = detail::parse_unsigned(text, UINT64_MAX);
  // "1" gives slot 1, while "7" or "abc" gives slot 0 and no error.
  return n && *n < 2 ? static_cast<unsigned>(*n) : 0u;
}

}  // namespace

// True means that the caller now owns the item's entry and must release it. False means that the
// item is already in flight or that the limit is reached. Test and insert share one lock, so two
// callers cannot both claim the same item.
bool Prestarts::claim(const std::string& item) {
  std::lock_guard lock(mutex_);
  if (items_.size() >= kMaxInFlight) return false;
  return items_.insert(item).second;
}

void Prestarts::release(const std::string& item) {
  std::lock_guard lock(mutex_);
  // Erasing an item that is not in the set does nothing, so a release without a claim is harmless.
  items_.erase(item);
}

std::size_t Prestarts::in_flight() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Collects the port actually being listened on, if the status knows one, and the configured port,
// with 0 when there are no settings. The two-argument overload chooses between them.
std::uint16_t companion_port(const ApiState& state) {
  std::optional<std::uint16_t> listening;
  if (state.status) {
    const auto status = state.status->get();
    if (status.address) listening = status.address->port();
  }
  std::uint16_t configured = 0;
  if (state.settings) {
    if (auto s = state.settings->get()) configured = s->network.port;
  }
  return companion_port(listening, configured);
}

StreamGate stream_gate(const core::library::LibrarySnapshot& snapshot) {
  // Both functions hold the snapshot by reference, so the snapshot has to outlive the gate. The
  // callers here use the gate within the same expression, while their frame keeps the snapshot
  // alive.
  return StreamGate{
      [&snapshot](const core::dto::ItemRecord& item) { return snapshot.plays_off_headset(item); },
      [&snapshot](const core::dto::PartRecord& part) {
        const auto* entry = snapshot.part_entry(part.id);
        return entry != nullptr && entry->media.has_value();
      }};
}

// Takes everything by value, including shared ownership of snapshot and host, so that it can also
// run from a detached pre-start after the request that caused it has ended. The ids and the query
// are checked before the worker is contacted.
asio::awaitable<Answer> fetch_playlist(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot,
    std::shared_ptr<enhancer::EnhancerHost> host, std::string item, http::Method method,
    std::string request_uri, std::optional<std::uint32_t> rate, std::uint16_t port) {
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return tl::unexpected(std::move(resolved.error()));
  auto path = with_query("/v1/enhanced/" + resolved->first + "/index.m3u8", request_uri);
  if (!path) co_return tl::unexpected(std::move(path.error()));
  auto asking =
      ask(std::move(host), resolved->second, port, kPlaylistLimit, method,
          with_rate(std::move(*path), rate), std::nullopt, method, "application/vnd.apple.mpegurl");
  co_return co_await std::move(asking);
}

// Returns the worker's raw answer, not a finished response, so the caller can still work on the
// body. The caller also sets the time limit. `state` is held by reference and must stay alive
// until the coroutine ends.
asio::awaitable<tl::expected<enhancer::WorkerAnswer, ApiError>> fetch_subs(
    const ApiState& state, std::string item, std::string file, http::Method method,
    std::string request_uri, std::chrono::nanoseconds time_limit) {
  const auto snapshot = snapshot_of(state);
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return tl::unexpected(std::move(resolved.error()));
  auto path = with_query("/v1/enhanced/" + resolved->first + "/" + file, request_uri);
  if (!path) co_return tl::unexpected(std::move(path.error()));
  if (!state.workers) co_return tl::unexpected(no_workers());
  auto asking = state.workers->request(resolved->second, companion_port(state), time_limit, method,
                                       std::move(*path), std::nullopt);
  auto reply = co_await std::move(asking);
  if (!reply) co_return tl::unexpected(map_enhancer_error(reply.error()));
  co_return std::move(*reply);
}

namespace {

asio::awaitable<void> prestart_fetch(std::shared_ptr<const core::library::LibrarySnapshot> snapshot,
                                     std::shared_ptr<enhancer::EnhancerHost> host,
                                     std::shared_ptr<Prestarts> flights, std::string item,
                                     std::string uri, std::uint16_t port) {
  // The item is copied into the fetch because its name is needed again for the release at the end.
  auto fetching = fetch_playlist(std::move(snapshot), std::move(host), item, http::Method::Get,
                                 std::move(uri), std::nullopt, port);
  auto answer = co_await std::move(fetching);
  // Nobody waits for this result, so a failure is only logged. The item is released after success
  // and failure alike, which allows a later pre-start of it.
  if (!answer) KEEL_DEBUG("enhanced stream pre-start error={}", answer.error().message);
  if (flights) flights->release(item);
}

}  // namespace

// Asks the worker for a stream's playlist before the client does, without waiting for the answer.
// "/v1/enhanced/abc/master.m3u8?first=1" becomes "/v1/enhanced/abc/index.m3u8?first=1&warm=1", and
// the item is "abc". An address of any other shape is ignored without an error.
void prestart(const ApiState& state, std::string_view master_url, asio::any_io_executor executor) {
  std::string url(master_url);
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "warm=1";
  if (const auto at = url.find("/master.m3u8"); at != std::string::npos) {
    // 12 is the length of "/master.m3u8", so exactly that name is replaced and the query behind it
    // stays.
    url.replace(at, 12, "/index.m3u8");
  }
  const std::string_view path = std::string_view(url).substr(0, url.find('?'));
  constexpr std::string_view kHead = "/v1/enhanced/";
  constexpr std::string_view kTail = "/index.m3u8";
  // The size test comes first and also rules out an empty item: a path made of head and tail alone
  // has exactly the summed length and is refused.
  if (path.size() <= kHead.size() + kTail.size() || !path.starts_with(kHead) ||
      !path.ends_with(kTail)) {
    return;
  }
  std::string item(path.substr(kHead.size(), path.size() - kHead.size() - kTail.size()));
  if (item.find('/') != std::string::npos) return;
  // The claim is the last test, because prestart_fetch is what releases it; a return after this
  // point would leave the item claimed. Without a Prestarts object, repeated pre-starts are not
  // held back.
  if (state.prestarts && !state.prestarts->claim(item)) return;
  // Everything taken from `state` is read now and handed over by value, so the detached coroutine
  // keeps no reference to it.
  asio::co_spawn(executor,
                 prestart_fetch(snapshot_of(state), state.workers, state.prestarts, item,
                                std::move(url), companion_port(state)),
                 asio::detached);
}

// Names no item, so the slot comes from the query. The worker is asked with GET whatever the
// client's method was.
asio::awaitable<http::Response> status(const ApiState& state, http::Request& req) {
  auto slot = status_slot(req.query().value_or(""));
  if (!slot) co_return std::move(slot.error()).into_response();
  auto asking = ask(state.workers, *slot, companion_port(state), kStatusLimit, http::Method::Get,
                    "/v1/enhanced/status", std::nullopt, http::Method::Get, "application/json");
  co_return respond(co_await std::move(asking));
}

// Resolves the item and fetches the worker's "look" reply whole, with plain text as the type to
// fall back on.
asio::awaitable<http::Response> look(const ApiState& state, http::Request& req) {
  const auto snapshot = snapshot_of(state);
  const std::string item(req.param("item_id").value_or(""));
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  auto path = with_query("/v1/enhanced/" + resolved->first + "/look", req.target);
  if (!path) co_return std::move(path.error()).into_response();
  auto asking = ask(state.workers, resolved->second, companion_port(state), kLookLimit, req.method,
                    std::move(*path), std::nullopt, req.method, "text/plain");
  co_return respond(co_await std::move(asking));
}

asio::awaitable<http::Response> playlist(const ApiState& state, http::Request& req) {
  const auto snapshot = snapshot_of(state);
  const std::string item(req.param("item_id").value_or(""));
  // Resolved before the rate control sees the item, so only real items get an entry.
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  // The rate stays empty when the request lacks the adaptive keys or there is no rate control, and
  // the worker then gets the path with no rate from here.
  std::optional<std::uint32_t> rate;
  if (auto keys = adaptive(query_of(req.target)); keys && state.live_rates) {
    rate = state.live_rates->playlist(item, keys->first, keys->second,
                                      std::chrono::steady_clock::now());
  }
  // fetch_playlist resolves the item again; it gets the same snapshot, so both lookups see the
  // same library.
  auto fetching = fetch_playlist(snapshot, state.workers, item, req.method, req.target, rate,
                                 companion_port(state));
  co_return respond(co_await std::move(fetching));
}

asio::awaitable<http::Response> init(const ApiState& state, http::Request& req) {
  const auto snapshot = snapshot_of(state);
  const std::string item(req.param("item_id").value_or(""));
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  auto path = with_query("/v1/enhanced/" + resolved->first + "/init.mp4", req.target);
  if (!path) co_return std::move(path.error()).into_response();
  // The Range value is checked before the worker is asked, so a bad one costs no worker request.
  auto range = range_of(req);
  if (!range) co_return std::move(range.error()).into_response();
  auto asking = ask_streamed(state.workers, resolved->second, companion_port(state), req.method,
                             std::move(*path), std::move(*range));
  co_return respond(co_await std::move(asking));
}

// Besides passing the segment on, this keeps three things up to date: the slot's GPU lease, the
// rate chosen for the item, and the meter of a remote link. One `now` is used for the lease, the
// link reading and the rate, so they agree on the time.
asio::awaitable<http::Response> segment(const ApiState& state, http::Request& req) {
  const auto now = std::chrono::steady_clock::now();
  const std::string item(req.param("item_id").value_or(""));
  // The slot is read from the item's own name, so the lease is refreshed before the library lookup
  // and also when the request is refused further down.
  if (state.gpu_leases) state.gpu_leases->refresh(split_slot(item).second, now);
  const RemoteLink* link = req.extensions.get<RemoteLink>();
  // Null for a request that carries no RemoteLink; the rate control then gets an empty reading and
  // nothing is metered.
  LinkMeter* meter = link ? link->meter.get() : nullptr;

  const auto snapshot = snapshot_of(state);
  auto resolved = enhanced_item(*snapshot, item, stream_gate(*snapshot));
  if (!resolved) co_return std::move(resolved.error()).into_response();
  auto n = parse_segment(req.param("segment").value_or(""));
  if (!n) co_return std::move(n.error()).into_response();
  std::optional<std::uint32_t> rate;
  if (auto keys = adaptive(query_of(req.target)); keys && state.live_rates) {
    const platform::LinkReading reading = meter ? meter->reading(now) : platform::LinkReading{};
    // The rate control sees the segment number only after it has been parsed and the item
    // resolved, so malformed requests do not reach it.
    rate = state.live_rates->segment(item, keys->first, keys->second, *n, reading, now);
  }
  auto path = with_query("/v1/enhanced/" + resolved->first + "/seg/" + std::to_string(*n) + ".m4s",
                         req.target);
  if (!path) co_return std::move(path.error()).into_response();
  auto range = range_of(req);
  if (!range) co_return std::move(range.error()).into_response();
  auto asking = ask_streamed(state.workers, resolved->second, companion_port(state), req.method,
                             with_rate(std::move(*path), rate), std::move(*range));
  auto answer = co_await std::move(asking);
  // Only a GET sends a body, and only a stream under rate control needs its link measured, so
  // other requests leave the meter alone.
  if (answer && meter && rate && req.method == http::Method::Get) {
    std::uint64_t bytes = 0;
    if (auto len = answer->headers.get("Content-Length")) {
      // A missing or unreadable length is reported as 0 bytes. The figure comes from the header
      // because the body may still be arriving from the worker.
      bytes = detail::parse_unsigned(*len, UINT64_MAX).value_or(0);
    }
    meter->sending(bytes);
  }
  co_return respond(std::move(answer));
}

// Reads a worker's status reply leniently. Text that does not parse, or is not a JSON object,
// gives a default OwnSpeed, and a missing, non-numeric or non-finite number reads as 0.
OwnSpeed OwnSpeed::from_status(std::string_view body) {
  OwnSpeed s;
  // The last argument turns off exceptions: a parse failure comes back as a discarded value, which
  // the next test catches.
  auto value = core::json::Value::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return s;
  const auto number = [&](const char* key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return 0.0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
  };
  s.capacity_fps = number("capacity_fps");
  s.fps = number("fps");
  auto up = value.find("upscale");
  // Only a real JSON true counts; a number or a string under this key reads as not upscaled.
  s.upscaled = up != value.end() && up->is_boolean() && up->get<bool>();
  return s;
}

// Decides whether one more stream fits beside those already running. An unknown or unusable frame
// rate for the new stream counts as 24. With no other stream it fits at once; otherwise the frame
// rates of all streams together are weighed against the slowest reported capacity.
bool fits_beside(const std::vector<OwnSpeed>& speeds, std::optional<double> mine) {
  const double own = mine && std::isfinite(*mine) && *mine > 0 ? *mine : 24.0;
  if (speeds.empty()) return true;
  double sum = 0.0;
  double smallest = speeds.front().capacity_fps;
  for (const auto& s : speeds) {
    // Any single stream can refuse the whole: one without a known capacity, one that is not
    // upscaled, or one above 31 frames per second. The negated comparison also catches NaN.
    if (!(s.capacity_fps > 0) || !s.upscaled || s.fps > 31) return false;
    sum += s.fps;
    smallest = std::min(smallest, s.capacity_fps);
  }
  // With own = 24, others at 24 and 30, and capacities of 200 and 150, this compares 78 *
  // kNeedFactor with 150 * kRoomFactor.
  return (own + sum) * kNeedFactor <= smallest * kRoomFactor;
}

// Asks the running workers one after another for their status, so the wait can add up to one time
// limit per slot. `host` is held by reference and has to outlive that wait.
asio::awaitable<bool> second_stream_fits(std::vector<unsigned> slots, std::optional<double> mine,
                                         enhancer::EnhancerHost& host, std::uint16_t port) {
  std::vector<OwnSpeed> speeds;
  const auto running = host.running_slots();
  for (unsigned slot : slots) {
    OwnSpeed s;
    // A worker that ended is not started again only to be asked how fast it is.
    if (std::find(running.begin(), running.end(), slot) != running.end()) {
      auto asking = host.request(slot, port, kStatusLimit, http::Method::Get, "/v1/enhanced/status",
                                 std::nullopt);
      auto reply = co_await std::move(asking);
      if (reply) s = OwnSpeed::from_status(reply->body);
    }
    // A slot that is not running or gave no reply is still added, with default values, so the
    // check sees as many streams as there are slots.
    speeds.push_back(s);
  }
  const bool fits = fits_beside(speeds, mine);
  std::string text;
  for (const auto& s : speeds) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{{capacity_fps: {}, fps: {}, upscaled: {}}}", s.capacity_fps, s.fps,
                        s.upscaled);
  }
  KEEL_INFO("a second enhanced stream: capacity check speeds=[{}] fps={} fits={}", text,
            mine && *mine > 0 ? *mine : 24.0, fits);
  co_return fits;
}

// Returns whatever the leases report as the other holder, or none when there are no leases at all.
// The workers are asked for their speed only if the leases say that room is needed, because that
// costs a request to each running one; otherwise `fits` stays false. `holder` is a view and must
// stay valid across the wait.
asio::awaitable<std::optional<std::string>> gpu_held_by_other(
    const ApiState& state, std::optional<std::string_view> holder, std::optional<double> fps,
    std::chrono::steady_clock::time_point now) {
  if (!state.gpu_leases) co_return std::nullopt;
  bool fits = false;
  if (state.workers && state.gpu_leases->needs_room(holder, now)) {
    // Drops zero, negative and NaN rates, so that the capacity check falls back to its default of
    // 24.
    if (fps && !(*fps > 0)) fps.reset();
    auto checking = second_stream_fits(state.gpu_leases->others(holder, now), fps, *state.workers,
                                       companion_port(state));
    fits = co_await std::move(checking);
  }
  co_return state.gpu_leases->held_by_other(holder, now, fits);
}

// Takes a lease for this device and writes the slot into the recipe, which is changed in place. A
// recipe for the CPU needs no lease and is left as it is.
void claim_gpu_slot(const ApiState& state, const platform::DeviceProfile& profile,
                    enhancer::Recipe& recipe, std::chrono::steady_clock::time_point now) {
  if (recipe.cpu || !state.gpu_leases) return;
  if (state.gpu_meter) state.gpu_meter->start();
  // These views point into `profile`, so they are valid only as long as the profile is. A device
  // without an id or name is passed on as none.
  const auto holder = profile.id ? std::optional<std::string_view>(*profile.id) : std::nullopt;
  const auto label = profile.name ? std::optional<std::string_view>(*profile.name) : std::nullopt;
  const auto taken = state.gpu_leases->take(holder, label, now);
  // When no lease was granted the recipe still gets a definite slot, 0, and keeps no value from
  // before.
  recipe.slot = taken.taken ? taken.slot : 0;
}

// Lists slots that have no active lease but whose worker is still alive. Both conditions are
// needed: an idle slot whose worker has ended has nothing running to report.
std::vector<unsigned> idle_workers(const ApiState& state,
                                   std::chrono::steady_clock::time_point now) {
  std::vector<unsigned> out;
  if (!state.gpu_leases || !state.workers) return out;
  for (unsigned slot : state.gpu_leases->idle_slots(now)) {
    if (state.workers->is_worker_alive(slot)) out.push_back(slot);
  }
  return out;
}

}  // namespace keel::server::api::enhanced
