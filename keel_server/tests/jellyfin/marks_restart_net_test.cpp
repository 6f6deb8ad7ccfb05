// Played and favourite marks set and cleared through the Jellyfin routes of a running server
// handle outlive it: the library runtime writes them to the state folder when the server stops,
// and a new library and server started on the same folder answer them back. The image tags of
// titles known by their thumbnails alone stay across the restart too.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/runtime/library_runtime.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/handle.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/library_port.hpp"
#include "library/library_fixture.hpp"
#include "support/curl_fetch.hpp"

namespace keel::server::jellyfin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// One life of the server: the library restored from the state folder behind its hub, the
// library runtime that writes it back, and the server handle serving the Jellyfin routes.
class Life {
 public:
  // Failures throw because a gtest fatal assertion can't be used in a constructor. The order
  // matters: the hub needs the restored model, and both the runtime and the server need the hub.
  Life(asio::io_context& io, asio::thread_pool& pool, const fs::path& data, const fs::path& cache,
       const core::Settings& settings, std::shared_ptr<core::testing::ManualClock> clock)
      : io_(io) {
    const core::library::StateStore library_store(data / "library.json");
    const core::library::UserStateStore user_store(data / "user.json");
    // A failed load is an error, but a load that finds no state gives an empty optional. The first
    // life on a new folder therefore starts from the defaults below instead of throwing.
    auto files = library_store.load(*fs_);
    auto user = user_store.load(*fs_);
    if (!files || !user) throw std::runtime_error("state files unreadable");
    auto config = core::library::fixture::ModelRig::default_config();
    config.cache_dir = cache;
    auto model = core::library::LibraryModel::restore(
        config, files->value_or(core::library::PersistedState{}),
        user->value_or(core::library::UserState{}), clock->now_ms(),
        static_cast<std::uint64_t>(clock->monotonic_ms()));
    if (!model) throw std::runtime_error("library not restored");
    hub = core::library::LibraryHub::make(std::move(*model), clock, events_);

    core::runtime::LibraryParts parts;
    parts.library_store = library_store;
    parts.user_store = user_store;
    parts.hub = hub;
    parts.fs = fs_;
    parts.clock = clock;
    parts.blocking = pool.get_executor();
    // The writers pace themselves on the manual clock, so only the last write at stop happens.
    auto runtime = core::runtime::LibraryRuntime::start_with(std::move(parts), settings,
                                                             io.get_executor(), 5s, 1s);
    if (!runtime) throw std::runtime_error("library runtime not started");
    runtime_ = std::move(*runtime);

    ServerStartArgs args;
    args.settings = settings;
    args.data_dir = data;
    args.cache_dir = cache;
    args.machine_name = "Test PC";
    args.fs = fs_;
    // The server runs on the real clock, while the library and its runtime stay on the manual one.
    args.clock = core::SystemClock::make();
    args.events = events_;
    // The server's port wraps the same hub the runtime was given, so marks made through the routes
    // are in the state the runtime writes.
    args.library = HubPort::make(hub);
    args.snapshots = hub->subscribe_snapshots();
    args.drain_grace = 300ms;
    args.executor = io.get_executor();
    args.blocking = pool.get_executor();
    args.enhancer = enhancer::HostConfig{};
    // co_spawn needs a default value to pass beside an exception, and the optional supplies one
    // whatever Result<ServerHandle> itself allows.
    auto wrapped = [](ServerStartArgs a) -> asio::awaitable<std::optional<Result<ServerHandle>>> {
      co_return co_await ServerHandle::start(std::move(a));
    };
    // Blocks until the server has started, so other threads must already be running the io
    // context; on a single thread this would wait forever.
    auto started = *asio::co_spawn(io, wrapped(std::move(args)), asio::use_future).get();
    if (!started) throw std::runtime_error("server not started: " + started.error().text());
    handle.emplace(std::move(*started));
  }

  /// Stops the server, then the library runtime with its last write; true when it wrote.
  bool stop() {
    // The server goes first so that the marks of its last requests are in the hub before the final
    // write.
    asio::co_spawn(io_, handle->shutdown(), asio::use_future).get();
    return asio::co_spawn(io_, runtime_->flush(), asio::use_future).get();
  }

  // Built anew on each call from the current API state, so a door taken earlier need not show
  // later changes.
  const folders::Door door() const { return folders::Door::of(*handle->api_state()); }

  std::shared_ptr<core::library::LibraryHub> hub;
  std::optional<ServerHandle> handle;

 private:
  // Only a reference: the io context belongs to the fixture and must outlive each Life.
  asio::io_context& io_;
  std::shared_ptr<const core::FileSystemView> fs_ = std::make_shared<core::OsFileSystem>();
  std::shared_ptr<core::EventBus> events_ = core::EventBus::make();
  std::shared_ptr<core::runtime::LibraryRuntime> runtime_;
};

class MarksRestart : public ::testing::Test {
 protected:
  MarksRestart() {
    // Started in the constructor body, once the members exist. The work guard keeps run() from
    // returning while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    fs::create_directories(videos() / "Far Lands" / "Season 1");
    fs::create_directories(data());
    fs::create_directories(cache());
    // Chosen once and kept in the settings, so each life listens on the same port and call() needs
    // no new address after a restart.
    settings_.network.port = core::testing::free_port();
    settings_.folders = {{videos(), true}};
  }
  // The guard is released first, since otherwise run() would not return and the joins would hang.
  // The threads are joined here because destroying a joinable std::thread ends the process.
  ~MarksRestart() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  // Resolves symlinks, such as /var on macOS, so that the settings, the files on disk and the
  // observations name the same paths.
  fs::path home() const { return fs::canonical(dir_.path()); }
  fs::path videos() const { return home() / "videos"; }
  fs::path data() const { return home() / "Library/Application Support/Vorelan Server"; }
  fs::path cache() const { return home() / "Library/Caches/Vorelan Server"; }

  // Each life gets the same folders, settings and clock, so what it knows of an earlier one comes
  // from the disk. The earlier life must be stopped first, as both use one port.
  std::unique_ptr<Life> start() {
    return std::make_unique<Life>(io_, pool_, data(), cache(), settings_, clock_);
  }

  // Real files, seen, settled and probed as the watcher and the probe job would.
  void add_titles(core::library::LibraryHub& hub, const std::vector<fs::path>& files,
                  std::size_t bytes = 1000) {
    using namespace core::library;
    const core::OsFileSystem os;
    std::vector<FileSeen> seen;
    for (const auto& f : files) {
      // The temporary stream closes at the end of this statement, so the bytes are on file before
      // the metadata is read.
      std::ofstream(f, std::ios::binary) << std::string(bytes, 'x');
      const auto meta = os.metadata(f);
      ASSERT_TRUE(meta);
      seen.push_back(fixture::seen(f.parent_path().string(), f.filename().string(), meta->size,
                                   meta->mtime_ms));
    }
    for (const auto& s : seen) (void)hub.apply(Observation(s));
    // The clock is manual, so time passes between seen and settled only through this call. Each
    // stage covers the whole set of files before the next begins.
    clock_->advance(11s);
    for (const auto& s : seen) {
      (void)hub.apply(Observation(fixture::settled(s.key, s.size, s.mtime_ms)));
    }
    for (const auto& s : seen) {
      // The part id is copied out inside the callback, so nothing owned by the library is used
      // after with_library returns. The file must already be known here, as its pointer is not
      // checked.
      const auto part = *hub.with_library(
          [&](Library& m) { return static_cast<LibraryModel&>(m).file(s.key)->part_id; });
      (void)hub.apply(Observation(
          JobFinished{part, JobKind::Probe, JobOutcome{fixture::probe_of()}, s.size, s.mtime_ms}));
    }
  }

  // The thumbnail job's result for the title of `file`: a picture of `bytes` in the cache.
  void give_thumbnail(core::library::LibraryHub& hub, const fs::path& file,
                      const std::string& picture, std::uint64_t bytes) {
    using namespace core::library;
    // The file must have gone through add_titles first: its key is rebuilt from the path, and the
    // result below answers a thumbnail job the model already has in flight.
    const auto meta = core::OsFileSystem().metadata(file);
    ASSERT_TRUE(meta);
    const auto s = fixture::seen(file.parent_path().string(), file.filename().string(), meta->size,
                                 meta->mtime_ms);
    // Made for the geometry the thumbnail job was asked for.
    const auto [part, asked] = hub.with_library([&](Library& m) {
      // The job is copied as an optional, so a title with no thumbnail job reaches the assertion
      // below with a readable message.
      const auto* f = static_cast<LibraryModel&>(m).file(s.key);
      std::optional<InFlight> job;
      if (const auto it = f->in_flight.find(JobKind::Thumb); it != f->in_flight.end()) {
        job = it->second;
      }
      return std::pair(f->part_id, job);
    });
    ASSERT_TRUE(part && asked && asked->projection) << "no thumbnail asked for " << file;
    const fs::path path = cache() / "thumbs" / picture;
    fs::create_directories(path.parent_path());
    // Written with exactly the length that the CacheAsset states, so the record and the file
    // agree.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'j');
    const core::rules::StereoGeometry geometry{*asked->projection, asked->layout};
    (void)hub.apply(Observation(
        JobFinished{*part, JobKind::Thumb,
                    JobOutcome{ThumbOutput{CacheAsset{path.string(), bytes, ++commits_}, geometry}},
                    s.size, s.mtime_ms}));
  }

  // Title name to the tag of its "Primary" image, as the PC folders library lists them.
  std::map<std::string, std::string> primary_tags() {
    const auto page = call("GET", "/Items?ParentId=" + std::string(dto::kFolderLibraryId));
    std::map<std::string, std::string> out;
    for (const auto& item : page.value("Items", Json::array())) {
      // A title without a tag is listed as "(none)" and not left out, so comparing two maps also
      // notices a tag that vanished.
      out[item.value("Name", "?")] =
          item.value("ImageTags", Json::object()).value("Primary", "(none)");
    }
    return out;
  }

  static std::string id_of(const Life& life, std::string_view file_name) {
    // Only a title's first part is compared, which is enough for these one-file titles.
    for (const auto& t : life.hub->snapshot()->items()) {
      if (!t.parts.empty() && t.parts.front().file_name == file_name) {
        return folders::item_id(t.id.text());
      }
    }
    // ADD_FAILURE is used because fatal assertions can't return from a function with a result; the
    // caller goes on with an empty id.
    ADD_FAILURE() << "no title " << file_name;
    return {};
  }
  // Takes the first show, so it suits a library with a single one; at(0) throws when there is
  // none. The door is held in a local to keep its library alive while the key is read.
  static std::string show_id(const Life& life) {
    const auto door = life.door();
    return *shows::jellyfin_id(door.library->shows.shows.at(0).key);
  }

  Json call(const std::string& method, const std::string& path) {
    const auto r = server::testing::curl_fetch(
        dir_.path(), "http://127.0.0.1:" + std::to_string(settings_.network.port) + path,
        {"-X", method, "-H", std::string("X-Emby-Token: ") + kToken});
    EXPECT_EQ(r.status, 200) << method << " " << path << "\n" << r.body;
    // With exceptions turned off, a body that isn't JSON gives a discarded value here instead of
    // throwing from the parser.
    return Json::parse(r.body, nullptr, false);
  }
  Json user_data(const std::string& id) { return call("GET", "/UserItems/" + id + "/UserData"); }

  std::uint64_t commits_ = 0;
  core::testing::TempDir dir_{"keel-jf-restart-"};
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  core::Settings settings_;
  asio::io_context io_;
  // Declared after io_, which it refers to, so it is also destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{2};
};

TEST_F(MarksRestart, PlayedAndFavouriteMarksSetAndClearedOutliveTheServer) {
  const std::string film_name = "Quiet Harbour.mkv";
  const std::string ep1_name = "Far Lands S01E01.mkv";
  const std::string ep2_name = "Far Lands S01E02.mkv";
  // Kept outside the block so the second life can be asked for the very ids the first one handed
  // out.
  std::string film, ep1, ep2, show;
  {
    auto life = start();
    add_titles(*life->hub, {videos() / film_name, videos() / "Far Lands" / "Season 1" / ep1_name,
                            videos() / "Far Lands" / "Season 1" / ep2_name});
    film = id_of(*life, film_name);
    ep1 = id_of(*life, ep1_name);
    ep2 = id_of(*life, ep2_name);
    show = show_id(*life);

    // The fallback passed to value() is the opposite of what is expected, so an answer without the
    // field fails instead of passing by default.
    EXPECT_EQ(call("POST", "/UserPlayedItems/" + film).value("Played", false), true);
    EXPECT_EQ(call("POST", "/UserFavoriteItems/" + film).value("IsFavorite", false), true);
    // The show marks both episodes; the first is then cleared on its own.
    call("POST", "/UserPlayedItems/" + show);
    EXPECT_EQ(call("DELETE", "/UserPlayedItems/" + ep1).value("Played", true), false);
    EXPECT_EQ(call("POST", "/UserFavoriteItems/" + ep2).value("IsFavorite", false), true);
    EXPECT_EQ(call("DELETE", "/UserFavoriteItems/" + ep2).value("IsFavorite", true), false);
    EXPECT_EQ(call("POST", "/UserFavoriteItems/" + show).value("IsFavorite", false), true);
    EXPECT_TRUE(life->stop()) << "the last write at stop failed";
  }
  ASSERT_TRUE(fs::exists(data() / "user.json"));

  auto again = start();
  // Without this, the checks below could pass or fail on a different title.
  ASSERT_EQ(id_of(*again, film_name), film) << "the title keeps its id across the restart";
  ASSERT_EQ(show_id(*again), show);
  struct Want {
    std::string name, id;
    bool played, favourite;
  };
  // The second episode is still played through the show's mark, and its favourite was set and then
  // cleared. The first was cleared after the show had marked it.
  for (const auto& w : std::vector<Want>{{"film", film, true, true},
                                         {"first episode", ep1, false, false},
                                         {"second episode", ep2, true, false},
                                         {"show", show, false, true}}) {
    const auto data = user_data(w.id);
    // The show's own played state is left unchecked, as one of its two episodes is played and the
    // other is not.
    if (w.name != "show") EXPECT_EQ(data.value("Played", !w.played), w.played) << w.name;
    EXPECT_EQ(data.value("IsFavorite", !w.favourite), w.favourite) << w.name << data.dump();
  }
  again->stop();
}

// A TV caches pictures by their tags: a tag stays while its picture does, across restarts,
// each title has its own, and only a title whose picture is made again gets a new one.
TEST_F(MarksRestart, ThumbnailTagsChangeOnlyWithTheirPictures) {
  const fs::path harbour = videos() / "Quiet Harbour.mkv";
  const fs::path meadow = videos() / "Green Meadow.mkv";
  std::map<std::string, std::string> first;
  {
    auto life = start();
    add_titles(*life->hub, {harbour, meadow});
    give_thumbnail(*life->hub, harbour, "harbour.jpg", 2048);
    give_thumbnail(*life->hub, meadow, "meadow.jpg", 3072);
    first = primary_tags();
    ASSERT_EQ(first.size(), 2u);
    // Both an empty tag and the "(none)" placeholder are ruled out; either would make the
    // comparisons after the restart meaningless.
    EXPECT_TRUE(first["Quiet Harbour"].size() > 0 && first["Quiet Harbour"] != "(none)");
    EXPECT_NE(first["Quiet Harbour"], first["Green Meadow"]);
    EXPECT_TRUE(life->stop()) << "the last write at stop failed";
  }
  std::map<std::string, std::string> remade;
  {
    auto again = start();
    // Read before anything is observed in this life, so the tags can only rest on what the first
    // one left in the folders.
    EXPECT_EQ(primary_tags(), first);
    // The meadow's file is replaced: probed again, it gets a new picture.
    add_titles(*again->hub, {meadow}, 1500);
    give_thumbnail(*again->hub, meadow, "meadow-2.jpg", 3100);
    remade = primary_tags();
    // Only the meadow got a new picture, so the harbour's tag must stay while the other changes.
    EXPECT_EQ(remade["Quiet Harbour"], first["Quiet Harbour"]);
    EXPECT_NE(remade["Green Meadow"], first["Green Meadow"]);
    EXPECT_TRUE(again->stop()) << "the last write at stop failed";
  }
  // A third life shows that the replaced tag is stored as well, not just the tags from the first
  // run.
  auto third = start();
  EXPECT_EQ(primary_tags(), remade);
  third->stop();
}

}  // namespace
}  // namespace keel::server::jellyfin
