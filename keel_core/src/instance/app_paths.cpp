/*
 * Picks a home folder and derives the app's support, cache and log folders from it. The candidates
 * are VORELAN_HOME, HOME and the account's entry in the user database, in that order, and the
 * first absolute path wins. Nothing is created on disk here.
 */
#include "keel/core/instance/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace keel::core {
namespace {

constexpr std::string_view kAppFolder = "Vorelan Server";

// An empty or relative value counts as not set, so the search moves on to the next candidate.
bool usable(const std::optional<std::string>& dir) {
  return dir && !dir->empty() && dir->front() == '/';
}

}  // namespace

std::optional<std::string> ProcessEnvironment::var(std::string_view name) const {
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> ProcessEnvironment::account_home() const {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // A bounded retry with a larger buffer; entries are never this large in practice.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An account without an entry gives err 0 and a null found, so both are checked.
    if (err != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, so the text is copied out before the buffer goes away.
    return std::string(pw.pw_dir);
  }
}

AppPaths AppPaths::below_home(const std::filesystem::path& home) {
  const auto library = home / "Library";
  const auto support = library / "Application Support" / kAppFolder;
  return AppPaths{support, support, library / "Caches" / kAppFolder, library / "Logs" / kAppFolder};
}

Result<AppPaths> AppPaths::platform_default_from(const EnvironmentSource& env) {
  if (auto home = env.var("VORELAN_HOME"); usable(home)) return below_home(*home);
  // A relative HOME would put the state wherever the program was started from.
  if (auto home = env.var("HOME"); usable(home)) return below_home(*home);
  if (auto home = env.account_home(); usable(home)) return below_home(*home);
  return tl::make_unexpected(Error::io(
      IoError::message(IoErrorKind::NotFound, "the environment variable HOME is not set")));
}

}  // namespace keel::core
