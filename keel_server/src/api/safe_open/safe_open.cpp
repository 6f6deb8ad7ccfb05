/*
 * Turns a requested path into an open file, provided its canonical form lies under the policy's
 * cache folder or one of its roots. authorize_with judges the path and yields the canonical one;
 * open_authorized_with opens that path and then checks again that name and descriptor still agree.
 * Failures are sorted into not found, not allowed and I/O errors, which to_api_error turns into
 * the client's answer.
 */
#include "keel/server/api/safe_open.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "keel/core/ascii.hpp"
#include "keel/core/fsview/file_source.hpp"
#include "keel/core/log.hpp"

namespace keel::server::api::safe_open {

namespace {

namespace fs = std::filesystem;

bool same_component(const fs::path& a, const fs::path& b, bool ignore_case) {
  if (a.native() == b.native()) return true;
  // Case is folded for ASCII letters alone, so names that differ in the case of an accented letter
  // stay different.
  return ignore_case && core::ascii::iequals(a.native(), b.native());
}

// The components of `path` after `root`, or none when `path` does not lie under it.
std::optional<std::vector<fs::path>> remainder_under(const fs::path& path, const fs::path& root,
                                                     bool ignore_case) {
  // Compares whole components and not characters, so "/media/films2/a.mkv" does not lie under
  // "/media/films".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || !same_component(*p, *r, ignore_case)) return std::nullopt;
  }
  std::vector<fs::path> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(*p);
  }
  // An empty list means that the path is the root itself, which is still a match; callers must
  // tell it from nullopt.
  return rest;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC2 >> 5 is 6, so two bytes. A continuation
    // byte such as 0x80 in lead position fits no case, gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must come before the loop below, which reads up to n - 1 bytes past the lead byte.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The component-wise compare also accepts spellings that differ in repeated separators, such as
// "/a//b" and "/a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a.compare(b) == 0;
}

OpenError classify(const core::IoError& e) {
  if (e.kind() == core::IoErrorKind::NotFound || e.raw_os_error() == ENOENT) return NotFound{};
  return Io{e};
}

}  // namespace

// Each refusal gives the same error, so a caller cannot tell a missing file from a forbidden one.
// On success the result holds the canonical path, and that is the one to open.
core::Result<Authorized> authorize_with(bool ignore_case, bool windows_names,
                                        const core::PathPolicy& policy,
                                        const core::FileSystemView& view, const fs::path& path) {
  const auto refused = [] { return tl::unexpected(core::Error::path_not_allowed()); };
  const std::string& raw = path.native();
  // The path must be absolute. A NUL byte would end the name early in the C calls made later.
  if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string::npos) return refused();
  // Looks at components, so "a..b" is fine while any ".." is refused, even one that would stay
  // inside a root.
  for (const auto& c : path) {
    if (c == "..") return refused();
  }
  auto canonical = view.canonicalize(path);
  if (!canonical) return refused();

  Authorized out;
  std::optional<std::vector<fs::path>> rest;
  // An empty cache path has no components to compare and would match anything, hence the guard.
  if (!policy.cache().empty()) rest = remainder_under(*canonical, policy.cache(), ignore_case);
  // The cache is tried first, so a file in a cache folder that lies inside a root counts as cached
  // and gets no folder index.
  if (rest) {
    out.in_cache = true;
  } else {
    // The first matching root wins, and `folder` is its index in the policy's list.
    for (std::size_t i = 0; i < policy.roots().size() && !rest; ++i) {
      rest = remainder_under(*canonical, policy.roots()[i], ignore_case);
      if (rest) out.folder = i;
    }
  }
  if (!rest) return refused();
  // Only components below the matched folder are tested; the names of the configured folder itself
  // are left alone.
  if (windows_names) {
    for (const auto& c : *rest) {
      if (!valid_utf8(c.native()) || is_windows_special(c.native())) return refused();
    }
  }
  auto meta = view.metadata(*canonical);
  if (!meta || meta->kind != core::FsKind::File) return refused();
  out.path = std::move(*canonical);
  return out;
}

tl::expected<OpenedFile, OpenError> open_authorized_with(bool ignore_case, bool windows_names,
                                                         const core::PathPolicy& policy,
                                                         const core::FileSystemView& view,
                                                         const fs::path& path) {
  auto auth = authorize_with(ignore_case, windows_names, policy, view, path);
  if (!auth) {
    if (auth.error().kind() == core::ErrorKind::PathNotAllowed) return tl::unexpected(NotAllowed{});
    return tl::unexpected(
        Io{core::IoError::message(core::IoErrorKind::Other, auth.error().text())});
  }
  auto file = view.open_read(auth->path);
  if (!file) return tl::unexpected(classify(file.error()));
  // Asked again after the open: if the path now resolves elsewhere, the opened file may not be the
  // one that was authorized.
  auto again = view.canonicalize(auth->path);
  if (!again) return tl::unexpected(classify(again.error()));
  if (!same_path(*again, auth->path)) return tl::unexpected(NotAllowed{});
  auto meta = view.metadata(auth->path);
  if (!meta) return tl::unexpected(classify(meta.error()));
  if (meta->kind != core::FsKind::File) return tl::unexpected(NotAllowed{});

  // The descriptor must be the file that was checked: a rename over the path between the
  // check and the open would otherwise hand out another file's bytes.
  if (const auto* plain = dynamic_cast<const core::FileSource*>(file->get())) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(plain->fd(), &opened) != 0) {
      return tl::unexpected(classify(core::IoError::from_errno(errno)));
    }
    // lstat does not follow a link, so a name that has since become a symbolic link shows the
    // link's own inode and fails the comparison.
    if (::lstat(auth->path.c_str(), &named) != 0) {
      return tl::unexpected(classify(core::IoError::from_errno(errno)));
    }
    // Inode numbers are unique within one device only, so both values must match.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      return tl::unexpected(NotAllowed{});
    }
  }
  return OpenedFile{*meta, std::move(auth->path), auth->in_cache, auth->folder, std::move(*file)};
}

// Tells whether Windows would refuse or reinterpret the name. "nul .txt" is caught because the
// stem is cut at the first dot and its spaces trimmed; "COM1.log" is caught too, while "COM10" and
// "COM" pass.
bool is_windows_special(std::string_view c) {
  for (unsigned char ch : c) {
    if (ch < 0x20) return true;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(ch)) != std::string_view::npos) {
      return true;
    }
  }
  // Windows drops trailing spaces and dots, so such a name would reach a different file.
  if (!c.empty() && (c.back() == ' ' || c.back() == '.')) return true;
  std::string stem(c.substr(0, c.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (core::ascii::iequals(stem, name)) return true;
  }
  if (core::ascii::starts_with_ci(stem, "COM") || core::ascii::starts_with_ci(stem, "LPT")) {
    const std::string_view tail = std::string_view(stem).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    // Superscript one, two and three (UTF-8).
    if (tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3") return true;
  }
  return false;
}

// Not found and not allowed share one 404, so the answer does not reveal that a refused file
// exists. The I/O detail goes to the log and not to the client.
ApiError to_api_error(const OpenError& e) {
  if (const auto* io = std::get_if<Io>(&e)) {
    KEEL_WARN("a served file could not be opened error={}", io->error.text());
    return {ErrorCode::Internal, "the file could not be opened"};
  }
  return ApiError::not_found("no such file");
}

}  // namespace keel::server::api::safe_open
