#include "keel/server/jellyfin_source/linking.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/server/jellyfin_source/requests.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using plex::PlexError;
using plex::PlexErrorKind;

constexpr std::string_view kVorelanTag = "766f726c";

std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = json::lenient::member(v, key);
  if (m == nullptr) return std::nullopt;
  return json::lenient::get_string(*m);
}

std::optional<QuickConnectCode> code_of(const std::optional<PendingQuickConnect>& pending,
                                        std::int64_t now_ms) {
  if (!pending) return std::nullopt;
  const std::int64_t left = pending->deadline_ms > now_ms ? pending->deadline_ms - now_ms : 0;
  return QuickConnectCode{pending->code, pending->address, static_cast<std::uint64_t>(left / 1000)};
}

}  // namespace

json::Value to_json(const QuickConnectCode& code) {
  json::Value v = json::Value::object();
  v["code"] = code.code;
  v["address"] = code.address;
  v["expires_sec"] = code.expires_sec;
  return v;
}

json::Value to_json(const JellyfinStatus& status) {
  json::Value v = json::Value::object();
  v["linked"] = status.linked;
  v["account"] = json::or_null(status.account);
  if (status.server) {
    json::Value s = json::Value::object();
    s["name"] = status.server->name;
    s["address"] = status.server->address;
    s["version"] = json::or_null(status.server->version);
    s["reachable"] = status.server->reachable;
    v["server"] = std::move(s);
  } else {
    v["server"] = nullptr;
  }
  v["linking"] = status.linking ? to_json(*status.linking) : json::Value(nullptr);
  v["message"] = json::or_null(status.message);
  return v;
}

std::string not_a_server(std::string_view address) {
  return std::string(address) + " is not a Jellyfin server.";
}

bool is_vorelan_id(std::string_view id) noexcept {
  return core::ascii::starts_with_ci(id, kVorelanTag);
}

std::string client_text(const PlexError& error) {
  if (error.kind == PlexErrorKind::Failed) return error.message;
  return "Jellyfin: " + error.text();
}

asio::awaitable<tl::expected<json::Value, PlexError>> fetch_json(
    const JellyfinSource& source, std::string method, std::string url,
    std::optional<json::Value> body, std::chrono::milliseconds time_out) {
  std::optional<std::string> bytes;
  if (body) bytes = json::write_compact(*body);
  auto built = source.request(method, url, std::nullopt, std::move(bytes));
  if (!built) co_return tl::make_unexpected(built.error());
  HttpRequest req = std::move(*built);
  auto answer = co_await send_timed(source, std::move(req), time_out);
  if (!answer) co_return tl::make_unexpected(answer.error());
  HttpResponse a = std::move(*answer);
  co_return co_await read_json(std::move(a));
}

asio::awaitable<tl::expected<json::Value, PlexError>> check_address(
    const JellyfinSource& source, std::string address, std::chrono::milliseconds time_out) {
  auto info =
      co_await fetch_json(source, "GET", address + "/System/Info/Public", std::nullopt, time_out);
  if (!info) co_return tl::make_unexpected(info.error());
  const auto id = text_of(*info, "Id");
  if (!info->is_object() || !id || id->empty()) {
    co_return tl::make_unexpected(PlexError::failed(not_a_server(address)));
  }
  if (is_vorelan_id(*id)) co_return tl::make_unexpected(PlexError::failed(std::string(kIsVorelan)));
  co_return std::move(*info);
}

asio::awaitable<tl::expected<json::Value, PlexError>> probe_address(const JellyfinSource& source,
                                                                    std::string address) {
  auto info = co_await check_address(source, address, kProbeTimeout);
  if (!info && (info.error().kind == PlexErrorKind::Status ||
                info.error().kind == PlexErrorKind::Unreadable)) {
    co_return tl::make_unexpected(PlexError::failed(not_a_server(address)));
  }
  co_return info;
}

asio::awaitable<JellyfinStatus> refresh_status(const JellyfinSource& source) {
  LinkSnapshot snap = source.snapshot();
  JellyfinStatus status;
  status.linking = code_of(snap.pending, source.clock().monotonic_ms());
  status.message = std::move(snap.message);
  if (!snap.saved) co_return status;
  const Saved& saved = *snap.saved;
  auto answer = co_await source.get_body("/System/Info");
  if (!answer && !status.message) {
    status.message = answer.error().kind == PlexErrorKind::Status && answer.error().status == 401
                         ? std::string(
                               "Jellyfin no longer accepts this PC's sign-in (it was signed out in "
                               "Jellyfin's Devices). Unlink and sign in again.")
                         : "The Jellyfin server " + saved.server_name + " did not answer.";
  }
  status.linked = true;
  status.account = saved.user_name;
  status.server =
      JellyfinServerView{saved.server_name, saved.base_url, saved.version, answer.has_value()};
  co_return status;
}

asio::awaitable<tl::expected<JellyfinStatus, PlexError>> sign_in(JellyfinSource& source,
                                                                 std::string address,
                                                                 json::Value answer) {
  const auto token = text_of(answer, "AccessToken");
  const json::Value* user = json::lenient::member(answer, "User");
  const auto user_id = user != nullptr ? text_of(*user, "Id") : std::nullopt;
  if (!token || token->empty() || user == nullptr || !user->is_object() || !user_id ||
      user_id->empty()) {
    co_return tl::make_unexpected(PlexError::unreadable());
  }
  auto info = co_await check_address(source, address, kSourceDeadline);
  if (!info) co_return tl::make_unexpected(info.error());

  Saved saved;
  saved.base_url = address;
  saved.token = *token;
  saved.user_id = *user_id;
  saved.user_name = text_of(*user, "Name").value_or("");
  saved.server_id = text_of(*info, "Id").value_or("");
  saved.server_name = text_of(*info, "ServerName").value_or("Jellyfin");
  saved.version = text_of(*info, "Version");
  KEEL_INFO("linked to a jellyfin server server={} user={}",
               core::text::strip_hidden_and_control(saved.server_name),
               core::text::strip_hidden_and_control(saved.user_name));
  source.store_link(std::move(saved));
  source.persist();
  co_return co_await refresh_status(source);
}

asio::awaitable<tl::expected<JellyfinStatus, PlexError>> sign_in_with_password(
    JellyfinSource& source, std::string address, std::string username, std::string password) {
  const auto base = normalize_address(address);
  if (!base) co_return tl::make_unexpected(PlexError::failed(std::string(kNotAnAddress)));
  auto probed = co_await probe_address(source, *base);
  if (!probed) co_return tl::make_unexpected(probed.error());

  json::Value body = json::Value::object();
  body["Username"] = core::text::trim_white_space(username);
  body["Pw"] = std::move(password);
  auto answer = co_await fetch_json(source, "POST", *base + "/Users/AuthenticateByName",
                                    std::move(body), kSourceDeadline);
  if (!answer) {
    const PlexError& e = answer.error();
    if (e.kind == PlexErrorKind::Status && e.status == 401) {
      co_return tl::make_unexpected(PlexError::failed(std::string(kBadPassword)));
    }
    if (e.kind == PlexErrorKind::Status) {
      co_return tl::make_unexpected(
          PlexError::failed("Jellyfin refused the sign-in (" + std::to_string(e.status) + " " +
                            std::string(plex::reason_phrase(e.status)) + ")."));
    }
    co_return tl::make_unexpected(e);
  }
  co_return co_await sign_in(source, *base, std::move(*answer));
}

asio::awaitable<tl::expected<QuickConnectCode, PlexError>> start_quick_connect(
    std::shared_ptr<JellyfinSource> source, std::string address) {
  const auto base = normalize_address(address);
  if (!base) co_return tl::make_unexpected(PlexError::failed(std::string(kNotAnAddress)));
  auto probed = co_await probe_address(*source, *base);
  if (!probed) co_return tl::make_unexpected(probed.error());
  auto answer = co_await fetch_json(*source, "POST", *base + "/QuickConnect/Initiate", std::nullopt,
                                    kSourceDeadline);
  if (!answer) {
    const PlexError& e = answer.error();
    if (e.kind == PlexErrorKind::Status &&
        (e.status == 401 || e.status == 403 || e.status == 404)) {
      co_return tl::make_unexpected(PlexError::failed(std::string(kQuickConnectOff)));
    }
    co_return tl::make_unexpected(e);
  }
  auto secret = text_of(*answer, "Secret");
  auto code = text_of(*answer, "Code");
  if (!secret || !code) co_return tl::make_unexpected(PlexError::unreadable());

  const std::int64_t lifetime_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kQuickConnectLifetime).count();
  source->begin_quick_connect(
      PendingQuickConnect{*base, *secret, *code, source->clock().monotonic_ms() + lifetime_ms});
  asio::co_spawn(co_await asio::this_coro::executor, poll_quick_connect(source, *secret),
                 asio::detached);
  co_return QuickConnectCode{*code, *base, static_cast<std::uint64_t>(lifetime_ms / 1000)};
}

asio::awaitable<void> poll_quick_connect(std::shared_ptr<JellyfinSource> source,
                                         std::string secret) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(source->options().quick_connect_poll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::string address;
    const auto turn = source->quick_connect_turn(secret, source->clock().monotonic_ms(),
                                                 kQuickConnectExpired, address);
    if (turn != QuickConnectTurn::Poll) co_return;

    auto state = co_await fetch_json(
        *source, "GET", address + "/QuickConnect/Connect?secret=" + encode_component(secret),
        std::nullopt, kProbeTimeout);
    if (!state) continue;
    const json::Value* authenticated = json::lenient::member(*state, "Authenticated");
    if (authenticated == nullptr || !authenticated->is_boolean() || !authenticated->get<bool>()) {
      continue;
    }

    json::Value body = json::Value::object();
    body["Secret"] = secret;
    auto answer =
        co_await fetch_json(*source, "POST", address + "/Users/AuthenticateWithQuickConnect",
                            std::move(body), kSourceDeadline);
    std::optional<PlexError> failure;
    if (answer) {
      auto signed_in = co_await sign_in(*source, address, std::move(*answer));
      if (!signed_in) failure = std::move(signed_in.error());
    } else {
      failure = std::move(answer.error());
    }
    if (failure)
      source->end_quick_connect(secret, std::string(kApprovedButFailed) + failure->text());
    co_return;
  }
}

}  // namespace keel::server::jellyfin_source
