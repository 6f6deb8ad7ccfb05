/*
 * Sends one body of a known length to a client socket: first the bytes already read, then the rest
 * from a source descriptor through a kernel pipe, or through a small buffer when no pipe can be
 * had. Each pass tries to fill and then to drain, and the coroutine waits only when neither side
 * moved. Trouble on the source's side is reported in `failed` and trouble on the client's side in
 * `client`, with `sent` counting the bytes the client's socket took in either case.
 */
#include "keel/transport/http/splice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace keel::transport::http {
namespace {

using boost::system::error_code;

// A non-blocking pipe of its own for one body.
struct Pipe {
  // Both ends stay -1 when pipe2 fails; splice_between tests `r` to choose the buffer path.
  int r = -1;
  int w = -1;
  std::size_t capacity = 0;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    r = fds[0];
    w = fds[1];
    // Larger pipes mean fewer calls per byte; the system may grant less (a user's pipe quota).
    ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
    // Read back because the resize may have been refused or rounded; filling is limited by what
    // the pipe really holds.
    const int got = ::fcntl(w, F_GETPIPE_SZ);
    capacity = got > 0 ? static_cast<std::size_t>(got) : 64 * 1024;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

error_code errno_code(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

boost::asio::awaitable<SpliceEnd> splice_between(SpliceFrom from, SpliceSink& sink,
                                                 std::string_view head, std::uint64_t length) {
  SpliceEnd end;
  // The head counts towards the length, and any part beyond the length is not sent.
  head = head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length)));
  while (!head.empty()) {
    // MSG_MORE tells the kernel that further bytes follow, so a short head need not leave in a
    // packet of its own.
    const ssize_t n = ::send(sink.fd(), head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n > 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
      end.sent += static_cast<std::uint64_t>(n);
      sink.sent(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && would_block(err)) {
      if (auto ec = co_await sink.writable()) {
        end.client = ec;
        co_return end;
      }
      continue;
    }
    // A send that takes nothing without an error is treated as a broken pipe, since retrying it
    // could loop forever.
    end.client = errno_code(n < 0 ? err : EPIPE);
    co_return end;
  }

  // Without a pipe (the system refused one) the bytes go through a small buffer instead.
  Pipe pipe;
  const bool spliced = pipe.r >= 0;
  std::vector<char> buffer(spliced ? 0 : 64 * 1024);
  const std::size_t capacity = spliced ? pipe.capacity : buffer.size();
  // Throughout the loop `taken` equals `end.sent + held`. With a length of 100 and a head of 30,
  // the source is asked for the remaining 70.
  std::uint64_t taken = end.sent;  // bytes read off the source
  std::size_t held = 0;            // of those, bytes in the pipe or buffer
  std::size_t held_at = 0;         // where the buffer's held bytes begin
  while (end.sent < length) {
    bool moved = false;
    bool full = false;
    if (taken < length && held < capacity) {
      auto fd = from.fd();
      if (!fd) {
        end.failed = std::move(fd.error());
        co_return end;
      }
      // Never asks past the body's end, so whatever follows it stays unread in the source. With
      // 10000 bytes left and 61440 free, `want` is 10000.
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - taken, capacity - held));
      ssize_t n = 0;
      if (spliced) {
        n = ::splice(*fd, nullptr, pipe.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else if (held == 0) {
        held_at = 0;
        n = ::recv(*fd, buffer.data(), want, MSG_DONTWAIT);
      } else {
        n = -1;
        errno = EAGAIN;  // the buffer is drained before it is filled again
      }
      // Saved at once, before another call can overwrite errno.
      const int err = errno;
      if (n > 0) {
        held += static_cast<std::size_t>(n);
        taken += static_cast<std::uint64_t>(n);
        moved = true;
      } else if (n == 0) {
        end.failed =
            core::IoError::message(core::IoErrorKind::UnexpectedEof, std::string(from.ended_early));
        co_return end;
      } else if (err == EINTR) {
        // An interrupted call counts as movement, so the loop retries instead of waiting.
        moved = true;
      } else if (!would_block(err)) {
        end.failed = core::IoError::from_errno(err);
        co_return end;
      }
    }
    if (held > 0) {
      ssize_t n = 0;
      if (spliced) {
        // More is announced only while the source still owes bytes, so the last piece is not held
        // back.
        const unsigned more = taken < length ? SPLICE_F_MORE : 0;
        n = ::splice(pipe.r, nullptr, sink.fd(), nullptr, held,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
      } else {
        n = ::send(sink.fd(), buffer.data() + held_at, held, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      const int err = errno;
      if (n > 0) {
        held -= static_cast<std::size_t>(n);
        held_at += static_cast<std::size_t>(n);
        end.sent += static_cast<std::uint64_t>(n);
        sink.sent(static_cast<std::size_t>(n));
        moved = true;
      } else if (n < 0 && err == EINTR) {
        moved = true;
      } else if (n < 0 && would_block(err)) {
        full = true;
      } else {
        end.client = errno_code(n < 0 ? err : EPIPE);
        co_return end;
      }
    }
    if (moved) continue;
    if (full) {
      if (auto ec = co_await sink.writable()) {
        end.client = ec;
        co_return end;
      }
      continue;
    }
    // Nothing held and the source has nothing yet.
    if (auto failed = co_await from.readable()) {
      end.failed = std::move(*failed);
      co_return end;
    }
  }
  co_return end;
}

}  // namespace keel::transport::http
