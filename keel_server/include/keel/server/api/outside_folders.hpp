#pragma once

#include <optional>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"

namespace keel::server::api {

/// The refusal of a local title whose file lies in none of this run's library folders (as the
/// settings name them or as they resolved) nor in the cache, as after a settings.json that was
/// damaged and replaced by the defaults: 409 not_ready with what the user can do, and one
/// warning naming the file. None when the file lies in one, when the part has no file yet (the
/// routes answer that themselves), and before the folders were first resolved.
std::optional<ApiError> outside_folders(const ApiState& state,
                                        const core::library::LibrarySnapshot& snapshot,
                                        const core::dto::PartId& part);

}  // namespace keel::server::api
