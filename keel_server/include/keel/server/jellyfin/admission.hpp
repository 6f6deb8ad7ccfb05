#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/enhancer/planner.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/server/platform/device.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// Whether an enhanced stream may start beside the others on the GPU, what a measured remote
/// link does to its plan, and which worker slot it takes. Nothing here fails a request.
namespace keel::server::jellyfin {

/// The key a screen holds its GPU slot and its screens entry under: the DeviceId of `auth`
/// (the authorization text already checked by the caller), so a TV that signs in again keeps
/// its own slot. None without one ("unnamed"). The access token never takes part.
std::optional<std::string> screen_key_of(std::optional<std::string_view> auth);

/// The authorization text of a request: "authorization", else "x-emby-authorization"; a value
/// with a byte that is neither visible ASCII nor a tab counts as absent (and the other header
/// is then not looked at).
std::optional<std::string> authorization_text(const transport::http::Request& req);

/// The bit rate a remote client measured: the body's whole "MaxStreamingBitrate", else the
/// query's "maxStreamingBitrate" as an unsigned decimal; none off the remote door and for 0.
std::optional<std::uint64_t> measured_bps(bool remote, const core::json::Value& body,
                                          const QueryMap& query);

/// What `fit_measured` reads of the request besides the plan.
struct MeasuredRequest {
  bool remote = false;
  bool metered = false;
  bool gpu_busy = false;
  std::uint64_t audio = 0;
};

/// Fits the plan to a measured remote connection (a bit-rate ladder); leaves it alone off the
/// remote door, without a measure, or when a processor stream cannot be made.
boost::asio::awaitable<void> fit_measured(const api::ApiState& state,
                                          enhancer::PlanOutcome& outcome,
                                          const platform::TitleFacts& facts,
                                          const enhancer::EnhanceLevel& level,
                                          const MeasuredRequest& ask, const core::json::Value& body,
                                          const QueryMap& query);

/// Takes a GPU slot for an enhanced plan that is no processor recipe and writes it into the
/// recipe (0 when none was had); then retires idle workers in the background. Never waits.
void claim_slot(const api::ApiState& state, const platform::DeviceProfile& profile,
                enhancer::PlanOutcome& outcome, std::chrono::steady_clock::time_point now);

}  // namespace keel::server::jellyfin
