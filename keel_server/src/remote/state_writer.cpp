/*
 * Writes the newest staged text to one file, on a blocking executor if there is one. stage()
 * stores a text and returns its number; write_soon(), write() and write_now() then call flush()
 * with a number. Numbers only grow, so a flush can tell whether its text, or a later one, is
 * already on disk.
 */
#include "keel/server/remote/state_writer.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <optional>

#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"

namespace keel::server::remote {

// Held by shared_ptr, so a posted write can still run after the StateWriter is gone.
struct StateWriter::Shared {
  std::shared_ptr<const core::FileSystemView> fs;
  std::filesystem::path path;
  std::uint32_t mode = core::kDefaultFileMode;
  std::string warning;

  // Held for a whole write, so writes never interleave.
  std::mutex file_mu;
  // Guards the fields below; never held across a write.
  mutable std::mutex mu;
  std::uint64_t staged_seq = 0;
  std::string staged;
  std::uint64_t written_seq = 0;
  bool keep = false;

  bool flush(std::uint64_t seq) {
    std::lock_guard file(file_mu);
    std::uint64_t take = 0;
    std::string text;
    {
      std::lock_guard lock(mu);
      // Nothing newer to write. If texts 1 and 2 are staged, flush(1) writes text 2 and sets
      // written_seq to 2; flush(2) then returns true here without a write.
      if (written_seq >= seq || written_seq >= staged_seq) return written_seq >= seq;
      if (keep) {
        KEEL_WARN("{} error={}", warning, "the unreadable file there is kept");
        return false;
      }
      // Number and text are copied together under `mu`, so stage() can go on during the slow
      // write.
      take = staged_seq;
      text = staged;
    }
    auto w = fs->write_atomic(path, core::as_bytes(text), mode);
    std::lock_guard lock(mu);
    if (!w) {
      KEEL_WARN("{} error={}", warning, w.error().text());
    } else if (take > written_seq) {
      written_seq = take;
    }
    // After a failed write written_seq is unchanged, so the next flush tries again.
    return written_seq >= seq;
  }
};

StateWriter::StateWriter(std::shared_ptr<const core::FileSystemView> fs, std::filesystem::path path,
                         std::uint32_t mode, std::string warning,
                         boost::asio::any_io_executor blocking)
    : shared_(std::make_shared<Shared>()), blocking_(std::move(blocking)) {
  shared_->fs = std::move(fs);
  shared_->path = std::move(path);
  shared_->mode = mode;
  shared_->warning = std::move(warning);
}

std::uint64_t StateWriter::stage(std::string text) {
  std::lock_guard lock(shared_->mu);
  shared_->staged = std::move(text);
  return ++shared_->staged_seq;
}

void StateWriter::write_soon() const {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(shared_->mu);
    seq = shared_->staged_seq;
  }
  // Without an executor the write runs on the calling thread, before this returns.
  if (!blocking_) {
    shared_->flush(seq);
    return;
  }
  boost::asio::post(blocking_, [shared = shared_, seq] { shared->flush(seq); });
}

boost::asio::awaitable<bool> StateWriter::write(std::uint64_t seq) const {
  if (!blocking_) co_return shared_->flush(seq);
  auto writing =
      core::on_blocking(blocking_, [shared = shared_, seq] { return shared->flush(seq); });
  auto done = co_await std::move(writing);
  // False also when the blocking call gave no result.
  co_return done&&* done;
}

bool StateWriter::write_now(std::uint64_t seq) const { return shared_->flush(seq); }

void StateWriter::keep_file() {
  std::lock_guard lock(shared_->mu);
  shared_->keep = true;
}

std::uint64_t StateWriter::written() const {
  std::lock_guard lock(shared_->mu);
  return shared_->written_seq;
}

}  // namespace keel::server::remote
