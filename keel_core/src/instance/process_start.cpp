/*
 * Sets process-wide behaviour for signals, malloc arenas and the number of open descriptors.
 */
#include "keel/core/instance/process_start.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

namespace keel::core {

DescriptorLimit raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit out{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // now changes only when the system accepts the new limit: with a soft limit of 1024 and a hard
    // one of 4096 it becomes 4096, or stays 1024 on failure.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = raised.rlim_cur;
  }
  return out;
}

bool bound_malloc_arenas() noexcept { return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1; }

void release_free_memory() noexcept { ::malloc_trim(0); }

DescriptorLimit prepare_process() noexcept {
  // By default, writing to a closed socket or pipe would end the process; with the signal ignored
  // the write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  bound_malloc_arenas();
  return raise_descriptor_limit();
}

}  // namespace keel::core
