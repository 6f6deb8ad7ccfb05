#include <gtest/gtest.h>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "support/files.hpp"

namespace keel::server::jellyfin_source {
namespace {

using testing::mode_of;
using testing::slurp;

using core::testing::CapturedLog;
using core::testing::TempDir;

const std::string kFile =
    "{\n"
    "  \"base_url\": \"http://192.168.1.5:8096\",\n"
    "  \"token\": \"tok-secret\",\n"
    "  \"user_id\": \"u1\",\n"
    "  \"user_name\": \"Zoë\",\n"
    "  \"server_id\": \"s1\",\n"
    "  \"server_name\": \"Den \\\"TV\\\"\",\n"
    "  \"version\": null\n"
    "}";

TEST(JellyfinSourceFile, RoundTripsByteForByteWithOwnerOnlyMode) {
  TempDir dir;
  const auto path = dir.write_file("jellyfin_source.json", kFile);
  JellyfinSource source(path, "AbC", "Den PC");
  EXPECT_EQ(source.device_id(), "vorelan-server-AbC");
  ASSERT_TRUE(source.is_linked());
  EXPECT_EQ(source.user_id().value(), "u1");
  EXPECT_EQ(source.user_name(), "Zoë");
  std::filesystem::remove(path);
  source.persist();
  EXPECT_EQ(slurp(path), kFile);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(JellyfinSourceFile, ReadingRules) {
  const std::string fields =
      R"("base_url":"b","token":"t","user_id":"u","user_name":"n","server_id":"s","server_name":"m")";
  struct Case {
    std::string text;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"{" + fields + "}", true},
      {"{" + fields + R"(,"version":"10.9","extra":[1,{"x":null}]})", true},
      {R"(["b","t","u","n","s","m",null])", true},
      {"{" + fields + "}  \n", true},
      {"{" + fields + "} x", false},
      {"{" + fields + R"(,"token":"t2"})", false},
      {R"({"base_url":"b","token":"t"})", false},
      {"{" + fields + R"(,"version":5})", false},
      {R"({"base_url":"b","token":null,"user_id":"u","user_name":"n","server_id":"s","server_name":"m"})",
       false},
      {R"(["b","t","u","n","s","m"])", false},
      {R"(["b","t","u","n","s","m",null,1])", false},
      {R"({"base_url":"b","token":"","user_id":"u","user_name":"n","server_id":"s","server_name":"m"})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.write_file("jellyfin_source.json", c.text);
    JellyfinSource source(path, "id", "pc");
    EXPECT_EQ(source.is_linked(), c.linked) << c.text;
  }
}

TEST(JellyfinSourceFile, DamagedFileIsSetAsideNotOverwrittenAndNeverLogsTheToken) {
  TempDir dir;
  const std::string damaged = R"({"base_url":"b","token":"tok-secret","user_id":)";
  const auto path = dir.write_file("jellyfin_source.json", damaged);
  CapturedLog log;
  JellyfinSource source(path, "id", "pc");
  EXPECT_FALSE(source.is_linked());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(slurp(dir / "jellyfin_source.json.bad"), damaged);
  EXPECT_EQ(mode_of(dir / "jellyfin_source.json.bad"), 0600u);
  EXPECT_NE(log.text().find("jellyfin_source.json is unreadable"), std::string::npos);
  EXPECT_EQ(log.text().find("tok-secret"), std::string::npos);
}

TEST(JellyfinSourceFile, MissingFileUnlinkAndPersistRules) {
  TempDir dir;
  const auto path = dir / "jellyfin_source.json";
  JellyfinSource source(path, "id", "pc");
  EXPECT_FALSE(source.is_linked());
  EXPECT_EQ(source.user_id().error(), plex::PlexError::not_linked());
  source.persist();  // nothing held: no file
  EXPECT_FALSE(std::filesystem::exists(path));

  source.set_pending_quick_connect(PendingQuickConnect{"http://b:8096", "sec", "123456", 0});
  source.set_linking_message("Quick Connect failed.");
  source.store_link({"http://b:8096", "t", "u", "n", "s", "m", "10.9"});
  EXPECT_FALSE(source.pending_quick_connect());
  EXPECT_FALSE(source.linking_message());
  source.persist();
  EXPECT_EQ(JellyfinSource(path, "id", "pc").link(), source.link());

  source.set_pending_quick_connect(PendingQuickConnect{"http://b:8096", "sec", "123456", 0});
  source.unlink();
  EXPECT_FALSE(source.is_linked());
  EXPECT_FALSE(source.pending_quick_connect());
  EXPECT_FALSE(std::filesystem::exists(path));
  source.unlink();  // no file: silent
}

TEST(JellyfinSourceFile, WithoutAPathNothingTouchesTheDisk) {
  TempDir dir;
  JellyfinSource source(std::nullopt, "id", "pc");
  source.store_link({"http://b:8096", "t", "u", "n", "s", "m", std::nullopt});
  source.persist();
  EXPECT_TRUE(source.is_linked());
  source.unlink();
  EXPECT_FALSE(source.is_linked());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace keel::server::jellyfin_source
