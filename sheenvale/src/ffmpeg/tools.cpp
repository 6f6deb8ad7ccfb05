/*
 * Finds the ffmpeg programs on disk and builds the input options they are started with. ToolSearch
 * gathers the places to look, tool_folders puts them in order of preference, and ffmpeg_tool
 * returns the first executable match. The environment is read again on each search that is not
 * given a ToolSearch. input_arguments accepts an absolute path or a URL that loopback_http
 * matches, and returns an error for the rest.
 */
#include "sheenvale/ffmpeg/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace sheenvale {
namespace {

// "/usr/bin/ffmpeg" gives "/usr/bin" and "/ffmpeg" gives "/". A bare name gives an empty string,
// which tool_folders skips.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Folders usually carry the execute bit too, hence the regular-file test. stat follows links, so a
// link to a program counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  // The brackets were kept in host above, so the IPv6 form is compared with them.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four plain decimal numbers.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && host.find("..") == std::string_view::npos && host.back() != '.';
}

}  // namespace

ToolSearch ToolSearch::from_environment() {
  ToolSearch s;
  s.ffmpeg_env = env_or_empty("VORELAN_FFMPEG");
  s.path = env_or_empty("PATH");
  std::error_code ec;
  // Where this link cannot be read, program_dir stays empty and its folders are left out.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.program_dir = self.parent_path().string();
  return s;
}

// Order is preference, and a repeated folder keeps its first place. Only the folder of ffmpeg_env
// is used, so ffprobe is looked for beside the ffmpeg it names.
std::vector<std::string> tool_folders(const ToolSearch& search) {
  std::vector<std::string> out;
  auto add = [&out](std::string folder) {
    if (folder.empty()) return;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  };
  if (!search.ffmpeg_env.empty()) add(parent_of(search.ffmpeg_env));
  if (!search.program_dir.empty()) {
    add(search.program_dir + "/ffmpeg");
    add(search.program_dir);
  }
  for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) add(f);
  std::string_view path = search.path;
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    // A relative entry would make the tool depend on the working folder.
    if (!entry.empty() && entry.front() == '/') add(std::string(entry));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> ffmpeg_tool(std::string_view name, const ToolSearch& search) {
  for (const auto& folder : tool_folders(search)) {
    std::string candidate =
        folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> ffmpeg_tool(std::string_view name) {
  return ffmpeg_tool(name, ToolSearch::from_environment());
}

bool hardware_decodes(std::string_view) { return false; }

// The whitelist names the protocols ffmpeg may open for this input; http needs tcp beneath it.
tl::expected<std::vector<std::string>, EnhanceError> input_arguments(std::string_view input) {
  if (!input.empty() && input.front() == '/') {
    return std::vector<std::string>{"-protocol_whitelist", "file", "-i",
                                    "file:" + std::string(input)};
  }
  if (loopback_http(input)) {
    return std::vector<std::string>{"-protocol_whitelist", "http,tcp", "-i", std::string(input)};
  }
  return tl::unexpected(EnhanceError("The title's address is not a file or a local address."));
}

tl::expected<std::vector<std::string>, EnhanceError> input_arguments(const TvPart& part) {
  if (part.local_path) return input_arguments(*part.local_path);
  return input_arguments(part.url);
}

// Index of the last part starting at or before t, given parts sorted by offset. With offsets 0,
// 600 and 1200, 599.9 gives 0, 600 gives 1 and 5000 gives 2. An empty list also gives 0, so
// callers must check for that before indexing.
std::size_t part_for_time(const std::vector<TvPart>& parts, double t) {
  std::size_t p = 0;
  while (p + 1 < parts.size() && t >= parts[p + 1].offset) ++p;
  return p;
}

}  // namespace sheenvale
