#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/sync/async_mutex.hpp"
#include "keel/server/remote/web/queue.hpp"

namespace keel::jobs::process {
class LiveChild;
}

/// The server's side of Portwick: starting the one helper process, getting each browser's offer
/// answered over a loopback connection of its own, and relaying that browser's data channel.
namespace keel::server::remote::web_door_helper {

/// Where the browser's end of the data channel's selected path is. Safe from any thread.
class SelectedSlot {
 public:
  std::optional<boost::asio::ip::tcp::endpoint> get() const {
    std::lock_guard lock(mu_);
    return addr_;
  }
  void set(boost::asio::ip::tcp::endpoint addr) {
    std::lock_guard lock(mu_);
    addr_ = addr;
  }

 private:
  mutable std::mutex mu_;
  std::optional<boost::asio::ip::tcp::endpoint> addr_;
};

/// One browser's data channel as Portwick carries it.
struct BrowserLink {
  /// The PC side's session description for the browser.
  std::string answer;
  /// Each message becomes one data frame to Portwick, in order.
  web_door::QueueSender outgoing;
  /// Each message the browser sent, in order; none once the connection ended.
  web_door::QueueReceiver incoming;
  std::shared_ptr<SelectedSlot> selected;
  /// Closes the connection to Portwick at once, from any thread, so that Portwick ends the
  /// browser's data channel even while answers still hold the outgoing queue open.
  std::function<void()> close;
};

/// Messages the outgoing queue holds before senders wait: the browser's back-pressure.
inline constexpr std::size_t kOutgoingQueue = 64;
/// Messages the incoming queue holds before the reader stops reading from Portwick.
inline constexpr std::size_t kIncomingQueue = 256;

struct HelperOptions {
  /// The Portwick program; none: found next to the server program (`find_helper`).
  std::optional<std::filesystem::path> program;
  /// How long a starting Portwick has to announce where it listens.
  std::chrono::nanoseconds start_limit = std::chrono::seconds(10);
};

/// The Portwick program next to `exe`: "<folder>/Portwick", else
/// "<folder>/../../portwick/Portwick", else the build tree's "<folder>/portwick" or
/// "<folder>/../portwick/portwick"; "Portwick is missing" when none exists.
tl::expected<std::filesystem::path, std::string> find_helper_for(const std::filesystem::path& exe);
/// `VORELAN_PORTWICK_EXE` when it names a file, else `find_helper_for` this program.
tl::expected<std::filesystem::path, std::string> find_helper();

/// "a.b.c.d:port" or "[v6]:port"; none for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
/// The address of a listening line ("listening " and a socket address, blanks trimmed) when
/// it is on 127.0.0.1: nothing else on this machine is trusted with browsers' traffic.
std::optional<boost::asio::ip::tcp::endpoint> listening_address(std::string_view line);

/// The helper slot: at most one Portwick runs, started at the first offer and again when it has
/// ended. Its standard input stays open for as long as this object lives. Safe from any task.
class WebDoorHelper {
 public:
  explicit WebDoorHelper(HelperOptions options = {});
  ~WebDoorHelper();
  WebDoorHelper(const WebDoorHelper&) = delete;
  WebDoorHelper& operator=(const WebDoorHelper&) = delete;

  /// Gets `offer` answered and starts the connection's reader and writer; the failure text
  /// otherwise. `browser` (the browser's key text) only labels log events.
  boost::asio::awaitable<tl::expected<BrowserLink, std::string>> open(std::string browser,
                                                                      std::string offer);

  /// The process id of the running Portwick, if one was started (tests).
  std::optional<int> helper_pid() const;

 private:
  struct Running;
  HelperOptions options_;
  core::AsyncMutex slot_mu_;
  mutable std::mutex pid_mu_;
  std::unique_ptr<Running> slot_;
};

}  // namespace keel::server::remote::web_door_helper
