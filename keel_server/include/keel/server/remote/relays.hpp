#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/json.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/remote/state_writer.hpp"

namespace keel::server::remote {

/// One relay server of the door.
struct Relay {
  /// An https address that may hold "{pc}", this PC's identity text.
  std::string url;
  /// Whether the relay also offers QUIC address discovery.
  bool quic = true;
  /// This PC's access token at that relay, used only for registrations.
  std::optional<std::string> token;
  friend bool operator==(const Relay&, const Relay&) = default;
};

using Relays = std::vector<Relay>;
using RelaysPtr = std::shared_ptr<const Relays>;

/// Where to register this PC with one relay.
struct Registration {
  std::string register_url;
  std::string token;
  friend bool operator==(const Registration&, const Registration&) = default;
};

/// One relay as the door's transport dials it.
struct RelayEntry {
  std::string url;
  /// The QUIC address-discovery port; none without discovery.
  std::optional<std::uint16_t> quic_port;
  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

/// The transport's relay map. Empty: direct paths only.
struct RelayMap {
  std::vector<RelayEntry> relays;
  friend bool operator==(const RelayMap&, const RelayMap&) = default;
};

/// The relays used while none is configured: none, so no outside service is dialled by
/// default and the door is direct only.
RelayMap default_relay_map();

/// The relay's address with every "{pc}" replaced by `pc`, when that is an absolute https URL
/// with a host; nothing otherwise.
std::optional<std::string> relay_url(const Relay& relay, std::string_view pc);

/// A list of relay records (object or array form; "quic" true when missing, "token" missing or
/// null for none); any other value, a key twice or a wrong type refuses the whole list.
tl::expected<Relays, std::string> read_relays(const core::json::Value& value);
/// remote_relays.json's text: a pretty array, "token" left out when there is none.
std::string relays_file_text(const Relays& relays);

namespace relays {
/// The transport's relay map of `list` with "{pc}" filled by `pc`: each usable relay, QUIC
/// discovery on port 7842 when it offers it; `default_relay_map()` when none is usable.
RelayMap map(const Relays& list, std::string_view pc);
}  // namespace relays

/// The relay servers this PC uses, stored in remote_relays.json (owner-only) and replaced
/// whole when a new list arrives. Safe from any thread; `accept` is called by one supplier at
/// a time.
class RelayList {
 public:
  static constexpr std::size_t kMaxRelays = 16;
  static constexpr std::uint16_t kQuicPort = 7842;

  /// Loads the file (missing or damaged: an empty list; a damaged one is set aside). Without a
  /// path nothing is written. Blocks on file access.
  RelayList(std::optional<std::filesystem::path> path,
            std::shared_ptr<const core::FileSystemView> fs, boost::asio::any_io_executor blocking);

  /// Offers a newly received list: unusable relays dropped, at most 16 kept; an unreadable
  /// list, or one with entries but no usable address, is refused with a warning; an equal
  /// list changes nothing. A new list is written (on the blocking pool) before watchers wake.
  boost::asio::awaitable<void> accept(std::optional<core::json::Value> list);

  /// A watcher of the current list, woken by each replacement.
  core::WatchReceiver<RelaysPtr> watch() const { return current_.subscribe(); }
  /// The current list.
  RelaysPtr current() const { return current_.get(); }
  /// For each relay with a token and a usable address: its address with the path "/register",
  /// and the token; in list order.
  std::vector<Registration> registrations() const;
  /// Sets the text that fills "{pc}" in registrations; only the first call counts.
  void set_pc_text(std::string text);

 private:
  std::optional<StateWriter> writer_;
  core::WatchSender<RelaysPtr> current_;
  mutable std::mutex pc_mu_;
  std::optional<std::string> pc_text_;
};

}  // namespace keel::server::remote
