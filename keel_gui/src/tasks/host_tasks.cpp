/*
 * Runs the window's longer jobs on the host: library changes, cache clearing, title deletion,
 * diagnostics, the self-test and the benchmark with its report. Most are coroutines that move work
 * to the blocking pool, await it, turn the outcome into a notice or a diagnostics entry in
 * HostShared, and end by waking the window. refresh_diagnostics takes its own Busy flag; the other
 * flags are released here but not taken here, so they must be taken before the task starts.
 */
#include "keel/gui/tasks/host_tasks.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "keel/core/fsview/unique_fd.hpp"
#include "keel/core/log.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/gui/format/format.hpp"
#include "keel/gui/selftest/checks.hpp"

namespace keel::gui::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBluRayFolder = "it is a Blu-ray folder: delete the folder yourself";
constexpr const char* kNotInside = "it is not inside a library folder";

std::string path_text(const fs::path& p) { return core::text::to_valid_utf8(p.native()); }
std::string errno_text(int e) { return core::IoError::from_errno(e).text(); }

// Where an open folder really lies, whatever links led to it.
std::optional<fs::path> real_path_of(int dir_fd) {
  std::array<char, 4096> buf{};
  const auto link = "/proc/self/fd/" + std::to_string(dir_fd);
  const auto n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a result that fills all 4096 bytes may be
  // incomplete and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

// Removes one listed entry of a title. None: it is gone (removed now or before); else why not.
std::optional<std::string> remove_entry(const core::PathPolicy& policy, const fs::path& path) {
  // A first look through the path itself: an entry already gone counts as success, and a folder is
  // refused before its parent is opened. The check that decides comes later, through the open
  // parent.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    // Any other failure here is left to the checks through the folder below.
  } else if (S_ISDIR(st.st_mode)) {
    return kBluRayFolder;
  }
  const fs::path name = path.filename();
  // The name is joined to the real folder below, so it must be a plain entry name: ".." would lead
  // out of that folder.
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return kNotInside;

  // The open descriptor pins one folder: the location check, the type check and the unlink all
  // refer to it, even if its path is renamed meanwhile. O_NOFOLLOW refuses a parent that is itself
  // a link; links higher up are followed and judged by the real path.
  core::UniqueFd dir(::open(path.parent_path().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    if (e == ELOOP || e == ENOTDIR) return kNotInside;
    return errno_text(e);
  }
  const auto real_dir = real_path_of(dir.get());
  if (!real_dir) return kNotInside;
  // With root /lib and /lib/link leading to /data, the file /lib/link/s1/a.mkv becomes
  // /data/s1/a.mkv, which is not below /lib and is refused.
  const fs::path entry = *real_dir / name;
  const auto& roots = policy.roots();
  const bool in_library = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return core::PathPolicy::strictly_below(entry, root);
  });
  // Cache files go only through the cache manager, even where the cache lies in a library.
  if (!in_library || core::PathPolicy::strictly_below(entry, policy.cache())) return kNotInside;

  // Looks again through the pinned folder, as the entry may have changed since the first look.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    return errno_text(e);
  }
  if (S_ISDIR(st.st_mode)) return kBluRayFolder;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return kNotInside;
  // Flags 0: unlinkat never removes a folder, and a link goes itself, never its target.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    return errno_text(e);
  }
  return std::nullopt;
}

std::string quoted_title(const std::string& title) { return "\u201c" + title + "\u201d"; }

using BenchmarkOutcome = tl::expected<core::json::Value, std::string>;

// The worker's answer, handed from the task that waits on the blocking pool to the run, which
// may have stopped waiting.
struct BenchmarkAnswer {
  // Guards outcome and abandoned, which both sides touch.
  std::mutex mu;
  std::optional<BenchmarkOutcome> outcome;
  // Set by the run when time is up and no answer is there; the relay reads it just to log the late
  // end.
  bool abandoned = false;
  // Signalled after outcome is stored, so a run woken by it finds the answer.
  core::StopSignal done;
};

// Runs apart from the benchmark run, so that a hung worker holds only its blocking thread.
asio::awaitable<void> relay_benchmark(std::shared_ptr<BenchmarkSource> source,
                                      std::shared_ptr<BenchmarkAnswer> answer,
                                      asio::any_io_executor blocking) {
  // The closure shares ownership of the source, so a measurement that outlasts the run keeps it
  // alive.
  auto measure = [source] { return source->benchmark(); };
  auto measuring = ::keel::core::on_blocking(std::move(blocking), std::move(measure));
  auto measured = co_await std::move(measuring);
  // Folds two levels into one: a call that broke off on the pool becomes the same kind of error
  // text as a failure benchmark() returns itself.
  BenchmarkOutcome outcome =
      measured ? std::move(*measured) : BenchmarkOutcome(tl::unexpect, measured.error());
  bool late = false;
  {
    // Storing the answer and reading the flag under one lock settles the race with the time limit:
    // either the run finds the answer, or this side finds the run gone.
    std::lock_guard lock(answer->mu);
    late = answer->abandoned;
    answer->outcome = std::move(outcome);
  }
  if (late) KEEL_INFO("the benchmark ended after its time limit; its answer was dropped");
  answer->done.stop();
}

// Rounds up and shows at least one second: 1500 ms gives "2 s", and 0 ms gives "1 s".
std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string(
             std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count(), 1)) +
         " s";
}

// The run up to its outcome: an error notice's text, or none after a stored report.
asio::awaitable<std::optional<std::string>> benchmark_once(HostShared& shared,
                                                           std::shared_ptr<BenchmarkSource> source,
                                                           asio::any_io_executor blocking,
                                                           std::chrono::milliseconds limit) {
  if (!source) co_return "The server isn't running.";
  if (!source->holders().empty()) {
    co_return "A screen is playing an enhanced title. Run the benchmark when nothing is playing.";
  }
  auto answer = std::make_shared<BenchmarkAnswer>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relay_benchmark(std::move(source), answer, std::move(blocking)),
                 asio::detached);
  asio::steady_timer timer(executor, limit);
  auto answered = answer->done.wait();
  auto expired = timer.async_wait(asio::use_awaitable);
  // Index 0 means the answer came, 1 that the limit ran out. On a timeout the run stops waiting,
  // but the measurement goes on in the relay.
  const auto first = co_await core::first_of(std::move(answered), std::move(expired));

  std::optional<BenchmarkOutcome> outcome;
  {
    std::lock_guard lock(answer->mu);
    // An answer that came with the timer still counts.
    if (first.index() == 1 && !answer->outcome) answer->abandoned = true;
    outcome = std::move(answer->outcome);
  }
  // Three layers are peeled off in turn: no outcome means the time ran out, an outcome without a
  // value carries the worker's error text, and a value must still parse as a report.
  if (!outcome) {
    KEEL_WARN("the benchmark did not finish within its time limit limit={}",
                 whole_seconds(limit));
    co_return "The benchmark did not finish within " + whole_seconds(limit) + ".";
  }
  if (!*outcome) co_return std::move(outcome->error());
  auto report = bench::GpuBenchmark::from_json(std::move(**outcome));
  if (!report) co_return "The benchmark gave no result.";
  shared.with_diagnostics(
      [&](DiagnosticsRecord& record) { record.benchmark = std::move(*report); });
  co_return std::nullopt;
}

}  // namespace

// Applies one observation on the blocking pool. The result has two levels: a call that broke off
// is only logged, while an error the library returned becomes a notice that starts with label.
// Success shows no notice, just the wake.
asio::awaitable<void> run_library_change(std::shared_ptr<HostShared> shared,
                                         std::shared_ptr<HostCore> core, std::string label,
                                         core::library::Observation observation) {
  auto change = [hub = core->running->hub, observation = std::move(observation)]() mutable {
    return hub->apply(std::move(observation));
  };
  auto applying = ::keel::core::on_blocking(core->running->blocking, std::move(change));
  auto applied = co_await std::move(applying);
  if (!applied) {
    KEEL_ERROR("{} panicked error={}", label, applied.error());
  } else if (!*applied) {
    shared->notices().push(NoticeKind::Error, label + ": " + applied->error().text());
  }
  shared->wake();
}

// Sends the edit together with what the user had seen of the title, so the hub can refuse it. A
// refusal is a warning, a failed apply an error notice, and a call that broke off goes to the log
// alone.
asio::awaitable<void> set_overrides(std::shared_ptr<HostShared> shared,
                                    std::shared_ptr<HostCore> core, core::dto::ItemId item,
                                    core::library::TitleSeen seen, core::dto::Overrides overrides) {
  auto change = [hub = core->running->hub, item = std::move(item), seen = std::move(seen),
                 overrides = std::move(overrides)]() mutable {
    // item is copied here, not moved, because the call below still needs it as its first argument.
    auto set = core::library::SetOverrides{item, std::move(overrides)};
    return hub->apply_seen(item, seen, std::move(set));
  };
  auto applying = ::keel::core::on_blocking(core->running->blocking, std::move(change));
  auto outcome = co_await std::move(applying);
  if (!outcome) {
    KEEL_ERROR("The change to the title panicked error={}", outcome.error());
  } else if (outcome->refused) {
    shared->notices().push(NoticeKind::Warning,
                           "The change to the title was not applied: " +
                               std::string(core::library::text(*outcome->refused)) + ".");
  } else if (!outcome->applied) {
    shared->notices().push(NoticeKind::Error,
                           "The change to the title: " + outcome->applied.error().text());
  }
  shared->wake();
}

asio::awaitable<void> clear_cache(std::shared_ptr<HostShared> shared,
                                  std::shared_ptr<HostCore> core) {
  auto clear = [cache = core->running->cache] {
    return cache->clear(jobs::cache::CacheKind::Both);
  };
  auto clearing = ::keel::core::on_blocking(core->running->blocking, std::move(clear));
  auto freed = co_await std::move(clearing);
  if (freed) {
    shared->notices().push(NoticeKind::Info,
                           "The cache was cleared: " + format::format_bytes(*freed) + " freed.");
  } else {
    shared->notices().push(NoticeKind::Error, "The cache could not be cleared: " + freed.error());
  }
  shared->wake();
}

// Does the deletion on the calling thread and sums it up in one notice; delete_title runs it on
// the blocking pool. The order matters: what the user saw is checked first, then the library
// folders, then the files go one by one. The library and the cache are told last, so neither drops
// an entry for a file whose deletion failed.
Notice delete_title_files(const HostCore& core, const core::dto::ItemId& item,
                          const core::library::TitleSeen& seen) {
  const Running& r = *core.running;
  const auto snapshot = r.hub->snapshot();
  const auto* record = snapshot->item(item);
  // The files come from the same check as the refusal: never files the user did not see.
  auto files = r.hub->item_files_seen(item, seen);
  // Either sign of absence gives the same warning: no record in the snapshot, or Gone from the
  // hub. Another refusal leads to the notice about changed files below.
  if (!record || (!files && files.error() == core::library::TitleChange::Gone)) {
    return {"That title is no longer in the library: nothing was deleted.", NoticeKind::Warning};
  }
  const std::string title = record->title;
  if (!files) {
    return {quoted_title(title) +
                " was not deleted: its files changed since it was shown. Look at it again "
                "before deleting it.",
            NoticeKind::Warning};
  }

  const auto settings = core.controller->current();
  std::vector<fs::path> roots;
  // Only enabled folders are handed to the policy as roots; remove_entry measures each file
  // against them.
  for (const auto& folder : settings->folders) {
    if (folder.enabled) roots.push_back(folder.path);
  }
  auto policy = core::PathPolicy::resolve(*r.fs, roots, r.cache->dir());
  if (!policy) {
    return {quoted_title(title) + " was not deleted: the library folders could not be checked (" +
                policy.error().text() + ").",
            NoticeKind::Error};
  }

  std::vector<core::library::Observation> deleted;
  std::vector<fs::path> cache_files;
  std::vector<std::string> failures;
  // One failure does not stop the rest. A file that was already gone counts as deleted, so the
  // library is told to forget it too.
  for (const auto& file : *files) {
    if (auto why = remove_entry(*policy, file.path)) {
      KEEL_WARN("could not delete path={} reason={}", path_text(file.path), *why);
      failures.push_back(path_text(file.path) + ": " + *why);
      continue;
    }
    KEEL_INFO("deleted from disk path={}", path_text(file.path));
    deleted.emplace_back(core::library::FileGone{file.key});
    for (const auto& [cached, size] : file.cache_files) cache_files.push_back(cached);
  }
  // An error here is logged and does not change the notice, as the files are already off the disk.
  if (!deleted.empty()) {
    if (auto told = r.hub->forget_files(std::move(deleted)); !told) {
      KEEL_ERROR("the library refused the deleted files error={}", told.error().text());
    }
  }
  for (const auto& cached : cache_files) r.cache->discard(cached);

  // One failure makes the whole notice an error, even when other files went: with one of three
  // refused it begins "1 of 3 files of" and ends with the path and the reason.
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return {std::to_string(failures.size()) + " of " + std::to_string(files->size()) +
                " files of " + quoted_title(title) +
                " could not be deleted (another program may have them open): " + joined,
            NoticeKind::Error};
  }
  const auto count =
      files->size() == 1 ? std::string("1 file") : std::to_string(files->size()) + " files";
  return {quoted_title(title) + " was deleted from disk (" + count + ").", NoticeKind::Info};
}

// Turns delete_title_files into a task. That function's notice already tells its refusals and
// failures, so the error branch here is for a call that broke off.
asio::awaitable<void> delete_title(std::shared_ptr<HostShared> shared,
                                   std::shared_ptr<HostCore> core, core::dto::ItemId item,
                                   core::library::TitleSeen seen) {
  auto work = [core, item, seen] { return delete_title_files(*core, item, seen); };
  auto deleting = ::keel::core::on_blocking(core->running->blocking, std::move(work));
  auto notice = co_await std::move(deleting);
  if (notice) {
    shared->notices().push(std::move(*notice));
  } else {
    shared->notices().push(NoticeKind::Error, "The title could not be deleted: " + notice.error());
  }
  shared->wake();
}

// The port the server reports in its address; with no server or no address, the one from the
// settings. refresh_diagnostics asks the firewall about this port.
std::uint16_t server_port(const HostCore& core) {
  if (core.running->server) {
    if (const auto address = core.running->server->status().address) return address->port();
  }
  return core.controller->current()->network.port;
}

// Searches for the tools and checks the firewall together, then stores both results in one step.
// The ToolSearch flag makes a second call return at once while a search runs.
asio::awaitable<void> refresh_diagnostics(
    std::shared_ptr<HostShared> shared, std::shared_ptr<HostCore> core,
    std::shared_ptr<server::diagnostics::FirewallProbe> probe) {
  if (!shared->try_take(HostShared::Busy::ToolSearch)) co_return;
  shared->wake();
  const auto settings = core->controller->current();
  const auto port = server_port(*core);
  auto locating = jobs::tools::locate_tools(
      jobs::tools::ToolLocator::from_settings(settings->tools), core->running->blocking);
  auto checking = server::diagnostics::check_firewall(*probe, port);
  auto both = co_await core::all_of(std::move(locating), std::move(checking));
  auto& [found, firewall] = both;
  shared->with_diagnostics([&](DiagnosticsRecord& record) {
    // The old record must be read before it is overwritten below. The first search has none and
    // stays silent; later, a path that was empty and is now set gives one notice, even if both
    // tools turned up together.
    if (record.tools) {
      const bool ffmpeg_new = !record.tools->ffmpeg.path && found.ffmpeg.path;
      const bool ffprobe_new = !record.tools->ffprobe.path && found.ffprobe.path;
      if (ffmpeg_new || ffprobe_new) {
        shared->notices().push(
            NoticeKind::Info,
            "A tool that was missing (ffmpeg or ffprobe) was found. Save its path in Settings (or "
            "restart the app) so that background jobs use it.");
      }
    }
    record.tools = found;
    record.firewall = firewall;
  });
  shared->release(HostShared::Busy::ToolSearch);
  shared->wake();
}

asio::awaitable<void> allow_firewall(std::shared_ptr<HostShared> shared,
                                     std::shared_ptr<HostCore> core, std::uint16_t port,
                                     std::shared_ptr<server::diagnostics::FirewallProbe> probe) {
  // The firewall rules this helper adds exist only on Windows: nothing can be started here.
  KEEL_DEBUG("the firewall helper was asked to open port={}", port);
  shared->notices().push(NoticeKind::Error,
                         "The firewall helper could not start: the firewall helper only works on "
                         "Windows");
  // Released before the refresh, so the flag is not held for as long as the tool search takes.
  shared->release(HostShared::Busy::Firewall);
  auto refresh = refresh_diagnostics(std::move(shared), std::move(core), std::move(probe));
  co_await std::move(refresh);
}

// Gathers the last known tools, the server status, the settings and the folders first, so the test
// works on one fixed picture. With no server the status keeps its default.
asio::awaitable<void> run_self_test(std::shared_ptr<HostShared> shared,
                                    std::shared_ptr<HostCore> core) {
  const auto& running = *core->running;
  selftest::SelfTestInputs inputs;
  inputs.tools = shared->diagnostics().tools;
  if (running.server) inputs.status = running.server->status();
  inputs.settings = *core->controller->current();
  inputs.data_dir = running.paths.data_dir;
  inputs.cache_dir = running.cache->dir();
  auto run = selftest::run_self_test(std::move(inputs), running.clock, running.blocking);
  auto report = co_await std::move(run);
  shared->with_diagnostics(
      [&](DiagnosticsRecord& record) { record.self_test = std::move(report); });
  shared->release(HostShared::Busy::SelfTest);
  shared->wake();
}

// Wraps benchmark_once so that a failure, returned or thrown, ends in one error notice. A stored
// report brings no notice; the window finds it after the wake.
asio::awaitable<void> run_benchmark(std::shared_ptr<HostShared> shared,
                                    std::shared_ptr<BenchmarkSource> source,
                                    asio::any_io_executor blocking,
                                    std::chrono::milliseconds limit) {
  std::optional<std::string> failure;
  try {
    // *shared goes as a reference, which stays valid because this coroutine keeps its own pointer
    // while it waits.
    auto running = benchmark_once(*shared, std::move(source), std::move(blocking), limit);
    failure = co_await std::move(running);
  } catch (...) {
    // The flag must clear on every path, or no later run could start.
    failure = ::keel::core::failure_text(std::current_exception());
  }
  if (failure) shared->notices().push(NoticeKind::Error, std::move(*failure));
  shared->release(HostShared::Busy::Benchmark);
  shared->wake();
}

// Sends one report and tells the user the result. A sender that returns an error and one that
// throws end in the same kind of notice.
asio::awaitable<void> send_benchmark_report(std::shared_ptr<HostShared> shared,
                                            std::shared_ptr<ReportSender> sender,
                                            core::json::Value report) {
  tl::expected<void, std::string> sent =
      tl::make_unexpected(std::string(::keel::core::kAbnormalEnd));
  try {
    auto sending = sender->send(std::move(report));
    sent = co_await std::move(sending);
  } catch (...) {
    // The flag must clear on every path, or no later report could be sent.
    sent = tl::make_unexpected(::keel::core::failure_text(std::current_exception()));
  }
  if (sent) {
    shared->notices().push(NoticeKind::Info, "Report sent to Vorelan. Thank you!");
  } else {
    KEEL_WARN("the benchmark report was not sent error={}", sent.error());
    shared->notices().push(NoticeKind::Error, "The report could not be sent: " + sent.error());
  }
  shared->release(HostShared::Busy::Upload);
  shared->wake();
}

}  // namespace keel::gui::tasks
