/*
 * Keeps the library folders as configured together with the roots they currently resolve to, and
 * publishes the latter to readers. `set_inputs` changes the configuration, `resolve` works on a
 * copied ticket on the blocking executor, and `publish` drops results that a newer folder list or
 * a later resolution has overtaken. `run_paths` resolves again whenever the watched folder
 * statuses change in a way that matters. The fields behind `mu_` are shared between these calls,
 * and no lock is held while the resolver runs.
 */
#include "keel/server/paths_keeper.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "keel/core/controller/effects.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"

namespace keel::server {

namespace {

using core::settings::effects::same_path;

// Compares position by position, so the same paths in another order count as different.
bool same_paths(const std::vector<std::filesystem::path>& a,
                const std::vector<std::filesystem::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_path(a[i], b[i])) return false;
  }
  return true;
}

// The remembered part of a folder status entry: its path and whether it is scanned.
struct Followed {
  std::filesystem::path folder;
  bool scanned = false;
};

// Reduces each status to scanned or not, so moves between the other states do not trigger a new
// resolution.
std::vector<Followed> followed(const std::vector<core::watch::FolderStatus>& list) {
  std::vector<Followed> out;
  out.reserve(list.size());
  for (const auto& s : list)
    out.push_back({s.folder, s.state == core::watch::FolderState::Scanned});
  return out;
}

bool same_followed(const std::vector<Followed>& a, const std::vector<Followed>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].scanned != b[i].scanned || !same_path(a[i].folder, b[i].folder)) return false;
  }
  return true;
}

}  // namespace

// Leaves out the policy pointer, which is a new object for each resolution and would make equal
// roots look different.
bool operator==(const ResolvedRoots& a, const ResolvedRoots& b) {
  return same_paths(a.roots, b.roots) && same_path(a.cache, b.cache);
}

std::vector<std::filesystem::path> enabled_folder_paths(const core::Settings& settings) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : settings.folders) {
    if (f.enabled) out.push_back(f.path);
  }
  return out;
}

bool folders_differ(const std::vector<core::LibraryFolder>& a,
                    const std::vector<core::LibraryFolder>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].enabled != b[i].enabled || !same_path(a[i].path, b[i].path)) return true;
  }
  return false;
}

std::string resolution_problem(const std::string& error) {
  return "The library folders could not be resolved: " + core::or_fallback(error);
}

// An empty `resolver` selects `PathPolicy::resolve`. Until the first publish, readers see no roots
// and a null policy, so they must test the policy before use.
PathsKeeper::PathsKeeper(std::shared_ptr<const core::FileSystemView> fs,
                         std::vector<std::filesystem::path> inputs, std::filesystem::path cache,
                         PathResolver resolver)
    : fs_(std::move(fs)),
      resolver_(resolver ? std::move(resolver) : PathResolver(&core::PathPolicy::resolve)),
      inputs_(std::move(inputs)),
      cache_(cache),
      roots_(std::make_shared<const ResolvedRoots>(ResolvedRoots{{}, std::move(cache), nullptr})) {}

void PathsKeeper::set_inputs(std::vector<std::filesystem::path> inputs,
                             std::filesystem::path cache) {
  std::lock_guard lock(mu_);
  inputs_ = std::move(inputs);
  cache_ = std::move(cache);
  // Makes tickets taken earlier stale, so a resolution still running for the old folders cannot be
  // published.
  ++generation_;
}

std::vector<std::filesystem::path> PathsKeeper::inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::uint64_t PathsKeeper::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Copies the inputs and both counters under one lock, so a ticket never mixes old folders with a
// new generation. The sequence orders resolutions within the same generation.
PathsKeeper::Ticket PathsKeeper::take_ticket() {
  std::lock_guard lock(mu_);
  return Ticket{inputs_, cache_, generation_, ++next_sequence_};
}

bool PathsKeeper::publish(const Ticket& ticket, const core::PathPolicy& policy) {
  auto next = std::make_shared<const ResolvedRoots>(ResolvedRoots{
      policy.roots(), policy.cache(), std::make_shared<const core::PathPolicy>(policy)});
  // The check and the send stay under one lock, so a newer generation cannot slip in between.
  std::lock_guard lock(mu_);
  // With tickets 4 and 5 of one generation, if 5 is published first, `published_sequence_` is 5
  // and the late result of 4 is dropped.
  if (ticket.generation != generation_ || ticket.sequence < published_sequence_) return false;
  // Advanced even when the roots turn out equal below and nothing is sent; an older result must
  // still not follow.
  published_sequence_ = ticket.sequence;
  // The first resolution always goes out: with no folders it equals the unresolved roots,
  // and readers would otherwise go on seeing no policy at all.
  if (roots_.get()->policy && *roots_.get() == *next) return false;
  roots_.send(std::move(next));
  return true;
}

boost::asio::awaitable<std::optional<std::string>> PathsKeeper::resolve(
    boost::asio::any_io_executor blocking) {
  const Ticket ticket = take_ticket();
  // The work owns copies of all it needs, since it runs on another executor while `set_inputs` may
  // change the members.
  auto work = [fs = fs_, resolver = resolver_, ticket] {
    return resolver(*fs, ticket.inputs, ticket.cache);
  };
  auto op = core::on_blocking(std::move(blocking), std::move(work));
  auto done = co_await std::move(op);
  // The outer error is an exception that ended the work, the inner one a refusal by the resolver.
  // Both leave the published roots as they were.
  if (!done) co_return resolution_problem(done.error());
  if (!*done) co_return resolution_problem(done->error().text());
  // `publish` also returns false for unchanged roots, so the generation is compared to log only a
  // real overtaking. Neither case counts as a problem for the caller.
  if (!publish(ticket, **done) && ticket.generation != generation()) {
    KEEL_DEBUG("a library folder resolution was overtaken by a newer folder list");
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> run_paths(
    std::shared_ptr<PathsKeeper> keeper,
    core::WatchReceiver<std::vector<core::watch::FolderStatus>> statuses,
    boost::asio::any_io_executor blocking, core::StopSignal stop) {
  // The starting list is only remembered, not resolved; the first resolution has to come from
  // elsewhere, such as `Engine::resolve_inputs`.
  auto remembered = followed(statuses.get_and_update());
  for (;;) {
    if (stop.is_stopped()) co_return;
    auto wake = core::first_of(stop.wait(), statuses.changed());
    auto which = co_await std::move(wake);
    if (which.index() == 0) co_return;
    if (!std::get<1>(which)) co_return;  // the list's sender is gone
    auto now = followed(statuses.get_and_update());
    if (same_followed(now, remembered)) continue;
    // Remembered before resolving, so a failed resolution is not repeated until the list changes
    // again.
    remembered = std::move(now);
    auto op = keeper->resolve(blocking);
    if (auto problem = co_await std::move(op)) KEEL_WARN("{}", *problem);
  }
}

}  // namespace keel::server
