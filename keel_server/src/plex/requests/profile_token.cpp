/*
 * Keeps a per-thread pointer to a profile's token; ProfileTokenSet installs one and its destructor
 * restores the previous, so nested sets unwind in order.
 */
#include "keel/server/plex/profile_token.hpp"

namespace keel::server::plex::detail {
namespace {
thread_local const std::string* tls_token = nullptr;
}

const std::string* current_profile_token() noexcept { return tls_token; }
void clear_profile_token() noexcept { tls_token = nullptr; }

ProfileTokenSet::ProfileTokenSet(const std::string* token) noexcept : previous_(tls_token) {
  tls_token = token;
}
ProfileTokenSet::~ProfileTokenSet() { tls_token = previous_; }

}  // namespace keel::server::plex::detail
