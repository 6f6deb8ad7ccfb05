/*
 * Checks how PlexHub keeps its state in plex.json: what it writes, what it accepts on reading, and
 * what happens when the file is damaged, unreadable or cannot be saved. The hub reads the file in
 * its constructor, so the tests prepare the folder or the file system view first and then build
 * the hub. persist() and unlink() write the state back, and the tests compare the file's bytes,
 * its mode and the captured log. The last two tests cover what unlink() clears and keeps, and the
 * sibling files placed in the same folder.
 */
#include <gtest/gtest.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/plex/hub.hpp"
#include "support/files.hpp"

namespace keel::server::plex {
namespace {

using testing::mode_of;
using testing::slurp;

using core::testing::CapturedLog;
using core::testing::TempDir;

// The exact text saved for a hub with no link: two-space indents, absent values written as null,
// no newline at the end. Tests compare it byte for byte, so a change in key order or spacing
// breaks them.
const std::string kUnlinked =
    "{\n  \"token\": null,\n  \"account\": null,\n  \"server\": null,\n  \"profiles\": {}\n}";

// Holds values that a careless reader or writer would alter: the ë stays unescaped, the quotes in
// the name stay escaped, version is null rather than left out, and user_id reaches 2^64 - 1,
// beyond what a double holds exactly.
const std::string kLinked = R"({
  "token": "acct-secret",
  "account": "Zoë",
  "server": {
    "machine_id": "abc123",
    "name": "Den \"PMS\"",
    "base_url": "https://10-0-0-5.x.plex.direct:32400",
    "access_token": "pms-secret",
    "version": null
  },
  "profiles": {
    "jf-token-1": {
      "user_id": 18446744073709551615,
      "title": "Kid",
      "server_token": "kid-secret"
    },
    "jf-token-2": {
      "user_id": 0,
      "title": "Guest",
      "server_token": "guest-secret"
    }
  }
})";

TEST(PlexHubFile, LinkedFileRoundTripsByteForByteOwnerOnly) {
  TempDir dir;
  const auto path = dir.write_file("plex.json", kLinked);
  PlexHub hub(path, "Srv1", "Den PC");
  EXPECT_EQ(hub.client_id(), "vorelan-server-Srv1");
  ASSERT_TRUE(hub.is_linked());
  EXPECT_EQ(hub.machine_id().value(), "abc123");
  EXPECT_EQ(hub.profile("jf-token-1")->user_id, UINT64_MAX);
  // Profile keys are matched with regard to case.
  EXPECT_FALSE(hub.profile("JF-TOKEN-1"));
  // With the file gone, the bytes compared below can come only from the hub's memory, and the 0600
  // mode is that of a file the hub created itself.
  std::filesystem::remove(path);
  hub.persist();
  EXPECT_EQ(slurp(path), kLinked);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(PlexHubFile, ReadingRules) {
  const std::string server =
      R"({"machine_id":"m","name":"n","base_url":"http://b:32400","access_token":"a"})";
  const auto profile = [](std::string_view user_id) {
    return R"({"user_id":)" + std::string(user_id) + R"(,"title":"t","server_token":"s"})";
  };
  struct Case {
    std::string text;
    bool read;  // false: damaged and set aside
    bool linked;
  };
  // A list gives token, account, server and profiles by position; profiles may be left off, but
  // stopping before server or adding a fifth element counts as damage. In an object, top-level
  // keys may be missing and unknown ones are skipped, yet a server without base_url, a repeated
  // `token` or null profiles is refused. user_id has to be a non-negative whole number: -1, 1.0
  // and "5" fail.
  const std::vector<Case> cases = {
      {"{}", true, false},
      {R"({"token":"t","server":)" + server + R"(,"extra":[{}]})", true, true},
      {R"({"token":"t","server":null})", true, false},
      {R"(["t","a",)" + server + "]", true, true},
      {R"(["t","a",)" + server + R"(,{},1])", false, false},
      {R"(["t","a"])", false, false},
      {R"({"token":"t","server":{"machine_id":"m","name":"n","access_token":"a"}})", false, false},
      {R"({"token":"t","token":"u"})", false, false},
      {R"({"profiles":null})", false, false},
      {R"({"profiles":{"k":)" + profile("-1") + "}}", false, false},
      {R"({"profiles":{"k":)" + profile("1.0") + "}}", false, false},
      {R"({"profiles":{"k":)" + profile(R"("5")") + "}}", false, false},
      {R"({"token":"t"} {})", false, false},
  };
  for (const auto& c : cases) {
    // A folder per case, so a plex.json.bad left by one cannot satisfy the check of the next.
    TempDir dir;
    const auto path = dir.write_file("plex.json", c.text);
    PlexHub hub(path, "id", "pc");
    EXPECT_EQ(hub.is_linked(), c.linked) << c.text;
    EXPECT_EQ(std::filesystem::exists(dir / "plex.json.bad"), !c.read) << c.text;
  }

  // A repeated key inside profiles is accepted, unlike a repeated `token`: the later entry wins,
  // so `k` ends with user_id 2. A token with a null server reads well, but the hub still counts as
  // not linked.
  TempDir dir;
  const auto path =
      dir.write_file("plex.json", R"({"account":"A","token":"t","server":null,"profiles":{"k":)" +
                                      profile("1") + R"(,"k":)" + profile("2") + "}}");
  PlexHub hub(path, "id", "pc");
  EXPECT_EQ(hub.pms().error(), PlexError::not_linked());
  EXPECT_EQ(hub.with_state([](HubState& s) { return s.account; }), "A");
  EXPECT_EQ(hub.profile("k")->user_id, 2u);
}

TEST(PlexHubFile, DamagedFileIsKeptAsideAndNeverLogsASecret) {
  TempDir dir;
  // Valid JSON, but the server lacks name, base_url and access_token, so the whole file is set
  // aside.
  const std::string damaged = R"({"token":"acct-secret","server":{"machine_id":"m"}})";
  const auto path = dir.write_file("plex.json", damaged);
  CapturedLog log;
  {
    PlexHub hub(path, "id", "pc");
    EXPECT_FALSE(hub.is_linked());
    // The damaged bytes already lie in plex.json.bad, so this save can write a fresh unlinked
    // plex.json without losing them.
    hub.persist();
  }
  EXPECT_EQ(slurp(dir / "plex.json.bad"), damaged);
  EXPECT_EQ(mode_of(dir / "plex.json.bad"), 0600u);
  EXPECT_EQ(slurp(path), kUnlinked);
  EXPECT_NE(log.text().find("plex.json is unreadable"), std::string::npos);
  // The token in the damaged text contains `secret`, so this search finds it if a log line quotes
  // the file's contents.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

// A file that can be neither read nor moved, and a folder that refuses writes.
class StuckView final : public core::testing::ForwardingFileSystemView {
 public:
  using ForwardingFileSystemView::ForwardingFileSystemView;
  // Chooses the mode. While true, reading plex.json fails and writes reach the disk; while false,
  // reads go through and writes fail. Renames fail in both.
  bool refuse_reads = true;
  mutable int writes = 0;
  tl::expected<std::vector<std::uint8_t>, core::IoError> read_file(
      const std::filesystem::path& p, std::uint64_t cap) const override {
    if (refuse_reads && p.filename() == "plex.json") return denied();
    return inner().read_file(p, cap);
  }
  tl::expected<void, core::IoError> rename(const std::filesystem::path&,
                                           const std::filesystem::path&) const override {
    return denied();
  }
  tl::expected<void, core::IoError> write_atomic(const std::filesystem::path& p,
                                                 std::span<const std::uint8_t> b,
                                                 std::uint32_t mode) const override {
    ++writes;
    // Writes pass in the other mode, so an overwrite there would really change the file and the
    // test would see it.
    if (!refuse_reads) return denied();
    return inner().write_atomic(p, b, mode);
  }

 private:
  static tl::unexpected<core::IoError> denied() {
    return tl::unexpected(core::IoError::from_errno(EACCES));
  }
};

TEST(PlexHubFile, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  TempDir dir;
  const auto path = dir.write_file("plex.json", kLinked);
  core::OsFileSystem os;
  auto view = std::make_shared<StuckView>(os);
  CapturedLog log;
  PlexHub hub(path, "id", "pc", {.fs = view});
  EXPECT_FALSE(hub.is_linked());
  // unlink() tries to save, but the original was neither read nor moved aside, so the hub leaves
  // it whole and logs that it could not write.
  hub.unlink();
  EXPECT_EQ(slurp(path), kLinked);
  EXPECT_NE(log.text().find("plex.json could not be written"), std::string::npos);
}

TEST(PlexHubFile, FailedWriteIsLoggedAndMemoryKeepsTheState) {
  TempDir dir;
  core::OsFileSystem os;
  auto view = std::make_shared<StuckView>(os);
  // Set before the hub is built, because the constructor already reads through the view. The
  // missing file is then a plain unlinked start, which leaves the write as the failure.
  view->refuse_reads = false;
  CapturedLog log;
  PlexHub hub(dir / "plex.json", "id", "pc", {.fs = view});
  hub.with_state([](HubState& s) {
    s.token = "t";
    s.server = SavedServer{"m", "n", "http://b:32400", "a", "1.40"};
  });
  hub.persist();
  EXPECT_TRUE(hub.is_linked());
  EXPECT_FALSE(std::filesystem::exists(dir / "plex.json"));
  EXPECT_NE(log.text().find("warning plex.json could not be written"), std::string::npos);
}

TEST(PlexHub, UnlinkForgetsTheLinkButKeepsTheOtherComponents) {
  TempDir dir;
  const auto path = dir.write_file("plex.json", kLinked);
  PlexHub hub(path, "id", "pc");
  hub.jellyfin()->store_link({"http://b:8096", "t", "u", "n", "s", "m", std::nullopt});
  Metadata title;
  title.rating_key = "7";
  // Loading this title gives the facts a part key and an art entry, both under 7; unlink() drops
  // the first and keeps the second.
  title.media.emplace_back().parts.push_back(Part{.id = 7, .key = "/library/parts/7/file.mkv"});
  hub.facts().remember_loaded(title, false);
  ASSERT_TRUE(hub.part_key(7));
  hub.set_last_search(5);
  hub.with_state([](HubState& s) {
    s.message = "x";
    s.linking = PendingLink{"ABCD", 10, 1};
  });
  hub.unlink();
  EXPECT_FALSE(hub.is_linked());
  EXPECT_FALSE(hub.profile("jf-token-1"));
  EXPECT_FALSE(hub.part_key(7));
  EXPECT_TRUE(hub.facts().art("7"));
  EXPECT_FALSE(hub.cached_home_users());
  EXPECT_EQ(hub.last_search(), 5);
  // False only when both the pending link and the message are gone.
  EXPECT_FALSE(hub.with_state([](HubState& s) { return s.linking.has_value() || s.message; }));
  EXPECT_TRUE(hub.jellyfin()->is_linked());
  EXPECT_EQ(slurp(path), kUnlinked);
  // Unlinking an unlinked hub is allowed and leaves the same bytes.
  hub.unlink();
  EXPECT_EQ(slurp(path), kUnlinked);
}

TEST(PlexHub, SiblingFilesLieNextToPlexJson) {
  TempDir dir;
  PlexHub hub(dir / "plex.json", "Srv", "pc");
  EXPECT_EQ(hub.jellyfin()->state_path(), dir / "jellyfin_source.json");
  EXPECT_EQ(hub.jellyfin()->device_id(), "vorelan-server-Srv");
  hub.prefs().update(core::json::parse(R"({"OrderedViews":["a"]})").value());
  hub.settings_sync().save_profile("tv", {{"x", 1}}, "dev");
  EXPECT_TRUE(std::filesystem::exists(dir / "jellyfin_user.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "radazar_settings.json"));

  // Without a path the Jellyfin source has no state path either, and persist() and unlink() must
  // still run through.
  PlexHub memory(std::nullopt, "Srv", "pc");
  EXPECT_FALSE(memory.jellyfin()->state_path());
  memory.persist();
  memory.unlink();
}

}  // namespace
}  // namespace keel::server::plex
