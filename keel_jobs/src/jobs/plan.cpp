#include "keel/jobs/jobs/plan.hpp"

#include "keel/jobs/jobs/blocking_race.hpp"

namespace keel::jobs {

boost::asio::awaitable<JobOutcome> PlanExecutor::execute(const JobRequest& request,
                                                         ProgressReporter&, const JobStop& stop) {
  auto cache = context_.plan_cache;
  auto fs = context_.fs;
  // Lambdas and other temporaries stay out of co_await expressions: GCC 12 destroys some of
  // them twice.
  auto work = [cache, fs, path = request.path] { return cache->get_or_compute(*fs, path); };
  auto pending = race_blocking(context_.blocking, std::move(work), stop);
  auto raced = co_await std::move(pending);
  using End = decltype(raced)::End;
  if (raced.end == End::Stopped) co_return JobOutcome{JobOutcome::Cancelled{}};
  if (raced.end != End::Done)
    co_return JobOutcome{JobOutcome::Failed{std::string(kPlanInternalReason)}};
  auto& planned = *raced.value;
  if (!planned) {
    const std::vector<std::filesystem::path> paths{request.path};
    std::string reason = "could not read the file: " +
                         error::reason_text(planned.error().text(), paths, "unknown error");
    co_return JobOutcome{JobOutcome::Failed{std::move(reason)}};
  }
  // The plan is immutable, so the outcome and the cache share it: a copy would be a second
  // plan in memory for every MP4 file of the library.
  co_return JobOutcome{std::move(*planned)};
}

}  // namespace keel::jobs
