#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/jobs/probe/switch_ffprobe.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"

namespace keel::jobs {

/// What every executor shares; built once by the job system and copied into each executor.
/// The two switches are shared, so a runner swapped in one reaches every executor.
struct ExecutorContext {
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<SwitchFfprobe> ffprobe;
  std::shared_ptr<SwitchFfmpeg> ffmpeg;
  std::shared_ptr<core::mp4::PlanCache> plan_cache;
  std::shared_ptr<cache::CacheManager> cache;
  /// The blocking pool (an asio::thread_pool's executor): disc reads, plans and tool runs.
  boost::asio::any_io_executor blocking;
};

}  // namespace keel::jobs
