/*
 * Connects the job queue with the library, the event bus, the file cache and the ffmpeg tools.
 * JobSystem::start() scans the cache, builds the executors and the queue, starts the dispatcher,
 * attaches the queue to the library and then reports cache files that are gone. Job progress goes
 * through HubResults to the event bus, and results go to the library as well. Changed settings
 * arrive in JobSystem::apply(), which may look for the tools again and swaps them inside wrappers
 * that the executors were given too. Destroying the JobSystem closes the queue.
 */
#include "keel/jobs/system/job_system.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/jobs/audio.hpp"
#include "keel/jobs/jobs/detect.hpp"
#include "keel/jobs/jobs/plan.hpp"
#include "keel/jobs/jobs/probe.hpp"
#include "keel/jobs/jobs/thumb.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"

namespace keel::jobs {
namespace fs = std::filesystem;

core::Result<void> HubTarget::apply(core::library::Observation observation) {
  auto applied = hub_->apply(std::move(observation));
  if (!applied) return tl::unexpected(applied.error());
  return {};
}

// Collects the thumbnail paths and the sound files the library refers to. Part slots without an
// entry are skipped, and nothing removes duplicates here; start() does that.
std::vector<fs::path> HubTarget::cache_files() const {
  std::vector<fs::path> out;
  const auto snapshot = hub_->snapshot();
  snapshot->thumb_index().for_each(
      [&](const auto&, const core::library::ThumbEntry& t) { out.push_back(t.path); });
  snapshot->part_index().for_each([&](const auto&, const core::library::PartSlot& slot) {
    if (!slot.entry) return;
    if (const auto* sound = slot.entry->sound_source()) out.push_back(sound->path);
  });
  return out;
}

std::string_view job_kind_label(JobKind kind) noexcept {
  switch (kind) {
    case JobKind::Plan:
      return "Checking";
    case JobKind::Probe:
      return "Probing";
    case JobKind::Detect:
      return "Detecting VR layout";
    case JobKind::Thumb:
      return "Thumbnail";
    case JobKind::Audio:
      return "Converting sound";
  }
  return "Probing";
}

namespace {

// Plan jobs have no event kind, so listeners hear nothing of them. Detect jobs are reported as
// Probe.
std::optional<core::JobEventKind> event_kind_of(JobKind kind) {
  switch (kind) {
    case JobKind::Plan:
      return std::nullopt;
    case JobKind::Probe:
    case JobKind::Detect:
      return core::JobEventKind::Probe;
    case JobKind::Thumb:
      return core::JobEventKind::Thumb;
    case JobKind::Audio:
      return core::JobEventKind::Audio;
  }
  return std::nullopt;
}

// Two absent paths are equal, and an absent one differs from any given one. Given paths are
// compared by component, so "/opt//x" and "/opt/x" do not count as a change.
bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return tools::same_path(*a, *b);
}

}  // namespace

void HubResults::send(const JobRequest& request, core::JobEventState state, float progress) {
  const auto kind = event_kind_of(request.kind());
  if (!kind) return;
  events_->emit(core::JobEvent{request.item_id, request.part_id, *kind, state, progress});
}

void HubResults::started(const JobRequest& request) {
  send(request, core::JobEventState::Running, 0.0F);
}

void HubResults::progress(const JobRequest& request, float fraction) {
  send(request, core::JobEventState::Running, fraction);
}

// A cancelled job sends no event, yet its outcome still goes to the library, as does that of a
// plan job.
void HubResults::finished(const JobRequest& request, const JobOutcome& outcome) {
  if (std::holds_alternative<JobOutcome::Failed>(outcome.value)) {
    send(request, core::JobEventState::Failed, 0.0F);
  } else if (!std::holds_alternative<JobOutcome::Cancelled>(outcome.value)) {
    send(request, core::JobEventState::Done, 1.0F);
  }
  // The size and modification time come from the request, so the result names the file version the
  // job was asked to work on, not the one on disk now.
  auto applied = library_->apply(core::library::JobFinished{
      request.part_id, request.kind(), outcome, request.size, request.mtime_ms});
  if (applied) return;
  KEEL_WARN("library did not take the job result error={}", applied.error().text());
  // The job is not repeated from here; the notice tells the user how to do that.
  events_->emit(core::BusEvent::Notice{
      "The result of \"" + request.file_name + "\" (" +
      std::string(job_kind_label(request.kind())) +
      ") could not be applied to the library; Rescan or \"Retry failed jobs\" repeats it."});
}

// The probe and thumb limits come from the settings, the others are fixed.
QueueLimits limits_of(const core::Settings& settings) {
  QueueLimits limits;
  limits.plan = 4;
  limits.probe = settings.jobs.max_probe;
  limits.detect = 1;
  limits.thumb = settings.jobs.max_thumb;
  limits.audio = 1;
  // This caps the sum over all kinds. With four plan and two probe jobs running, a thumbnail has
  // to wait even if max_thumb leaves room.
  limits.total = 6;
  limits.pause_while_streaming = settings.jobs.pause_while_streaming;
  return limits;
}

std::vector<std::shared_ptr<JobExecutor>> build_executors(const ExecutorContext& context) {
  return {std::make_shared<PlanExecutor>(context), std::make_shared<ProbeExecutor>(context),
          std::make_shared<DetectExecutor>(context), std::make_shared<ThumbExecutor>(context),
          std::make_shared<AudioExecutor>(context)};
}

// The configured tool paths are kept so that apply() can tell whether they have changed.
JobSystem::JobSystem(tools::LocatorEnv env, std::shared_ptr<SwitchFfmpeg> ffmpeg,
                     std::shared_ptr<SwitchFfprobe> ffprobe, std::shared_ptr<JobQueue> queue,
                     core::ToolSettings tools, boost::asio::any_io_executor blocking)
    : env_(std::move(env)),
      ffmpeg_(std::move(ffmpeg)),
      ffprobe_(std::move(ffprobe)),
      tool_paths_(std::move(tools.ffmpeg_path), std::move(tools.ffprobe_path)),
      queue_(std::move(queue)),
      blocking_(std::move(blocking)) {}

std::shared_ptr<JobSystem> JobSystem::start(JobSystemDeps deps, const core::Settings& settings,
                                            boost::asio::any_io_executor runtime,
                                            boost::asio::any_io_executor blocking,
                                            tools::LocatorEnv env) {
  // A failed scan does not stop the start; it is logged and shown as a notice, and the system
  // carries on with what the cache knows.
  if (auto rescanned = deps.cache->rescan(); !rescanned) {
    const std::string text = rescanned.error().text();
    KEEL_WARN("could not read the cache directory error={}", text);
    deps.events->emit(core::BusEvent::Notice{"The cache folder could not be read (" + text +
                                             "); sound files and thumbnails will be made again."});
  }
  // The callback holds a weak pointer, so the cache does not keep the library alive. An eviction
  // after the library is gone is ignored.
  std::weak_ptr<LibraryTarget> library = deps.library;
  deps.cache->set_on_evict([library](const fs::path& path) {
    auto target = library.lock();
    if (!target) return;
    if (auto applied = target->apply(core::library::CacheEvicted{path}); !applied)
      KEEL_WARN("library did not take the cache eviction error={}", applied.error().text());
  });

  ExecutorContext context;
  context.fs = deps.fs;
  context.clock = deps.clock;
  // The tools are wrapped so that apply() can replace them later without building new executors or
  // a new queue. The same wrappers go to the executors and to the JobSystem.
  context.ffprobe = std::make_shared<SwitchFfprobe>(deps.ffprobe);
  context.ffmpeg = std::make_shared<SwitchFfmpeg>(deps.ffmpeg);
  context.plan_cache = deps.plan_cache;
  context.cache = deps.cache;
  context.blocking = blocking;

  auto results = std::make_shared<HubResults>(deps.library, deps.events);
  auto queue = JobQueue::create(limits_of(settings), build_executors(context), results, deps.gate,
                                deps.clock, runtime);
  queue->start_dispatcher();
  auto system = std::make_shared<JobSystem>(std::move(env), context.ffmpeg, context.ffprobe, queue,
                                            settings.tools, std::move(blocking));
  // This must come before the missing files are applied below, since the library can pass on the
  // jobs for them only once it knows the queue.
  deps.library->attach_jobs(queue);
  // Files removed behind the program's back are made again, now that the queue takes the
  // library's requests.
  std::vector<fs::path> named = deps.library->cache_files();
  // std::unique removes only neighbouring duplicates, so the list has to be sorted first. Each
  // path is then checked once.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (auto& gone : deps.cache->missing_assets(named)) {
    KEEL_WARN("cache file missing on disk; re-queueing path={}",
              core::text::to_valid_utf8(gone.path.native()));
    if (auto applied = deps.library->apply(std::move(gone)); !applied)
      KEEL_WARN("could not drop the missing cache file error={}", applied.error().text());
  }
  return system;
}

JobSystem::~JobSystem() { queue_->close(); }

// The caller must keep "next" alive until the awaitable has finished, because it is read again
// after the suspension.
boost::asio::awaitable<core::Result<void>> JobSystem::apply(const core::Settings&,
                                                            const core::Settings& next) {
  bool changed = false;
  {
    // The lock covers the comparison and the update of the remembered paths, and is released
    // before the co_await, so it is not held while the coroutine is suspended.
    std::lock_guard lock(tools_mutex_);
    changed = !same_optional_path(tool_paths_.first, next.tools.ffmpeg_path) ||
              !same_optional_path(tool_paths_.second, next.tools.ffprobe_path);
    tool_paths_ = {next.tools.ffmpeg_path, next.tools.ffprobe_path};
  }
  if (changed) {
    ++lookups_;
    tools::ToolLocator locator;
    // The lookup uses the environment handed over at the start together with the new configured
    // paths.
    locator.env = env_;
    locator.ffmpeg_path = next.tools.ffmpeg_path;
    locator.ffprobe_path = next.tools.ffprobe_path;
    auto lookup = tools::locate_tools(std::move(locator), blocking_);
    const tools::LocatedTools found = co_await std::move(lookup);
    // Each tool is swapped on its own. If the lookup finds none, the present one stays in use.
    if (found.ffmpeg.path) ffmpeg_->replace(std::make_shared<SystemFfmpeg>(*found.ffmpeg.path));
    if (found.ffprobe.path) ffprobe_->replace(std::make_shared<SystemFfprobe>(*found.ffprobe.path));
  }
  // Limits are passed on with every call, whether or not the tool paths changed.
  queue_->reconfigure(limits_of(next));
  co_return core::Result<void>{};
}

}  // namespace keel::jobs
