#pragma once

#include <memory>

#include "keel/core/safe_path/path_policy.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/model/metadata.hpp"

namespace keel::server::api::plex {

/// What `plex::map::local_file` needs for one title, with the path policy it points at kept
/// alive for as long as the hold lives.
struct LocalFilesHold {
  std::shared_ptr<const core::PathPolicy> policy;
  server::plex::map::LocalFiles files;
};

/// The title's server (the chosen Plex Media Server, or the upstream Jellyfin server for a
/// "jf_" title), the state's file-system view and the current path policy. Without any of them
/// no path is allowed.
LocalFilesHold local_files_of(const ApiState& state, const server::plex::Metadata& title);

}  // namespace keel::server::api::plex
