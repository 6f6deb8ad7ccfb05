/*
 * Runs an outside tool on a thread of its own and lets a reader pull the tool's standard output.
 * Output goes straight into the buffer of a waiting read() or else into a queue of chunks, and a
 * full queue makes the delivering side wait, which holds the tool back. The state both sides share
 * is guarded by mu_, and one condition variable serves both directions, so each wait tests its
 * condition again after waking. finish() drops what was not read and tells how the tool ended.
 */
#include "sheenvale/ffmpeg/child.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "keel/jobs/process/run.hpp"

namespace sheenvale {
namespace {

namespace process = keel::jobs::process;

constexpr std::size_t kReadSome = 65536;
constexpr std::size_t kMaxLine = 8192;

bool line_break(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string tool_name(const std::string& tool) {
  auto slash = tool.find_last_of('/');
  return slash == std::string::npos ? tool : tool.substr(slash + 1);
}

struct Child::Observer final : process::OutputObserver {
  explicit Observer(Child& c) : child(c) {}

  void on_stdout(std::string_view chunk) override {
    std::unique_lock lock(child.mu_);
    for (;;) {
      // A waiting read() comes first. It emptied the queue before it set dest_, so the bytes stay
      // in order. If it lacks 100 bytes and the chunk has 300, 100 are copied here and 200 go on
      // to the queue.
      if (child.dest_left_ > 0) {
        std::size_t n = std::min(chunk.size(), child.dest_left_);
        std::memcpy(child.dest_, chunk.data(), n);
        child.dest_ += n;
        child.dest_left_ -= n;
        chunk.remove_prefix(n);
        child.last_arrival_ = std::chrono::steady_clock::now();
        if (child.dest_left_ == 0) child.cv_.notify_all();
        if (chunk.empty()) return;
      }
      // Output nobody will read is dropped, so it cannot hold the tool on its pipe.
      if (child.closing_ || child.draining_) return;
      // The limit is tested before the chunk is added, so the queue may pass it by part of a
      // chunk. A waiting read_some() lets a chunk in whatever the limit, even 0.
      if (child.buffered_ < child.buffer_limit_ || child.reader_waits_) break;
      child.runner_waits_ = true;
      child.cv_.wait(lock);
      child.runner_waits_ = false;
    }
    child.chunks_.emplace_back(chunk);
    child.buffered_ += chunk.size();
    child.last_arrival_ = std::chrono::steady_clock::now();
    if (child.reader_waits_) child.cv_.notify_all();
  }

  void on_stderr(std::string_view chunk) override {
    std::lock_guard lock(child.mu_);
    for (char c : chunk) {
      if (line_break(c)) {
        // Empty lines do not replace the last message, so "\r\n" counts as one break. The clear()
        // below is needed because a moved-from string has no promised content.
        if (!child.partial_line_.empty()) child.last_error_ = std::move(child.partial_line_);
        child.partial_line_.clear();
      } else if (child.partial_line_.size() < kMaxLine) {
        child.partial_line_.push_back(c);
      }
    }
  }

  Child& child;
};

tl::expected<std::unique_ptr<Child>, EnhanceError> Child::start(const std::string& tool,
                                                                std::vector<std::string> args,
                                                                ChildLimits limits) {
  // Checked before the thread starts, so that a missing tool is an error of start() itself. A
  // directory can pass the X_OK test, hence the test for a regular file.
  struct stat st {};
  int err = 0;
  if (::stat(tool.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EACCES;
  } else if (::access(tool.c_str(), X_OK) != 0) {
    err = errno;
  }
  if (err != 0) {
    return tl::unexpected(
        EnhanceError("Could not start " + tool_name(tool) + ": " + std::strerror(err)));
  }
  std::unique_ptr<Child> child(new Child());
  child->stall_limit_ = limits.stall_limit;
  child->buffer_limit_ = limits.buffer_bytes;
  // Started last: the new thread uses the limits set above. It keeps a plain pointer to the child,
  // which stays valid when the unique_ptr is moved.
  child->thread_ = std::thread(&Child::run, child.get(), tool, std::move(args), limits);
  return child;
}

void Child::run(std::string tool, std::vector<std::string> args, ChildLimits limits) {
  Observer observer(*this);
  process::Command cmd{std::move(tool), std::move(args), std::nullopt, std::nullopt};
  process::RunOptions options;
  if (limits.time_limit) options.time_limit = *limits.time_limit;
  options.stdout_pipe_bytes = limits.pipe_bytes;
  options.stop = stop_.get_token();
  auto result = process::run(cmd, options, observer);

  std::lock_guard lock(mu_);
  // A last line without a line break still counts as the tool's message.
  if (!partial_line_.empty()) last_error_ = std::move(partial_line_);
  ChildEnd end;
  if (result && result->success()) {
    end.ok = true;
  } else if (!last_error_.empty()) {
    end.reason = last_error_;
  } else if (stalled_) {
    end.reason = "it stopped writing and was ended";
  } else {
    end.reason = result ? result->text() : result.error().text();
  }
  // Set only after process::run has returned and under the same lock as output_ended_, so whoever
  // sees the end of output can also get its reason.
  end_ = std::move(end);
  output_ended_ = true;
  cv_.notify_all();
}

Child::~Child() {
  {
    std::lock_guard lock(mu_);
    // Without this flag an observer waiting for room would go on waiting, and the join below would
    // never return.
    closing_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Asks the tool to stop but does not wait for it; finish() or the destructor does that.
void Child::cancel() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
}

// Returns when ready() holds or the output has ended, so callers must check which. The lock must
// be held on entry and is held again on return.
void Child::wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  // A stall counts from the last byte that arrived, or from the start of this wait when the
  // output waited for its reader.
  const auto began = std::chrono::steady_clock::now();
  while (!ready() && !output_ended_) {
    if (!stall_limit_ || stalled_) {
      cv_.wait(lock);
      continue;
    }
    // With a limit of 20 s, a wait begun at 100 s and a last byte at 110 s, the deadline is 130 s.
    // Bytes may arrive during the wait and move it, so it is worked out again below.
    cv_.wait_until(lock, std::max(began, last_arrival_) + *stall_limit_);
    if (!ready() && !output_ended_ &&
        std::chrono::steady_clock::now() >= std::max(began, last_arrival_) + *stall_limit_) {
      stalled_ = true;
      stop_.request_stop();
    }
  }
}

void Child::made_room() {
  if (runner_waits_ && buffered_ < buffer_limit_) cv_.notify_all();
}

// Needs mu_ held. With chunks of 5 and 10 bytes and a count of 8, it takes 5, drops that chunk,
// takes 3 and leaves front_used_ at 3.
std::size_t Child::take_buffered(char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count && !chunks_.empty()) {
    std::string& front = chunks_.front();
    std::size_t n = std::min(count - done, front.size() - front_used_);
    std::memcpy(buffer + done, front.data() + front_used_, n);
    done += n;
    front_used_ += n;
    buffered_ -= n;
    if (front_used_ == front.size()) {
      chunks_.pop_front();
      front_used_ = 0;
    }
  }
  made_room();
  return done;
}

// Returns fewer bytes than asked for only when the output has ended.
std::size_t Child::read(char* buffer, std::size_t count) {
  std::unique_lock lock(mu_);
  std::size_t done = take_buffered(buffer, count);
  if (done == count || output_ended_) return done;
  // Nothing is buffered now: the rest comes from the runner straight into the buffer.
  dest_ = buffer + done;
  dest_left_ = count - done;
  // With a buffer limit of 0, made_room() never wakes the runner, so it is woken here.
  if (runner_waits_) cv_.notify_all();
  wait_for(lock, [&] { return dest_left_ == 0; });
  done = count - dest_left_;
  // Cleared before the lock is released, so that later output cannot be written into the caller's
  // buffer.
  dest_ = nullptr;
  dest_left_ = 0;
  return done;
}

// All or nothing: a shorter tail is read and lost.
std::optional<std::string> Child::read(std::size_t count) {
  std::string out(count, '\0');
  if (read(out.data(), count) != count) return std::nullopt;
  return out;
}

std::optional<std::string> Child::read_some() {
  std::unique_lock lock(mu_);
  reader_waits_ = true;
  if (runner_waits_) cv_.notify_all();
  wait_for(lock, [&] { return buffered_ > 0; });
  reader_waits_ = false;
  if (buffered_ == 0) return std::nullopt;
  std::string& front = chunks_.front();
  std::size_t n = std::min(kReadSome, front.size() - front_used_);
  std::string out = front.substr(front_used_, n);
  front_used_ += n;
  buffered_ -= n;
  if (front_used_ == front.size()) {
    chunks_.pop_front();
    front_used_ = 0;
  }
  made_room();
  return out;
}

std::string Child::read_all() {
  std::string all;
  while (auto piece = read_some()) all += *piece;
  return all;
}

std::string Child::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// Unread output is lost, so this comes after the last read. The end is copied out and kept, so a
// second call returns the same.
ChildEnd Child::finish() {
  std::unique_lock lock(mu_);
  // Output nobody will read must not hold the tool on its pipe.
  draining_ = true;
  chunks_.clear();
  buffered_ = 0;
  front_used_ = 0;
  cv_.notify_all();
  cv_.wait(lock, [&] {
    if (buffered_ > 0) {
      chunks_.clear();
      buffered_ = 0;
      cv_.notify_all();
    }
    return end_.has_value();
  });
  return *end_;
}

}  // namespace sheenvale
