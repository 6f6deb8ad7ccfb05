#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "keel/core/events/bus_event.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/runtime/library_runtime.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"

namespace keel::core::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::LibraryHub;
using testing::eventually;
using testing::ManualClock;
using testing::TempDir;

// Waits that end only when the test moves the manual clock; lists the moments being waited for.
class ManualPause final : public PauseTimer {
 public:
  explicit ManualPause(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<void> sleep_until(std::int64_t monotonic_ms) override {
    auto moved = moved_.subscribe();
    struct Listed {
      ManualPause& self;
      std::multiset<std::int64_t>::iterator at;
      ~Listed() {
        std::lock_guard lock(self.mu_);
        self.waiting_.erase(at);
      }
    } listed{*this, add(monotonic_ms)};
    while (clock_->monotonic_ms() < monotonic_ms) {
      auto next = moved.changed();
      if (!co_await std::move(next)) co_return;
    }
  }

  void advance_ms(std::int64_t ms) {
    clock_->advance_ms(ms);
    moved_.send(clock_->monotonic_ms());
  }
  bool waits_for(std::int64_t monotonic_ms) const {
    std::lock_guard lock(mu_);
    return waiting_.contains(monotonic_ms);
  }

 private:
  std::multiset<std::int64_t>::iterator add(std::int64_t ms) {
    std::lock_guard lock(mu_);
    return waiting_.insert(ms);
  }

  std::shared_ptr<ManualClock> clock_;
  WatchSender<std::int64_t> moved_{0};
  mutable std::mutex mu_;
  std::multiset<std::int64_t> waiting_;
};

// Records every atomic write by file name, in order; refuses writes and renames to the names it
// is told to.
class RecordingView final : public testing::ForwardingFileSystemView {
 public:
  using ForwardingFileSystemView::ForwardingFileSystemView;

  tl::expected<void, IoError> write_atomic(const fs::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint32_t mode) const override {
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(path.filename().string());
      if (refused_.contains(path.filename().string())) {
        return tl::unexpected(IoError::from_errno(EACCES));
      }
      if (throwing_.contains(path.filename().string())) throw std::runtime_error("disk on fire");
    }
    auto done = inner().write_atomic(path, bytes, mode);
    std::lock_guard lock(mu_);
    if (done) written_.push_back(path.filename().string());
    return done;
  }

  // A rename to a refused name fails too.
  tl::expected<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
    {
      std::lock_guard lock(mu_);
      if (refused_.contains(to.filename().string())) {
        return tl::unexpected(IoError::from_errno(EACCES));
      }
    }
    return inner().rename(from, to);
  }

  void refuse(const std::string& name, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      refused_.insert(name);
    } else {
      refused_.erase(name);
    }
  }
  void throw_on(const std::string& name) {
    std::lock_guard lock(mu_);
    throwing_.insert(name);
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(written_.begin(), written_.end(), name));
  }
  std::size_t attempts(std::string_view name) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(attempts_.begin(), attempts_.end(), name));
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::set<std::string> throwing_;
  mutable std::vector<std::string> attempts_;
  mutable std::vector<std::string> written_;
};

library::LibraryConfig config_in(const fs::path& cache) {
  library::LibraryConfig c;
  c.cache_dir = cache;
  c.settle_ms = 0;
  c.thumbnails = false;
  c.detect_vr_content = false;
  return c;
}

library::FileSeen seen(const std::string& name) {
  library::FileSeen s;
  s.key = {"/nowhere/lib", name};
  s.path = "/nowhere/lib/" + name;
  s.size = 1000;
  s.mtime_ms = 1'000;
  return s;
}

dto::ItemId item(char c) { return *dto::ItemId::from_hash16(std::string(16, c)); }

// A runtime on its own thread with a blocking pool. The manual clock paces the writes; the
// watch (no folders unless the settings name some) idles on real timers.
struct Rig {
  explicit Rig(std::shared_ptr<const Clock> clock_in = nullptr,
               std::unique_ptr<library::Library> model = nullptr)
      : clock(std::make_shared<ManualClock>()),
        pause(std::make_shared<ManualPause>(clock)),
        view(std::make_shared<RecordingView>(os)),
        events(std::make_shared<testing::RecordingEventSink>()) {
    std::shared_ptr<const Clock> used = clock_in ? clock_in : clock;
    if (!model) model = std::make_unique<library::LibraryModel>(config_in(dir.path() / "cache"));
    hub = LibraryHub::make(std::move(model), used, events);
    parts.library_store = library::StateStore(dir.path() / "data" / "library.json");
    parts.user_store = library::UserStateStore(dir.path() / "data" / "user.json");
    parts.hub = hub;
    parts.fs = view;
    parts.clock = used;
    parts.events = events;
    parts.blocking = pool.get_executor();
    // Real time for a real scan; the manual pause only where the manual clock runs.
    if (!clock_in) parts.pause = pause;
    thread = std::thread([this] { io.run(); });
  }
  ~Rig() {
    runtime.reset();
    guard.reset();
    if (thread.joinable()) thread.join();
    pool.join();
  }

  // One empty real folder: the watch then idles between listings of the manual clock, and the
  // files the tests report (outside it) are no longer swept out by its start-up.
  Settings watched() {
    fs::create_directories(dir.path() / "lib");
    Settings s;
    s.folders.push_back(LibraryFolder{dir.path() / "lib", true});
    return s;
  }

  // Starts, and waits until the watch has listed every folder once (an empty one counts as
  // failed: it may be a mount folder whose drive is away).
  void start(const Settings& s) {
    auto made = LibraryRuntime::start_with(parts, s, io.get_executor(), 5s, 1s);
    ASSERT_TRUE(made);
    runtime = *made;
    ASSERT_TRUE(eventually([&] {
      const auto folders = runtime->status().folders;
      return std::all_of(folders.begin(), folders.end(), [](const watch::FolderStatus& f) {
        return f.state != watch::FolderState::Scanning;
      });
    }));
  }
  void start() { start(watched()); }

  void apply(library::Observation o) { ASSERT_TRUE(hub->apply(std::move(o))); }

  // The flush under a time limit, as the shell runs it: nullopt when the limit passed first.
  std::optional<bool> flush(std::chrono::milliseconds limit = 3s) {
    auto work = runtime->flush();
    auto raced = [](asio::awaitable<bool> work,
                    std::chrono::milliseconds limit) -> asio::awaitable<std::optional<bool>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto race = keel::core::first_of(std::move(work), timer.async_wait(asio::use_awaitable));
      auto won = co_await std::move(race);
      if (won.index() == 0) co_return std::get<0>(won);
      co_return std::nullopt;
    };
    auto done = asio::co_spawn(io, raced(std::move(work), limit), asio::use_future);
    return done.get();
  }

  Result<void> apply_settings(const Settings& from, const Settings& to) {
    auto done = asio::co_spawn(io, runtime->apply(from, to), asio::use_future);
    return done.get();
  }

  library::PersistedState library_file() const {
    auto loaded = library::StateStore(parts.library_store.path()).load(os);
    return loaded && *loaded ? **loaded : library::PersistedState{};
  }
  library::UserState user_file() const {
    auto loaded = library::UserStateStore(parts.user_store.path()).load(os);
    return loaded && *loaded ? **loaded : library::UserState{};
  }

  TempDir dir;
  OsFileSystem os;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualPause> pause;
  std::shared_ptr<RecordingView> view;
  std::shared_ptr<testing::RecordingEventSink> events;
  std::shared_ptr<LibraryHub> hub;
  LibraryParts parts;
  asio::thread_pool pool{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::shared_ptr<LibraryRuntime> runtime;
};

TEST(LibraryRuntime, WritesArePacedFiveSecondsAndOneSecond) {
  Rig rig;
  rig.start();
  // What the hub held at start counts as saved.
  rig.apply(seen("a0.mkv"));
  ASSERT_TRUE(eventually([&] { return rig.view->count("library.json") == 1; }));
  EXPECT_EQ(rig.view->count("user.json"), 0u);

  // A burst right after a write: one more write, five seconds after the first ended.
  for (int i = 1; i <= 10; ++i) rig.apply(seen("a" + std::to_string(i) + ".mkv"));
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(5'000); }));
  rig.pause->advance_ms(4'999);
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(5'000); }));
  EXPECT_EQ(rig.view->count("library.json"), 1u);
  rig.pause->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return rig.view->count("library.json") == 2; }));
  EXPECT_EQ(rig.library_file().files.size(), 11u);

  // user.json: the first change at once, the next one a second after.
  rig.apply(library::SetFavorite{item('a').text(), true});
  ASSERT_TRUE(eventually([&] { return rig.view->count("user.json") == 1; }));
  rig.apply(library::SetFavorite{item('b').text(), true});
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(6'000); }));
  rig.pause->advance_ms(999);
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(6'000); }));
  EXPECT_EQ(rig.view->count("user.json"), 1u);
  rig.pause->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return rig.view->count("user.json") == 2; }));
  EXPECT_EQ(rig.user_file().marks.favorites.size(), 2u);
  EXPECT_EQ(rig.view->count("library.json"), 2u);
}

TEST(LibraryRuntime, FlushWritesUserJsonFirstWithinItsLimit) {
  Rig rig;
  rig.start();
  rig.apply(seen("a.mkv"));
  rig.apply(library::SetFavorite{item('a').text(), true});
  ASSERT_TRUE(eventually(
      [&] { return rig.view->count("library.json") == 1 && rig.view->count("user.json") == 1; }));
  // Both loops are sleeping out their interval when the flush comes.
  rig.apply(seen("b.mkv"));
  rig.apply(library::SetFavorite{item('b').text(), true});
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(5'000); }));
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(1'000); }));

  EXPECT_EQ(rig.flush(), std::optional<bool>(true));
  const auto written = rig.view->written();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[2], "user.json");
  EXPECT_EQ(written[3], "library.json");
  EXPECT_EQ(rig.library_file().files.size(), 2u);
  EXPECT_EQ(rig.user_file().marks.favorites.size(), 2u);

  // Nothing new: true without touching either file.
  EXPECT_EQ(rig.flush(), std::optional<bool>(true));
  EXPECT_EQ(rig.view->written().size(), 4u);

  // After the flush the watch is not restarted, and the library's settings stay as they were.
  Settings before;
  Settings after;
  after.folders.push_back(LibraryFolder{rig.dir.path(), true});
  after.library.settle_seconds = 42;
  auto refused = rig.apply_settings(before, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "library: the library has been shut down");
  EXPECT_EQ(rig.hub->config().settle_ms, 0);
}

TEST(LibraryRuntime, FreedHeapIsReturnedAfterEachListingAndEveryPeriodUntilTheFlush) {
  std::atomic<int> returns{0};  // outlives the rig's pool
  Rig rig;
  rig.parts.return_heap = [&returns] { ++returns; };
  rig.start();
  // The first listing's return, before any period ended.
  ASSERT_TRUE(eventually([&] { return returns.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(10'000); }));
  rig.pause->advance_ms(9'999);
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(10'000); }));
  EXPECT_EQ(returns.load(), 1);
  rig.pause->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return returns.load() == 2 && rig.pause->waits_for(20'000); }));
  rig.pause->advance_ms(10'000);
  ASSERT_TRUE(eventually([&] { return returns.load() == 3; }));

  EXPECT_EQ(rig.flush(), std::optional<bool>(true));
  EXPECT_FALSE(rig.pause->waits_for(30'000));
  rig.pause->advance_ms(20'000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returns.load(), 3);
}

TEST(LibraryRuntime, FailedWritesAreReportedRetriedAndCleared) {
  Rig rig;
  rig.start();
  testing::CapturedLog log;
  rig.view->refuse("library.json", true);
  rig.apply(seen("a.mkv"));
  const std::string error =
      "library.json could not be written: i/o error: " + IoError::from_errno(EACCES).text();
  ASSERT_TRUE(eventually([&] { return rig.runtime->status().save_error.has_value(); }));
  EXPECT_EQ(rig.runtime->status().save_error, std::optional<std::string>(error));
  EXPECT_NE(log.text().find(error), std::string::npos);
  const auto events = rig.events->events();
  const bool noticed = std::any_of(events.begin(), events.end(), [&](const BusEvent& e) {
    const auto* n = std::get_if<BusEvent::Notice>(&e.value);
    return n && n->text == error +
                               ". Until it can be saved again, what the app learned since the "
                               "last save is lost if it stops.";
  });
  EXPECT_TRUE(noticed);

  // Retried every five seconds while the change is pending.
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(5'000); }));
  rig.pause->advance_ms(5'000);
  ASSERT_TRUE(eventually([&] { return rig.view->attempts("library.json") == 2; }));
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(10'000); }));

  // A failing user.json does not hide library.json's error; library.json's success falls back
  // to the other one.
  rig.view->refuse("user.json", true);
  rig.apply(library::SetFavorite{item('a').text(), true});
  ASSERT_TRUE(eventually([&] { return rig.view->attempts("user.json") == 1; }));
  EXPECT_EQ(rig.runtime->status().save_error, std::optional<std::string>(error));
  rig.view->refuse("library.json", false);
  rig.pause->advance_ms(5'000);
  ASSERT_TRUE(eventually([&] { return rig.view->count("library.json") == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto e = rig.runtime->status().save_error;
    return e && e->starts_with("user.json could not be written: ");
  }));
  rig.view->refuse("user.json", false);
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(11'000); }));
  rig.pause->advance_ms(1'000);
  ASSERT_TRUE(eventually([&] { return rig.view->count("user.json") == 1; }));
  ASSERT_TRUE(eventually([&] { return !rig.runtime->status().save_error; }));

  // With library.json failing at the flush, user.json is still written and the flush says no.
  rig.view->refuse("library.json", true);
  rig.apply(seen("b.mkv"));
  rig.apply(library::SetFavorite{item('b').text(), true});
  EXPECT_EQ(rig.flush(), std::optional<bool>(false));
  EXPECT_EQ(rig.user_file().marks.favorites.size(), 2u);
  EXPECT_EQ(rig.library_file().files.size(), 1u);
}

// The store that loaded a damaged library.json it could not set aside is the one that saves:
// the file is not written over until it can be moved away.
TEST(LibraryRuntime, ADamagedFileThatCouldNotBeSetAsideIsNotWrittenOver) {
  Rig rig;
  const fs::path path = rig.parts.library_store.path();
  rig.dir.write_file("data/library.json", "{\"schema\":1,");
  rig.view->refuse("library.json.bad", true);
  auto loaded = rig.parts.library_store.load(*rig.view);
  ASSERT_TRUE(loaded && !*loaded);
  rig.start();
  rig.apply(seen("a.mkv"));
  ASSERT_TRUE(eventually([&] { return rig.runtime->status().save_error.has_value(); }));
  EXPECT_NE(
      rig.runtime->status().save_error->find("library.json could not be written: state file: " +
                                             path.string() + " could not be set aside ("),
      std::string::npos)
      << *rig.runtime->status().save_error;
  EXPECT_EQ(rig.view->attempts("library.json"), 0u);

  rig.view->refuse("library.json.bad", false);
  ASSERT_TRUE(eventually([&] { return rig.pause->waits_for(5'000); }));
  rig.pause->advance_ms(5'000);
  ASSERT_TRUE(eventually([&] { return rig.view->count("library.json") == 1; }));
  ASSERT_TRUE(eventually([&] { return !rig.runtime->status().save_error; }));
  std::ifstream kept(rig.dir / "data/library.json.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"schema\":1,");
  EXPECT_EQ(rig.library_file().files.size(), 1u);
}

TEST(LibraryRuntime, AThrowingSaveIsLoggedAndLeavesTheErrorAsItWas) {
  Rig rig;
  rig.start();
  testing::CapturedLog log;
  rig.view->throw_on("library.json");
  rig.apply(seen("a.mkv"));
  ASSERT_TRUE(eventually([&] { return rig.view->attempts("library.json") == 1; }));
  EXPECT_EQ(rig.flush(), std::optional<bool>(false));
  EXPECT_NE(log.text().find("writing library.json panicked error=disk on fire"), std::string::npos)
      << log.text();
  EXPECT_FALSE(rig.runtime->status().save_error);
  EXPECT_EQ(rig.view->count("library.json"), 0u);
}

TEST(LibraryRuntime, SettingsReachTheHubAndTheWatch) {
  Rig rig;
  const Settings first = rig.watched();
  rig.start(first);
  EXPECT_EQ(rig.runtime->name(), "library");
  ASSERT_EQ(rig.runtime->status().folders.size(), 1u);

  // The settle time alone: the hub gets it in milliseconds, the watch keeps running.
  Settings settle = first;
  settle.library.settle_seconds = 3;
  ASSERT_TRUE(rig.apply_settings(first, settle));
  EXPECT_EQ(rig.hub->config().settle_ms, 3'000);

  // The poll interval alone: the watch restarts, the hub's configuration stays.
  Settings poll = settle;
  poll.library.poll_interval_seconds = 7;
  ASSERT_TRUE(rig.apply_settings(settle, poll));
  EXPECT_EQ(rig.hub->config().settle_ms, 3'000);

  // A disabled folder: the new run has no roots, and the window sees none.
  Settings off = poll;
  off.folders[0].enabled = false;
  ASSERT_TRUE(rig.apply_settings(poll, off));
  ASSERT_TRUE(eventually([&] { return rig.runtime->status().folders.empty(); }));
  EXPECT_EQ(rig.flush(), std::optional<bool>(true));
}

void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

// Real folders and real time: scanned, settled, renamed and played, then stopped and
// started again from the state files.
TEST(LibraryRuntime, ScanStopAndRestartKeepIdsProgressAndOverrides) {
  TempDir lib;
  write_bytes(lib.path() / "Alpha.mkv", 4096);
  write_bytes(lib.path() / "Beta.mkv", 8192);
  Settings settings;
  settings.folders.push_back(LibraryFolder{lib.path(), true});
  settings.library.settle_seconds = 0;
  settings.library.watch_mode = WatchMode::PollingOnly;
  auto clock = SystemClock::make();

  std::vector<dto::ItemRecord> items;
  fs::path data;
  {
    Rig rig(clock);
    data = rig.dir.path();
    rig.start(settings);
    ASSERT_TRUE(eventually([&] { return rig.hub->snapshot()->items().size() == 2; }));
    for (const auto& it : rig.hub->snapshot()->items()) items.push_back(it);
    dto::Overrides ov;
    ov.title = "Renamed";
    rig.apply(library::SetOverrides{items[0].id, ov});
    dto::ProgressRecord pos;
    pos.position_sec = 42.5;
    pos.part_ids.push_back(items[0].parts.at(0).id);
    rig.apply(library::SetProgress{pos, items[0].id});
    ASSERT_EQ(rig.flush(), std::optional<bool>(true));

    // The state files of this run, read back as the next start reads them.
    auto files = library::StateStore(rig.parts.library_store.path()).load(rig.os);
    auto user = library::UserStateStore(rig.parts.user_store.path()).load(rig.os);
    ASSERT_TRUE(files && *files && user && *user);
    EXPECT_EQ((*files)->files.size(), 2u);
    auto restored = library::LibraryModel::restore(config_in(data / "cache"), **files, **user,
                                                   clock->now_ms(), clock->monotonic_ms());
    ASSERT_TRUE(restored) << restored.error().text();

    Rig again(clock, std::move(*restored));
    // Same data folder as the first run.
    again.parts.library_store = rig.parts.library_store;
    again.parts.user_store = rig.parts.user_store;
    again.start(settings);
    const auto snap = again.hub->snapshot();
    ASSERT_EQ(snap->items().size(), 2u);
    EXPECT_GT(snap->revision(), rig.hub->snapshot()->revision());
    for (const dto::ItemRecord& before : items) {
      const dto::ItemRecord* now = snap->item(before.id);
      ASSERT_NE(now, nullptr) << before.title;
      EXPECT_EQ(now->parts.at(0).id, before.parts.at(0).id);
    }
    const dto::ItemRecord* renamed = snap->item(items[0].id);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->title, "Renamed");
    const auto progress = again.hub->progress();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress.begin()->second.position_sec, 42.5);
    EXPECT_EQ(again.flush(), std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace keel::core::runtime
