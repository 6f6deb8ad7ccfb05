/*
 * Checks when a Plex part may be read straight from disk instead of through the Plex server. The
 * fixture builds a real folder tree and a path policy, part and local wrap them as inputs, and
 * local_file or enhancer_record gives the verdict. Real files are needed because links, sizes and
 * canonical paths are part of the decision.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/plex/map/enhancer_record.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::plex::map {
namespace {

namespace fs = std::filesystem;

class PlexLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    film_ = dir_.write_file("films/Film.mkv", "0123456789");
    // Ten bytes like the film, matching the default size in part, so a refusal of this file comes
    // from its place and not from its size.
    outside_ = dir_.write_file("elsewhere/Secret.mkv", "0123456789");
    auto policy = core::PathPolicy::resolve(view_, {dir_ / "films"}, dir_ / "cache");
    // A fatal failure here keeps the test body from running, so local never dereferences an empty
    // policy_.
    ASSERT_TRUE(policy);
    policy_.emplace(std::move(*policy));
  }

  Part part(const fs::path& file, std::optional<std::uint64_t> size = 10) const {
    Part p;
    p.id = 4;
    p.file = file.string();
    p.size = size;
    return p;
  }

  LocalFiles local(std::string base = "http://127.0.0.1:32400") const {
    return LocalFiles{std::move(base), &view_, &*policy_};
  }

  core::testing::TempDir dir_;
  core::OsFileSystem view_;
  std::optional<core::PathPolicy> policy_;
  fs::path film_;
  fs::path outside_;
};

TEST_F(PlexLocalFile, UsedForAPlexServerHereWithinThePolicyAndOfTheReportedSize) {
  // The expected path is canonical too, since the temporary folder may itself be reached through a
  // link.
  const auto canonical = fs::canonical(film_).string();
  EXPECT_EQ(local_file(part(film_), local()), canonical);
  EXPECT_EQ(local_file(part(film_), local("http://[::1]:32400")), canonical);
}

// Every row departs from the accepted call in one respect. The climb starts with the allowed
// folder's name, so comparing prefixes without resolving the dots would let it through.
TEST_F(PlexLocalFile, RefusedOtherwise) {
  fs::create_symlink(outside_, dir_ / "films" / "Link.mkv");
  struct Case {
    std::string why;
    Part part;
    LocalFiles local;
  };
  const Case cases[] = {
      {"a Plex server elsewhere", part(film_), local("http://192.168.1.20:32400")},
      {"outside the library folders", part(outside_), local()},
      {"a link leading out", part(dir_ / "films" / "Link.mkv"), local()},
      {"a climb out", part(dir_ / "films" / ".." / "elsewhere" / "Secret.mkv"), local()},
      {"missing", part(dir_ / "films" / "Gone.mkv"), local()},
      {"another size", part(film_, 11), local()},
      {"no size", part(film_, std::nullopt), local()},
      {"a relative path", part("films/Film.mkv"), local()},
      {"a folder", part(dir_ / "films", 10), local()},
      {"no policy", part(film_), LocalFiles{"http://127.0.0.1:32400", &view_, nullptr}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file(c.part, c.local), std::nullopt) << c.why;
  Part no_file = part(film_);
  // Done apart from the table because part always sets a file.
  no_file.file.reset();
  EXPECT_EQ(local_file(no_file, local()), std::nullopt);
}

TEST_F(PlexLocalFile, ItemRecordNamesTheLocalPathOnlyWhenAllowed) {
  Metadata m;
  m.rating_key = "5";
  m.media.emplace_back();
  // A picture size is required here, since these parts have no streams and a record needs one.
  m.media[0].width = 8;
  m.media[0].height = 8;
  m.media[0].parts = {part(film_), part(outside_)};
  const auto r = enhancer_record(m, local());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["parts"][0]["local_path"], fs::canonical(film_).string());
  EXPECT_TRUE((*r)["parts"][1]["local_path"].is_null());
  // For a server elsewhere the record still exists: the local path turns null, while media_path
  // remains for fetching the part.
  const auto remote = enhancer_record(m, local("https://plex.example.net:32400"));
  EXPECT_TRUE((*remote)["parts"][0]["local_path"].is_null());
  EXPECT_EQ((*remote)["parts"][0]["media_path"], "/v1/plex/parts/4/file.mkv");
}

}  // namespace
}  // namespace keel::server::plex::map
