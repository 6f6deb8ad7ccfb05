/*
 * Gives the server an id of eight lowercase hex digits that stays the same across restarts by
 * being kept in a file. `ServerIdentity::load_or_create` reads and checks that file, and otherwise
 * makes an id with `new_server_id` and tries to save it.
 */
#include "keel/server/identity.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "keel/core/text.hpp"

namespace keel::server {

namespace {

constexpr std::uint64_t kReadCap = 64;

}  // namespace

bool is_server_id(std::string_view text) noexcept {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Padded to eight digits so that the result passes `is_server_id`: 42 becomes "0000002a".
std::string server_id_text(std::uint32_t bits) { return fmt::format("{:08x}", bits); }

std::string new_server_id() {
  std::uint32_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // No kernel randomness: time and process id still tell two runs apart.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const std::uint64_t mixed = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(now)) ^
                                (static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL);
    // Folds the upper half into the lower so that both affect the id: 0x0000000100000002 gives 1 ^
    // 2 = 3.
    bits = static_cast<std::uint32_t>(mixed ^ (mixed >> 32));
  }
  return server_id_text(bits);
}

ServerIdentity ServerIdentity::load_or_create(const core::FileSystemView& fs,
                                              const std::filesystem::path& path, std::string name) {
  if (auto bytes = fs.read_file(path, kReadCap)) {
    const std::string text(bytes->begin(), bytes->end());
    // Only ASCII passes the id test, so bytes that are not UTF-8 fail it as well.
    if (auto id = core::text::trim_white_space(text); is_server_id(id)) {
      return ServerIdentity{std::move(id), std::move(name), std::nullopt};
    }
  }
  // A missing, unreadable or malformed file all lead here, and the new id replaces what was there.
  ServerIdentity made{new_server_id(), std::move(name), std::nullopt};
  // Starts as success, so a path without a parent directory goes straight to the write.
  tl::expected<void, core::IoError> saved;
  if (path.has_parent_path()) saved = fs.create_dir_all(path.parent_path());
  if (saved) saved = fs.write_atomic(path, core::as_bytes(made.id));
  // A failed save is not fatal: the new id serves this run and the warning travels with it.
  if (!saved) {
    made.warning = "The server id could not be saved (" + saved.error().text() +
                   "); headsets will see this PC as a new server after a restart";
  }
  return made;
}

}  // namespace keel::server
