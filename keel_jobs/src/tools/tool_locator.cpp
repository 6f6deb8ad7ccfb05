/*
 * Finds ffmpeg and ffprobe by walking a ranked list of paths and running the files that exist with
 * "-version". LocatorEnv holds the environment as plain values, read from the process or passed
 * in, so that candidates() and source_of() depend on nothing but their object.
 * ToolLocator::locate() handles one tool and stops at the first candidate that runs.
 * locate_tools() moves this blocking work for both tools to a separate executor and awaits the
 * pair.
 */
#include "keel/jobs/tools/tool_locator.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <system_error>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::jobs::tools {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The components of a path: the root, then every name; empty names and "." inside the path
// are dropped, a leading "." is kept (it makes the path relative to the working folder).
std::vector<std::string_view> components(const fs::path& p) {
  // The views point into p, which must outlive the result. "/usr//bin/./x/" gives "/", "usr",
  // "bin", "x", while "./x" gives ".", "x". A ".." is kept as a name and not resolved.
  std::vector<std::string_view> out;
  std::string_view s = p.native();
  if (s.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!s.empty()) {
    const auto slash = s.find('/');
    const std::string_view part = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && out.empty())) continue;
    out.push_back(part);
    first = false;
  }
  return out;
}

// The first line of the version output, without "\n" and a "\r" before it.
std::string first_line(std::string_view text) {
  // Without a newline find() returns npos, and substr() then takes the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string_view tool_name(Tool tool) noexcept {
  return tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe";
}

// The comparison works on the text alone: "/a//b/" equals "/a/b", but a link and its target stay
// different. The disk is not read.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b);
}

bool in_app_bundle(const fs::path& exe_dir) {
  // A trailing slash leaves the path without a filename, so it is removed first:
  // ".../Contents/MacOS/" is treated like ".../Contents/MacOS".
  const fs::path dir = exe_dir.has_filename() ? exe_dir : exe_dir.parent_path();
  return core::ascii::iequals(dir.filename().native(), "MacOS") &&
         core::ascii::iequals(dir.parent_path().filename().native(), "Contents");
}

// When packaged, the folder is built from the user profile and local_app_data is ignored, even if
// it is set. Without a profile there is no result.
std::optional<fs::path> local_app_data_for(const std::optional<std::string>& local_app_data,
                                           const std::optional<std::string>& user_profile,
                                           bool packaged) {
  if (packaged) {
    if (!user_profile) return std::nullopt;
    return fs::path(*user_profile) / "AppData" / "Local";
  }
  if (!local_app_data) return std::nullopt;
  return fs::path(*local_app_data);
}

LocatorEnv LocatorEnv::from_values(const std::optional<std::string>& path,
                                   const std::optional<fs::path>& exe,
                                   const std::optional<std::string>& program_files,
                                   const std::optional<std::string>& local_app_data,
                                   const std::optional<std::string>& user_profile,
                                   const std::optional<std::string>& force_packaged) {
  LocatorEnv env;
  if (path) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      // Empty entries are kept: "/a::/b" yields "/a", "" and "/b". candidates() skips them later.
      env.path_dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // A bare file name has no parent, and the parent of "/" is "/" itself; in both cases exe_dir
  // stays unset.
  if (exe && exe->has_parent_path() && exe->parent_path() != *exe) env.exe_dir = exe->parent_path();
  if (env.exe_dir && in_app_bundle(*env.exe_dir)) {
    // Apps opened from the macOS Finder do not get the PATH of the user's shell, so the usual
    // package manager folders are listed here.
    env.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  }
  env.program_files = program_files;
  env.user_profile = user_profile;
  env.local_app_data =
      local_app_data_for(local_app_data, user_profile, force_packaged && *force_packaged == "1");
  return env;
}

LocatorEnv LocatorEnv::from_process() {
  std::optional<fs::path> exe;
  std::error_code ec;
  // If the link cannot be read, exe stays empty, and the candidates next to the program drop out.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) exe = std::move(self);
  return from_values(env_value("PATH"), exe, env_value("ProgramFiles"), env_value("LOCALAPPDATA"),
                     env_value("USERPROFILE"), env_value("VORELAN_FORCE_PACKAGED"));
}

ToolLocator ToolLocator::from_settings(const core::ToolSettings& settings) {
  ToolLocator locator;
  locator.env = LocatorEnv::from_process();
  locator.ffmpeg_path = settings.ffmpeg_path;
  locator.ffprobe_path = settings.ffprobe_path;
  return locator;
}

// The order is the ranking, as locate() takes the first candidate that runs: the configured path,
// the program's folder, PATH, the fixed folders, then the Windows folders.
std::vector<fs::path> ToolLocator::candidates(Tool tool) const {
  const std::string name(tool_name(tool));
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    // A path that is already listed keeps its earlier, higher place. A configured
    // "/usr/bin/ffmpeg" is therefore not tried again when PATH contains "/usr/bin".
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& q) { return same_path(p, q); })) {
      out.push_back(std::move(p));
    }
  };
  const auto& configured = tool == Tool::Ffmpeg ? ffmpeg_path : ffprobe_path;
  if (configured) add(*configured);
  if (env.exe_dir) {
    add(*env.exe_dir / "ffmpeg" / name);
    add(*env.exe_dir / name);
  }
  for (const auto& dir : env.path_dirs) {
    // An empty or relative entry means the working folder: a file dropped there must not
    // be run as ffmpeg.
    if (dir.empty() || dir.is_relative()) continue;
    add(dir / name);
  }
  for (const auto& dir : env.fixed_dirs) add(dir / name);
  // ProgramFiles being set switches on this whole group, including the entries that do not use its
  // value.
  if (env.program_files) {
    add(fs::path(*env.program_files) / "ffmpeg" / "bin" / name);
    if (env.local_app_data) add(*env.local_app_data / "Microsoft" / "WinGet" / "Links" / name);
    if (env.user_profile) add(fs::path(*env.user_profile) / "scoop" / "shims" / name);
    add(fs::path("C:\\ffmpeg\\bin") / name);
    add(fs::path("C:\\ProgramData\\chocolatey\\bin") / name);
  }
  return out;
}

ToolSource ToolLocator::source_of(Tool tool, const fs::path& path) const {
  const auto& configured = tool == Tool::Ffmpeg ? ffmpeg_path : ffprobe_path;
  // The configured path is checked first, so a tool in the program's own folder still counts as
  // Configured when the settings name it.
  if (configured && same_path(*configured, path)) return ToolSource::Configured;
  if (env.exe_dir && same_path(path.parent_path(), *env.exe_dir / "ffmpeg")) {
    return ToolSource::AppFolder;
  }
  return ToolSource::System;
}

LocatedTool ToolLocator::locate(Tool tool) const {
  LocatedTool found;
  for (const auto& candidate : candidates(tool)) {
    // Recorded before any check, so "tried" also lists paths that do not exist and, on success,
    // ends with the one that was found.
    found.tried.push_back(candidate);
    if (!is_file(candidate)) continue;
    // A bare name would be searched on PATH when started; run what was checked.
    const fs::path program =
        candidate.native().find('/') == std::string::npos ? fs::path(".") / candidate : candidate;
    process::RunOptions options;
    // The time limit keeps a candidate that hangs from blocking the search; a failed run leads on
    // to the next path.
    options.time_limit = version_time_limit;
    auto out = process::capture(program, {"-version"}, options);
    if (!out) {
      KEEL_DEBUG("candidate does not run error={} tool={}", out.error().text(), tool_name(tool));
      continue;
    }
    found.path = candidate;
    found.version = first_line(*out);
    found.source = source_of(tool, candidate);
    return found;
  }
  // Here path is unset, and "tried" holds the full candidate list.
  return found;
}

boost::asio::awaitable<LocatedTools> locate_tools(ToolLocator locator,
                                                  boost::asio::any_io_executor blocking) {
  auto lookup = [&locator, &blocking](Tool tool) {
    return boost::asio::co_spawn(
        blocking,
        [locator, tool]() -> boost::asio::awaitable<LocatedTool> {
          co_return locator.locate(tool);
        },
        boost::asio::use_awaitable);
  };
  auto both = core::all_of(lookup(Tool::Ffmpeg), lookup(Tool::Ffprobe));
  auto [ffmpeg, ffprobe] = co_await std::move(both);
  co_return LocatedTools{std::move(ffmpeg), std::move(ffprobe)};
}

}  // namespace keel::jobs::tools
