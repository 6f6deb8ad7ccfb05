/*
 * Holds the link to a Jellyfin server: the saved address and token, a quick connect in progress,
 * the message about linking, and the state file behind them. The constructor loads the file;
 * afterwards store_link() changes memory and persist() is the separate step that writes to disk.
 * mu_ guards saved_, pending_ and message_, while file_mu_ orders the file work and is taken first
 * where both are needed. linked_ mirrors whether saved_ is set, so is_linked() needs no lock.
 * Quick connect calls carry the secret of their attempt, which tells an older attempt from the
 * current one.
 */
#include "keel/server/jellyfin_source/source.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <array>

#include "keel/core/ascii.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace json = core::json;

constexpr std::uint64_t kMaxFileBytes = 1 << 20;
// The position is the field index used by text_field() and read_field(), so the order must match
// there; index 6 is version.
constexpr std::array<std::string_view, 7> kKeys = {
    "base_url", "token", "user_id", "user_name", "server_id", "server_name", "version"};

// The entry for version is null because that field is an optional, so read_field() has to handle
// index 6 before it dereferences the result.
std::string* text_field(Saved& s, std::size_t k) {
  std::string* fields[] = {&s.base_url,  &s.token,       &s.user_id, &s.user_name,
                           &s.server_id, &s.server_name, nullptr};
  return fields[k];
}

// Reads field k at the cursor; messages name the field, never the value (it may be a token).
bool read_field(json::Reader& r, Saved& s, std::size_t k) {
  const auto kind = r.peek();
  if (!kind) return false;
  // Only version may be null; a null in another field falls through to the string check and fails.
  if (k == 6 && *kind == json::Reader::Kind::Null) {
    s.version.reset();
    return r.read_null();
  }
  if (*kind != json::Reader::Kind::String) {
    r.fail_value("field `" + std::string(kKeys[k]) + "`: expected a string");
    return false;
  }
  // Read into a local first, so a failed read leaves the field as it was.
  std::string v;
  if (!r.read_string(v)) return false;
  if (k == 6) {
    s.version = std::move(v);
  } else {
    *text_field(s, k) = std::move(v);
  }
  return true;
}

}  // namespace

// Writes the same keys that kKeys lists for read_saved(), so a field added here must be added
// there too.
std::string saved_file_text(const Saved& s) {
  json::Value v = json::Value::object();
  v["base_url"] = s.base_url;
  v["token"] = s.token;
  v["user_id"] = s.user_id;
  v["user_name"] = s.user_name;
  v["server_id"] = s.server_id;
  v["server_name"] = s.server_name;
  v["version"] = json::or_null(s.version);
  return json::write_pretty(v);
}

tl::expected<Saved, std::string> read_saved(std::string_view bytes) {
  json::Reader r(bytes);
  Saved out;
  const bool ok = json::read_record(r, "Saved", kKeys, 6, 7,
                                    [&](std::size_t k) { return read_field(r, out, k); });
  if (ok && r.finish()) return out;
  // The fixed text covers a refusal for which the reader holds no error of its own.
  return tl::make_unexpected(r.failed() ? r.error().text() : std::string("not a saved link"));
}

std::optional<std::string> normalize_address(std::string_view typed) {
  std::string text = core::text::trim_white_space(typed);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return std::nullopt;
  // The ends are already trimmed, so white space found here lies inside the address. The index has
  // no increment in the loop because decode_next() moves it on.
  for (std::size_t i = 0; i < text.size();) {
    if (core::text::is_white_space(core::text::decode_next(text, i))) return std::nullopt;
  }
  std::string scheme = "http";
  std::string rest = text;
  const auto sep = text.find("://");
  const bool typed_scheme = sep != std::string::npos;
  if (typed_scheme) {
    // Only the scheme is lowercased; host and path keep the typed spelling.
    scheme = core::ascii::lowered(std::string_view(text).substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest = text.substr(sep + 3);
  }
  const auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (host.empty()) return std::nullopt;
  // Searched from the end because an IPv6 host has colons of its own: in "[::1]" the last one is
  // followed by "1]", which is no number, so it does not count as a port.
  const auto colon = host.rfind(':');
  const bool has_port = colon != std::string::npos && colon + 1 < host.size() &&
                        core::num::parse_u16(std::string_view(host).substr(colon + 1)).has_value();
  if (!has_port && !typed_scheme) host += ":8096";
  std::string out = scheme + "://" + host;
  if (!path.empty()) out += "/" + path;

  // libcurl is used here only to check the address; the text returned is the one built above, not
  // libcurl's form of it.
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  bool ok = curl_url_set(url, CURLUPART_URL, out.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  // A base URL is stored and shown: credentials have no place in it.
  if (ok && curl_url_get(url, CURLUPART_USER, &part, 0) == CURLUE_OK) ok = false;
  curl_free(part);
  // Reset after the free, so a second lookup that sets nothing does not free the same pointer
  // twice. curl_free() accepts null.
  part = nullptr;
  if (ok && curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) ok = false;
  curl_free(part);
  curl_url_cleanup(url);
  if (!ok) return std::nullopt;
  return out;
}

// A null fs selects the real file system. clock_ is chosen from options_, not from the moved
// parameter, so the class must declare options_ before clock_.
JellyfinSource::JellyfinSource(std::optional<std::filesystem::path> state_path,
                               std::string_view server_id, std::string_view device_name,
                               std::shared_ptr<const core::FileSystemView> fs,
                               ClientOptions client_options, SourceOptions options)
    : fs_(fs ? std::move(fs) : std::make_shared<core::OsFileSystem>()),
      path_(std::move(state_path)),
      device_id_("vorelan-server-" + std::string(server_id)),
      device_name_(device_name),
      client_(https_client(std::move(client_options))),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : core::SystemClock::make()) {
  // Without a path the link lives in memory only; persist() and unlink() return early on the same
  // test.
  if (!path_) return;
  std::optional<Saved> read;
  const auto loaded = core::load_state_file(
      *fs_, *path_, kMaxFileBytes,
      [&read](std::string_view text) {
        // The result tells the loader whether the content is usable; a parse error leaves read
        // empty.
        auto saved = read_saved(text);
        if (saved) read = std::move(*saved);
        return saved.has_value();
      },
      core::kSecretFileMode);
  // Remembers that the loader kept a file, which stops persist() from overwriting it until
  // unlink() finds it gone.
  keep_file_ = loaded == core::StateFileLoad::Kept;
  // A record with an empty token is well formed but does not count as a link.
  if (read && !read->token.empty()) {
    saved_ = std::move(read);
    linked_.store(true, std::memory_order_release);
  }
}

// Returns a copy made under the lock, so callers never hold a reference into saved_ while another
// thread changes it.
std::optional<Saved> JellyfinSource::link() const {
  std::lock_guard lock(mu_);
  return saved_;
}

tl::expected<std::string, plex::PlexError> JellyfinSource::user_id() const {
  if (!is_linked()) return tl::make_unexpected(plex::PlexError::not_linked());
  // unlink() may run between the lock-free test and this copy, so the copy is tested again.
  auto saved = link();
  if (!saved) return tl::make_unexpected(plex::PlexError::not_linked());
  return std::move(saved->user_id);
}

std::optional<std::string> JellyfinSource::user_name() const {
  std::lock_guard lock(mu_);
  if (!saved_) return std::nullopt;
  return saved_->user_name;
}

// The acquire load pairs with the release stores in the constructor, store_link() and unlink().
bool JellyfinSource::is_linked() const { return linked_.load(std::memory_order_acquire); }

// The pending attempt and message are cleared under the same lock, so snapshot() never shows a new
// link beside the attempt it replaces. Nothing reaches the disk until persist() is called.
void JellyfinSource::store_link(Saved saved) {
  std::lock_guard lock(mu_);
  saved_ = std::move(saved);
  linked_.store(true, std::memory_order_release);
  pending_.reset();
  message_.reset();
}

std::optional<PendingQuickConnect> JellyfinSource::pending_quick_connect() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void JellyfinSource::set_pending_quick_connect(std::optional<PendingQuickConnect> pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

std::optional<std::string> JellyfinSource::linking_message() const {
  std::lock_guard lock(mu_);
  return message_;
}

void JellyfinSource::set_linking_message(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  message_ = std::move(message);
}

// Copies the three values under one lock; separate getter calls could mix the states before and
// after a change.
LinkSnapshot JellyfinSource::snapshot() const {
  std::lock_guard lock(mu_);
  return LinkSnapshot{saved_, pending_, message_};
}

// Replaces any earlier attempt, whose next quick_connect_turn() then finds another secret and gets
// Ended.
void JellyfinSource::begin_quick_connect(PendingQuickConnect pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
  message_.reset();
}

// Decides one polling step under the lock. address is written only for Poll, and the caller must
// leave it unused otherwise.
QuickConnectTurn JellyfinSource::quick_connect_turn(std::string_view secret, std::int64_t now_ms,
                                                    std::string_view expired_message,
                                                    std::string& address) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->secret != secret) return QuickConnectTurn::Ended;
  // The deadline itself counts as expired: with deadline_ms 5000, a call at 5000 ends the attempt
  // and one at 4999 still polls.
  if (now_ms >= pending_->deadline_ms) {
    pending_.reset();
    message_ = std::string(expired_message);
    return QuickConnectTurn::Expired;
  }
  address = pending_->address;
  return QuickConnectTurn::Poll;
}

void JellyfinSource::end_quick_connect(std::string_view secret, std::string message) {
  std::lock_guard lock(mu_);
  // The secret must still match, so a late end of an old attempt leaves a newer pending one in
  // place.
  if (pending_ && pending_->secret == secret) pending_.reset();
  message_ = std::move(message);
}

void JellyfinSource::unlink() {
  // Held to the end, so persist() cannot write the old link back between clearing memory and
  // removing the file. The inner block releases mu_ before the disk work, so readers do not wait
  // for it.
  std::lock_guard file(file_mu_);
  {
    std::lock_guard lock(mu_);
    saved_.reset();
    linked_.store(false, std::memory_order_release);
    pending_.reset();
    message_.reset();
  }
  if (!path_) return;
  // Any failure is ignored; only a file that is really gone frees a kept one.
  if (auto r = fs_->remove_file(*path_); r || r.error().kind() == core::IoErrorKind::NotFound) {
    keep_file_ = false;
  }
}

// Returns no result: a failed write is only logged and the link in memory stays in use.
void JellyfinSource::persist() {
  if (!path_) return;
  std::lock_guard file(file_mu_);
  // Copied after the file lock: overlapping calls each write the newest link.
  auto saved = link();
  // After unlink() there is nothing to write, so a late call does not bring the file back.
  if (!saved) return;
  if (keep_file_) {
    KEEL_WARN("jellyfin_source.json could not be written error={}",
              "the unreadable file there is kept");
    return;
  }
  const std::string text = saved_file_text(*saved);
  // The text contains the token, hence the secret file mode, the same one the constructor passes
  // when loading.
  if (auto w = fs_->write_atomic(*path_, core::as_bytes(text), core::kSecretFileMode); !w) {
    KEEL_WARN("jellyfin_source.json could not be written error={}", w.error().text());
  }
}

}  // namespace keel::server::jellyfin_source
