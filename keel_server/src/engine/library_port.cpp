/*
 * Forwards each library call to the hub in `hub_`; `apply` passes on only the snapshot from the
 * hub's result, or its error.
 */
#include "keel/server/library_port.hpp"

#include "keel/core/library/hub.hpp"

namespace keel::server {

std::shared_ptr<const core::library::LibrarySnapshot> HubPort::snapshot() const {
  return hub_->snapshot();
}

core::Result<ApplyOutcome> HubPort::apply(core::library::Observation observation) {
  auto applied = hub_->apply(std::move(observation));
  if (!applied) return tl::make_unexpected(applied.error());
  return ApplyOutcome{std::move(applied->snapshot)};
}

ProgressMap HubPort::progress() const { return hub_->progress(); }

core::library::UserMarks HubPort::marks() const { return hub_->marks(); }

}  // namespace keel::server
