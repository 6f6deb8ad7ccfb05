#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::server::remote {

/// Writes one state file of remote access, off the runtime threads. The owner stages each new
/// text under its own lock, so staging order is change order; a write takes the newest staged
/// text when its turn comes, and an older text never replaces a newer one on disk. Writes go
/// through `FileSystemView::write_atomic`. Safe from any thread; queued writes keep the shared
/// state alive after the owner is gone.
class StateWriter {
 public:
  /// `warning` is the log message of a failed write (the error goes in field `error`).
  /// `blocking` runs the writes; without one they run on the calling thread.
  StateWriter(std::shared_ptr<const core::FileSystemView> fs, std::filesystem::path path,
              std::uint32_t mode, std::string warning, boost::asio::any_io_executor blocking);

  /// The next text of the file, under the owner's lock; returns its sequence number.
  std::uint64_t stage(std::string text);
  /// Writes the newest staged text on the blocking pool and returns at once.
  void write_soon() const;
  /// Writes the newest staged text on the blocking pool and completes once that is done: true
  /// when text `seq` or a newer one is on disk.
  boost::asio::awaitable<bool> write(std::uint64_t seq) const;
  /// The same on the calling thread (blocks).
  bool write_now(std::uint64_t seq) const;
  /// Never write again: the damaged file there could not be set aside.
  void keep_file();
  /// The sequence number of the newest text on disk (0: none written by this writer).
  std::uint64_t written() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace keel::server::remote
