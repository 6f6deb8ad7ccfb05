#include "keel/core/library/subtitles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"

namespace keel::core::library {

namespace {

bool letters(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_letter(c); });
}

// "en", "eng", "pt-BR", "zh-Hans".
bool is_language_tag(std::string_view tag) {
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return letters(tag, 2, 3);
  return letters(tag.substr(0, dash), 2, 3) && letters(tag.substr(dash + 1), 2, 4);
}

}  // namespace

std::vector<std::string> regular_file_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = false;
    if (e->d_type == DT_REG) {
      regular = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::vector<Sidecar> sidecars_among(const std::filesystem::path& folder,
                                    std::string_view video_name,
                                    const std::vector<std::string>& names) {
  std::vector<Sidecar> out;
  const auto video_dot = video_name.rfind('.');
  const std::string_view stem = (video_dot == std::string_view::npos || video_dot == 0)
                                    ? video_name
                                    : video_name.substr(0, video_dot);
  if (stem.empty() || !text::is_valid_utf8(stem)) return out;

  std::vector<std::pair<std::string_view, Sidecar>> found;
  for (const std::string& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || !text::is_valid_utf8(name)) {
      continue;
    }
    std::string format = ascii::lowered(std::string_view(name).substr(dot + 1));
    if (format != "srt" && format != "vtt") continue;
    const std::string_view base = std::string_view(name).substr(0, dot);
    if (!base.starts_with(stem)) continue;
    std::optional<std::string> language;
    if (base.size() != stem.size()) {
      if (base[stem.size()] != '.') continue;
      const std::string_view tag = base.substr(stem.size() + 1);
      if (!is_language_tag(tag)) continue;
      language = std::string(tag);
    }
    found.emplace_back(name, Sidecar{folder / name, std::move(format), std::move(language)});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(found.size());
  for (auto& [name, sidecar] : found) out.push_back(std::move(sidecar));
  return out;
}

std::vector<Sidecar> sidecars_of(const std::filesystem::path& video) {
  if (!video.has_filename()) return {};
  const std::filesystem::path folder = video.parent_path();
  return sidecars_among(folder, video.filename().native(), regular_file_names(folder));
}

}  // namespace keel::core::library
