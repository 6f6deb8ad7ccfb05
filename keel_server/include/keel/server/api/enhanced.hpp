#pragma once

// The worker road of the enhanced-stream routes: each request is checked, forwarded to the
// enhancer worker of one slot, and the worker's answer (or its failure) becomes the client's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/request_helpers.hpp"
#include "keel/server/enhancer/worker_answer.hpp"
#include "keel/server/platform/live_rate.hpp"
#include "keel/server/remote/link_meter.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::enhancer {
class EnhancerHost;
struct Recipe;
}  // namespace keel::server::enhancer

namespace keel::server::platform {
struct DeviceProfile;
}  // namespace keel::server::platform

namespace keel::server::api::enhanced {

inline constexpr std::chrono::seconds kStatusLimit{3};
inline constexpr std::chrono::seconds kLookLimit{3};
inline constexpr std::chrono::seconds kPlaylistLimit{10};
inline constexpr std::chrono::seconds kSegmentLimit{25};

/// The throughput meter of a remote link, as the remote door lends it to the requests it
/// carries.
using LinkMeter = remote::LinkMeter;

/// Request extension of a request carried in by the remote door.
struct RemoteLink {
  std::shared_ptr<LinkMeter> meter;
};

/// The items whose playlist pre-start is in flight: a second pre-start of the same item waits
/// for nothing and starts nothing. Bounded, so a flood of items cannot grow it.
class Prestarts {
 public:
  static constexpr std::size_t kMaxInFlight = 64;
  /// Claims `item`; false when it is claimed already or too many are in flight.
  bool claim(const std::string& item);
  void release(const std::string& item);
  std::size_t in_flight() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> items_;
};

/// The port this server listens on (else the settings' port, else 47800).
std::uint16_t companion_port(const ApiState& state);

/// The tests of `enhanced_item` that the snapshot provides.
StreamGate stream_gate(const core::library::LibrarySnapshot& snapshot);

/// The media playlist from the worker: the item resolved with its slot, "/v1/enhanced/" + id +
/// "/index.m3u8" with the client's query and the rate, 10 s; the worker's answer mapped for
/// the client.
boost::asio::awaitable<tl::expected<transport::http::Response, ApiError>> fetch_playlist(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot,
    std::shared_ptr<enhancer::EnhancerHost> host, std::string item, transport::http::Method method,
    std::string request_uri, std::optional<std::uint32_t> rate, std::uint16_t port);

/// A subtitle file below the item from the worker; its answer unchanged, whatever its status.
boost::asio::awaitable<tl::expected<enhancer::WorkerAnswer, ApiError>> fetch_subs(
    const ApiState& state, std::string item, std::string file, transport::http::Method method,
    std::string request_uri, std::chrono::nanoseconds time_limit);

/// Starts the worker's stream of a master playlist's URL ahead of the client: fetches its
/// index playlist (with "warm=1") on a detached task on `executor` and drops the answer. One
/// pre-start per item at a time. Returns at once; never fails.
void prestart(const ApiState& state, std::string_view master_url,
              boost::asio::any_io_executor executor);

/// GET /v1/enhanced/status ("slot" in the query picks the worker).
boost::asio::awaitable<transport::http::Response> status(const ApiState& state,
                                                         transport::http::Request& req);
/// POST /v1/enhanced/{item_id}/look.
boost::asio::awaitable<transport::http::Response> look(const ApiState& state,
                                                       transport::http::Request& req);
/// GET and HEAD /v1/enhanced/{item_id}/index.m3u8 on the worker road.
boost::asio::awaitable<transport::http::Response> playlist(const ApiState& state,
                                                           transport::http::Request& req);
/// GET and HEAD /v1/enhanced/{item_id}/init.mp4 on the worker road.
boost::asio::awaitable<transport::http::Response> init(const ApiState& state,
                                                       transport::http::Request& req);
/// GET and HEAD /v1/enhanced/{item_id}/seg/{segment} on the worker road.
boost::asio::awaitable<transport::http::Response> segment(const ApiState& state,
                                                          transport::http::Request& req);

/// What one other stream's worker says of its own speed.
struct OwnSpeed {
  double capacity_fps = 0.0;
  double fps = 0.0;
  bool upscaled = false;

  /// Reads a status body: numbers under "capacity_fps" and "fps", true under "upscale"; all
  /// zero and false for a body that is no JSON object. Non-finite numbers count as 0.
  static OwnSpeed from_status(std::string_view body);

  friend bool operator==(const OwnSpeed&, const OwnSpeed&) = default;
};

/// The factors of the capacity rule: the doubles one step below 1.1 and 1.3, not 1.1 and 1.3
/// themselves (a sum of 13 fps beside a capacity of 11 does not fit).
inline constexpr double kNeedFactor = 1.0999999999999999;
inline constexpr double kRoomFactor = 1.2999999999999998;

/// Whether a new stream of `mine` frames per second (24 when unknown or not above 0) fits
/// beside the others: each upscaling with a capacity above 0 and at most 31 fps, and
/// (mine + sum of fps) x `kNeedFactor` <= smallest capacity x `kRoomFactor`. True without
/// other streams.
bool fits_beside(const std::vector<OwnSpeed>& speeds, std::optional<double> mine);

/// Asks the workers of `slots` for their speed (3 s each, one after the other) and decides
/// with `fits_beside`. A slot whose worker does not run is not started to be asked: it counts
/// as not upscaling.
boost::asio::awaitable<bool> second_stream_fits(std::vector<unsigned> slots,
                                                std::optional<double> mine,
                                                enhancer::EnhancerHost& host, std::uint16_t port);

/// The names of the other screens that hold the GPU when `holder` may not start a stream
/// beside them; none when it may. Asks the other workers for their speed only when a slot is
/// free and another screen holds one; a frame rate that is not positive counts as unknown.
/// Runs on the caller's executor.
boost::asio::awaitable<std::optional<std::string>> gpu_held_by_other(
    const ApiState& state, std::optional<std::string_view> holder, std::optional<double> fps,
    std::chrono::steady_clock::time_point now);

/// The one way a play request takes a GPU slot for a worker recipe (not a processor recipe):
/// starts the GPU meter, takes the profile's screen a lease and writes the slot it got into
/// the recipe (0 when none was free). Nothing without GPU leases. Never waits.
void claim_gpu_slot(const ApiState& state, const platform::DeviceProfile& profile,
                    enhancer::Recipe& recipe, std::chrono::steady_clock::time_point now);

/// The slots whose worker runs while no screen holds the slot, slot 0 first: the caller
/// retires them on the blocking pool, so a worker whose stream has ended keeps no GPU memory.
std::vector<unsigned> idle_workers(const ApiState& state,
                                   std::chrono::steady_clock::time_point now);

}  // namespace keel::server::api::enhanced
