#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/watch/core.hpp"

namespace keel::server {

/// The allowed roots of file access as last resolved: the library folders that could be
/// resolved and the cache folder. `policy` is null until the first resolution (only the cache
/// folder is then allowed).
struct ResolvedRoots {
  std::vector<std::filesystem::path> roots;
  std::filesystem::path cache;
  std::shared_ptr<const core::PathPolicy> policy;

  /// Same number of roots, equal roots position by position and the same cache folder (paths
  /// compared by components); the policy object itself is not compared.
  friend bool operator==(const ResolvedRoots& a, const ResolvedRoots& b);
};

using RootsPtr = std::shared_ptr<const ResolvedRoots>;
using RootsReceiver = core::WatchReceiver<RootsPtr>;

/// The resolver: `PathPolicy::resolve` in the server, a fake in tests. Blocks.
using PathResolver = std::function<core::Result<core::PathPolicy>(
    const core::FileSystemView&, const std::vector<std::filesystem::path>&,
    const std::filesystem::path&)>;

/// The paths of the enabled library folders, in settings order.
std::vector<std::filesystem::path> enabled_folder_paths(const core::Settings& settings);

/// Whether two folder lists differ in length, or at a position in `enabled` or `path` (paths
/// compared by components).
bool folders_differ(const std::vector<core::LibraryFolder>& a,
                    const std::vector<core::LibraryFolder>& b);

/// The server's input folders and the roots resolved from them. Shared by the engine, its
/// input follower and the API state; every member is safe from any thread.
///
/// Resolutions are serialised by a generation number: `set_inputs` starts a new generation, and
/// a resolution publishes only when no newer generation exists and no later-started resolution
/// has published, so one that began before a folder was disabled can never publish it again.
class PathsKeeper {
 public:
  PathsKeeper(std::shared_ptr<const core::FileSystemView> fs,
              std::vector<std::filesystem::path> inputs, std::filesystem::path cache,
              PathResolver resolver = {});

  /// Replaces the inputs and the cache folder; does not resolve.
  void set_inputs(std::vector<std::filesystem::path> inputs, std::filesystem::path cache);
  /// Copies of the current inputs and cache folder.
  std::vector<std::filesystem::path> inputs() const;
  std::uint64_t generation() const;

  /// A receiver of the resolved roots.
  RootsReceiver subscribe() const { return roots_.subscribe(); }
  RootsPtr roots() const { return roots_.get(); }

  /// Resolves the current inputs on `blocking` and publishes a changed result. Nothing on
  /// success (also when the result was stale and dropped), else the problem text "The library
  /// folders could not be resolved: " + the error; the last good roots stay published.
  boost::asio::awaitable<std::optional<std::string>> resolve(boost::asio::any_io_executor blocking);

 private:
  struct Ticket {
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path cache;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
  };
  Ticket take_ticket();
  bool publish(const Ticket& ticket, const core::PathPolicy& policy);

  const std::shared_ptr<const core::FileSystemView> fs_;
  const PathResolver resolver_;

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> inputs_;
  std::filesystem::path cache_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t published_sequence_ = 0;

  core::WatchSender<RootsPtr> roots_;
};

/// The problem text of a failed resolution.
std::string resolution_problem(const std::string& error);

/// Follows the library's folder status list and resolves again when an entry's path or its
/// scanned flag changes; failures are logged at warn level. Ends when `stop` is raised or the
/// list's sender is gone.
boost::asio::awaitable<void> run_paths(
    std::shared_ptr<PathsKeeper> keeper,
    core::WatchReceiver<std::vector<core::watch::FolderStatus>> statuses,
    boost::asio::any_io_executor blocking, core::StopSignal stop);

}  // namespace keel::server
