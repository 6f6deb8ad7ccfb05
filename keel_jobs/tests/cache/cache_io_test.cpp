/*
 * Tests the cache of thumbnails and sound files: how keys become file names and back, which files
 * are evicted first, and how CacheManager treats commits, abandoned reservations and files found
 * on disk. Most tests work through Rig, which pairs a manager on a temporary folder with a manual
 * clock and records the paths passed to the eviction callback. Rig::put() runs the full sequence
 * of reserving, writing the temporary file and committing. The expected results follow from small
 * byte sizes chosen against the limit of each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/cache/cache_manager.hpp"

namespace keel::jobs::cache {
namespace {
namespace fs = std::filesystem;
using core::testing::ManualClock;
using core::testing::TempDir;

// Repeats one letter sixteen times, which gives a distinct valid id for each letter used.
core::dto::PartId pid(char c) { return *core::dto::PartId::from_hash16(std::string(16, c)); }

TEST(CacheKey, NamesAndParsesBack) {
  CacheKey key{*core::dto::PartId::parse("p_abcdefghijklmnop"), true, "w480", 1048576, -5};
  // The double dash is the separator followed by the minus sign of the time, -5.
  EXPECT_EQ(key.file_name(), "p_abcdefghijklmnop-1048576--5-w480.jpg");
  EXPECT_EQ(CacheKey::parse_file_name(true, key.file_name()), key);
  // A thumbnail name does not parse as a sound file, because the kind is part of the check.
  EXPECT_FALSE(CacheKey::parse_file_name(false, key.file_name()));

  CacheKey odd = key;
  odd.tag = "w 480/\xC3\xA9";
  // Space, slash and the two-byte "é" each become one underscore, so the replacement goes by
  // character and not by byte.
  EXPECT_EQ(odd.file_name(), "p_abcdefghijklmnop-1048576--5-w_480__.jpg");

  struct Case {
    const char* name;
    bool ok;
  };
  // The tag may contain dashes or be empty, but the separator before it is required. The size
  // takes a plus sign, no minus sign and no value beyond 64 bits; the time may be negative. The
  // extension must be in lower case.
  for (const Case& c :
       std::initializer_list<Case>{{"p_abcdefghijklmnop-1-2-aud-v1.jpg", true},
                                   {"p_abcdefghijklmnop-+1--2-.jpg", true},
                                   {"p_abcdefghijklmnop-1-2-w480.JPG", false},
                                   {"p_abcdefghijklmno1-1-2-w480.jpg", false},
                                   {"p_abcdefghijklmnop-1-2.jpg", false},
                                   {"p_abcdefghijklmnop-x-2-w.jpg", false},
                                   {"p_abcdefghijklmnop--1-2-w.jpg", false},
                                   {"p_abcdefghijklmnop-99999999999999999999-2-w.jpg", false}})
    EXPECT_EQ(CacheKey::parse_file_name(true, c.name).has_value(), c.ok) << c.name;
  EXPECT_EQ(CacheKey::parse_file_name(true, "p_abcdefghijklmnop-1-2-aud-v1.jpg")->tag, "aud-v1");
}

TEST(PlanEviction, SoundGoesFirstOldestFirstAndTheKeptFileStays) {
  const std::vector<EvictionCandidate> entries{{"/c/audio/a", 60, 1, false},
                                               {"/c/audio/b", 50, 2, false},
                                               {"/c/thumbs/t", 30, 3, true},
                                               {"/c/thumbs/new", 20, 9, true}};
  using P = std::vector<fs::path>;
  // The entries add up to 160 bytes. Removing the 60 of "a" reaches exactly 100, which is within
  // the limit, so "b" stays.
  EXPECT_EQ(plan_eviction(entries, {"/c/thumbs/new"}, 100), (P{"/c/audio/a"}));
  EXPECT_EQ(plan_eviction(entries, {"/c/thumbs/new"}, 90), (P{"/c/audio/a", "/c/audio/b"}));
  // After both sound files 50 bytes are left, still above 40, so the thumbnail goes too.
  EXPECT_EQ(plan_eviction(entries, {"/c/thumbs/new"}, 40),
            (P{"/c/audio/a", "/c/audio/b", "/c/thumbs/t"}));
  // The kept file remains even though its 20 bytes are over a limit of 0.
  EXPECT_EQ(plan_eviction(entries, {"/c/thumbs/new"}, 0),
            (P{"/c/audio/a", "/c/audio/b", "/c/thumbs/t"}));
  // A total equal to the limit evicts nothing.
  EXPECT_TRUE(plan_eviction(entries, {}, 160).empty());
}

// The member order matters: the cache is built from the folder and the clock, so both have to be
// declared before it.
struct Rig {
  explicit Rig(std::uint64_t limit)
      : clock(std::make_shared<ManualClock>(1'000)),
        cache(CacheManager::create(dir.path(), limit, std::make_shared<core::OsFileSystem>(),
                                   clock)) {
    cache->set_on_evict([this](const fs::path& p) { evicted.push_back(p); });
  }
  CacheAsset put(CacheKey key, std::size_t bytes) {
    auto r = cache->reserve(key);
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function has to
    // return an asset.
    EXPECT_TRUE(r);
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before commit() runs.
    std::ofstream(r->temp_path) << std::string(bytes, 'x');
    auto a = cache->commit(*r);
    EXPECT_TRUE(a) << a.error().text();
    return *a;
  }
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CacheManager> cache;
  std::vector<fs::path> evicted;
};

TEST(CacheManager, CommitSupersedesSilentlyAndEvictsDownToTheLimit) {
  Rig rig(100);
  const CacheAsset first = rig.put({pid('a'), true, "w480", 1, 1}, 10);
  // Same part, kind and tag with a new size and time: this replaces the first file instead of
  // adding a second one.
  const CacheAsset second = rig.put({pid('a'), true, "w480", 2, 2}, 10);
  EXPECT_FALSE(fs::exists(first.path));  // superseded, not reported
  EXPECT_TRUE(rig.evicted.empty());
  EXPECT_EQ(rig.cache->usage().files, 1u);

  const CacheAsset old_sound = rig.put({pid('b'), false, "aud-v1", 1, 1}, 60);
  const CacheAsset new_sound = rig.put({pid('c'), false, "aud-v1", 1, 1}, 25);
  EXPECT_TRUE(rig.evicted.empty());  // 95 bytes
  const CacheAsset thumb = rig.put({pid('d'), true, "w480", 1, 1}, 20);
  // The thumbnail brings the total to 115 bytes. Dropping the older sound of 60 leaves 55, so the
  // newer sound survives.
  EXPECT_EQ(rig.evicted, std::vector<fs::path>{old_sound.path});
  EXPECT_FALSE(fs::exists(old_sound.path));
  const CacheUsage u = rig.cache->usage();
  EXPECT_LE(u.total_bytes, 100u);
  EXPECT_EQ(u.audio_bytes, 25u);
  EXPECT_EQ(u.thumb_bytes, 30u);
  EXPECT_TRUE(fs::exists(second.path) && fs::exists(new_sound.path) && fs::exists(thumb.path));

  // A file larger than the limit stays; everything else goes.
  const CacheAsset big = rig.put({pid('e'), true, "w480", 1, 1}, 150);
  EXPECT_TRUE(fs::exists(big.path));
  EXPECT_EQ(rig.cache->usage().files, 1u);
  // No sound is left by now, so clearing that kind frees 0 bytes.
  EXPECT_EQ(rig.cache->clear(CacheKind::Audio), 0u);
  EXPECT_EQ(rig.cache->clear(CacheKind::Thumbs), 150u);
  EXPECT_FALSE(fs::exists(big.path));
}

TEST(CacheManager, EveryCommitHasItsOwnRisingStamp) {
  Rig rig(100);
  const CacheKey key{pid('a'), true, "w640", 1, 1};
  const CacheAsset first = rig.put(key, 10);
  const CacheAsset same_name = rig.put(key, 10);  // same clock reading, same name and size
  EXPECT_EQ(first.path, same_name.path);
  // The clock has not moved between the two commits, so the stamp must rise without its help.
  EXPECT_GT(same_name.commit, first.commit);
  rig.clock->advance_ms(5'000);
  // The clock began at 1,000 ms and moved on by 5,000, which makes 6,000 ms or 6,000,000,000 ns.
  EXPECT_GE(rig.put(key, 10).commit, 6'000'000'000u);  // the wall clock in nanoseconds
}

TEST(CacheManager, AbandonAndDiscard) {
  Rig rig(1000);
  auto r = rig.cache->reserve({pid('a'), false, "aud-v1", 1, 1});
  auto r2 = rig.cache->reserve({pid('a'), false, "aud-v1", 1, 1});
  ASSERT_TRUE(r && r2);
  // Two open reservations for one key need separate temporary files, or their writers would
  // overwrite each other.
  EXPECT_NE(r->temp_path, r2->temp_path);
  std::ofstream(r->temp_path) << "x";
  rig.cache->abandon(*r);
  rig.cache->abandon(*r2);  // never written
  EXPECT_FALSE(fs::exists(r->temp_path));

  const CacheAsset a = rig.put({pid('b'), true, "w1", 1, 1}, 5);
  // Discarding a path the cache does not know leaves the other files alone.
  rig.cache->discard(rig.dir / "thumbs" / "unknown.jpg");
  EXPECT_TRUE(fs::exists(a.path));
  rig.cache->discard(a.path);
  EXPECT_FALSE(fs::exists(a.path));
  // Discarding is the caller's own decision and is not reported as an eviction.
  EXPECT_TRUE(rig.evicted.empty());
}

TEST(CacheManager, ReserveFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // The cache root is a regular file, so no folder can be made below it. The error shows up in
  // reserve(), not in create().
  std::ofstream(dir / "file") << "x";
  auto cache = CacheManager::create(dir / "file", 10, std::make_shared<core::OsFileSystem>(),
                                    std::make_shared<ManualClock>());
  auto r = cache->reserve({pid('a'), true, "w", 1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::ErrorKind::Io);
}

TEST(CacheManager, RescanIndexesCacheFilesAndClearsUnfinishedAndOldFiles) {
  Rig rig(1000);
  const std::string name = CacheKey{pid('a'), true, "w480", 1, 1}.file_name();
  rig.dir.write_file("thumbs/" + name, "12345");
  // A cache name followed by a number and ".tmp" is an unfinished write and is removed, while
  // "word.tmp" does not have that form and stays.
  rig.dir.write_file("thumbs/" + name + ".7.tmp", "x");
  rig.dir.write_file("thumbs/word.tmp", "x");
  rig.dir.write_file("thumbs/notes.txt", "x");
  // The extra letter after ".jpg" makes this an unknown file, so it is not counted below.
  rig.dir.write_file("thumbs/" + CacheKey{pid('b'), true, "w", 1, 1}.file_name() + "x", "x");
  rig.dir.write_file("remux/p_word.mp4", "x");
  rig.dir.write_file("remux/p_word.mp4.3.tmp", "x");
  rig.dir.write_file("remux/p_word.mkv", "x");
  rig.dir.write_file("tracks/p_t.vbct", "x");
  ASSERT_TRUE(rig.cache->rescan());  // no "audio" folder

  EXPECT_TRUE(rig.cache->contains(rig.dir / "thumbs" / name));
  const CacheUsage u = rig.cache->usage();
  EXPECT_EQ(u.files, 1u);
  EXPECT_EQ(u.thumb_bytes, 5u);
  EXPECT_FALSE(fs::exists(rig.dir / "thumbs" / (name + ".7.tmp")));
  EXPECT_TRUE(fs::exists(rig.dir / "thumbs/word.tmp"));
  EXPECT_TRUE(fs::exists(rig.dir / "thumbs/notes.txt"));
  EXPECT_FALSE(fs::exists(rig.dir / "remux/p_word.mp4"));
  EXPECT_FALSE(fs::exists(rig.dir / "remux/p_word.mp4.3.tmp"));
  // In the old folders only the known file forms are deleted; a foreign file and the folder itself
  // remain.
  EXPECT_TRUE(fs::exists(rig.dir / "remux/p_word.mkv"));
  EXPECT_FALSE(fs::exists(rig.dir / "tracks/p_t.vbct"));
  EXPECT_TRUE(fs::is_directory(rig.dir / "remux"));
}

TEST(CacheManager, RescanFailsOnAnUnreadableFolderAndKeepsTheIndex) {
  Rig rig(1000);
  const CacheAsset a = rig.put({pid('a'), true, "w", 1, 1}, 3);
  fs::remove_all(rig.dir / "audio");
  // A missing folder is accepted by rescan(), but a file in its place is an error. The entries
  // known before must survive it.
  std::ofstream(rig.dir / "audio") << "not a folder";
  EXPECT_FALSE(rig.cache->rescan());
  EXPECT_TRUE(rig.cache->contains(a.path));
}

TEST(CacheManager, AssetsTheCacheLacksAreReportedAsEvicted) {
  Rig rig(1000);
  const CacheAsset kept = rig.put({pid('a'), true, "w", 1, 1}, 3);
  const CacheAsset purged = rig.put({pid('b'), false, "aud-v1", 1, 1}, 3);
  fs::remove(purged.path);
  ASSERT_TRUE(rig.cache->rescan());
  // Both a file deleted behind the cache's back and a path it never held are returned, in the
  // order they were asked for. JobSystem::start() relies on this to have lost files made again.
  const auto missing = rig.cache->missing_assets({kept.path, purged.path, rig.dir / "x.jpg"});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].path, purged.path);
  EXPECT_EQ(missing[1].path, rig.dir / "x.jpg");
}

}  // namespace
}  // namespace keel::jobs::cache
