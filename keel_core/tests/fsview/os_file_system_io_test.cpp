/*
 * Runs the file system layer against real files in a temporary folder: listing, metadata, time
 * rounding, bounded reads, atomic writes, and folder creation and removal. Expected values come
 * from what each test has just created, or from direct system calls such as `stat` and
 * `utimensat`. Errors are compared by kind, by message or by raw errno, whichever identifies the
 * failing step. The rename retry is the exception: it is driven by a scripted list of errors and a
 * fake wait, so no real delay is needed.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fsview/detail.hpp"
#include "keel/core/fsview/file_source.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The largest possible cap means no limit. A failed read is recorded and yields an empty string,
// so the calling test goes on.
std::string read_all(const fs::path& p) {
  auto bytes = OsFileSystem().read_file(p, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(bytes) << p;
  return bytes ? text_of(*bytes) : std::string();
}

// UTIME_OMIT leaves the access time alone, and the no-follow flag would stamp a link itself, not
// its target. Nanoseconds count forward from the second, so 0.6 ms before the epoch is sec -1,
// nsec 999'400'000. A failed ASSERT leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << errno;
}

// The mask can only be read by setting it, so 022 is in force for a moment before the old value is
// put back. The mask belongs to the whole process, so no other thread should create files
// meanwhile.
mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// nullptr when the name is absent.
const FsEntry* find_entry(const std::vector<FsEntry>& entries, std::string_view name) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const FsEntry& e) { return e.name == name; });
  return it == entries.end() ? nullptr : &*it;
}

// Halves round toward positive infinity: 1.4999 ms gives 1, 1.5 ms gives 2, and -0.5 ms gives 0.
// In the last row the seconds alone come to 9223372036854775000 ms. The rounded nanoseconds add
// 1000, which passes the i64 maximum ending in 775807, so the result stops at that maximum.
TEST(MsFromOsTime, RoundsToNearestHalfUpAndClamps) {
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    std::int64_t ms;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 1'499'900, 1},
      {0, 1'500'000, 2},
      {0, 499'999, 0},
      {-1, 999'400'000, -1},  // 0.6 ms before the epoch
      {-1, 999'500'000, 0},   // -0.5 ms rounds upward to 0
      {-1, 999'499'999, -1},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<std::int64_t>::max() / 1000, 999'999'999,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ms_from_os_time(c.sec, c.nsec), c.ms) << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(OsFileSystem, ReadDirReportsEntriesWithoutFollowingLinks) {
  TempDir tmp;
  tmp.write_file("a.mkv", "0123456789");
  tmp.make_dir("sub");
  fs::create_directory_symlink(tmp / "sub", tmp / "link-to-sub");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // Not UTF-8: names are bytes.
  const std::string odd = "caf\xe9.mp4";
  tmp.write_file(odd, "");

  OsFileSystem view;
  auto entries = view.read_dir(tmp.path());
  ASSERT_TRUE(entries) << entries.error().text();
  // The file, the folder, the link, the FIFO and the non-UTF-8 name make five; counting `.` and
  // `..` would make seven.
  ASSERT_EQ(entries->size(), 5u);
  ASSERT_EQ(find_entry(*entries, "."), nullptr);

  const FsEntry* file = find_entry(*entries, "a.mkv");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->kind, FsKind::File);
  EXPECT_EQ(file->size, 10u);
  EXPECT_FALSE(file->hidden);
  EXPECT_TRUE(file->mtime_ms.has_value());

  const FsEntry* link = find_entry(*entries, "link-to-sub");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->kind, FsKind::Symlink);
  // The size of a link is the length of the path stored in it, here the one passed when it was
  // created.
  EXPECT_EQ(link->size, (tmp / "sub").string().size());  // the link's own size

  EXPECT_EQ(find_entry(*entries, "sub")->kind, FsKind::Dir);
  EXPECT_EQ(find_entry(*entries, "pipe")->kind, FsKind::Other);
  EXPECT_EQ(find_entry(*entries, odd)->kind, FsKind::File);

  auto missing = view.read_dir(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // The path exists but is no folder, so the raw errno is what tells this case from a missing
  // path.
  auto not_dir = view.read_dir(tmp / "a.mkv");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().raw_os_error(), ENOTDIR);
}

TEST(OsFileSystem, MetadataOfEachKind) {
  TempDir tmp;
  const auto file = tmp.write_file("f.bin", std::string(300, 'x'));
  fs::create_symlink(file, tmp / "link");
  OsFileSystem view;

  auto meta = view.metadata(file);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, FsKind::File);
  EXPECT_EQ(meta->size, 300u);
  EXPECT_FALSE(meta->hidden);

  // Following the link would report a File of 300 bytes; the link itself is as long as its target
  // path.
  auto link = view.metadata(tmp / "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FsKind::Symlink);
  EXPECT_EQ(link->size, file.string().size());

  EXPECT_EQ(view.metadata(tmp.path())->kind, FsKind::Dir);
  EXPECT_EQ(view.metadata(tmp / "missing").error().kind(), IoErrorKind::NotFound);
}

// Each stamp is read twice, through `metadata` and through `read_dir`, and both must round alike.
// Row d carries into the next second: 999.6 ms becomes 1000.
TEST(OsFileSystem, TimesAreRoundedToTheNearestMillisecond) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::int64_t sec;
    long nsec;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"a", 0, 1'499'900, 1},
      {"b", 0, 1'500'000, 2},
      {"c", -1, 999'400'000, -1},
      {"d", 1'700'000'000, 999'600'000, 1'700'000'001'000},
  };
  OsFileSystem view;
  for (const auto& c : cases) {
    const auto p = tmp.write_file(c.name, "x");
    // Set after the write, because writing would move the modification time again.
    set_mtime(p, c.sec, c.nsec);
    auto meta = view.metadata(p);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mtime_ms, c.ms) << c.name;
  }
  auto entries = view.read_dir(tmp.path());
  ASSERT_TRUE(entries);
  for (const auto& c : cases) {
    const FsEntry* e = find_entry(*entries, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mtime_ms, c.ms) << c.name;
  }
}

// The creation is bracketed by two clock readings, so the birth time can be checked without
// knowing it exactly.
TEST(OsFileSystem, BirthTimeWhereTheFileSystemHasOne) {
  TempDir tmp;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto p = tmp.write_file("born", "x");
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Setting the modification time must not move the birth time.
  set_mtime(p, 1000, 0);
  OsFileSystem view;
  auto meta = view.metadata(p);
  ASSERT_TRUE(meta);
  auto entries = view.read_dir(tmp.path());
  ASSERT_TRUE(entries);
  // Compares optionals, so both calls must agree even where no birth time exists. That is why it
  // stands before the skip.
  EXPECT_EQ(find_entry(*entries, "born")->birth_ms, meta->birth_ms);
  if (!meta->birth_ms) GTEST_SKIP() << "this file system records no birth time";
  // Birth times may be stored coarser than the clock; allow a second either way.
  EXPECT_GE(*meta->birth_ms, before - 1000);
  EXPECT_LE(*meta->birth_ms, after + 1000);
  // 1000 s is 1'000'000 ms, which proves that the stamp did change while the birth time stayed
  // put.
  EXPECT_EQ(meta->mtime_ms, 1'000'000);
}

TEST(OsFileSystem, CanonicalizeResolvesLinksAndDots) {
  TempDir tmp;
  const auto real = tmp.make_dir("real/inner");
  tmp.write_file("real/inner/f", "x");
  fs::create_directory_symlink(real, tmp / "alias");
  OsFileSystem view;
  // The temporary folder may itself lie behind a link, so the expected path starts from its
  // resolved form.
  const auto root = fs::canonical(tmp.path());

  // `..` must apply after the link is resolved: `alias` leads to `real/inner`, whose parent is
  // `real`, giving `real/inner/f`. Removing `alias/..` as plain text would give `inner/f` under
  // the temporary folder, which does not exist.
  auto c = view.canonicalize(tmp / "alias" / ".." / "inner" / "." / "f");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, root / "real" / "inner" / "f");
  EXPECT_EQ(view.canonicalize(tmp / "alias" / "nope").error().kind(), IoErrorKind::NotFound);
}

TEST(OsFileSystem, OpenReadOnlyOpensRegularFiles) {
  TempDir tmp;
  tmp.make_dir("dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  OsFileSystem view;
  // A FIFO without a writer must be refused, not block.
  for (const char* name : {"dir", "fifo"}) {
    auto open = view.open_read(tmp / name);
    ASSERT_FALSE(open) << name;
    EXPECT_EQ(open.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(open.error().text(), "not a regular file");
    // The settle test must refuse the same paths with the same message as `open_read`.
    auto settle = view.settle_open_test(tmp / name);
    ASSERT_FALSE(settle) << name;
    EXPECT_EQ(settle.error().text(), "not a regular file");
  }
  EXPECT_EQ(view.open_read(tmp / "missing").error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(view.settle_open_test(tmp / "missing").error().kind(), IoErrorKind::NotFound);

  const auto f = tmp.write_file("f", "abc");
  EXPECT_TRUE(view.settle_open_test(f));
  auto src = view.open_read(f);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->len(), 3u);
  EXPECT_FALSE((*src)->is_empty());
}

TEST(FileSource, BoundsAreCheckedAgainstTheLengthAtOpen) {
  TempDir tmp;
  std::string content(100, '\0');
  // Byte i holds the value i, so the correct content at any offset is known without a second copy.
  for (int i = 0; i < 100; ++i) content[i] = static_cast<char>(i);
  const auto p = tmp.write_file("f", content);
  auto src = FileSource::open(p);
  ASSERT_TRUE(src);
  ASSERT_EQ((*src)->len(), 100u);

  struct Case {
    std::uint64_t offset;
    std::size_t size;
    const char* error;  // nullptr: succeeds
  };
  // 90 + 10 ends exactly at the length and succeeds. An empty read is allowed at offset 100 but
  // not at 101. With the largest offset and size 1 the sum wraps to 0 in 64 bits, so a plain
  // `offset + size <= length` check would let it through.
  const Case cases[] = {
      {90, 10, nullptr},
      {0, 100, nullptr},
      {100, 0, nullptr},
      {90, 11, "read past the end of the file"},
      {101, 0, "read past the end of the file"},
      {std::numeric_limits<std::uint64_t>::max(), 1, "read past the end of the file"},
      {std::numeric_limits<std::uint64_t>::max(), 0, "read past the end of the file"},
  };
  for (const auto& c : cases) {
    // The filler 0xEE lies outside the file's values 0 to 99, so a byte that was not written is
    // noticed.
    std::vector<std::uint8_t> buf(c.size, 0xEE);
    auto r = (*src)->read_exact_at(c.offset, buf);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.offset << "+" << c.size << ": " << r.error().text();
      for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(buf[i], c.offset + i);
    } else {
      ASSERT_FALSE(r) << c.offset << "+" << c.size;
      EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FileSource, AFileThatShrinksOrGrowsWhileOpen) {
  TempDir tmp;
  const auto p = tmp.write_file("f", std::string(100, 'a'));
  auto src = FileSource::open(p);
  ASSERT_TRUE(src);

  ASSERT_EQ(::truncate(p.c_str(), 50), 0);
  std::vector<std::uint8_t> buf(10);
  // 40 + 10 ends exactly at the new size of 50.
  EXPECT_TRUE((*src)->read_exact_at(40, buf));
  // 45 + 10 is within the 100 bytes known at open, so the bounds check passes and only the read
  // itself finds the early end. Hence the different message.
  auto r = (*src)->read_exact_at(45, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text(), "the file is shorter than when it was opened");

  // Grown past the old length: still served only up to the length taken at open.
  ASSERT_EQ(::truncate(p.c_str(), 200), 0);
  EXPECT_EQ((*src)->len(), 100u);
  EXPECT_TRUE((*src)->read_exact_at(90, buf));
  // 95 + 10 passes the old length of 100 and is refused although the file now has 200 bytes.
  EXPECT_EQ((*src)->read_exact_at(95, buf).error().text(), "read past the end of the file");
}

TEST(FileSource, ConcurrentReadersDoNotDisturbEachOther) {
  TempDir tmp;
  std::string content(64 * 1024, '\0');
  // `i * 7` alone repeats every 256 bytes. Adding `i / 256` shifts each block, so data from an
  // offset wrong by a multiple of 256 does not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  auto src = FileSource::open(tmp.write_file("f", content));
  ASSERT_TRUE(src);
  // All four threads use one source. A file position kept between calls would be moved by the
  // other threads and give wrong bytes.
  const RangeSource& shared = **src;
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so no lock is needed; the counters are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> buf(1000);
      for (int round = 0; round < 200; ++round) {
        // Offsets stay below 60000, so a read of 1000 bytes ends before the 65536-byte end, and a
        // failure cannot come from the bounds check.
        const std::uint64_t off = static_cast<std::uint64_t>((t * 997 + round * 311) % 60000);
        if (!shared.read_exact_at(off, buf) ||
            !std::equal(buf.begin(), buf.end(),
                        reinterpret_cast<const std::uint8_t*>(content.data()) + off)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

// With this flag set, a program started through exec does not inherit the open file.
TEST(FileSource, DescriptorIsCloseOnExec) {
  TempDir tmp;
  auto src = FileSource::open(tmp.write_file("f", "x"));
  ASSERT_TRUE(src);
  const int flags = ::fcntl((*src)->fd(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// The cap is inclusive: 1000 bytes pass with a cap of 1000 and fail with 999.
TEST(OsFileSystem, ReadFileHonoursTheCap) {
  TempDir tmp;
  const auto p = tmp.write_file("f", std::string(1000, 'z'));
  OsFileSystem view;
  auto exact = view.read_file(p, 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  auto small = view.read_file(p, 999);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(small.error().text(), "file too large");
  // A limit computed as cap + 1 would wrap to 0 here and refuse everything.
  EXPECT_TRUE(view.read_file(p, std::numeric_limits<std::uint64_t>::max()));

  // An empty file fits even a cap of 0.
  auto empty = view.read_file(tmp.write_file("empty", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(view.read_file(tmp / "missing", 10).error().kind(), IoErrorKind::NotFound);
  // A folder fails with the system's own EISDIR, unlike `open_read`, which reports "not a regular
  // file".
  EXPECT_EQ(view.read_file(tmp.path(), 1 << 20).error().raw_os_error(), EISDIR);
}

TEST(OsFileSystem, ReadFileRefusesMoreBytesThanReported) {
  // /proc files report size 0 but have content: the same path as a file that grows while read.
  OsFileSystem view;
  // The reported size of 0 is within the cap of 16, so the refusal must come from counting the
  // bytes actually read.
  auto r = view.read_file("/proc/self/status", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file too large");
  EXPECT_TRUE(view.read_file("/proc/self/status", 1 << 20));
}

// The content goes from short to longer to empty, so remains of an earlier version would show in
// the comparison.
TEST(OsFileSystem, WriteAtomicReplacesTheFileAndLeavesNoTemporary) {
  TempDir tmp;
  OsFileSystem view;
  const auto p = tmp / "settings.json";
  ASSERT_TRUE(view.write_atomic(p, as_bytes("first")));
  EXPECT_EQ(read_all(p), "first");
  ASSERT_TRUE(view.write_atomic(p, as_bytes("second, longer")));
  EXPECT_EQ(read_all(p), "second, longer");
  ASSERT_TRUE(view.write_atomic(p, as_bytes("")));
  EXPECT_EQ(read_all(p), "");
  EXPECT_FALSE(fs::exists(tmp / "settings.json.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The default mode is 0666 less the mask bits; a mask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
}

TEST(OsFileSystem, WriteAtomicCreatesSecretsOwnerOnly) {
  TempDir tmp;
  OsFileSystem view;
  const auto p = tmp / "plex.json";
  ASSERT_TRUE(view.write_atomic(p, as_bytes("{\"token\":\"t\"}"), kSecretFileMode));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Compared with a fixed value, because usual masks such as 022 or 077 take nothing away from
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OsFileSystem, WriteAtomicNeverFollowsAPlantedTemporary) {
  TempDir tmp;
  OsFileSystem view;
  const auto victim = tmp.write_file("victim", "keep me");
  const auto p = tmp / "user.json";
  // The link sits at the name used for the temporary, the target name plus `.tmp`. Opening it for
  // writing in the ordinary way would overwrite `victim`.
  fs::create_symlink(victim, tmp / "user.json.tmp");
  ASSERT_TRUE(view.write_atomic(p, as_bytes("new")));
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_EQ(read_all(p), "new");
  EXPECT_FALSE(fs::is_symlink(p));
  // `symlink_status` looks at the link itself, so a leftover link would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "user.json.tmp")));

  // A stale temporary from a crash is replaced, not appended to or reused.
  tmp.write_file("user.json.tmp", "stale stale stale stale");
  // If the stale file were reused, its mode 0644 would carry over to the target in place of 0600.
  ASSERT_EQ(::chmod((tmp / "user.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(view.write_atomic(p, as_bytes("x"), kSecretFileMode));
  EXPECT_EQ(read_all(p), "x");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The paths are empty, the root, or end in `.`, `..` or a slash, so none names a file to write.
TEST(OsFileSystem, WriteAtomicRefusesPathsWithoutAFileName) {
  TempDir tmp;
  OsFileSystem view;
  for (const fs::path& p :
       {fs::path(), fs::path("/"), fs::path("."), tmp / "a" / "..", tmp.path() / ""}) {
    auto r = view.write_atomic(p, as_bytes("x"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "a file path needs a file name");
  }
  // The refusal has to come before any temporary is created.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(OsFileSystem, FailedWriteAtomicLeavesTargetAndNoTemporary) {
  TempDir tmp;
  OsFileSystem view;
  // Renaming a file over a folder fails: the folder stays, the temporary goes.
  tmp.make_dir("target");
  tmp.write_file("target/inside", "1");
  auto r = view.write_atomic(tmp / "target", as_bytes("x"));
  ASSERT_FALSE(r);
  // EISDIR comes from the rename, the last step, when the temporary already exists and has to be
  // removed again.
  EXPECT_EQ(r.error().raw_os_error(), EISDIR);
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  EXPECT_FALSE(fs::exists(tmp / "target.tmp"));

  // Parent folders are not created by a write; callers need `create_dir_all` first.
  auto missing = view.write_atomic(tmp / "no" / "such" / "f", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

// EACCES and EPERM both count as permission denied and are retried; EXDEV and ENOENT end the loop
// at once. Waits fall only between attempts, so five failures give four waits, and the sixth
// entry, a success, is never reached.
TEST(RenameWithRetry, RetriesOnlyPermissionDeniedAtMostFiveTimes) {
  struct Case {
    std::vector<int> errors;  // errno of each attempt; 0 = success
    int attempts;
    int waits;
    bool ok;
  };
  const Case cases[] = {
      {{0}, 1, 0, true},
      {{EACCES, EPERM, 0}, 3, 2, true},
      {{EACCES, EACCES, EACCES, EACCES, EACCES, 0}, 5, 4, false},
      {{EXDEV}, 1, 0, false},
      {{EACCES, ENOENT}, 2, 1, false},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    auto r = fsview_detail::rename_with_retry(
        [&]() -> tl::expected<void, IoError> {
          // `at` throws if there are more attempts than scripted results, so an extra attempt
          // cannot go unnoticed.
          const int err = c.errors.at(static_cast<std::size_t>(attempts++));
          if (err != 0) return tl::make_unexpected(IoError::from_errno(err));
          return {};
        },
        [&](std::chrono::milliseconds d) { waits.push_back(d); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(static_cast<int>(waits.size()), c.waits);
    // Passes for rows without any wait, as an empty list satisfies `Each`; the count above covers
    // those.
    EXPECT_THAT(waits, ::testing::Each(std::chrono::milliseconds(20)));
    EXPECT_EQ(r.has_value(), c.ok);
  }
}

TEST(OsFileSystem, CreateDirAllAndRemoveFile) {
  TempDir tmp;
  OsFileSystem view;
  const auto deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(view.create_dir_all(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // Creating a folder that already exists is a success, and a trailing slash on the path is
  // accepted.
  EXPECT_TRUE(view.create_dir_all(deep));
  EXPECT_TRUE(view.create_dir_all(tmp / "a" / "b" / "c2" / ""));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // Checked on `a`, a parent made along the way, so these folders get the default mode too.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~current_umask());

  const auto file = tmp.write_file("a/file", "x");
  // A file in the middle of the path gives ENOTDIR, while a file at its very end gives EEXIST.
  auto blocked = view.create_dir_all(file / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().raw_os_error(), ENOTDIR);
  EXPECT_EQ(view.create_dir_all(file).error().raw_os_error(), EEXIST);

  // A folder is refused and left in place.
  EXPECT_FALSE(view.remove_file(tmp / "a"));
  EXPECT_TRUE(fs::is_directory(tmp / "a"));
  ASSERT_TRUE(view.remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(view.remove_file(file).error().kind(), IoErrorKind::NotFound);
}

TEST(OsFileSystem, PathsWithANulByteAreRefused) {
  OsFileSystem view;
  // The explicit length of 8 keeps the bytes after the NUL; without it the string would end at
  // `/tmp/a`. System calls stop at the NUL in the same way and would act on that shorter path, so
  // each operation has to refuse it beforehand.
  const fs::path p(std::string("/tmp/a\0b", 8));
  const auto invalid = [](const IoError& e) { return e.kind() == IoErrorKind::InvalidInput; };
  EXPECT_TRUE(invalid(view.read_dir(p).error()));
  EXPECT_TRUE(invalid(view.metadata(p).error()));
  EXPECT_TRUE(invalid(view.canonicalize(p).error()));
  EXPECT_TRUE(invalid(view.open_read(p).error()));
  EXPECT_TRUE(invalid(view.settle_open_test(p).error()));
  EXPECT_TRUE(invalid(view.read_file(p, 10).error()));
  EXPECT_TRUE(invalid(view.write_atomic(p, as_bytes("x")).error()));
  EXPECT_TRUE(invalid(view.create_dir_all(p).error()));
  EXPECT_TRUE(invalid(view.remove_file(p).error()));
}

}  // namespace
}  // namespace keel::core
