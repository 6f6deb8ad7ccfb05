// Opening served files on a real folder tree: what lies outside the folders, links out of them,
// swaps between the check and the open, the fence that notices a file changing under it (also
// when its bytes go out as file runs), and the openings kept between a client's ranges.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/safe_open.hpp"

namespace keel::server::api::safe_open {
namespace {

namespace fs = std::filesystem;
namespace http = transport::http;
using core::testing::TempDir;

// The real file system, with a hook that runs just before a file is opened.
class HookedView final : public core::FileSystemView {
 public:
  std::function<void()> before_open;
  std::function<void()> after_open;
  tl::expected<core::RangeSourcePtr, core::IoError> open_read(const fs::path& p) const override {
    if (before_open) before_open();
    auto r = os.open_read(p);
    if (after_open) after_open();
    return r;
  }
  tl::expected<std::vector<core::FsEntry>, core::IoError> read_dir(
      const fs::path& d) const override {
    return os.read_dir(d);
  }
  tl::expected<core::FsMetadata, core::IoError> metadata(const fs::path& p) const override {
    return os.metadata(p);
  }
  tl::expected<fs::path, core::IoError> canonicalize(const fs::path& p) const override {
    return os.canonicalize(p);
  }
  tl::expected<void, core::IoError> settle_open_test(const fs::path& p) const override {
    return os.settle_open_test(p);
  }
  tl::expected<std::vector<std::uint8_t>, core::IoError> read_file(
      const fs::path& p, std::uint64_t cap) const override {
    return os.read_file(p, cap);
  }
  tl::expected<void, core::IoError> write_atomic(const fs::path& p, std::span<const std::uint8_t> b,
                                                 std::uint32_t mode) const override {
    return os.write_atomic(p, b, mode);
  }
  tl::expected<void, core::IoError> create_dir_all(const fs::path& d) const override {
    return os.create_dir_all(d);
  }
  tl::expected<void, core::IoError> remove_file(const fs::path& p) const override {
    return os.remove_file(p);
  }
  tl::expected<void, core::IoError> rename(const fs::path& a, const fs::path& b) const override {
    return os.rename(a, b);
  }

 private:
  core::OsFileSystem os;
};

class SafeOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_file("lib/film.mp4", "0123456789");
    dir.write_file("lib/other.mp4", "abcdefghij");
    dir.write_file("cache/sound.m4a", "sound");
    dir.write_file("outside/secret.mp4", "secret");
    fs::create_directories(dir / "lib/folder");
    fs::create_symlink(dir / "outside/secret.mp4", dir / "lib/link.mp4");
    fs::create_symlink(dir / "outside", dir / "lib/out");
    auto p = core::PathPolicy::resolve(view, {dir / "lib"}, dir / "cache");
    ASSERT_TRUE(p);
    policy.emplace(std::move(*p));
  }

  tl::expected<OpenedFile, OpenError> open(const fs::path& p) {
    return open_authorized_with(false, false, *policy, view, p);
  }

  TempDir dir;
  HookedView view;
  std::optional<core::PathPolicy> policy;
};

TEST_F(SafeOpen, OpensFilesBelowTheFolders) {
  auto film = open(dir / "lib/film.mp4");
  ASSERT_TRUE(film);
  EXPECT_EQ(film->metadata.size, 10u);
  EXPECT_EQ(film->folder, 0u);
  EXPECT_FALSE(film->in_cache);
  EXPECT_EQ(film->file->len(), 10u);
  auto sound = open(dir / "cache/sound.m4a");
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->in_cache);
  EXPECT_FALSE(sound->folder);
}

TEST_F(SafeOpen, RefusesEverythingElseAsNoSuchFile) {
  const std::string lib = (dir / "lib").string();
  for (const std::string p :
       {(dir / "outside/secret.mp4").string(), lib + "/link.mp4", lib + "/out/secret.mp4",
        lib + "/folder/../film.mp4", lib + "/folder", lib + "/missing.mp4",
        std::string("lib/film.mp4"), std::string(), lib + std::string("/film.mp4\0x", 11), lib}) {
    SCOPED_TRACE(p);
    auto r = open(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<NotAllowed>(r.error()));
    const auto e = to_api_error(r.error());
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.message, "no such file");
  }
}

TEST_F(SafeOpen, RefusesAFileSwappedForALinkBeforeTheOpen) {
  view.before_open = [&] {
    fs::remove(dir / "lib/film.mp4");
    fs::create_symlink(dir / "outside/secret.mp4", dir / "lib/film.mp4");
  };
  auto r = open(dir / "lib/film.mp4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<NotAllowed>(r.error()));
}

TEST_F(SafeOpen, RefusesADescriptorOfAnotherFileThanTheOneChecked) {
  // Opened, then another file renamed over the path: the path looks fine on the second look,
  // but the descriptor holds bytes that were never authorised under that name.
  view.after_open = [&] { fs::rename(dir / "lib/other.mp4", dir / "lib/film.mp4"); };
  auto r = open(dir / "lib/film.mp4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<NotAllowed>(r.error()));
}

TEST_F(SafeOpen, FileMissingAtTheOpenIsNotFoundAndOtherErrorsAre500) {
  view.before_open = [&] { fs::remove(dir / "lib/film.mp4"); };
  auto gone = open(dir / "lib/film.mp4");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(std::holds_alternative<NotFound>(gone.error()));
  EXPECT_EQ(to_api_error(gone.error()).status, 404);
  const auto io = to_api_error(Io{core::IoError::from_errno(EACCES)});
  EXPECT_EQ(io.status, 500);
  EXPECT_EQ(io.message, "the file could not be opened");
}

class Fence : public SafeOpen {
 protected:
  std::shared_ptr<core::mp4::PlanCache> plans = std::make_shared<core::mp4::PlanCache>();
  const fs::path path = dir / "lib/film.mp4";
  core::mp4::PlanKey key() { return {fs::canonical(path), 10, 0}; }

  std::unique_ptr<fence::FencedSource> fenced(bool check_modified) {
    auto opened = open(path);
    EXPECT_TRUE(opened);
    plans->insert(key(), std::make_shared<const core::mp4::PatchPlan>());
    return std::make_unique<fence::FencedSource>(
        std::move(opened->file), std::make_shared<core::OsFileSystem>(), plans, opened->path,
        check_modified, opened->metadata.mtime_ms);
  }
};

TEST_F(Fence, AGrownFileFailsTheNextReadAndForgetsItsPlan) {
  auto src = fenced(true);
  std::vector<std::uint8_t> buf(4);
  ASSERT_TRUE(src->read_exact_at(0, buf));
  std::ofstream(path, std::ios::app) << "x";
  auto r = src->read_exact_at(0, buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().payload<core::mp4::FileChanged>(), nullptr);
  EXPECT_EQ(plans->peek(key()), nullptr);
  EXPECT_EQ(src->len(), 10u);
}

TEST_F(Fence, ATouchCountsOnlyWhenModificationTimesAreChecked) {
  auto checked = fenced(true);
  auto unchecked = fenced(false);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  std::vector<std::uint8_t> buf(2);
  EXPECT_TRUE(unchecked->read_exact_at(0, buf));
  EXPECT_NE(plans->peek(key()), nullptr);
  EXPECT_FALSE(checked->read_exact_at(0, buf));
  EXPECT_EQ(plans->peek(key()), nullptr);
}

// The real file system, counting the metadata calls on paths.
class CountingView final : public core::testing::ForwardingFileSystemView {
 public:
  CountingView() : ForwardingFileSystemView(os_) {}
  tl::expected<core::FsMetadata, core::IoError> metadata(const fs::path& p) const override {
    ++calls;
    {
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    return ForwardingFileSystemView::metadata(p);
  }
  bool called_on(std::thread::id id) const {
    std::lock_guard lock(mutex);
    return std::find(threads.begin(), threads.end(), id) != threads.end();
  }
  mutable std::atomic<int> calls{0};
  mutable std::mutex mutex;
  mutable std::vector<std::thread::id> threads;

 private:
  core::OsFileSystem os_;
};

TEST_F(Fence, TheHeldCheckSeesAChangeInPlaceAtOnce) {
  struct Case {
    const char* what;
    bool check_modified;
    std::function<void()> change;
    bool fails;
  };
  const Case cases[] = {
      {"grown", false, [&] { std::ofstream(path, std::ios::app) << "x"; }, true},
      {"truncated", false, [&] { fs::resize_file(path, 4); }, true},
      {"touched", true,
       [&] { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); },
       true},
      {"touched, times not checked", false,
       [&] { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); },
       false},
  };
  for (const auto& c : cases) {
    dir.write_file("lib/film.mp4", "0123456789");
    auto src = fenced(c.check_modified);
    ASSERT_TRUE(src->check_held()) << c.what;  // the full check, which passes
    c.change();
    // Within the interval of the path's check: only the held descriptor can see it.
    const auto r = src->check_held();
    EXPECT_EQ(!r, c.fails) << c.what;
    if (c.fails) {
      EXPECT_NE(r.error().payload<core::mp4::FileChanged>(), nullptr) << c.what;
      EXPECT_EQ(plans->peek(key()), nullptr) << c.what;
    }
  }
}

TEST_F(Fence, TheHeldCheckLooksAtThePathOnlyNowAndThenYetSeesAReplacedFile) {
  auto view = std::make_shared<CountingView>();
  auto opened = open(path);
  ASSERT_TRUE(opened);
  const fence::FencedSource src(std::move(opened->file), view, plans, opened->path, true,
                                opened->metadata.mtime_ms);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(src.check_held());
  // One look per interval: a thousand checks take far less than a hundred of them.
  EXPECT_GE(view->calls.load(), 1);
  EXPECT_LT(view->calls.load(), 100);

  // A new file put in its place: the descriptor still holds the old one, unchanged, but the
  // path's next look sees the other file.
  dir.write_file("lib/new.mp4", "01234567890");
  fs::rename(dir / "lib/new.mp4", path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  tl::expected<void, core::IoError> r;
  while ((r = src.check_held()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().payload<core::mp4::FileChanged>(), nullptr);
}

TEST_F(Fence, AFailedReadThatIsNoPatchMismatchKeepsThePlan) {
  auto src = fenced(true);
  std::vector<std::uint8_t> buf(4);
  EXPECT_FALSE(src->read_exact_at(8, buf));  // past the end
  EXPECT_NE(plans->peek(key()), nullptr);
}

// What a writer of file runs sees: the run lengths, the bytes they name, and whether the body
// ended cleanly. `between` runs after each run.
struct Runs {
  std::vector<std::uint64_t> lengths;
  std::string bytes;
  bool complete = false;
  // Per run: whether the writer's thread ran other work while the run was being made (the
  // body waited on the blocking pool) rather than making it there and then.
  std::vector<bool> let_go;
};

Runs take_runs(http::Body& body, const std::function<void()>& between = {}) {
  boost::asio::io_context io;
  Runs out;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto other = std::make_shared<bool>(false);
          boost::asio::post(io, [other] { *other = true; });
          auto run = co_await body.source()->next_run();
          out.let_go.push_back(*other);
          if (!run) co_return;
          if (run->length == 0) {
            out.complete = true;
            co_return;
          }
          std::string piece(run->length, '\0');
          EXPECT_EQ(::pread(run->fd, piece.data(), piece.size(), static_cast<off_t>(run->offset)),
                    static_cast<ssize_t>(piece.size()));
          out.lengths.push_back(run->length);
          out.bytes += piece;
          if (between) between();
        }
      },
      boost::asio::use_future);
  io.run();
  fut.get();
  return out;
}

TEST_F(Fence, APlainFileGoesOutAsRunsThatHoldBackEachChunksLastByteUntilItsCheck) {
  std::shared_ptr<const fence::FencedSource> src = fenced(true);
  auto body = media::stream_range(src, 1, 8, 3);
  ASSERT_TRUE(body.source()->has_file_runs());
  const auto runs = take_runs(body);
  EXPECT_TRUE(runs.complete);
  EXPECT_EQ(runs.bytes, "12345678");
  EXPECT_EQ(runs.lengths, (std::vector<std::uint64_t>{2, 3, 2, 1}));

  // A file that grows after the first run: the check fails before the chunk's last byte.
  auto grown = media::stream_range(src, 0, 9, 4);
  const auto cut = take_runs(grown, [&] { std::ofstream(path, std::ios::app) << "x"; });
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.bytes, "012");
  EXPECT_EQ(plans->peek(key()), nullptr);
}

bool first_page_in_memory(int fd) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return true;
  unsigned char in_core = 0;
  const bool known = ::mincore(map, page, &in_core) == 0;
  ::munmap(map, page);
  return !known || (in_core & 1) != 0;
}

// A file's bytes on the real disk, in memory or not: a run in memory goes out from the writer's
// thread at once, a run whose pages are not is read into memory on the blocking pool first, and
// either way the bytes are the file's.
TEST_F(Fence, ARunWhosePagesAreNotInMemoryIsReadOnThePoolFirst) {
  const fs::path big = dir / "lib/big.mp4";
  std::string content(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  struct Case {
    const char* what;
    bool dropped;
  };
  for (const Case c : {Case{"in memory", false}, Case{"dropped from memory", true}}) {
    { std::ofstream(big, std::ios::binary | std::ios::trunc) << content; }
    auto opened = open(big);
    ASSERT_TRUE(opened) << c.what;
    const int fd = dynamic_cast<const core::FileSource&>(*opened->file).fd();
    if (c.dropped) {
      ASSERT_EQ(::fsync(fd), 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      if (first_page_in_memory(fd)) {
        GTEST_SKIP() << "the temporary folder's file system keeps every page in memory";
      }
    } else {
      std::string warm(content.size(), '\0');
      ASSERT_EQ(::pread(fd, warm.data(), warm.size(), 0), static_cast<ssize_t>(warm.size()));
    }
    auto src = std::make_shared<const fence::FencedSource>(
        std::move(opened->file), std::make_shared<core::OsFileSystem>(), plans, opened->path, true,
        opened->metadata.mtime_ms);
    auto body = media::stream_range(src, 100, content.size() - 1, media::kChunkSize);
    const auto runs = take_runs(body);
    EXPECT_TRUE(runs.complete) << c.what;
    EXPECT_TRUE(runs.bytes == content.substr(100)) << c.what;
    ASSERT_FALSE(runs.let_go.empty());
    EXPECT_EQ(runs.let_go.front(), c.dropped) << c.what;
  }
}

// The look at the path (which can wait on slow storage) is made on the blocking pool, never on
// the writer's thread, and still sees the file replaced under the held descriptor.
TEST_F(Fence, RunsLookAtThePathOffTheWritersThreadAndSeeAReplacedFile) {
  auto view = std::make_shared<CountingView>();
  auto opened = open(path);
  ASSERT_TRUE(opened);
  auto src = std::make_shared<const fence::FencedSource>(
      std::move(opened->file), view, plans, opened->path, true, opened->metadata.mtime_ms);
  const auto writer = std::this_thread::get_id();
  auto whole = media::stream_range(src, 0, 9, 3);
  const auto runs = take_runs(whole);
  EXPECT_TRUE(runs.complete);
  EXPECT_EQ(runs.bytes, "0123456789");
  EXPECT_GE(view->calls.load(), 1);  // the first check after a chunk is a full one

  dir.write_file("lib/new.mp4", "01234567890");
  fs::rename(dir / "lib/new.mp4", path);
  Runs cut;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    auto body = media::stream_range(src, 0, 9, 1);
    cut = take_runs(body);
  } while (cut.complete && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(cut.complete);
  EXPECT_LT(cut.bytes.size(), 10u);
  EXPECT_FALSE(view->called_on(writer));
}

TEST_F(Fence, WritersWithoutRunsReadTheSameBytes) {
  std::shared_ptr<const fence::FencedSource> src = fenced(true);
  for (std::uint64_t chunk : {0, 1, 4, 64}) {
    auto body = media::stream_range(src, 2, 9, chunk);
    boost::asio::io_context io;
    std::string got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto piece = co_await body.source()->next();
            if (!piece || piece->empty()) co_return;
            got.append(*piece);
          }
        },
        boost::asio::use_future);
    io.run();
    EXPECT_EQ(got, "23456789") << chunk;
  }
}

// The openings the media route keeps between a client's ranges of one part.
class OpenCacheTest : public SafeOpen {
 protected:
  using Mode = core::dto::ServingMode;
  void SetUp() override {
    SafeOpen::SetUp();
    shared_policy = std::make_shared<const core::PathPolicy>(*policy);
    env.policy = shared_policy;
  }

  std::shared_ptr<const core::PathPolicy> shared_policy;
  media::FileEnv env{std::make_shared<core::OsFileSystem>(), nullptr,
                     std::make_shared<core::mp4::PlanCache>()};
  media::OpenCache cache;

  media::ServedFile file(std::string etag) {
    media::ServedFile f;
    f.path = dir / "lib/film.mp4";
    f.etag = std::move(etag);
    f.mime = "video/mp4";
    f.bytes = 10;
    f.modified_ms = fs_mtime_ms();
    return f;
  }
  std::int64_t fs_mtime_ms() {
    return core::OsFileSystem().metadata(dir / "lib/film.mp4").value().mtime_ms;
  }
  media::OpenedMedia opened(const media::ServedFile& f) {
    auto o = media::open_media_blocking(env, f, Mode::Direct);
    if (!o) throw std::runtime_error("not opened: " + o.error().message);
    return std::move(*o);
  }
};

TEST_F(OpenCacheTest, ServesTheSameOpeningOnlyForItsRecordModeAndPolicyWhileFresh) {
  const auto f = file("\"a\"");
  const auto o = opened(f);
  cache.keep(f, Mode::Direct, shared_policy, 1'000, o);
  auto hit = cache.find(f, Mode::Direct, shared_policy, 1'000 + media::OpenCache::kFreshMs - 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit, o.source);

  const auto other_policy = std::make_shared<const core::PathPolicy>(*policy);
  EXPECT_FALSE(cache.find(file("\"b\""), Mode::Direct, shared_policy, 1'000));
  EXPECT_FALSE(cache.find(f, Mode::Patched, shared_policy, 1'000));
  EXPECT_FALSE(cache.find(f, Mode::Direct, other_policy, 1'000));
  EXPECT_EQ(cache.size(), 1u);
  // Too old (or a clock that went back): opened again, and the old one let go.
  EXPECT_FALSE(cache.find(f, Mode::Direct, shared_policy, 1'000 + media::OpenCache::kFreshMs));
  EXPECT_EQ(cache.size(), 0u);
  cache.keep(f, Mode::Direct, shared_policy, 1'000, o);
  EXPECT_FALSE(cache.find(f, Mode::Direct, shared_policy, 999));
}

TEST_F(OpenCacheTest, AFileChangedOnDiskIsOpenedAgain) {
  const auto f = file("\"a\"");
  cache.keep(f, Mode::Direct, shared_policy, 0, opened(f));
  std::ofstream(dir / "lib/film.mp4", std::ios::app) << "x";
  EXPECT_FALSE(cache.find(f, Mode::Direct, shared_policy, 0));
  EXPECT_EQ(cache.size(), 0u);
  // Its next opening sees the change, as without the cache.
  auto again = media::open_media_blocking(env, f, Mode::Direct);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
}

// A route finds kept openings on a connection's thread: only the held descriptor is looked at
// there, and the path's look is left to the caller (on the blocking pool) when it is due.
TEST_F(OpenCacheTest, FindingMakesNoCallOnThePathAndLeavesItsCheckToTheCaller) {
  auto view = std::make_shared<CountingView>();
  env.fs = view;
  const auto f = file("\"a\"");
  cache.keep(f, Mode::Direct, shared_policy, 0, opened(f));
  const int before = view->calls.load();
  auto hit = cache.find(f, Mode::Direct, shared_policy, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(view->calls.load(), before);
  const auto& fenced = dynamic_cast<const fence::FencedSource&>(*hit);

  // Replaced under the held descriptor: the descriptor still passes; the path's check sees it.
  dir.write_file("lib/new.mp4", "01234567890");
  fs::rename(dir / "lib/new.mp4", dir / "lib/film.mp4");
  ASSERT_TRUE(cache.find(f, Mode::Direct, shared_policy, 0));
  EXPECT_EQ(view->calls.load(), before);
  EXPECT_TRUE(fenced.path_check_due());
  EXPECT_FALSE(fenced.check_unchanged());
  cache.drop(hit);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(OpenCacheTest, HoldsAtMostItsEntriesDroppingTheOneUsedLeastRecently) {
  const auto o = opened(file("\"0\""));
  for (std::size_t i = 0; i < media::OpenCache::kEntries; ++i) {
    cache.keep(file('"' + std::to_string(i) + '"'), Mode::Direct, shared_policy, 0, o);
  }
  ASSERT_TRUE(cache.find(file("\"0\""), Mode::Direct, shared_policy, 0));
  cache.keep(file("\"new\""), Mode::Direct, shared_policy, 0, o);
  EXPECT_EQ(cache.size(), media::OpenCache::kEntries);
  EXPECT_TRUE(cache.find(file("\"0\""), Mode::Direct, shared_policy, 0));
  EXPECT_FALSE(cache.find(file("\"1\""), Mode::Direct, shared_policy, 0));
  EXPECT_TRUE(cache.find(file("\"new\""), Mode::Direct, shared_policy, 0));
}

}  // namespace
}  // namespace keel::server::api::safe_open
