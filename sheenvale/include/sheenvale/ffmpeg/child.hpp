#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale {

/// How long a tool may run. Every child has at least one of the two.
struct ChildLimits {
  /// The whole run, from its start.
  std::optional<std::chrono::milliseconds> time_limit;
  /// A reader that waits this long for output without a byte arriving ends the child. Time in
  /// which nobody reads (the output waits in the buffer) does not count.
  std::optional<std::chrono::milliseconds> stall_limit;
  /// Capacity asked for the output pipe, bytes (0: the system's); a tool that writes whole
  /// pictures then need not wait for the reader after every 64 KiB.
  std::size_t pipe_bytes = 0;
  /// Output held for the reader before the tool has to wait on its pipe. 0 holds none: the
  /// output goes straight into the buffer of a waiting `read(char*, count)`, copied once, for
  /// a reader that only reads that way (`read_some` still gets a chunk at a time).
  std::size_t buffer_bytes = std::size_t{16} << 20;
};

/// How a finished child ended.
struct ChildEnd {
  bool ok = false;
  /// Why it did not end well: its last error line, else how it ended; empty when `ok`.
  std::string reason;
};

/// One running tool with its standard output read as a stream. The process runs under the
/// job system's runner on a thread of its own, its output buffered up to a bound (the tool
/// waits on its pipe when the reader falls behind). Destroying the child kills the process
/// if it still runs and reaps it before returning. One reader thread at a time.
class Child {
 public:
  /// Starts `tool` with `args`. Fails with "Could not start <name>: <reason>" when the tool
  /// cannot be run.
  static tl::expected<std::unique_ptr<Child>, EnhanceError> start(const std::string& tool,
                                                                  std::vector<std::string> args,
                                                                  ChildLimits limits);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Reads until `count` bytes arrived or the output ended; the number read.
  std::size_t read(char* buffer, std::size_t count);
  /// Exactly `count` bytes, or nothing on a short read.
  std::optional<std::string> read(std::size_t count);
  /// What one wait brings, at most 65536 bytes; nothing at the end of output.
  std::optional<std::string> read_some();
  /// All output to its end.
  std::string read_all();
  /// Ends the process from any thread; a read waiting on it returns what it has.
  void cancel();
  /// The last non-empty line the tool wrote to standard error.
  std::string last_error() const;
  /// Waits for the process to end (call after the output ended) and says how it ended: well
  /// only with exit status 0 and nothing killed it.
  ChildEnd finish();

 private:
  struct Observer;
  Child() = default;
  void run(std::string tool, std::vector<std::string> args, ChildLimits limits);
  // Under mu_: waits until `ready` or the end of output; a stall ends the child.
  void wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  // Under mu_: the runner waits for the buffer to drain; wakes it once there is room.
  void made_room();
  // Under mu_: moves up to `count` buffered bytes to `buffer`; the number moved.
  std::size_t take_buffered(char* buffer, std::size_t count);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t front_used_ = 0;
  std::size_t buffered_ = 0;
  std::size_t buffer_limit_ = 0;
  bool output_ended_ = false;
  bool closing_ = false;
  bool stalled_ = false;
  // Only a waiting reader is woken for a chunk; one that waits for the rest of its buffer
  // has the runner copy output straight into it (nothing is buffered then), so a raw picture
  // of a hundred chunks costs one wake-up and no copy of its own.
  bool reader_waits_ = false;
  char* dest_ = nullptr;
  std::size_t dest_left_ = 0;
  bool runner_waits_ = false;
  bool draining_ = false;
  std::chrono::steady_clock::time_point last_arrival_{};
  std::optional<ChildEnd> end_;
  std::string last_error_;
  std::string partial_line_;
  std::optional<std::chrono::milliseconds> stall_limit_;
  std::stop_source stop_;
  std::thread thread_;
};

/// The tool's file name, for messages.
std::string tool_name(const std::string& tool);

}  // namespace sheenvale
