/*
 * Checks how the library and user state are written to JSON, read back, kept on disk and turned
 * into a LibraryModel again. The JSON tests fix the exact text and what the reader accepts. The
 * StateFiles tests go through a store's load and save, where load succeeds with an empty result
 * when there is nothing to use and fails only for a newer schema; a damaged file is moved aside,
 * or held so that save refuses to replace it. The Restore tests then hand decoded or hand-built
 * states to LibraryModel::restore along with a wall clock and a monotonic time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "library_fixture.hpp"

namespace keel::core::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so comparing the result with non-empty text
// also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// first_seen_ms, probe, detect and plan stay unset, so the golden text shows them as null. The
// failures are given with probe before audio, the reverse of the order in which they are written.
PersistedFile sample_file() {
  PersistedFile f;
  f.key = {"/lib/films", "A.mkv"};
  f.path = "/lib/Films/A.mkv";
  f.size = 1000;
  f.mtime_ms = 1'600'000'000'000;
  f.birth_ms = 1'500'000'000'000;
  f.state = FileState::Ready;
  f.stable_for_ms = 30'000;
  f.thumb = CacheAsset{"/cache/thumbs/a.jpg", 2048};
  f.thumb_geometry = rules::StereoGeometry{dto::Projection::Flat, dto::Layout::SbsHalf};
  f.audio = AudioOutput{CacheAsset{"/cache/audio/a.m4a", 4096}, "aac-stereo"};
  f.failures = {{"probe", "the file could not be read"}, {"audio", "no sound"}};
  return f;
}

// Fixes the member order, null for absent values instead of leaving them out, and failures sorted
// by job name. A change to any of these changes the bytes on disk and has to be matched here.
constexpr std::string_view kGoldenLibrary =
    R"({"schema":1,"rules_version":2,"revision":7,"files":[{"key":{"dir":"/lib/films","name":"A.mkv"},)"
    R"("path":"/lib/Films/A.mkv","size":1000,"mtime_ms":1600000000000,"birth_ms":1500000000000,)"
    R"("first_seen_ms":null,"state":"ready","stable_for_ms":30000,"probe":null,"detect":null,)"
    R"("plan":null,"thumb":{"path":"/cache/thumbs/a.jpg","bytes":2048},)"
    R"("thumb_geometry":{"projection":"flat","layout":"sbs_half"},)"
    R"("audio":{"asset":{"path":"/cache/audio/a.m4a","bytes":4096},"recipe":"aac-stereo"},)"
    R"("failures":{"audio":"no sound","probe":"the file could not be read"}}]})";

TEST(LibraryJson, WritesTheGoldenFormAndReadsItBack) {
  PersistedState s;
  s.revision = 7;
  s.files.push_back(sample_file());
  auto text = encode_persisted(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGoldenLibrary);
  auto back = decode_persisted(*text);
  ASSERT_TRUE(back) << back.error();
  // Encoding the decoded state again catches a member the reader loses or alters without comparing
  // the fields one by one.
  EXPECT_EQ(*encode_persisted(*back), kGoldenLibrary);
}

TEST(LibraryJson, JobResultsRoundTrip) {
  PersistedState s;
  PersistedFile f = sample_file();
  f.probe = std::make_shared<const probe::ProbeResult>(fixture::probe_of());
  s.files.push_back(f);
  const std::string text = *encode_persisted(s);
  auto back = decode_persisted(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->files.at(0).probe);
  // Compares the results themselves, since decoding builds a new ProbeResult and the pointers
  // differ.
  EXPECT_EQ(*back->files[0].probe, *f.probe);
  EXPECT_EQ(*encode_persisted(*back), text);
}

TEST(LibraryJson, ReaderRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: read
  };
  // Leaves out the members that may be missing, such as birth_ms and thumb, and repeats a key
  // inside failures. It is read on its own after the table.
  const std::string file_ok =
      R"({"key":{"dir":"/d","name":"a.mp4"},"path":"/d/a.mp4","size":1,"mtime_ms":2,"state":"settling","stable_for_ms":0,"failures":{"probe":"x","probe":"y","bogus":"z"}})";
  // The second text is the positional form: 1, 2, 5 and [] stand for schema, rules_version,
  // revision and files, in the order they are written. A repeated struct member such as schema is
  // an error, unlike a repeated key in the failures map.
  const Case cases[] = {
      {R"({"schema":1,"rules_version":2,"files":[]})", ""},
      {R"([1,2,5,[]])", ""},
      {R"({"schema":1,"rules_version":2})", "missing field `files`"},
      {R"({"schema":1,"schema":1,"rules_version":2,"files":[]})", "duplicate field `schema`"},
      {R"({"schema":1,"rules_version":2,"files":[{"key":{"dir":"/d","name":"a"},"path":"/d/a","size":1,"mtime_ms":2,"state":"ready","stable_for_ms":0}]})",
       "missing field `failures`"},
      {R"({"schema":1,"rules_version":2,"files":[{"key":{"dir":"/d","name":"a"},"path":"/d/a","size":1,"mtime_ms":2,"state":"gone","stable_for_ms":0,"failures":{}}]})",
       "unknown variant `gone`"},
  };
  for (const Case& c : cases) {
    auto r = decode_persisted(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only part of the message is matched, so the error may carry more than the text in the
      // table.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto r = decode_persisted(R"({"schema":1,"rules_version":2,"files":[)" + file_ok + "]}");
  ASSERT_TRUE(r) << r.error();
  // A repeated free key keeps the later value; unknown job kinds are read (dropped on restore).
  EXPECT_EQ(r->files[0].failures.at("probe"), "y");
  EXPECT_FALSE(r->files[0].probe);
}

TEST(StateFiles, DamagedFilesAreSetAsideAndTheCatalogueStartsEmpty) {
  TempDir dir;
  OsFileSystem view;
  const StateStore store(dir / "library.json");
  // The last text is valid JSON with the right schema but lacks the other required members, which
  // is damage too. All six use one folder, so from the second round on the plain .bad name is
  // already taken.
  for (std::string_view text : {"", "  \n", "{}", R"({"schema":0})", "[1,2", R"({"schema":1})"}) {
    dir.write_file("library.json", text);
    core::testing::CapturedLog log;
    auto loaded = store.load(view);
    ASSERT_TRUE(loaded) << text;
    // Two layers: the outer result says that load itself worked, the inner one that there is no
    // state to restore.
    EXPECT_FALSE(*loaded) << text;
    EXPECT_FALSE(fs::exists(dir / "library.json")) << text;
    EXPECT_NE(log.text().find("state file is damaged ("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("); starting empty, the file was kept as "), std::string::npos);
    if (text == "{}") EXPECT_NE(log.text().find("no usable schema member"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(dir / "library.json.bad"));
}

// A number above ours, in whatever form it is written, is a newer version's file: refused and
// left as it is. Only a schema that is no number at all (or none, or 0) is damage.
TEST(StateFiles, ANumericSchemaAboveOursIsNewerAndAnythingElseIsDamage) {
  struct Case {
    std::string_view schema;
    // The number the newer-version message shows; null for damage.
    const char* shown;
  };
  // The message shows the number as parsed, not as typed: 1e1 becomes 10.0, and
  // 18446744073709551616, one more than a 64-bit unsigned integer holds, becomes the double
  // 1.8446744073709552e19.
  const Case cases[] = {
      {"2", "2"},
      {"7", "7"},
      {"2.0", "2.0"},
      {"1e1", "10.0"},
      {"1.5", "1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"\"2\"", nullptr},
      {"true", nullptr},
      {"[2]", nullptr},
      {"{\"v\":2}", nullptr},
      {"null", nullptr},
      {"0", nullptr},
  };
  for (const char* name : {"library.json", "user.json"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " schema " + std::string(c.schema));
      TempDir dir;
      OsFileSystem view;
      // The text has no files or overrides member, so the schema has to be judged before the rest
      // is decoded; otherwise a newer file would be taken for a damaged one. The schema also comes
      // second, so its place in the object must not matter.
      const std::string bytes = R"({"rules_version":2,"schema":)" + std::string(c.schema) + "}";
      const auto path = dir.write_file(name, bytes);
      core::testing::CapturedLog log;
      // The two stores load different types. Mapping each result to a bool gives both branches of
      // the conditional the same type.
      const auto loaded = std::string_view(name) == "library.json"
                              ? StateStore(path).load(view).map([](auto&& r) { return !!r; })
                              : UserStateStore(path).load(view).map([](auto&& r) { return !!r; });
      if (c.shown != nullptr) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "state file: " + path.string() +
                                             " was written by a newer version of the app (schema " +
                                             c.shown +
                                             ", this one understands 1); it was left untouched");
        EXPECT_EQ(slurp(path), bytes);
        EXPECT_FALSE(fs::exists(path.string() + ".bad"));
        EXPECT_EQ(log.text().find("damaged"), std::string::npos) << log.text();
      } else {
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_FALSE(*loaded);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(slurp(path.string() + ".bad"), bytes);
        EXPECT_NE(log.text().find("state file is damaged ("), std::string::npos) << log.text();
      }
    }
  }
}

// Refuses to move files to ".bad" names, by rename or by a copy, until told otherwise.
class NoSetAside final : public core::testing::ForwardingFileSystemView {
 public:
  using ForwardingFileSystemView::ForwardingFileSystemView;
  // Refuses every rename made through this view. An ordinary save still works, because
  // write_atomic below passes it to the inner view, which does not come back here.
  tl::expected<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
    if (refuse) return tl::unexpected(IoError::from_errno(EACCES));
    return inner().rename(from, to);
  }
  // Closes the other way to set a file aside, writing a copy under a .bad name, while writes to
  // the state file's own path go through.
  tl::expected<void, IoError> write_atomic(const fs::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint32_t mode) const override {
    if (refuse && path.native().find(".bad") != std::string::npos) {
      return tl::unexpected(IoError::from_errno(EACCES));
    }
    return inner().write_atomic(path, bytes, mode);
  }
  // Starts out refusing, which the last part of check_kept_files relies on. Tests flip it between
  // calls to let the set-aside succeed.
  bool refuse = true;
};

// Returns 0 when the size cannot be read, so a missing file never equals the kept size, which is
// above zero in every case below. Asking for the size also avoids reading the oversized file.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A file too large to read, or damaged, is kept: set aside before anything is saved beside it,
// and never written over while it cannot be set aside.
template <class Store, class Record>
void check_kept_files(std::string_view name) {
  // Runs the same scenarios for either store. Store needs load and save over a view, and a default
  // Record must be something it can save.
  SCOPED_TRACE(name);
  struct Case {
    std::string_view what;
    bool too_large;
    bool can_set_aside;
  };
  const Case cases[] = {
      {"too large", true, true},
      {"damaged", false, true},
      {"too large, no free .bad name", true, false},
      {"damaged, rename refused", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    OsFileSystem os;
    NoSetAside view(os);
    // True only for the last case. The oversized file that cannot be set aside is blocked by taken
    // names instead, with the view letting everything through.
    view.refuse = !c.can_set_aside && !c.too_large;
    const fs::path path = dir / std::string(name);
    if (c.too_large) {
      dir.write_file(std::string(name), "{");
      fs::resize_file(path, kStateFileCap + 1);  // sparse: nothing of it is ever read
    } else {
      // Cut off in the middle of a member, so it cannot be parsed whatever the store expects.
      dir.write_file(std::string(name), R"({"schema":1,"rules_version":)");
    }
    const std::uint64_t kept_size = size_of(path);
    if (!c.can_set_aside && c.too_large) {
      // Every name a copy could take is taken.
      dir.write_file(std::string(name) + ".bad", "older");
      // Together with the plain name this takes 1001 names: .bad and .bad.1 to .bad.1000.
      for (int n = 1; n <= 1000; ++n) {
        dir.write_file(std::string(name) + ".bad." + std::to_string(n), "");
      }
    }

    const Store store(path);
    core::testing::CapturedLog log;
    auto loaded = store.load(view);
    // Load succeeds even when the file could not be moved. The trouble is only logged here and
    // becomes an error at the next save.
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(*loaded);
    const std::string why = c.too_large ? "state file is far larger than any state; starting empty"
                                        : "state file is damaged (";
    EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("file=" + path.string()), std::string::npos) << log.text();

    if (c.can_set_aside) {
      EXPECT_NE(log.text().find("the file was kept as " + path.string() + ".bad"),
                std::string::npos)
          << log.text();
      EXPECT_EQ(size_of(dir / (std::string(name) + ".bad")), kept_size);
      ASSERT_TRUE(store.save(view, Record{}));
      // The first 11 characters, {"schema":1, are how both kinds of state begin, so this shows
      // that a new state was written without knowing the rest.
      EXPECT_EQ(slurp(path).substr(0, 11), R"({"schema":1)");
      // Checked again after the save, which must leave the kept file alone.
      EXPECT_EQ(size_of(dir / (std::string(name) + ".bad")), kept_size);
      continue;
    }

    EXPECT_NE(log.text().find("could not be set aside: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("it is not written over"), std::string::npos) << log.text();
    // Held: a save, and a copy of the store, leave it as it is.
    const Store copy = store;
    for (const Store* s : {&store, &copy}) {
      auto refused = s->save(view, Record{});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::State);
      EXPECT_NE(refused.error().text().find(path.string() + " could not be set aside ("),
                std::string::npos)
          << refused.error().text();
      EXPECT_EQ(size_of(path), kept_size);
    }
    // Once it can be set aside, the next save moves it away first and then writes.
    if (c.too_large) {
      // Freeing the one plain name is enough, although the thousand numbered ones are still there.
      fs::remove(dir / (std::string(name) + ".bad"));
    } else {
      view.refuse = false;
    }
    // The same store is used with no new load, so save itself has to try the set-aside again and
    // not just repeat the earlier refusal.
    ASSERT_TRUE(store.save(view, Record{}));
    EXPECT_EQ(size_of(dir / (std::string(name) + ".bad")), kept_size);
    EXPECT_EQ(slurp(path).substr(0, 11), R"({"schema":1)");
  }

  // Held, then removed by hand: saving simply resumes.
  TempDir dir;
  OsFileSystem os;
  NoSetAside view(os);
  const fs::path path = dir.write_file(std::string(name), "[");
  const Store store(path);
  ASSERT_TRUE(store.load(view));
  ASSERT_FALSE(store.save(view, Record{}));
  EXPECT_EQ(slurp(path), "[");
  fs::remove(path);
  // The view still refuses to set anything aside, so this save can succeed only because no file is
  // left to protect. For the same reason no .bad file may appear.
  ASSERT_TRUE(store.save(view, Record{}));
  EXPECT_EQ(slurp(path).substr(0, 11), R"({"schema":1)");
  EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".bad")));
}

TEST(StateFiles, TooLargeOrDamagedFilesAreKeptAndNeverWrittenOver) {
  check_kept_files<StateStore, PersistedState>("library.json");
  check_kept_files<UserStateStore, UserState>("user.json");
}

TEST(StateFiles, MissingFileIsNothingToRestoreAndSaveMakesFolders) {
  TempDir dir;
  OsFileSystem view;
  // The data folder does not exist yet. Load must treat that as nothing to restore, and save must
  // create it.
  const StateStore store(dir / "data" / "library.json");
  auto loaded = store.load(view);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  PersistedState s;
  ASSERT_TRUE(store.save(view, s));
  EXPECT_EQ(slurp(dir / "data" / "library.json"),
            R"({"schema":1,"rules_version":2,"revision":0,"files":[]})");
  s.files.push_back(sample_file());
  // The byte 0xff never occurs in valid UTF-8. Saving has to fail with an error instead of writing
  // a changed path that would no longer name the file.
  s.files[0].path = std::string("/lib/\xff.mkv");
  auto bad = store.save(view, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "JSON error: path contains invalid UTF-8 characters");
}

TEST(StateFiles, SavedBytesAreTheEncodedTextAtEverySize) {
  TempDir dir;
  OsFileSystem view;
  const StateStore store(dir / "library.json");
  // Around the writer's 64 KiB spill and well past it; a bad path far in.
  for (const std::size_t files : {0UL, 1UL, 120UL, 2000UL}) {
    SCOPED_TRACE(files);
    PersistedState s;
    s.revision = files;
    for (std::size_t i = 0; i < files; ++i) {
      PersistedFile f = sample_file();
      f.key.name = "Film " + std::to_string(i) + ".mkv";
      f.path = "/lib/Films/" + f.key.name;
      s.files.push_back(std::move(f));
    }
    ASSERT_TRUE(store.save(view, s));
    // The file must match the text encode_persisted builds in memory, so a piece lost or doubled
    // at a spill shows up here.
    EXPECT_EQ(slurp(dir / "library.json"), *encode_persisted(s));
    // With no files there is no last record to spoil, and back() on an empty vector is undefined.
    if (files == 0) continue;
    // Spoiling the last record makes encoding fail only after all the earlier ones were encoded;
    // the error still has to reach the caller.
    s.files.back().path = std::string("/lib/\xff.mkv");
    auto bad = store.save(view, s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "JSON error: path contains invalid UTF-8 characters");
  }
}

constexpr std::string_view kItem = "i_aaaaaaaaaaaaaaaa";

TEST(UserJson, ReaderRulesAndGoldenForm) {
  // split_sets and marks may be missing and then take their defaults, while overrides and progress
  // are given even when empty.
  auto empty =
      decode_user_state(R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{}}})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->split_sets.empty());
  EXPECT_EQ(empty->marks, UserMarks{});

  // Nearly everything here is repeated: the override id, one split set, the favorite z and the
  // rating x. For map keys the later value wins, so the title is New and the rating 3.5; for sets
  // the copies merge.
  const std::string text =
      std::string(R"({"schema":1,"rules_version":2,"overrides":{")") + std::string(kItem) +
      R"(":{"title":"Old"},")" + std::string(kItem) +
      R"(":{"title":"New"}},"progress":{"items":{")" + std::string(kItem) +
      R"(":{"position_sec":12.5,"finished":false,"part_ids":["p_bbbbbbbbbbbbbbbb"]}}},)"
      R"("split_sets":[["p_cccccccccccccccc","p_dddddddddddddddd"],["p_cccccccccccccccc","p_dddddddddddddddd"],["p_cccccccccccccccc"]],)"
      R"("marks":{"favorites":["z","a","z"],"ratings":{"x":4,"x":3.5},"tracks":{"t":{}}}})";
  auto u = decode_user_state(text);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->overrides.begin()->second.title, std::optional<std::string>("New"));
  // Three sets are listed, but two are the same, which leaves two.
  EXPECT_EQ(u->split_sets.size(), 2u);
  // The output is in sorted order however the input was: a before z, and the single-part set
  // before the pair that starts with the same part. Members the input left out appear as null, or
  // as 0 for updated_ms.
  EXPECT_EQ(
      *encode_user_state(*u),
      std::string(R"({"schema":1,"rules_version":2,"overrides":{")") + std::string(kItem) +
          R"(":{"layout":null,"swap_eyes":null,"projection":null,"fov_deg":null,"title":"New","split":null,"force_remux":null}},)"
          R"("progress":{"items":{")" +
          std::string(kItem) +
          R"(":{"position_sec":12.5,"duration_sec":null,"finished":false,"updated_ms":0,"part_ids":["p_bbbbbbbbbbbbbbbb"]}}},)"
          R"("split_sets":[["p_cccccccccccccccc"],["p_cccccccccccccccc","p_dddddddddddddddd"]],)"
          R"("marks":{"favorites":["a","z"],"ratings":{"x":3.5},"tracks":{"t":{"audio":null,"subtitle":null}}}})");

  // In turn: an override key that is no item id, a split set holding something that is no part id,
  // and a struct member given twice.
  for (
      std::string_view bad :
      {R"({"schema":1,"rules_version":2,"overrides":{"x":{}},"progress":{"items":{}}})",
       R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{}},"split_sets":[["q"]]})",
       R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{},"items":{}}})"}) {
    EXPECT_FALSE(decode_user_state(bad)) << bad;
  }
  auto bad_id = decode_user_state(
      R"({"schema":1,"rules_version":2,"overrides":{"x":{}},"progress":{"items":{}}})");
  EXPECT_NE(bad_id.error().find("not a valid id (expected i_<16 base32>): x"), std::string::npos);
}

// A writer killed at any moment leaves either the old file or the new one, never a torn one.
TEST(StateFiles, KillDuringSaveNeverTearsTheFile) {
  TempDir dir;
  OsFileSystem view;
  const StateStore store(dir / "library.json");
  // Two thousand records make each save long enough for the kill to land at different points
  // within it.
  PersistedState big;
  for (int i = 0; i < 2000; ++i) {
    PersistedFile f = sample_file();
    f.key.name = "file" + std::to_string(i) + ".mkv";
    big.files.push_back(f);
  }
  // Saved once before the first fork, so a whole file exists even if a child dies before finishing
  // any save.
  ASSERT_TRUE(store.save(view, big));
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PersistedState s = big;
      for (std::uint64_t n = 0;; ++n) {
        s.revision = n;
        // The child leaves through _exit, which skips the destructors and exit handlers it
        // inherited; a normal exit could remove the parent's temporary folder. Status 3 marks a
        // failed save and fails the WIFSIGNALED check.
        if (!store.save(view, s)) _exit(3);
      }
    }
    // Waits from 2000 to 21999 microseconds, spread over the rounds: round 0 waits 2000, round 1
    // waits 9919, and round 3 waits 5757, since 23757 wraps at 20000.
    usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child before loading, so nothing is still writing when the file is read.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = store.load(view);
    ASSERT_TRUE(loaded) << round;
    // A torn file would count as damaged, and load would then succeed with an empty result, so the
    // inner value has to be checked too.
    ASSERT_TRUE(*loaded) << "round " << round << ": the file was torn or missing";
    EXPECT_EQ((*loaded)->files.size(), big.files.size());
  }
}

// --- restoring ---------------------------------------------------------------------------

TEST(Restore, RevisionKeepsRising) {
  PersistedState files;
  // The restored revision is the larger of the wall clock and the stored revision plus one. Here 5
  // is far below the clock, so the clock's 1700000000000 is used; below, a stored 1800000000000 is
  // ahead of the clock and gives 1800000000001.
  files.revision = 5;
  auto m = LibraryModel::restore(fixture::ModelRig::default_config(), files, {}, 1'700'000'000'000,
                                 1'000);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->snapshot()->revision(), 1'700'000'000'000u);
  files.revision = 1'800'000'000'000;
  m = LibraryModel::restore(fixture::ModelRig::default_config(), files, {}, 1'700'000'000'000,
                            1'000);
  EXPECT_EQ((*m)->snapshot()->revision(), 1'800'000'000'001u);
  // Adding one to the largest value would wrap to 0 and make the revision fall, so it stays where
  // it is.
  files.revision = UINT64_MAX;
  m = LibraryModel::restore(fixture::ModelRig::default_config(), files, {}, -5, 1'000);
  EXPECT_EQ((*m)->snapshot()->revision(), UINT64_MAX);
  UserState newer;
  // Restore checks the schema itself, and a newer user state alone is enough to refuse, even
  // beside a default library state.
  newer.schema = 2;
  auto refused = LibraryModel::restore(fixture::ModelRig::default_config(), {}, newer, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "state file: the persisted state was written by a newer version of the app");
}

// A hand-edited library.json may name one file twice: the last record is kept, once.
TEST(Restore, AFileNamedTwiceIsKeptOnceAsItsLastRecord) {
  PersistedState files;
  PersistedFile first = sample_file();
  first.key = {"/lib/a folder with a long name", "A film with a long file name.mkv"};
  first.path = first.key.dir + "/" + first.key.name;
  PersistedFile second = first;
  // Only the size differs between the two records of this key, so 2000 tells that the later one
  // was kept.
  second.size = 2000;
  PersistedFile other = first;
  other.key.name = "Another film with a long file name.mkv";
  other.path = other.key.dir + "/" + other.key.name;
  files.files = {first, second, other};
  auto m = LibraryModel::restore(fixture::ModelRig::default_config(), files, {}, 1'700'000'000'000,
                                 1'000);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->tracked_files(), (std::vector<FileKey>{first.key, other.key}));
  const TrackedFile* kept = (*m)->file(first.key);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size, 2000u);
  EXPECT_EQ(kept->key, first.key);
  // Looks the file up by a view of its key, without building an owning FileKey.
  ASSERT_NE((*m)->file(FileKeyView{other.key.dir, other.key.name}), nullptr);
  const PersistedState out = (*m)->persisted();
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(out.files[0].size, 2000u);
  EXPECT_EQ(out.files[0].audio, first.audio);
}

TEST(Restore, ScanStopRestartKeepsIdsProgressAndOverrides) {
  fixture::ModelRig rig;
  rig.add_ready({fixture::seen("/lib/a", "Alpha.mkv"), fixture::seen("/lib/b", "Beta.mkv")});
  ASSERT_EQ(rig.snap()->items().size(), 2u);
  const FileKey alpha{"/lib/a", "Alpha.mkv"};
  rig.finish_job(alpha, JobKind::Probe, JobOutcome{fixture::probe_of()});
  const dto::ItemRecord first = rig.snap()->items()[0];
  dto::Overrides ov;
  ov.title = "Renamed";
  rig.apply(SetOverrides{first.id, ov});
  dto::ProgressRecord pos;
  pos.position_sec = 42;
  // Progress names the parts it was recorded for, so these ids have to come out the same after the
  // restore.
  for (const auto& p : rig.snap()->item(first.id)->parts) pos.part_ids.push_back(p.id);
  rig.apply(SetProgress{pos, first.id});
  rig.monotonic_ms += 5'000;
  rig.apply(std::vector<Observation>{});

  const PersistedState files = rig.model->persisted();
  const UserState user = rig.model->user_state();
  ASSERT_EQ(files.files.size(), 2u);
  EXPECT_TRUE(files.files[0].probe);
  // Shared with the model, not copied.
  EXPECT_EQ(files.files[0].probe.get(), rig.model->file(alpha)->probe.get());
  // Both states pass through their JSON text, as in a real restart, so the comparisons below cover
  // the encoder and decoder as well as restore.
  auto files_back = decode_persisted(*encode_persisted(files));
  auto user_back = decode_user_state(*encode_user_state(user));
  ASSERT_TRUE(files_back && user_back);

  auto restored = LibraryModel::restore(fixture::ModelRig::default_config(), *files_back,
                                        *user_back, rig.now_ms + 60'000, 500'000);
  ASSERT_TRUE(restored) << restored.error().text();
  LibraryModel& m = **restored;
  EXPECT_GT(m.snapshot()->revision(), rig.snap()->revision());
  ASSERT_EQ(m.snapshot()->items().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Compared position by position, so the order of the items has to survive along with their ids
    // and titles.
    EXPECT_EQ(m.snapshot()->items()[i].id, rig.snap()->items()[i].id);
    EXPECT_EQ(m.snapshot()->items()[i].title, rig.snap()->items()[i].title);
  }
  EXPECT_EQ(m.progress().items(), rig.model->progress().items());
  EXPECT_EQ(m.overrides(), rig.model->overrides());
  const TrackedFile* a = m.file(alpha);
  ASSERT_TRUE(a && a->ready());
  // A monotonic time means nothing after a restart, so the file stores how long it has been stable
  // and restore counts back from its own clock. With 30000 ms stored, for example, the new start
  // would be 470000.
  EXPECT_EQ(a->settle.stable_since_ms, 500'000 - files.files[0].stable_for_ms);
  // Persisting right after restore measures from the restore's monotonic time.
  EXPECT_EQ(m.persisted().files[0].stable_for_ms, files.files[0].stable_for_ms);
  // The first finish after start hands out the jobs the restored files still need.
  m.set_now(rig.now_ms + 60'000, 500'000);
  auto next = m.finish(rig.now_ms + 60'000);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->requests.empty());
}

TEST(Restore, OtherRulesVersionDropsWhatItMade) {
  fixture::ModelRig rig;
  rig.add_ready({fixture::seen("/lib/a", "Alpha.mkv")});
  PersistedState files = rig.model->persisted();
  UserState user;
  user.marks.favorites.insert("x");
  // Unlike a newer schema, another rules version is no error: restore succeeds but starts with no
  // tracked files and no marks. Each state carries its own version, so both are changed.
  files.rules_version = 1;
  user.rules_version = 1;
  auto m = LibraryModel::restore(fixture::ModelRig::default_config(), files, user, 1, 1);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->tracked_files().empty());
  EXPECT_TRUE((*m)->marks().favorites.empty());
}

}  // namespace
}  // namespace keel::core::library
