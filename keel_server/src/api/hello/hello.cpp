#include "keel/server/api/hello.hpp"

#include <optional>

#include "api/blocking.hpp"
#include "keel/core/json.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/remote/hub.hpp"

namespace keel::server::api::hello {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

constexpr std::uint16_t kDefaultPort = 47800;

std::uint16_t tcp_port(const ApiState& state, const core::Settings* settings) {
  if (state.status) {
    const ServerStatus status = state.status->get();
    if (status.address) return status.address->port();
  }
  const std::uint16_t configured = settings ? settings->network.port : 0;
  return configured == 0 ? kDefaultPort : configured;
}

// `enhancer`: what the enhancer host can do; none without a host.
void write_features(core::json::Writer& w,
                    const std::optional<enhancer::EnhancerFeatures>& enhancer, bool plex_linked) {
  w.begin_array();
  for (const char* always :
       {"sse", "progress_sync", "overrides", "patched_serving", "projections", "audio_only"}) {
    w.value(always);
  }
  if (enhancer) {
    if (enhancer->available) w.value("enhanced_hls");
    if (enhancer->interpolates) w.value("enhanced_fi");
    if (enhancer->upscales) w.value("enhanced_sr");
    if (enhancer->shader_upscales) w.value("enhanced_shader");
    if (enhancer->burns_subtitles) w.value("enhanced_pgs");
    if (enhancer->encodes_two_views) w.value("enhanced_mvhevc");
    if (enhancer->upscales) w.value("enhanced_av1");
  }
  if (plex_linked) w.value("plex");
  w.end_array();
}

std::string build_hello(const ApiState& state, const core::Settings& s, std::string_view name,
                        std::uint16_t port, std::optional<std::string_view> node_id,
                        const std::optional<enhancer::EnhancerFeatures>& enhancer,
                        bool plex_linked) {
  std::string out;
  out.reserve(512);
  core::json::Writer w(out);
  w.begin_object();
  w.member("protocol", std::uint32_t{1});
  w.member("app", "Vorelan Server");
  w.member("version", kVersion);
  w.member("server_id", state.server_id);
  w.member("name", name);
  w.member("os", "macos");
  w.key("transports").begin_object();
  w.member("tcp", port);
  w.key("quic").null();
  w.member("alpn", "quillet/1");
  if (node_id) w.member(kNodeIdKey, *node_id);
  w.end_object();
  w.key("features");
  write_features(w, enhancer, plex_linked);
  w.key("library").begin_object();
  w.member("short_clip_under_sec", s.library.hide_short_clips_under_sec);
  w.end_object();
  w.key("recommend").begin_object();
  w.member("streams", std::uint32_t{4});
  w.member("range_mib", std::uint32_t{8});
  w.end_object();
  w.end_object();
  return out;
}

// The last answer this thread built and everything it was built from: clients ask again and
// again, and the answer changes only with these. Per thread, so that the connection loops
// share no lock for it.
struct HelloMemo {
  bool valid = false;
  // Held, so that the address compared stands for the same record.
  std::shared_ptr<const core::Settings> settings;
  std::string server_id;
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> node_id;
  std::optional<enhancer::EnhancerFeatures> enhancer;
  bool plex = false;
  // Shared with the answers that carry it, so an answer copies nothing.
  std::shared_ptr<const std::string> body;
};

// The watched values as this thread last read them, read again only once their channel sent
// another: reading takes the channel's lock, which every connection loop would share.
struct WatchedReads {
  std::optional<core::WatchReceiver<std::shared_ptr<const core::Settings>>> settings_rx;
  std::uint64_t settings_version = 0;
  std::shared_ptr<const core::Settings> settings;
  // Held, so that the channel compared stands for the same channel.
  std::optional<core::WatchReceiver<ServerStatus>> status_rx;
  std::uint64_t status_version = 0;
  std::uint16_t port = 0;
  bool valid = false;
};

template <class Receiver>
bool still_read(const std::optional<Receiver>& held, std::uint64_t held_version,
                const std::optional<Receiver>& now) {
  if (held.has_value() != now.has_value()) return false;
  return !now || (held->same_channel(*now) && held_version == now->version());
}

const WatchedReads& watched_reads(const ApiState& state) {
  thread_local WatchedReads reads;
  if (reads.valid && still_read(reads.settings_rx, reads.settings_version, state.settings) &&
      still_read(reads.status_rx, reads.status_version, state.status)) {
    return reads;
  }
  reads.valid = false;
  // Each version before its value: a send in between is seen as a change next time.
  reads.settings_rx = state.settings;
  reads.settings_version = state.settings ? state.settings->version() : 0;
  reads.settings = state.settings ? state.settings->get() : nullptr;
  reads.status_rx = state.status;
  reads.status_version = state.status ? state.status->version() : 0;
  reads.port = tcp_port(state, reads.settings.get());
  reads.valid = true;
  return reads;
}

std::shared_ptr<const std::string> hello_body(
    const ApiState& state, const std::optional<enhancer::EnhancerFeatures>& enhancer) {
  const WatchedReads& reads = watched_reads(state);
  const std::shared_ptr<const core::Settings>& settings = reads.settings;
  // Built once: a settings record is large, and this answer is asked for often.
  static const core::Settings defaults;
  const core::Settings& s = settings ? *settings : defaults;

  const std::string_view name =
      s.network.device_name ? std::string_view(*s.network.device_name) : state.machine_name;
  // The identity is made with the hub and kept for its life: its text is read in place.
  std::optional<std::string_view> node_id;
  if (state.remote && state.remote->identity()) node_id = state.remote->identity()->public_text();
  const std::uint16_t port = reads.port;
  const bool plex = state.plex && state.plex->is_linked();

  thread_local HelloMemo memo;
  const bool same = memo.valid && memo.settings == settings && memo.port == port &&
                    memo.plex == plex && memo.enhancer == enhancer &&
                    memo.node_id.has_value() == node_id.has_value() &&
                    (!node_id || *memo.node_id == *node_id) && memo.server_id == state.server_id &&
                    memo.name == name;
  if (!same) {
    memo.valid = false;
    memo.body = std::make_shared<const std::string>(
        build_hello(state, s, name, port, node_id, enhancer, plex));
    memo.settings = settings;
    memo.server_id = state.server_id;
    memo.name = name;
    memo.port = port;
    memo.node_id = node_id ? std::optional<std::string>(*node_id) : std::nullopt;
    memo.enhancer = enhancer;
    memo.plex = plex;
    memo.valid = true;
  }
  return memo.body;
}

}  // namespace

std::string hello_json(const ApiState& state) {
  std::optional<enhancer::EnhancerFeatures> enhancer;
  if (state.workers) enhancer = state.workers->features();
  return *hello_body(state, enhancer);
}

std::string server_time_ns(const ApiState& state) {
  return std::to_string(state.clock ? state.clock->now_ns() : 0);
}

asio::awaitable<http::Response> get_hello(const ApiState& state, http::Request&) {
  // Without an enhancer, or once its features are known, nothing here blocks, and a hop to the
  // blocking pool and back would cost more than the answer.
  if (!state.workers) co_return http::Response::json(hello_body(state, std::nullopt));
  if (auto known = state.workers->known_features()) {
    co_return http::Response::json(hello_body(state, known));
  }
  // Finding them looks at the enhancer's program and may run its probe once: that waits on
  // the blocking pool.
  auto building = detail::run_blocking([&state] { return hello_json(state); });
  auto body = co_await std::move(building);
  if (!body) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  co_return http::Response::json(std::move(*body));
}

asio::awaitable<http::Response> get_ping(const ApiState& state, http::Request&) {
  http::Response res;
  res.status = 204;
  res.headers.add("x-server-time-ns", server_time_ns(state));
  co_return res;
}

}  // namespace keel::server::api::hello
