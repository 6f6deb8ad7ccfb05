/*
 * Decides whether a title's file may be played, refusing it when it lies outside the cache, the
 * policy's roots and the enabled folders in the settings.
 */
#include "keel/server/api/outside_folders.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "keel/core/log.hpp"
#include "keel/core/safe_path/path_policy.hpp"

namespace keel::server::api {

namespace {

namespace fs = std::filesystem;
using core::PathPolicy;

constexpr std::string_view kRefusal =
    "this title cannot be played: its folder is not one of the library folders; add the folder "
    "in Settings to play it";

// Lexical only, so a served file costs no system call: a folder named through a link matches
// as the settings spell it, its target as it resolved.
bool in_a_folder(const ApiState& state, const PathPolicy& policy, const fs::path& file) {
  // An unset cache path is skipped rather than compared.
  if (!policy.cache().empty() && PathPolicy::strictly_below(file, policy.cache())) return true;
  for (const auto& root : policy.roots()) {
    if (PathPolicy::strictly_below(file, root)) return true;
  }
  if (!state.settings) return false;
  const auto settings = state.settings->get();
  if (!settings) return false;
  for (const auto& folder : settings->folders) {
    // A disabled folder does not count, though a file in it can still pass through the roots
    // above.
    if (folder.enabled && PathPolicy::strictly_below(file, folder.path)) return true;
  }
  return false;
}

}  // namespace

// An empty result means no refusal from this check. That includes an unknown part, a part without
// media and a missing policy, so callers must deal with those cases themselves.
std::optional<ApiError> outside_folders(const ApiState& state,
                                        const core::library::LibrarySnapshot& snapshot,
                                        const core::dto::PartId& part) {
  const auto* entry = snapshot.part_entry(part);
  if (entry == nullptr || !entry->media) return std::nullopt;
  const auto policy = state.path_policy();
  if (!policy) return std::nullopt;
  const fs::path file(entry->media->path.view());
  if (in_a_folder(state, *policy, file)) return std::nullopt;
  KEEL_WARN("a title outside the library folders was refused part={} path={}", part.text(),
            file.string());
  return ApiError(ErrorCode::NotReady, std::string(kRefusal));
}

}  // namespace keel::server::api
