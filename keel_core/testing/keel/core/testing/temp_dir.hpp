#pragma once

#include <filesystem>
#include <string_view>

namespace keel::core::testing {

/// A fresh folder made with mkdtemp under $TMPDIR (or /tmp), removed with everything in it when
/// the object is destroyed. Not copyable; movable. Throws std::system_error when the folder
/// cannot be made (tests only).
class TempDir {
 public:
  /// `prefix` begins the folder's name ("keel-" by default).
  explicit TempDir(std::string_view prefix = "keel-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  /// path() / rel.
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  /// Writes `bytes` to path()/rel (parents made as needed) and returns the full path.
  std::filesystem::path write_file(const std::filesystem::path& rel, std::string_view bytes) const;
  /// Makes path()/rel with its parents and returns the full path.
  std::filesystem::path make_dir(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace keel::core::testing
