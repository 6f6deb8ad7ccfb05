/*
 * Makes a uniquely named folder, fills it on request and deletes the whole tree at the end of the
 * object's life. path_ is the only state: a non-empty path means this object must delete that
 * folder, an empty one means it owns nothing. The move operations keep to that rule, so a folder
 * has one owner at a time.
 */
#include "keel/core/testing/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace keel::core::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::filesystem::path base = (env && *env) ? std::filesystem::path(env) : "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made unreadable or unwritable would stop remove_all; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; the symlink test keeps permissions outside the tree unchanged.
    // The iterator enters a folder only at the following increment, when its permissions are
    // already open.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A moved-from path has an unspecified value, so it is cleared to make the other destructor do
// nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // `old` takes over the current folder and deletes it at the end of this block.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

// An existing file is replaced. `rel` must be relative, since joining an absolute path would
// discard path_.
std::filesystem::path TempDir::write_file(const std::filesystem::path& rel,
                                          std::string_view bytes) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + full.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + full.string());
    }
    // write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return full;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& rel) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full);
  return full;
}

}  // namespace keel::core::testing
