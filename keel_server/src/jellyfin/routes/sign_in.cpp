/*
 * Signs clients in and out and files the Plex profile behind each access token. With two or more
 * home users, sign_in matches the name, switches to that user at the account service with the PIN,
 * looks up the user's own token for this server, and only then files a profile. With fewer it
 * answers as the main user and files nothing. SignIns guards its list of filed tokens and its PIN
 * failures with one mutex, and changes the hub's profile map while holding it, so list and map
 * move together.
 */
#include "keel/server/jellyfin/sign_in.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/dto/user.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/requests.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;

namespace {

// Every request to the account service of a sign-in.
constexpr std::chrono::milliseconds kAccountLimit{10000};
constexpr std::string_view kResources = "/api/v2/resources?includeHttps=1&includeRelay=0";

http::Response unauthorized() {
  http::Response res;
  res.status = 401;
  return res;
}

http::Response error_answer(const plex::PlexError& e) {
  return api::plex::plex_error(e).into_response();
}

// A missing member and one that is not a string both come back as empty text; use string_member
// where absent and empty must differ.
std::string text_member(const core::json::Value& body, std::string_view key) {
  const auto* v = core::json::lenient::member(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The pointer looks into body, so body has to outlive it.
const core::json::Value* string_member(const core::json::Value& body, std::string_view key) {
  const auto* v = core::json::lenient::member(body, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// Hands the member back with whatever JSON type the client sent, and null when it sent none.
dto::Record echoed(const core::json::Value& body, std::string_view key) {
  const auto* v = core::json::lenient::member(body, key);
  return v != nullptr ? dto::to_record(*v) : dto::Record(nullptr);
}

std::int64_t now_ms(const api::ApiState& state) { return state.clock ? state.clock->now_ms() : 0; }

std::int64_t monotonic_ms(const api::ApiState& state) {
  return state.clock ? state.clock->monotonic_ms() : 0;
}

// Builds the one answer shape shared by both ways through sign_in. The user record comes by value
// because it ends up moved into the answer.
http::Response signed_in(const api::ApiState& state, const core::json::Value& body,
                         const std::string& token, dto::Record user) {
  const auto server = server_id_of(state);
  const auto now = dto::iso8601(now_ms(state) / 1000);
  dto::Record session = dto::Record::object();
  session["Id"] = token;
  // Id and Name are read here, before the record is moved away further down. The contains test
  // keeps the lookup from adding an empty field to the user.
  session["UserId"] = user.contains("Id") ? user["Id"] : dto::Record(nullptr);
  session["UserName"] = user.contains("Name") ? user["Name"] : dto::Record(nullptr);
  session["ServerId"] = server;
  session["Client"] = echoed(body, "Client");
  session["DeviceName"] = echoed(body, "DeviceName");
  session["PlayableMediaTypes"] = dto::Record::array({"Video"});
  session["LastActivityDate"] = now;
  session["LastPlaybackCheckIn"] = now;
  session["IsActive"] = true;
  session["SupportsMediaControl"] = false;
  session["SupportsRemoteControl"] = false;
  session["HasCustomDeviceName"] = false;
  session["SupportedCommands"] = dto::Record::array();
  dto::Record out = dto::Record::object();
  out["AccessToken"] = token;
  out["ServerId"] = server;
  out["SessionInfo"] = std::move(session);
  out["User"] = std::move(user);
  return json_answer(out);
}

}  // namespace

// Turns 16 random bytes into 32 lower-case hex digits, high half first: the byte 0xA7 becomes
// "a7".
std::string make_access_token() {
  // sodium_init is idempotent and thread-safe; it only fails without a random source.
  if (sodium_init() < 0) throw std::runtime_error("no random source for access tokens");
  std::array<unsigned char, 16> bits{};
  randombytes_buf(bits.data(), bits.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bits) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Puts a profile under its new token and trims the map to kMaxProfiles. filed_ is in order of
// sign-in, oldest first, which is what decides who goes when the map is full. The caller persists
// the hub afterwards.
void SignIns::file(plex::PlexHub& hub, const std::string& token, plex::Profile profile,
                   std::string device) {
  std::lock_guard lock(mu_);
  hub.with_state([&](plex::HubState& s) {
    for (auto it = filed_.begin(); it != filed_.end();) {
      // One token for each user and device: signing in again on the same device retires the
      // earlier token. Sign-ins without a device id share the empty one, so for the same user they
      // replace each other too.
      if (it->user_id == profile.user_id && it->device == device) {
        s.profiles.erase(it->token);
        it = filed_.erase(it);
      } else {
        ++it;
      }
    }
    // Copied out first, since the next statement moves the profile into the map.
    const auto user_id = profile.user_id;
    s.profiles.insert_or_assign(token, std::move(profile));
    // Keeps a token from standing in filed_ twice, so its age is that of the latest filing.
    std::erase_if(filed_, [&](const Filed& f) { return f.token == token; });
    filed_.push_back({token, user_id, std::move(device)});
    // Entries filed before this run have no known age: they go before any filed since.
    const auto known = [&](const std::string& t) {
      return std::any_of(filed_.begin(), filed_.end(),
                         [&](const Filed& f) { return f.token == t; });
    };
    for (auto it = s.profiles.begin();
         it != s.profiles.end() && s.profiles.size() > kMaxProfiles;) {
      // erase gives the next iterator, so the loop moves on either way. The token just filed is
      // known and cannot be dropped here.
      it = known(it->first) ? std::next(it) : s.profiles.erase(it);
    }
    // Only known entries are left over the limit, so the oldest go first. The size test keeps the
    // last entry, the sign-in being filed, even with a tiny limit.
    while (s.profiles.size() > kMaxProfiles && filed_.size() > 1) {
      s.profiles.erase(filed_.front().token);
      filed_.pop_front();
    }
  });
}

// Tells whether the profile map held the token, so that logout persists only after a real change.
// It takes mu_ before the hub's state, the same order as file.
bool SignIns::forget(plex::PlexHub& hub, const std::string& token) {
  std::lock_guard lock(mu_);
  std::erase_if(filed_, [&](const Filed& f) { return f.token == token; });
  return hub.with_state([&](plex::HubState& s) { return s.profiles.erase(token) > 0; });
}

// Gives the seconds still to wait, or nothing when a try is allowed. It rounds up, so the answer
// is at least 1: with 1 ms left (1 + 999) / 1000 is 1, and with 1001 ms left it is 2. now_ms has
// to come from the same clock that failed was given.
std::optional<std::int64_t> SignIns::backing_off(std::uint64_t user_id, std::int64_t now_ms) const {
  std::lock_guard lock(mu_);
  const auto it = failures_.find(user_id);
  if (it == failures_.end() || it->second.until_ms <= now_ms) return std::nullopt;
  return (it->second.until_ms - now_ms + 999) / 1000;
}

// Counts a wrong PIN and sets the wait. The first failures, up to one short of kFreePinFailures,
// cost nothing; the next waits kFirstBackOff, and each one after doubles that until
// kLongestBackOff. The count outlives the wait and only succeeded clears it, so a wrong PIN right
// after a wait brings a longer one.
void SignIns::failed(std::uint64_t user_id, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto& f = failures_[user_id];
  // The cap keeps the counter from growing without end; the wait has long stopped doubling by
  // then.
  f.count = std::min(f.count + 1, 64u);
  if (f.count < kFreePinFailures) return;
  // Ten doublings at most, a factor of 1024, which bounds the shift below whatever the count is.
  const unsigned doublings = std::min(f.count - kFreePinFailures, 10u);
  const auto wait =
      std::min<std::int64_t>(std::chrono::milliseconds(kFirstBackOff).count() << doublings,
                             std::chrono::milliseconds(kLongestBackOff).count());
  f.until_ms = now_ms + wait;
}

void SignIns::succeeded(std::uint64_t user_id) {
  std::lock_guard lock(mu_);
  failures_.erase(user_id);
}

// Picks the name for a server without separate profiles. An unlinked hub with a Jellyfin source
// uses that source's user name; otherwise the Plex account from a fresh status is used, and "Plex"
// when there is none.
asio::awaitable<dto::Record> main_user(const api::ApiState& state) {
  const auto server = server_id_of(state);
  if (!state.plex) co_return dto::user(server, "Plex", prefs::ViewPrefs{});
  const auto views = state.plex->prefs().get();
  if (!state.plex->is_linked() && state.plex->jellyfin()) {
    if (auto name = state.plex->jellyfin()->user_name()) {
      co_return dto::user(server, *name, views);
    }
  }
  const auto status = co_await state.plex->refresh_status();
  co_return dto::user(server, status.account.value_or("Plex"), views);
}

asio::awaitable<http::Response> sign_in(const api::ApiState& state, http::Request& req,
                                        SignIns& sign_ins) {
  const core::json::Value body = body_json(req);
  const std::string token = make_access_token();
  std::vector<plex::HomeUser> users;
  if (state.plex) {
    auto listed = co_await state.plex->home_users();
    if (listed) users = std::move(*listed);
  }
  // Without a hub the list is empty and the function ends in this branch, which is what makes the
  // dereference of state.plex after it valid.
  if (users.size() < 2) {
    auto user = co_await main_user(state);
    co_return signed_in(state, body, token, std::move(user));
  }
  auto& hub = *state.plex;

  const std::string name = core::text::trim_white_space(text_member(body, "Username"));
  // The name was trimmed and ASCII case is ignored, so " anna " finds "Anna". If two titles match,
  // the first in the list is taken.
  const auto chosen = std::find_if(users.begin(), users.end(), [&](const plex::HomeUser& u) {
    return core::ascii::iequals(u.title, name);
  });
  if (chosen == users.end()) co_return unauthorized();
  const plex::HomeUser user = *chosen;

  std::string pin;
  // "Pw" wins as soon as it is a string, even an empty one: with "Pw":"" and "Password":"1234" no
  // PIN is sent. "Password" counts only when "Pw" is absent or of another type.
  if (const auto* pw = string_member(body, "Pw")) {
    pin = pw->get<std::string>();
  } else if (const auto* password = string_member(body, "Password")) {
    pin = password->get<std::string>();
  }

  // Copies the account token out, so the hub's state is not held while the requests below are
  // awaited.
  const auto account = hub.with_state([](plex::HubState& s) { return s.token; });
  const auto machine = hub.machine_id();
  if (!account || !machine) co_return error_answer(plex::PlexError::not_linked());
  // Checked before anything goes to the account service, so a refused try costs no request and
  // adds no failure. The monotonic clock keeps a change of the wall clock from shortening or
  // stretching the wait.
  if (const auto wait = sign_ins.backing_off(user.id, monotonic_ms(state))) {
    api::ApiError refused(api::ErrorCode::BadRequest,
                          "too many wrong PINs for this profile; try again later");
    refused.status = 429;
    refused.header = std::pair<std::string, std::string>("Retry-After", std::to_string(*wait));
    co_return std::move(refused).into_response();
  }

  // Both the user's uuid and the PIN are encoded, so a character such as "&" or "/" in them cannot
  // change the path or add a parameter. An empty PIN leaves the parameter out.
  std::string url = hub.endpoints().account + "/api/v2/home/users/" +
                    plex::map::percent_encode(user.uuid) + "/switch";
  if (!pin.empty()) url += "?pin=" + plex::map::percent_encode(pin);
  auto switch_request = hub.plex_tv("POST", url, *account);
  if (!switch_request) co_return error_answer(switch_request.error());
  jellyfin_source::HttpRequest sr = std::move(*switch_request);
  auto switched_answer = co_await hub.send(std::move(sr), kAccountLimit);
  if (!switched_answer) co_return error_answer(switched_answer.error());
  const unsigned switch_status = switched_answer->status;
  // Only a 4xx answer raises the failure count. A failed connection has returned above, and a 5xx
  // passes by, so trouble at the service does not lengthen a user's wait.
  if (switch_status >= 400 && switch_status < 500) {
    sign_ins.failed(user.id, monotonic_ms(state));
    co_return unauthorized();
  }
  jellyfin_source::HttpResponse sa = std::move(*switched_answer);
  auto switched = co_await plex::PlexHub::read_json<plex::Switched>(std::move(sa));
  if (!switched) co_return error_answer(switched.error());
  if (!switched->token()) co_return error_answer(plex::PlexError::unreadable());
  // Reached once the switch has yielded a token, so the PIN was accepted; the steps below may
  // still fail without bringing the old count back.
  sign_ins.succeeded(user.id);

  // Asked with the token of the switched user, not that of the account, so the list shows what
  // this user may reach.
  auto resources_request =
      hub.plex_tv("GET", hub.endpoints().clients + std::string(kResources), *switched->token());
  if (!resources_request) co_return error_answer(resources_request.error());
  jellyfin_source::HttpRequest rr = std::move(*resources_request);
  auto resources =
      co_await plex::json<std::vector<plex::Resource>>(hub, std::move(rr), kAccountLimit);
  if (!resources) {
    const auto& e = resources.error();
    // A refusal of the user's token reads as a failed sign-in; other errors keep their own status
    // through error_answer.
    if (e.kind == plex::PlexErrorKind::Status && e.status >= 400 && e.status < 500) {
      co_return unauthorized();
    }
    co_return error_answer(e);
  }
  std::optional<std::string> server_token;
  for (const auto& r : *resources) {
    if (r.client_identifier == *machine && r.access_token) {
      server_token = r.access_token;
      break;
    }
  }
  // No entry for this machine with an access token means the user has no share in this server, so
  // the sign-in is refused.
  if (!server_token) co_return unauthorized();

  const auto device = authorization_param(req, "DeviceId").value_or("");
  // Filed last, so a sign-in that failed at an earlier step leaves no token behind. persist has to
  // follow it to include the new profile.
  sign_ins.file(hub, token, plex::Profile{user.id, user.title, std::move(*server_token)}, device);
  hub.persist();
  auto record = dto::profile_user(server_id_of(state), user, hub.prefs().get());
  co_return signed_in(state, body, token, std::move(record));
}

// Gives the same empty answer whether or not the token was known.
asio::awaitable<http::Response> logout(const api::ApiState& state, http::Request& req,
                                       SignIns& sign_ins) {
  if (state.plex) {
    if (const auto token = request_token(req, true)) {
      if (sign_ins.forget(*state.plex, *token)) state.plex->persist();
    }
  }
  co_return no_content_answer();
}

}  // namespace keel::server::jellyfin
