/*
 * Deletes titles through delete_title_files against real files in a temporary folder, then checks
 * both the disk and what the hub still tracks. DeleteRig assembles a HostCore from a library hub,
 * a cache manager and a settings controller. Its add() turns paths into one title, shown()
 * captures the revision and part ids that a user would have confirmed, and the deletion takes that
 * capture together with the id. A refused deletion has to leave the files where they are, and the
 * capture is what exposes a title whose files changed in between.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>

#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/tasks/host_tasks.hpp"

namespace keel::gui::tasks {
namespace {

namespace fs = std::filesystem;
using core::library::Observation;

// A hub over a real folder tree, and the settings' library folders, without the rest of the
// running system.
class DeleteRig {
 public:
  // Each pair is a folder relative to the temporary directory and whether the settings enable it.
  // The folder is created on disk either way, so {"off", false} really exists and differs from
  // "lib" only in the settings.
  explicit DeleteRig(std::vector<std::pair<std::string, bool>> folders) {
    core::library::LibraryConfig config;
    config.cache_dir = dir / "cache";
    // Kept under the 2'000 ms step in add(), so the settle checks there come after this period has
    // passed on the manual clock and no test has to sleep.
    config.settle_ms = 1'000;
    config.hide_short_clips_under_sec = 0;
    config.thumbnails = false;
    config.transcode_audio = false;
    config.detect_vr_content = false;
    auto running = std::make_shared<Running>();
    running->fs = fs_view;
    running->clock = clock;
    running->events = events;
    running->hub = core::library::LibraryHub::make(
        std::make_unique<core::library::LibraryModel>(config), clock, events);
    running->cache = jobs::cache::CacheManager::create(dir / "cache", 1 << 20, fs_view, clock);
    core::Settings settings;
    for (const auto& [rel, enabled] : folders) {
      fs::create_directories(dir / rel);
      settings.folders.push_back({dir / rel, enabled});
    }
    // No targets are attached and none of these tests runs the io context: the controller is here
    // to hold the folder list.
    auto controller = std::make_shared<core::SettingsController>(
        settings, core::SettingsController::TargetList{},
        std::make_shared<core::StoreSink>(core::SettingsStore::in_folder(dir / "data"), fs_view),
        events, io.get_executor());
    host = std::make_shared<HostCore>(
        HostCore{std::move(running), std::move(controller), make_settings_channel().first});
  }

  /// Tracks the files as one title and returns its id.
  core::dto::ItemId add(const std::vector<fs::path>& paths) {
    auto& hub = *host->running->hub;
    std::vector<core::library::FileSeen> seen;
    for (const auto& p : paths) {
      core::library::FileSeen s;
      // Folder and file name form the key, and tracked() joins the same two again, so a path must
      // be spelled alike in both helpers.
      s.key = core::library::FileKey{p.parent_path().string(), p.filename().string()};
      s.path = p;
      // Size and time are made up instead of read from disk, which is how a file that does not
      // exist can become part of a title.
      s.size = 1000;
      s.mtime_ms = 1;
      seen.push_back(s);
      EXPECT_TRUE(hub.apply(Observation(s)));
    }
    // The clock moves between the sighting and the settle checks. Each check then repeats the size
    // and time first seen, so the file counts as unchanged.
    clock->advance_ms(2'000);
    for (const auto& s : seen) {
      EXPECT_TRUE(hub.apply(Observation(core::library::SettleChecked{
          core::library::SettleChecked::Stat{s.size, s.mtime_ms}, s.key, true})));
    }
    // A title is recognised by its first file, so callers pass the paths in the order the hub
    // keeps them, cd1 before cd2.
    for (const auto& item : hub.snapshot()->items()) {
      auto files = hub.item_files(item.id);
      if (files && !files->empty() && files->front().path == paths.front()) return item.id;
    }
    ADD_FAILURE() << "no title for " << paths.front();
    // ADD_FAILURE does not end the test, so a well-formed id is still needed as the return value.
    return core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa").value();
  }

  /// The title as the window shows it now.
  core::library::TitleSeen shown(const core::dto::ItemId& id) {
    // Revision and part ids are taken from one snapshot, so they belong together. An unknown id
    // gives an empty part list.
    const auto snap = host->running->hub->snapshot();
    core::library::TitleSeen seen{snap->revision(), {}};
    if (const auto* item = snap->item(id)) {
      for (const auto& p : item->parts) seen.part_ids.push_back(p.id);
    }
    return seen;
  }

  // Asks what the hub remembers, whether or not the file exists on disk.
  bool tracked(const fs::path& p) {
    for (const auto& key : host->running->hub->tracked_files()) {
      if (fs::path(key.dir) / key.name == p) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: it outlives the host and the other members that hold
  // paths below it.
  core::testing::TempDir dir;
  std::shared_ptr<core::OsFileSystem> fs_view = std::make_shared<core::OsFileSystem>();
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  // Has to outlive host, whose settings controller holds this context's executor.
  boost::asio::io_context io;
  std::shared_ptr<HostCore> host;
};

TEST(DeleteTitle, RemovesTheFilesAndCountsOneAlreadyGone) {
  DeleteRig rig({{"lib", true}});
  const auto one = rig.dir.write_file("lib/Show cd1.mkv", "a");
  const auto two = rig.dir / "lib/Show cd2.mkv";  // already gone
  const auto id = rig.add({one, two});
  const auto seen = rig.shown(id);
  const auto notice = delete_title_files(*rig.host, id, seen);
  // The missing cd2 counts as deleted, hence two files and an Info notice although just one was on
  // disk.
  EXPECT_EQ(notice,
            (Notice{"\u201cShow\u201d was deleted from disk (2 files).", NoticeKind::Info}));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(rig.tracked(one));
  EXPECT_FALSE(rig.tracked(two));
  EXPECT_TRUE(fs::exists(rig.dir / "lib"));  // the emptied folder stays

  // The id no longer resolves after the first deletion, so repeating the call is a warning and not
  // an error.
  EXPECT_EQ(delete_title_files(*rig.host, id, seen),
            (Notice{"That title is no longer in the library: nothing was deleted.",
                    NoticeKind::Warning}));
}

// Runs each case in the same tree. make() is called only when its case is reached, and the links
// and folders it creates stay for the later cases.
TEST(DeleteTitle, LeavesEverythingOutsideTheEnabledFolders) {
  DeleteRig rig({{"lib", true}, {"off", false}});
  const auto outside = rig.dir.write_file("outside/Secret.mkv", "keep");
  const auto outside_dir = rig.dir / "outside";

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<std::string> reason;  // none: deleted
    // Paths that must exist afterwards, whether the deletion was refused or went through.
    std::vector<fs::path> kept;
  };
  const std::vector<Case> cases = {
      {"file in a disabled folder",
       [&] { return rig.dir.write_file("off/Film.mkv", "x"); },
       "it is not inside a library folder",
       {rig.dir / "off/Film.mkv"}},
      {"link to an outside file is removed itself",
       [&] {
         // The link lies inside an enabled folder, so it may go, but removing it must not follow
         // it to the outside file.
         const auto link = rig.dir / "lib/Linked.mkv";
         fs::create_symlink(outside, link);
         return link;
       },
       std::nullopt,
       {outside}},
      {"file behind a linked folder",
       [&] {
         // As text the path lies below lib, yet it resolves to outside/Secret.mkv. Comparing the
         // path's text alone would let it through.
         fs::create_directory_symlink(outside_dir, rig.dir / "lib/escape");
         return rig.dir / "lib/escape/Secret.mkv";
       },
       "it is not inside a library folder",
       {outside}},
      {"file reached through a linked parent on the way",
       [&] {
         // Here the direct parent, deeper, is an ordinary folder and the link sits one level above
         // it. Looking only at the direct parent would miss it.
         fs::create_directory_symlink(rig.dir / "outside", rig.dir / "lib/hop");
         fs::create_directories(rig.dir / "outside/deeper");
         rig.dir.write_file("outside/deeper/Deep.mkv", "keep");
         return rig.dir / "lib/hop/deeper/Deep.mkv";
       },
       "it is not inside a library folder",
       {rig.dir / "outside/deeper/Deep.mkv"}},
      {"a folder",
       [&] {
         // A directory with a video file's name: it is refused as a whole, even inside an enabled
         // folder.
         fs::create_directories(rig.dir / "lib/Concert.mkv");
         return rig.dir / "lib/Concert.mkv";
       },
       "it is a Blu-ray folder: delete the folder yourself",
       {rig.dir / "lib/Concert.mkv"}},
  };
  for (const auto& c : cases) {
    const auto path = c.make();
    const auto id = rig.add({path});
    const auto notice = delete_title_files(*rig.host, id, rig.shown(id));
    if (c.reason) {
      EXPECT_EQ(notice.kind, NoticeKind::Error) << c.name;
      EXPECT_TRUE(notice.text.starts_with("1 of 1 files of \u201c"))
          << c.name << ": " << notice.text;
      EXPECT_TRUE(notice.text.ends_with(
          "\u201d could not be deleted (another program may have them open): " + path.string() +
          ": " + *c.reason))
          << c.name << ": " << notice.text;
      EXPECT_TRUE(rig.tracked(path)) << c.name;
    } else {
      EXPECT_EQ(notice.kind, NoticeKind::Info) << c.name << ": " << notice.text;
      // Looks at the entry itself and not at its target, so a link left behind with its target
      // gone would still be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
      EXPECT_FALSE(rig.tracked(path)) << c.name;
    }
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(k)) << c.name << ": " << k;
  }
  // The first letter of "keep": the outside file has to hold its content, not merely exist.
  EXPECT_EQ(std::ifstream(outside).get(), 'k');
}

// The new cache manager gets a folder below Movie.mkv, a regular file, where no directory can be
// created. The failure has to come before the first removal.
TEST(DeleteTitle, NothingIsTouchedWhenTheFoldersCannotBeChecked) {
  DeleteRig rig({{"lib", true}});
  const auto file = rig.dir.write_file("lib/Movie.mkv", "x");
  const auto id = rig.add({file});
  // The cache folder cannot be made: the policy cannot be built.
  rig.host->running->cache =
      jobs::cache::CacheManager::create(file / "cache", 1 << 20, rig.fs_view, rig.clock);
  const auto notice = delete_title_files(*rig.host, id, rig.shown(id));
  EXPECT_EQ(notice.kind, NoticeKind::Error);
  EXPECT_TRUE(notice.text.starts_with(
      "\u201cMovie\u201d was not deleted: the library folders could not be checked ("))
      << notice.text;
  EXPECT_TRUE(fs::exists(file));
}

// Confirmed on two files, the title then gains a third (another regroup): nothing is deleted,
// the unseen file least of all.
TEST(DeleteTitle, ATitleRegroupedSinceTheConfirmationKeepsAllItsFiles) {
  DeleteRig rig({{"lib", true}});
  const auto one = rig.dir.write_file("lib/Show cd1.mkv", "a");
  const auto two = rig.dir.write_file("lib/Show cd2.mkv", "b");
  const auto id = rig.add({one, two});
  const auto seen = rig.shown(id);
  const auto three = rig.dir.write_file("lib/Show cd3.mkv", "c");
  // The regrouped title keeps its id, so the id alone cannot show the change. Only the two part
  // ids captured earlier differ from the three it has now.
  ASSERT_EQ(rig.add({one, two, three}), id);
  ASSERT_EQ(rig.host->running->hub->snapshot()->item(id)->parts.size(), 3u);

  EXPECT_EQ(delete_title_files(*rig.host, id, seen),
            (Notice{"\u201cShow\u201d was not deleted: its files changed since it was shown. "
                    "Look at it again before deleting it.",
                    NoticeKind::Warning}));
  for (const auto& f : {one, two, three}) {
    EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(rig.tracked(f)) << f;
  }
  // A fresh capture lets the same deletion through, which shows that the old capture caused the
  // refusal and not the files.
  EXPECT_EQ(delete_title_files(*rig.host, id, rig.shown(id)).kind, NoticeKind::Info);
  for (const auto& f : {one, two, three}) EXPECT_FALSE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace keel::gui::tasks
