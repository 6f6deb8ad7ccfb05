/*
 * Reports changes below a root folder as hints, read from one inotify instance per root. An event
 * carries just a watch number and a name, so WatchTree maps numbers to folder paths, and decode
 * uses and updates that map in event order. The tree is first walked on the caller's thread; after
 * that the tree and the read buffer are used on the notifier thread alone and need no lock.
 * read_next repeats read, parse, decode and sink until a read fails or the watcher is dropped.
 */
#include "keel/core/watch/notify_backend.hpp"

#include <errno.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "keel/core/log.hpp"
#include "keel/core/rules/candidates.hpp"
#include "keel/core/watch/scan.hpp"

namespace keel::core::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string_view hint_kind_text(HintKind kind) noexcept {
  switch (kind) {
    case HintKind::Appeared:
      return "appeared";
    case HintKind::Changed:
      return "changed";
    case HintKind::Removed:
      return "removed";
    case HintKind::Rescan:
      return "rescan";
  }
  return "changed";
}

std::string_view notify_error_text(NotifyError error) noexcept {
  switch (error) {
    case NotifyError::Generic:
      return "the change notifier failed";
    case NotifyError::Io:
      return "the change notifier met an i/o error";
    case NotifyError::PathNotFound:
      return "the folder to watch was not found";
    case NotifyError::WatchNotFound:
      return "the folder watch was not found";
    case NotifyError::InvalidConfig:
      return "the change notifier was set up wrongly";
    case NotifyError::WatchLimit:
      return "watch limit reached: the system allows no more folder watches "
             "(fs.inotify.max_user_watches)";
  }
  return "the change notifier failed";
}

namespace detail {
namespace {

// Enough for every folder of a large library; the system's own limit usually comes first.
constexpr std::size_t kMaxWatchedFolders = 1'000'000;
constexpr std::size_t kMaxDepth = 128;

// ENOSPC comes when no folder watches are left, EMFILE when inotify_init1 gets no instance or
// descriptor; both count as a limit reached.
NotifyError error_of_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EMFILE:
      return NotifyError::WatchLimit;
    case ENOENT:
      return NotifyError::PathNotFound;
    case ENOTDIR:
    case EINVAL:
      return NotifyError::InvalidConfig;
    default:
      return NotifyError::Io;
  }
}

// The character after the prefix must be a slash, or /a/bc would count as below /a/b. The folder /
// already ends in one, hence the last test.
bool at_or_below(const fs::path& p, const fs::path& dir) {
  const std::string pk = path_key(p);
  const std::string dk = path_key(dir);
  return pk == dk || (pk.size() > dk.size() && pk.starts_with(dk) &&
                      (pk[dk.size()] == '/' || dk.back() == '/'));
}

}  // namespace

// Both references are kept, so fs and ops must outlive the tree.
WatchTree::WatchTree(fs::path root, const FileSystemView& fs, WatchOps& ops)
    : root_(std::move(root)), fs_(fs), ops_(ops) {}

// Only a failure on the root itself is an error; below it, folders are passed over or limit_hit_
// is set.
tl::expected<void, NotifyError> WatchTree::start() {
  auto wd = ops_.add(root_, true);
  if (!wd) return tl::unexpected(error_of_errno(wd.error()));
  root_wd_ = *wd;
  dirs_[*wd] = root_;
  watch_below(root_, true);
  return {};
}

void WatchTree::watch_below(const fs::path& dir, bool is_root) {
  struct Pending {
    fs::path dir;
    std::size_t depth;
  };
  std::vector<Pending> stack{{dir, 0}};
  while (!stack.empty()) {
    Pending here = std::move(stack.back());
    stack.pop_back();
    if (!(is_root && here.depth == 0)) {
      if (dirs_.size() >= kMaxWatchedFolders) {
        limit_hit_ = true;
        return;
      }
      // The watch comes before read_dir: a subfolder made in between is then listed, reported by
      // an event, or both, and adding it twice gives the same number.
      auto wd = ops_.add(here.dir, false);
      if (!wd) {
        // Out of watches: what is not watched is still polled.
        if (wd.error() == ENOSPC) {
          limit_hit_ = true;
          return;
        }
        continue;  // gone again, or not readable: polling covers it
      }
      dirs_[*wd] = here.dir;
    }
    auto entries = fs_.read_dir(here.dir);
    // A folder at depth 128 is itself watched, but its subfolders are not.
    if (!entries || here.depth >= kMaxDepth) continue;
    for (const FsEntry& e : *entries) {
      if (e.kind != FsKind::Dir || rules::candidates::is_ignored_dir(e.name)) continue;
      stack.push_back({here.dir / e.name, here.depth + 1});
    }
  }
}

void WatchTree::forget_below(const fs::path& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->first != root_wd_ && at_or_below(it->second, dir)) {
      // The kernel answers with IN_IGNORED; by then the number is no longer in dirs_, and decode
      // passes over it.
      ops_.remove(it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Watches stay with a folder when it is renamed, so only the stored paths change. From /r/a to
// /r/b, /r/a/x becomes /r/b/x: substr(5) gives "x". The + 1 skips the slash, as appending the
// absolute "/x" would replace `to` altogether.
void WatchTree::rename_below(const fs::path& from, const fs::path& to) {
  const std::string fk = path_key(from);
  for (auto& [wd, path] : dirs_) {
    if (!at_or_below(path, from)) continue;
    const std::string pk = path_key(path);
    path = pk.size() == fk.size() ? to : to / pk.substr(fk.size() + 1);
  }
}

std::vector<Hint> WatchTree::decode(const std::vector<RawEvent>& events) {
  std::vector<Hint> out;
  auto hint = [&](const fs::path& p, HintKind kind, bool log) {
    if (log) KEEL_DEBUG("fs event path={} kind={}", p.string(), hint_kind_text(kind));
    out.push_back(Hint{root_, p, kind});
  };
  // Folders renamed away in this read, by cookie; their watches follow them when the other
  // half of the rename comes.
  std::unordered_map<std::uint32_t, fs::path> moved_dirs;
  bool rewatch = false;

  for (const RawEvent& e : events) {
    // Tested before the look-up, as an overflow event belongs to no watch and carries -1.
    if (e.mask & IN_Q_OVERFLOW) {
      hint(root_, HintKind::Rescan, false);
      rewatch = true;
      continue;
    }
    auto it = dirs_.find(e.wd);
    if (it == dirs_.end()) continue;
    const fs::path dir = it->second;
    if (e.mask & IN_IGNORED) {
      dirs_.erase(it);
      if (e.wd == root_wd_) {
        root_wd_ = -1;
        hint(root_, HintKind::Rescan, false);
      }
      continue;
    }
    // The entry in dirs_ stays for now; IN_IGNORED follows an unmount and erases it.
    if (e.mask & IN_UNMOUNT) {
      hint(root_, HintKind::Rescan, false);
      continue;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below reports its own end through its parent; the root has no parent here.
      if (e.wd == root_wd_) hint(root_, HintKind::Rescan, false);
      continue;
    }
    // Other reports about a watched folder itself come again, with a name, from its parent.
    if (e.name.empty()) continue;

    const fs::path full = dir / e.name;
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    if (e.mask & IN_CREATE) {
      hint(full, HintKind::Appeared, true);
      if (is_dir) watch_below(full, false);
    } else if (e.mask & IN_MOVED_FROM) {
      hint(full, HintKind::Removed, false);
      // If the other half comes only in a later read, the watches are dropped at the end of this
      // one, and watch_below adds them afresh when it arrives.
      if (is_dir) moved_dirs[e.cookie] = full;
    } else if (e.mask & IN_MOVED_TO) {
      hint(full, HintKind::Appeared, false);
      if (is_dir) {
        auto from = moved_dirs.find(e.cookie);
        if (from != moved_dirs.end()) {
          rename_below(from->second, full);
          moved_dirs.erase(from);
        } else {
          watch_below(full, false);  // moved in from outside the root
        }
      }
    } else if (e.mask & IN_DELETE) {
      hint(full, HintKind::Removed, true);
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
      hint(full, HintKind::Changed, true);
    }
  }
  // Folders that left the root: their watches would report paths outside it.
  for (const auto& [_, old] : moved_dirs) forget_below(old);
  // Left until the batch is done, so that events after the overflow are still decoded with the
  // known numbers.
  if (rewatch) {
    // Lost events may include new folders; adding a watch again keeps its number.
    dirs_.clear();
    if (auto wd = ops_.add(root_, true)) {
      root_wd_ = *wd;
      dirs_[*wd] = root_;
      watch_below(root_, true);
    }
  }
  return out;
}

std::vector<RawEvent> parse_events(const std::uint8_t* data, std::size_t size) {
  std::vector<RawEvent> out;
  std::size_t pos = 0;
  // pos never passes size, so the subtraction cannot wrap. An event cut off at the end is dropped.
  while (size - pos >= sizeof(inotify_event)) {
    inotify_event head;
    // Copied out, as the bytes need not be aligned for the struct.
    std::memcpy(&head, data + pos, sizeof head);
    const std::size_t total = sizeof head + head.len;
    if (head.len > size - pos - sizeof head) break;
    RawEvent e;
    e.wd = head.wd;
    e.mask = head.mask;
    e.cookie = head.cookie;
    const char* name = reinterpret_cast<const char*>(data + pos + sizeof head);
    // len includes zero padding: "a.txt" may come with a len of 16, and strnlen cuts it back to 5.
    // A len of 0 gives an empty name.
    e.name.assign(name, strnlen(name, head.len));
    out.push_back(std::move(e));
    pos += total;
  }
  return out;
}

}  // namespace detail

struct InotifyBackend::Runner {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  // The thread starts at once and uses io, so it must stay the last member.
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "watch-notify");
    io.run();
  }};

  // Must not run on the notifier thread, which cannot join itself. stop() makes run() return even
  // while reads are pending.
  ~Runner() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

namespace {

// The last two are flags, not events: IN_EXCL_UNLINK silences files already unlinked but still
// open, and IN_ONLYDIR makes the add fail if the path is not a folder.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_EXCL_UNLINK | IN_ONLYDIR;

class OsWatchOps final : public detail::WatchOps {
 public:
  // The descriptor is only borrowed; Watch::descriptor closes it.
  explicit OsWatchOps(int fd) : fd_(fd) {}
  tl::expected<int, int> add(const fs::path& dir, bool is_root) override {
    // The root may be configured through a link; nothing below it is followed.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | (is_root ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return tl::unexpected(errno);
    return wd;
  }
  void remove(int wd) override { ::inotify_rm_watch(fd_, wd); }

 private:
  int fd_;
};

// Shared between the watcher handle and the pending read on the notifier thread.
struct Watch {
  // tree keeps a reference to ops, so ops has to be declared before it and be destroyed after it.
  Watch(asio::io_context& io, int fd, fs::path root, const FileSystemView& fs, HintSink sink_in)
      : descriptor(io, fd), ops(fd), tree(std::move(root), fs, ops), sink(std::move(sink_in)) {}

  asio::posix::stream_descriptor descriptor;
  OsWatchOps ops;
  detail::WatchTree tree;
  std::array<std::uint8_t, 64 * 1024> buffer;

  // Held while the sink runs, so that a watcher being dropped waits for that call to end.
  std::mutex sink_mu;
  HintSink sink;
};

// One read is pending at a time, so the buffer is free again when the next begins. The handler's
// copy of `w` keeps the Watch alive meanwhile. The sink runs under sink_mu, so it must not drop
// its own watcher, whose destructor takes that lock.
void read_next(std::shared_ptr<Watch> w) {
  auto& d = w->descriptor;
  d.async_read_some(asio::buffer(w->buffer), [w](boost::system::error_code ec, std::size_t n) {
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        KEEL_WARN("folder watcher error err={}", ec.message());
      }
      return;
    }
    auto hints = w->tree.decode(detail::parse_events(w->buffer.data(), n));
    if (w->tree.take_limit_hit()) {
      KEEL_WARN("folder watcher error err={}", notify_error_text(NotifyError::WatchLimit));
    }
    {
      std::lock_guard lock(w->sink_mu);
      if (!w->sink) return;
      for (Hint& h : hints) w->sink(std::move(h));
    }
    read_next(w);
  });
}

class InotifyWatcher final : public NotifyWatcher {
 public:
  InotifyWatcher(std::shared_ptr<Watch> w, asio::io_context& io) : w_(std::move(w)), io_(io) {}
  // Once the lock has been held here, the sink is not called again. The close is posted because
  // the descriptor is in use on the notifier thread; the Runner must outlive this object, which
  // holds a plain reference to its io_context.
  ~InotifyWatcher() override {
    {
      std::lock_guard lock(w_->sink_mu);
      w_->sink = nullptr;
    }
    // Closing ends the pending read (and with the descriptor every watch of this root).
    asio::post(io_, [w = w_] {
      boost::system::error_code ignored;
      w->descriptor.close(ignored);
    });
  }

 private:
  std::shared_ptr<Watch> w_;
  asio::io_context& io_;
};

}  // namespace

InotifyBackend::InotifyBackend(std::shared_ptr<const FileSystemView> fs)
    : fs_(std::move(fs)), runner_(std::make_shared<Runner>()) {}

InotifyBackend::~InotifyBackend() = default;

tl::expected<std::unique_ptr<NotifyWatcher>, NotifyError> InotifyBackend::start(
    const fs::path& root, HintSink sink) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return tl::unexpected(detail::error_of_errno(errno));
  auto w = std::make_shared<Watch>(runner_->io, fd, root, *fs_, std::move(sink));
  if (auto started = w->tree.start(); !started) return tl::unexpected(started.error());
  // A root only partly watched would miss changes without saying so; polling covers it whole.
  // Dropping `w` closes the instance and gives its watches back.
  if (w->tree.take_limit_hit()) return tl::unexpected(NotifyError::WatchLimit);
  // Changes made during the walk wait in the instance's queue until this first read.
  asio::post(runner_->io, [w] { read_next(w); });
  return std::make_unique<InotifyWatcher>(std::move(w), runner_->io);
}

}  // namespace keel::core::watch
