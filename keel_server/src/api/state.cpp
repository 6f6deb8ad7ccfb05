/*
 * Looks up the current path policy and roots, trying the preferred holder first and falling back
 * to the next; both lookups return null when none has a value.
 */
#include "keel/server/api/state.hpp"

#include "keel/server/paths_keeper.hpp"

namespace keel::server::api {

std::shared_ptr<const core::PathPolicy> ApiState::path_policy() const {
  if (policy) {
    if (auto p = policy->get()) return p;
  }
  const auto current = resolved_roots();
  return current ? current->policy : nullptr;
}

std::shared_ptr<const ResolvedRoots> ApiState::resolved_roots() const {
  RootsPtr current;
  if (roots) current = roots->get();
  if (!current && paths) current = paths->roots();
  return current;
}

}  // namespace keel::server::api
