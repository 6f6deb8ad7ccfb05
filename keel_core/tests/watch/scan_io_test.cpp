/*
 * Builds small folder trees in temporary directories and checks what `scan_roots`, `list_blocking`
 * and `resolve_blocking` report about them. A scan turns roots into a `Listing`: sorted entries,
 * one scope for a root that was read completely, and a failure for a problem met on the way.
 * Several tests guard the same rule, that a root read only in part gets no scope, so that absent
 * files are not taken for deleted ones. Real disk access goes through `kOs`, while `DenyingView`
 * and `ScriptedDevices` stand in for conditions that are hard to produce on disk, such as a
 * refused folder or an unplugged drive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/rules/ids.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/watch/scan.hpp"

namespace keel::core::watch {
namespace {

namespace fs = std::filesystem;
using keel::core::testing::TempDir;

const OsFileSystem kOs;

// Gives the folder key a scan should report for `p`, with links resolved first. The folder must
// exist, because `fs::canonical` throws otherwise.
std::string key_of(const fs::path& p) {
  return *rules::ids::canonical_folder(fs::canonical(p).native());
}

// Keeps the listing's order, so comparing the result with a vector checks the sorting as well as
// the names.
std::vector<std::string> names(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.key.name);
  return out;
}

// Fails `read_dir` of chosen folders, like a folder the user may not read.
class DenyingView final : public testing::ForwardingFileSystemView {
 public:
  DenyingView(const FileSystemView& inner, fs::path denied)
      : ForwardingFileSystemView(inner), denied_(std::move(denied)) {}
  // Only the denied folder itself fails. Its parent still lists it, so a scan meets the error when
  // it descends. Unlike changed permission bits, this also works when the tests run as root.
  tl::expected<std::vector<FsEntry>, IoError> read_dir(const fs::path& dir) const override {
    if (same_path(dir, denied_)) return tl::unexpected(IoError::from_errno(EACCES));
    return inner().read_dir(dir);
  }

 private:
  fs::path denied_;
};

class ScriptedDevices final : public DeviceProbe {
 public:
  // Keyed by `path_key` text. A path without an entry reports device 1, so giving one folder
  // another number makes it look like a mount point below its parent.
  std::map<std::string, std::uint64_t> devices;
  std::optional<std::uint64_t> device_of(const fs::path& p) const override {
    auto it = devices.find(path_key(p));
    if (it == devices.end()) return 1;
    return it->second;
  }
};

TEST(FolderScan, NoRootsGiveAnEmptyListing) {
  const Listing l = scan_roots(kOs, {}, ListingOrigin::Relisting);
  EXPECT_TRUE(l.entries.empty() && l.scopes.empty() && l.listed.empty() && l.failures.empty());
}

// Of the files written here only three are candidates. `dl.mp4` is left out because `dl.mp4.part`
// lies beside it, and `linked.mp4` because it is reached only through a directory link below the
// root.
TEST(FolderScan, ListsCandidatesInConfiguredFormSortedByKey) {
  TempDir t;
  t.write_file("lib/b.mkv", "x");
  t.write_file("lib/sub/a.mp4", "x");
  t.write_file("lib/sub/deeper/c.mov", "x");
  t.write_file("lib/notes.txt", "x");
  t.write_file("lib/empty.mp4", "");
  t.write_file("lib/.hidden.mp4", "x");
  t.write_file("lib/~lock.mp4", "x");
  t.write_file("lib/.dot/in.mp4", "x");
  t.write_file("lib/@eaDir/thumb.mp4", "x");
  t.write_file("lib/dl.mp4", "x");
  t.write_file("lib/dl.mp4.part", "x");
  t.write_file("elsewhere/linked.mp4", "x");
  fs::create_directory_symlink(t / "elsewhere", t / "lib/link");
  // The root is configured through a link: paths keep that form, keys the canonical one.
  fs::create_directory_symlink(t / "lib", t / "via");

  const fs::path root = t / "via";
  const Listing l = scan_roots(kOs, {root}, ListingOrigin::FirstListing);
  // The folder sorts before the name: `b.mkv` in `lib` comes ahead of `a.mp4` in `lib/sub`.
  EXPECT_EQ(names(l), (std::vector<std::string>{"b.mkv", "a.mp4", "c.mov"}));
  ASSERT_EQ(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[0].key.dir, key_of(t / "lib"));
  EXPECT_EQ(l.entries[0].path, root / "b.mkv");
  EXPECT_EQ(l.entries[1].key.dir, key_of(t / "lib/sub"));
  EXPECT_EQ(l.entries[1].path, root / "sub/a.mp4");
  EXPECT_EQ(l.entries[1].size, 1u);
  EXPECT_GT(l.entries[1].mtime_ms, 0);
  EXPECT_EQ(l.entries[1].origin, ListingOrigin::FirstListing);
  ASSERT_EQ(l.scopes.size(), 1u);
  EXPECT_EQ(l.scopes[0].folder_key, key_of(t / "lib"));
  EXPECT_EQ(l.scopes[0].keys.size(), 3u);
  EXPECT_TRUE(std::is_sorted(l.scopes[0].keys.begin(), l.scopes[0].keys.end()));
  EXPECT_EQ(l.listed, std::vector<fs::path>{root});
  EXPECT_TRUE(l.failures.empty());
}

// A folder holding `BDMV` becomes one entry whose path is the folder itself, while a loose video
// beside `BDMV` is still listed separately.
TEST(FolderScan, DiscFoldersAreOneEntryAndARootMayBeOne) {
  TempDir t;
  t.write_file("lib/Film/BDMV/index.bdmv", "INDX0200");
  t.write_file("lib/Film/BDMV/STREAM/00001.m2ts", "stream bytes");
  t.write_file("lib/Film/cover.mp4", "x");

  const Listing l = scan_roots(kOs, {t / "lib"}, ListingOrigin::Relisting);
  ASSERT_EQ(names(l), (std::vector<std::string>{"Film.bdmv", "cover.mp4"}));
  EXPECT_EQ(l.entries[0].key.dir, key_of(t / "lib"));
  EXPECT_EQ(l.entries[0].path, t / "lib/Film");
  // The size covers the files inside the disc: 8 bytes of index plus 12 of stream make 20.
  EXPECT_GE(l.entries[0].size, 20u);

  const Listing alone = scan_roots(kOs, {t / "lib/Film"}, ListingOrigin::Relisting);
  ASSERT_EQ(names(alone), (std::vector<std::string>{"Film.bdmv", "cover.mp4"}));
  // When the disc folder is the root, its key uses the root's own folder instead of the parent,
  // which lies outside the scan.
  EXPECT_EQ(alone.entries[0].key.dir, key_of(t / "lib/Film"));
  ASSERT_EQ(alone.scopes.size(), 1u);
  EXPECT_EQ(alone.scopes[0].keys.size(), 2u);
}

// The two scopes hold 2 + 1 = 3 keys for 2 entries, since `a.mp4` belongs to both roots but is
// listed once.
TEST(FolderScan, NestedRootsListAFileOnceAndBothScopesHoldIt) {
  TempDir t;
  t.write_file("m/inner/a.mp4", "x");
  t.write_file("m/b.mp4", "x");
  const Listing l = scan_roots(kOs, {t / "m", t / "m/inner"}, ListingOrigin::Relisting);
  EXPECT_EQ(l.entries.size(), 2u);
  ASSERT_EQ(l.scopes.size(), 2u);
  EXPECT_EQ(l.scopes[0].keys.size(), 2u);
  ASSERT_EQ(l.scopes[1].keys.size(), 1u);
  EXPECT_EQ(l.scopes[1].keys[0].name, "a.mp4");
}

// A listing holds every file of the library at once: a folder's files share one copy of its
// text, and a path is text without a list of its parts.
TEST(FolderScan, FilesOfOneFolderShareItsText) {
  TempDir t;
  t.write_file("m/a.mp4", "x");
  t.write_file("m/b.mp4", "x");
  const Listing l = scan_roots(kOs, {t / "m"}, ListingOrigin::Relisting);
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].key.dir, key_of(t / "m"));
  // Compares addresses, not characters: equal text in two separate copies would fail here.
  EXPECT_EQ(l.entries[0].key.dir.view().data(), l.entries[1].key.dir.view().data());
  EXPECT_EQ(l.entries[1].path, t / "m/b.mp4");
  EXPECT_EQ(l.entries[1].to_file_seen().path.view().data(), l.entries[1].path.view().data());
}

// A failure does not discard what was read: `a.mp4` stays listed although its root loses the
// scope. Failures follow the order of the roots.
TEST(FolderScan, FailuresKeepTheRootWithoutScope) {
  TempDir t;
  t.write_file("ok/a.mp4", "x");
  t.write_file("ok/locked/b.mp4", "x");
  t.make_dir("empty");
  const DenyingView view(kOs, t / "ok/locked");

  const Listing l =
      scan_roots(view, {t / "ok", t / "missing", t / "empty", fs::path("relative/dir")},
                 ListingOrigin::Relisting);
  EXPECT_EQ(names(l), std::vector<std::string>{"a.mp4"});
  EXPECT_TRUE(l.scopes.empty());
  // The empty folder was read, so it counts as listed even though it also has a failure. The
  // missing and the relative root do not.
  EXPECT_EQ(l.listed, (std::vector<fs::path>{t / "ok", t / "empty"}));
  ASSERT_EQ(l.failures.size(), 4u);
  EXPECT_EQ(l.failures[0].message,
            "a subfolder could not be read: access to the folder was denied");
  EXPECT_EQ(l.failures[1].message, kFolderNotFound);
  // An emptied root (an unplugged drive's mount folder) must not read as "all files deleted".
  EXPECT_EQ(l.failures[2].message, kFolderEmpty);
  EXPECT_EQ(l.failures[3].root, fs::path("relative/dir"));
}

TEST(FolderScan, AnUnmountedDriveFailsInsteadOfListingItsEmptyMountFolder) {
  TempDir t;
  t.write_file("mnt/disk/left-behind.mp4", "x");
  ScriptedDevices devices;
  ScanControls controls;
  // The controls hold a pointer to the probe, so later changes to `devices` affect the next scan.
  controls.devices = &devices;

  // Device 7 differs from the parent's default 1, which marks the folder as a mount point.
  devices.devices[path_key(fs::canonical(t / "mnt/disk"))] = 7;
  Listing mounted = scan_roots(kOs, {t / "mnt/disk"}, ListingOrigin::Relisting, controls);
  EXPECT_EQ(mounted.mount_points, std::vector<fs::path>{t / "mnt/disk"});
  EXPECT_EQ(mounted.scopes.size(), 1u);

  devices.devices.clear();  // same device as the parent now
  controls.expect_mounted = {t / "mnt/disk"};
  // `left-behind.mp4` still exists in the folder, yet it must not be listed, because it is not on
  // the expected drive.
  Listing gone = scan_roots(kOs, {t / "mnt/disk"}, ListingOrigin::Relisting, controls);
  EXPECT_TRUE(gone.entries.empty() && gone.scopes.empty() && gone.listed.empty());
  ASSERT_EQ(gone.failures.size(), 1u);
  EXPECT_EQ(gone.failures[0].message, kFolderNotMounted);
}

TEST(FolderScan, StopsBetweenFoldersAndHonoursLimits) {
  TempDir t;
  for (int i = 0; i < 5; ++i) t.write_file("r/d" + std::to_string(i) + "/f.mp4", "x");

  int asked = 0;
  ScanControls stop;
  // Answers false twice and true from the third call on, which is before the first root's six
  // folders are done.
  stop.stop = [&] { return ++asked > 2; };
  const Listing stopped = scan_roots(kOs, {t / "r", t / "r"}, ListingOrigin::Relisting, stop);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.scopes.empty());

  ScanControls small;
  // `r` and its five subfolders make six folders, over the limit of three. This is a failure of
  // the root, not a stop.
  small.limits.max_folders = 3;
  const Listing big = scan_roots(kOs, {t / "r"}, ListingOrigin::Relisting, small);
  EXPECT_FALSE(big.stopped);
  EXPECT_TRUE(big.scopes.empty());
  ASSERT_EQ(big.failures.size(), 1u);
  EXPECT_EQ(big.failures[0].message, kFolderTooLarge);

  ScanControls shallow;
  // Depth 0 allows only the root itself, and five subfolders that are too deep still give a single
  // failure.
  shallow.limits.max_depth = 0;
  EXPECT_EQ(scan_roots(kOs, {t / "r"}, ListingOrigin::Relisting, shallow).failures.size(), 1u);
}

TEST(FolderScan, ListBlockingSplitsThePlanAndLearnsFolderKeys) {
  TempDir t;
  t.write_file("new/a.mp4", "x");
  t.write_file("known/b.mp4", "x");
  ListingPlan plan;
  plan.new_roots = {t / "new"};
  plan.known_roots = {t / "known", t / "gone"};
  const ListingResult r = list_blocking(kOs, plan);
  ASSERT_EQ(r.new_listing.entries.size(), 1u);
  EXPECT_EQ(r.new_listing.entries[0].origin, ListingOrigin::FirstListing);
  ASSERT_EQ(r.known_listing.entries.size(), 1u);
  EXPECT_EQ(r.known_listing.entries[0].origin, ListingOrigin::Relisting);
  // Keys are learned for `new` and `known`, looked up by the configured path. `gone` does not
  // exist, so it has no canonical key to learn.
  EXPECT_EQ(r.folder_keys.size(), 2u);
  EXPECT_EQ(r.folder_keys.at(path_key(t / "known")), key_of(t / "known"));
  EXPECT_FALSE(r.folder_keys.contains(path_key(t / "gone")));
}

TEST(FolderScan, ResolvesChangedPaths) {
  TempDir t;
  t.write_file("lib/film.mp4", "x");
  t.write_file("lib/dl.mp4", "x");
  t.write_file("lib/dl.mp4.crdownload", "x");
  t.write_file("lib/new/inside.mkv", "x");
  t.write_file("lib/Disc/BDMV/index.bdmv", "INDX");
  t.write_file("other/x.mp4", "x");
  fs::create_symlink(t / "lib/film.mp4", t / "lib/film-link.mp4");
  fs::create_directory_symlink(t / "lib", t / "alias");

  // The root is configured through `alias`; the platform reports canonical paths.
  const fs::path root = t / "alias";
  const fs::path canonical = fs::canonical(t / "lib");
  // Each state pairs the configured root with its canonical form. Reported paths are matched
  // against the second and handed back under the first, so `lib/film.mp4` returns as
  // `alias/film.mp4`.
  const std::vector<RootState> roots{{root, canonical}};
  const std::vector<fs::path> paths{
      canonical / "film.mp4",
      canonical / "gone.mp4",
      canonical / "dl.mp4",
      canonical / "new",
      t / "other/x.mp4",
      canonical / "Disc/BDMV/index.bdmv",
      canonical / "film-link.mp4",
      canonical / "Disc",
      root,
      canonical / "nodir/deeper.mp4",
  };
  const auto r = resolve_blocking(kOs, roots, paths);
  // Ten paths give five results in input order. Paths without a result leave no gap, so `r[4]`
  // belongs to the seventh path.
  ASSERT_EQ(r.size(), 5u);
  ASSERT_TRUE(std::holds_alternative<ResolvedFile>(r[0]));
  const ListingEntry& e = std::get<ResolvedFile>(r[0]).entry;
  EXPECT_EQ(e.path, root / "film.mp4");
  EXPECT_EQ(e.key.dir, key_of(t / "lib"));
  EXPECT_EQ(e.origin, ListingOrigin::Change);
  // Missing means that the file is gone while its parent folder still exists.
  ASSERT_TRUE(std::holds_alternative<ResolvedMissing>(r[1]));
  EXPECT_EQ(std::get<ResolvedMissing>(r[1]).path, root / "gone.mp4");
  // `dl.mp4` exists, but the `.crdownload` file beside it marks it as unfinished.
  ASSERT_TRUE(std::holds_alternative<ResolvedExcluded>(r[2]));
  ASSERT_TRUE(std::holds_alternative<ResolvedFolder>(r[3]));
  const Listing& folder = std::get<ResolvedFolder>(r[3]).listing;
  ASSERT_EQ(folder.entries.size(), 1u);
  EXPECT_EQ(folder.entries[0].path, root / "new/inside.mkv");
  ASSERT_TRUE(std::holds_alternative<ResolvedExcluded>(r[4]));  // the link
  // Nothing for: a path below no root, one inside a disc, a disc folder, the root itself (a
  // link here, which must not read as an excluded path with everything below it gone), and a
  // path whose parent is gone too.
}

TEST(FolderScan, AVanishedRootIsNotMissing) {
  TempDir t;
  t.make_dir("media");
  // The root does not exist, so it has no canonical form and the state holds `nullopt`.
  const std::vector<RootState> roots{{t / "media/disk", std::nullopt}};
  // The drive's mount folder went away with the drive; its parent is still there.
  EXPECT_TRUE(resolve_blocking(kOs, roots, {t / "media/disk"}).empty());
  // A file below the vanished root gives no result either, so it is not reported as missing.
  EXPECT_EQ(resolve_blocking(kOs, roots, {t / "media/disk/a.mp4"}).size(), 0u);
}

TEST(FolderScan, PathHelpers) {
  EXPECT_TRUE(same_path("/m/a/", "/m//a"));
  // A shared prefix is not enough; names must match whole, here and in the `/m2` case below.
  EXPECT_FALSE(same_path("/m/a", "/m/ab"));
  EXPECT_EQ(path_key(fs::path("/")), "/");
  EXPECT_TRUE(key_at_or_below("/m", "/m"));
  EXPECT_TRUE(key_at_or_below("/m/film", "/m"));
  EXPECT_FALSE(key_at_or_below("/m2", "/m"));
  // `/` already ends in a separator, so simply appending one before comparing would look for `//`
  // and miss `/x`.
  EXPECT_TRUE(key_at_or_below("/x", "/"));
}

}  // namespace
}  // namespace keel::core::watch
