/*
 * Holds the link to a Plex server: token, account, server and profiles. The constructor loads it
 * from the state file, persist writes it back, and the getters hand out copies so that callers
 * need no lock. Link state, file writing, home users and last search each have their own mutex.
 * persist takes file_mu_ and then state_mu_, so it must not be called with either held.
 */
#include "keel/server/plex/hub.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/log.hpp"

namespace keel::server::plex {
namespace {

// 4 MiB, the size limit passed when the state file is loaded.
constexpr std::uint64_t kMaxFileBytes = 4 << 20;

std::shared_ptr<const core::FileSystemView> view_or_os(
    std::shared_ptr<const core::FileSystemView> fs) {
  return fs ? std::move(fs) : std::make_shared<core::OsFileSystem>();
}

// A clock already set in the options wins over the hub's own.
jellyfin_source::SourceOptions with_clock(jellyfin_source::SourceOptions options,
                                          std::shared_ptr<const core::Clock> clock) {
  if (!options.clock) options.clock = std::move(clock);
  return options;
}

// Places a file in the same directory as `path`. Without a path there is no file either, and the
// member built from it gets nullopt.
std::optional<std::filesystem::path> sibling(const std::optional<std::filesystem::path>& path,
                                             std::string_view name) {
  if (!path) return std::nullopt;
  return path->parent_path() / name;
}

}  // namespace

// The parameters are moved into fs_, clock_ and path_, so the later members are built from those
// fields and not from the emptied arguments. Members are initialised in the order of their
// declaration, which must therefore put these three before their users. seams.client is needed
// twice and is not moved.
PlexHub::PlexHub(std::optional<std::filesystem::path> path, std::string_view server_id,
                 std::string_view device_name, HubSeams seams)
    : fs_(view_or_os(std::move(seams.fs))),
      clock_(seams.clock ? std::move(seams.clock) : core::SystemClock::make()),
      client_(jellyfin_source::https_client(seams.client)),
      client_id_("vorelan-server-" + std::string(server_id)),
      device_name_(device_name),
      path_(std::move(path)),
      prefs_(sibling(path_, "jellyfin_user.json"), fs_),
      settings_sync_(sibling(path_, "radazar_settings.json"), fs_, clock_),
      jellyfin_(std::make_shared<jellyfin_source::JellyfinSource>(
          sibling(path_, "jellyfin_source.json"), server_id, device_name, fs_, seams.client,
          with_clock(std::move(seams.jellyfin), clock_))),
      endpoints_(std::move(seams.endpoints)),
      timeouts_(seams.timeouts),
      sleep_(std::move(seams.sleep)) {
  if (!path_) return;
  Saved saved;
  // The callback returns whether the text could be read, and `saved` is filled only on success.
  // After a failed load the hub starts unlinked.
  const auto loaded = core::load_state_file(
      *fs_, *path_, kMaxFileBytes,
      [&saved](std::string_view text) {
        auto read = read_saved(text);
        if (read) saved = std::move(*read);
        return read.has_value();
      },
      core::kSecretFileMode);
  // Remembers that the existing file was left in place unread, which makes persist refuse to
  // overwrite it.
  keep_file_ = loaded == core::StateFileLoad::Kept;
  state_.token = std::move(saved.token);
  state_.account = std::move(saved.account);
  state_.server = std::move(saved.server);
  state_.profiles = std::move(saved.profiles);
  // linked_ mirrors whether both token and server are present. It is stored last, with release
  // order, so a thread that sees true through an acquire load also sees the filled state.
  linked_.store(state_.token && state_.server, std::memory_order_release);
}

void PlexHub::persist() {
  if (!path_) return;
  // One write at a time, each copying the state once it has its turn: the file always ends up
  // holding the newest whole link.
  std::lock_guard file(file_mu_);
  Saved copy;
  {
    // state_mu_ is held only for the copy, so a slow disk does not block the getters.
    std::lock_guard lock(state_mu_);
    copy = Saved{state_.token, state_.account, state_.server, state_.profiles};
  }
  // Changes then last only as long as the process, because the old file is worth more than the new
  // state.
  if (keep_file_) {
    KEEL_WARN("plex.json could not be written error={}", "the unreadable file there is kept");
    return;
  }
  const std::string text = saved_file_text(copy);
  // A failed write is only logged; the state in memory stays as it is.
  if (auto w = fs_->write_atomic(*path_, core::as_bytes(text), core::kSecretFileMode); !w) {
    KEEL_WARN("plex.json could not be written error={}", w.error().text());
  }
}

// Clears the state and the flag under one lock, then what was cached for the old link, and writes
// the file last. The inner scopes release each mutex early, which persist needs because it locks
// state_mu_ itself. The saved profiles go too.
void PlexHub::unlink() {
  {
    std::lock_guard lock(state_mu_);
    state_ = HubState{};
    linked_.store(false, std::memory_order_release);
  }
  facts_.forget_part_keys();
  {
    std::lock_guard lock(home_users_mu_);
    home_users_.reset();
  }
  persist();
}

// A token without a server, or a server without a token, counts as not linked.
tl::expected<SavedServer, PlexError> PlexHub::pms() const {
  std::lock_guard lock(state_mu_);
  if (!state_.token || !state_.server) return tl::make_unexpected(PlexError::not_linked());
  return *state_.server;
}

// An error from pms passes through unchanged.
tl::expected<std::string, PlexError> PlexHub::machine_id() const {
  return pms().map([](SavedServer s) { return std::move(s.machine_id); });
}

std::optional<Profile> PlexHub::profile(std::string_view key) const {
  std::lock_guard lock(state_mu_);
  auto it = state_.profiles.find(std::string(key));
  if (it == state_.profiles.end()) return std::nullopt;
  return it->second;
}

// Empty until a list has been stored, and again after unlink.
std::optional<std::pair<std::int64_t, std::vector<HomeUser>>> PlexHub::cached_home_users() const {
  std::lock_guard lock(home_users_mu_);
  return home_users_;
}

std::optional<std::int64_t> PlexHub::last_search() const {
  std::lock_guard lock(last_search_mu_);
  return last_search_;
}

void PlexHub::set_last_search(std::int64_t monotonic_ms) {
  std::lock_guard lock(last_search_mu_);
  last_search_ = monotonic_ms;
}

// A sleep function passed in through the seams replaces the real timer. With the timer, as_tuple
// delivers the error as a value, so a cancelled wait does not throw.
boost::asio::awaitable<void> PlexHub::sleep(std::chrono::milliseconds d) const {
  if (sleep_) {
    co_await sleep_(d);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // A cancelled wait (the runtime shutting down) simply ends the pause.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

core::json::Value to_json(const PlexLinkCode& code) {
  core::json::Value o = core::json::Value::object();
  o["code"] = code.code;
  o["url"] = code.url;
  o["expires_sec"] = code.expires_sec;
  return o;
}

}  // namespace keel::server::plex
