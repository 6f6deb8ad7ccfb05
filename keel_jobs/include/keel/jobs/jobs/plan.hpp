#pragma once

#include <string_view>

#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

inline constexpr std::string_view kPlanInternalReason = "internal error while reading the file";

/// How an MP4-family file can be served, through the shared plan cache.
class PlanExecutor final : public JobExecutor {
 public:
  explicit PlanExecutor(ExecutorContext context) : context_(std::move(context)) {}
  JobKind kind() const override { return JobKind::Plan; }
  boost::asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                             const JobStop& stop) override;

 private:
  ExecutorContext context_;
};

}  // namespace keel::jobs
