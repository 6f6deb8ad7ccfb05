/*
 * Gathers the file system view, path policy and base URL for one title, with the URL taken from
 * Jellyfin or Plex by its rating key.
 */
#include "keel/server/api/plex/local_files.hpp"

#include "keel/server/platform/title.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::api::plex {

LocalFilesHold local_files_of(const ApiState& state, const server::plex::Metadata& title) {
  LocalFilesHold hold;
  hold.policy = state.path_policy();
  hold.files.view = state.fs.get();
  // A raw pointer to what `hold.policy` owns, so `files` must not be used after the hold is gone.
  hold.files.policy = hold.policy.get();
  if (!state.plex) return hold;
  if (platform::title::remote_source(title.rating_key) == platform::TitleSource::Jellyfin) {
    if (auto link = state.plex->jellyfin()->link()) hold.files.plex_base_url = link->base_url;
  } else if (auto pms = state.plex->pms()) {
    hold.files.plex_base_url = pms->base_url;
  }
  return hold;
}

}  // namespace keel::server::api::plex
