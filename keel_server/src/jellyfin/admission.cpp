/*
 * Settles how a play request is admitted: reads the client's device key and connection speed from
 * it, reshapes the plan to fit a measured remote connection, and claims a GPU slot for a plan that
 * has a recipe. fit_measured edits the caller's outcome in place, or leaves it as it was when
 * there is no measurement or the CPU path cannot be used. Workers found idle are retired on the
 * blocking pool, so the caller does not wait for them.
 */
#include "keel/server/jellyfin/admission.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>

#include "keel/core/log.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/platform/gpu.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

// Only visible ASCII and tabs: anything else is no header a client meant.
bool plain_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// An off level never qualifies; a shader level also needs its tv flag, the other kinds do not.
bool level_allows_tv(const enhancer::EnhanceLevel& level) {
  return !level.is_off() && (!level.is_shader() || level.shader.tv);
}

}  // namespace

std::optional<std::string> screen_key_of(std::optional<std::string_view> auth) {
  if (!auth) return std::nullopt;
  auto device = platform::device::auth_field(*auth, "DeviceId");
  if (!device || device->empty()) return std::nullopt;
  return device;
}

std::optional<std::string> authorization_text(const http::Request& req) {
  auto auth = req.headers.get("authorization");
  if (!auth) auth = req.headers.get("x-emby-authorization");
  // A value with other characters is dropped whole, without trying the second header.
  if (!auth || !plain_header(*auth)) return std::nullopt;
  return std::string(*auth);
}

std::optional<std::uint64_t> measured_bps(bool remote, const core::json::Value& body,
                                          const QueryMap& query) {
  if (!remote) return std::nullopt;
  if (body.is_object()) {
    const auto it = body.find("MaxStreamingBitrate");
    // A body value of 0 means not measured and does not fall back to the query; a negative or
    // fractional one does.
    if (it != body.end() &&
        (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      const auto v = it->get<std::uint64_t>();
      if (v == 0) return std::nullopt;
      return v;
    }
  }
  const auto n = query.number("maxStreamingBitrate");
  if (!n || *n == 0) return std::nullopt;
  return n;
}

asio::awaitable<void> fit_measured(const api::ApiState& state, enhancer::PlanOutcome& outcome,
                                   const platform::TitleFacts& facts,
                                   const enhancer::EnhanceLevel& level, const MeasuredRequest& ask,
                                   const core::json::Value& body, const QueryMap& query) {
  const auto measured = measured_bps(ask.remote, body, query);
  if (!measured) co_return;
  const bool cpu = ask.gpu_busy || !level_allows_tv(level);
  KEEL_INFO(
      "remote play on a measured connection measured={} source_bps={} busy={} level={} cpu={}",
      *measured, facts.bit_rate_bps.value_or(0), ask.gpu_busy, static_cast<int>(level.kind), cpu);
  if (cpu) {
    if (!state.cpu_streams) co_return;
    auto asking = state.cpu_streams->abilities(api::plex::ffmpeg_path(state));
    const auto abilities = co_await std::move(asking);
    // Video facts that are missing count as not SDR, so the encoder alone is then not enough and
    // tone mapping is required.
    const bool sdr = facts.video && facts.video->hdr == platform::HdrKind::Sdr;
    if (!abilities.encoder || (!abilities.tone_map && !sdr)) co_return;
  }
  enhancer::fit_connection(outcome, facts, *measured, level, 2160, ask.audio, cpu, ask.metered);
}

void claim_slot(const api::ApiState& state, const platform::DeviceProfile& profile,
                enhancer::PlanOutcome& outcome, std::chrono::steady_clock::time_point now) {
  if (enhancer::Recipe* recipe = outcome.plan.recipe(); recipe != nullptr) {
    api::enhanced::claim_gpu_slot(state, profile, *recipe, now);
  }
  // Runs for plans without a recipe too, and after the claim, with the same now for both.
  std::vector<unsigned> idle = api::enhanced::idle_workers(state, now);
  if (idle.empty()) return;
  // host is a shared copy, so it outlives the state if the job runs late.
  asio::post(api::media::blocking_pool(), [host = state.workers, idle = std::move(idle)] {
    for (unsigned slot : idle) host->retire(slot);
  });
}

}  // namespace keel::server::jellyfin
