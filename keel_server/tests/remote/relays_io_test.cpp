/*
 * Checks how a list of relays is received, stored and turned into addresses. RelayList.accept
 * takes parsed JSON, drops unusable addresses, writes the file and wakes watchers, or keeps the
 * current list if it refuses the new one. relays::map and registrations then build from that list
 * what is to be contacted, with the PC's text in place of "{pc}". RelayRig holds one list over a
 * temporary file and can reopen it to act out a restart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/remote/relays.hpp"

namespace keel::server::remote {
namespace {

using core::testing::run_co;
using core::testing::slurp;
using core::testing::TempDir;
namespace json = core::json;

// Dereferences the result unchecked, so it is only for text that is valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// `file` is built from `dir`, and the constructor opens the list after all members exist, so their
// order must stay.
struct RelayRig {
  TempDir dir{"keel-relays-"};
  std::filesystem::path file = dir / "remote_relays.json";
  boost::asio::io_context io;
  std::optional<RelayList> list;
  RelayRig() { reopen(); }
  void reopen() {
    // The old list goes first, so two of them are never open on the same file.
    list.reset();
    // The executor is empty, and the tests read the file right after accept, so the write has to
    // be done by then.
    list.emplace(file, std::make_shared<core::OsFileSystem>(), boost::asio::any_io_executor{});
  }
  void accept(std::optional<json::Value> v) { run_co(io, list->accept(std::move(v))); }
};

TEST(RelayUrl, OnlyAbsoluteHttpsAddressesWithAHostAreUsable) {
  struct Case {
    std::string url;
    std::optional<std::string> usable;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.net/", "https://relay.example.net/"},
      {"https://relay.example.net/{pc}/in", "https://relay.example.net/abc/in"},
      {"https://{pc}.relay.example.net", "https://abc.relay.example.net"},
      {"HTTPS://relay.example.net", "HTTPS://relay.example.net"},
      {"http://relay.example.net", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https:relay", std::nullopt},
      {"relay.example.net", std::nullopt},
      {"", std::nullopt},
      {"https://bad host/", std::nullopt},
  };
  for (const auto& c : cases) {
    // "{pc}" is replaced in the host as well as in the path. The rest of a usable address comes
    // back unchanged: "HTTPS" keeps its case and no final slash is added.
    EXPECT_EQ(relay_url(Relay{c.url, true, std::nullopt}, "abc"), c.usable) << c.url;
  }
}

TEST(RelayMap, UsableRelaysWithDiscoveryAndNoOutsideRelayByDefault) {
  const Relays list = {{"https://a.example/{pc}", true, std::nullopt},
                       {"http://plain.example", true, std::nullopt},
                       {"https://b.example", false, "t"}};
  // The plain http entry is skipped, and the two others keep their order. An entry with quic set
  // gets port 7842, one without it gets no port.
  EXPECT_EQ(relays::map(list, "KEY"),
            (RelayMap{{{"https://a.example/KEY", 7842}, {"https://b.example", std::nullopt}}}));
  // Nothing usable: the built-in set, which is empty, so the door stays direct only.
  EXPECT_TRUE(relays::map({}, "KEY").relays.empty());
  EXPECT_TRUE(relays::map({list[1]}, "KEY").relays.empty());
  EXPECT_EQ(default_relay_map(), RelayMap{});
}

TEST(RelayList, AReceivedListIsCheckedCutWrittenOwnerOnlyAndWatched) {
  RelayRig rig;
  auto watch = rig.list->watch();
  json::Value many = json::Value::array();
  for (int i = 0; i < 20; ++i) {
    many.push_back({{"url", "https://r" + std::to_string(i) + ".example"}});
  }
  // The list now has 21 entries with an unusable one in front. Sixteen remain, starting with r0,
  // so unusable addresses are dropped before the cut; cutting first would leave 15.
  many.insert(many.begin(), json::Value{{"url", "http://plain.example"}});
  rig.accept(many);
  ASSERT_EQ(rig.list->current()->size(), 16u);
  EXPECT_EQ(rig.list->current()->front().url, "https://r0.example");
  // The entries name no "quic", and a missing one reads as true.
  EXPECT_TRUE(rig.list->current()->front().quic);
  EXPECT_TRUE(watch.has_changed());

  struct stat st {};
  ASSERT_EQ(::stat(rig.file.c_str(), &st), 0);
  // A relay's token is stored in this file, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto on_disk = read_relays(parse(slurp(rig.file)));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 16u);
  rig.reopen();
  // A reopened list equals the cut one on disk, not the longer one that was received.
  EXPECT_EQ(*rig.list->current(), *on_disk);
}

TEST(RelayList, RefusedListsKeepTheCurrentOne) {
  RelayRig rig;
  rig.accept(parse(R"([{"url":"https://kept.example","token":"secret"}])"));
  const auto file = slurp(rig.file);
  auto watch = rig.list->watch();
  core::testing::CapturedLog log;
  // One group is readable but has no usable address, the other has the wrong shape, such as "quic"
  // given as text; each group has its own log message.
  for (const char* bad : {"null", "{}", R"([{"url":"http://plain.example"}])", R"([{"quic":true}])",
                          R"([{"url":"https://a.example","quic":"yes"}])", R"([{"url":5}])"}) {
    rig.accept(parse(bad));
  }
  // No value at all, as opposed to the JSON null above, also keeps the current list.
  rig.accept(std::nullopt);
  EXPECT_EQ(rig.list->current()->at(0).url, "https://kept.example");
  EXPECT_EQ(slurp(rig.file), file);
  EXPECT_FALSE(watch.has_changed());
  EXPECT_NE(log.text().find("the relay list that was received has no usable address"),
            std::string::npos);
  EXPECT_NE(log.text().find("the relay list that was received cannot be read"), std::string::npos);
  // The current list holds this token, and refusing another list must not bring it into the log.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST(RelayList, TheSameListTwiceWritesAndLogsNothing) {
  RelayRig rig;
  const auto value = parse(R"([{"url":"https://a.example","token":null}])");
  rig.accept(value);
  // A null token counts as none and is left out, while "quic" is written even though the input did
  // not name it.
  EXPECT_EQ(slurp(rig.file),
            "[\n  {\n    \"url\": \"https://a.example\",\n    \"quic\": true\n  }\n]");
  // With the file gone, any second write would create it again and be noticed.
  std::filesystem::remove(rig.file);
  auto watch = rig.list->watch();
  // Starts after the first accept, so only what the repeated list logs is captured.
  core::testing::CapturedLog log;
  rig.accept(value);
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  EXPECT_TRUE(log.text().empty()) << log.text();
  EXPECT_FALSE(watch.has_changed());
}

TEST(RelayList, AnEmptyArrayClearsTheList) {
  RelayRig rig;
  rig.accept(parse(R"([{"url":"https://a.example"}])"));
  // An empty array is a valid list and replaces the old one, unlike an array whose addresses are
  // all unusable, which is refused.
  rig.accept(parse("[]"));
  EXPECT_TRUE(rig.list->current()->empty());
  EXPECT_EQ(slurp(rig.file), "[]");
  EXPECT_TRUE(relays::map(*rig.list->current(), "K").relays.empty());
}

TEST(RelayList, AStoredListIsUsedUnchangedAndADamagedOneIsSetAside) {
  RelayRig rig;
  rig.list.reset();
  rig.dir.write_file("remote_relays.json", R"([{"url":"http://plain.example","quic":false}])");
  rig.reopen();
  // Loading does not filter as accept does: the http address stays in the list and is left out
  // only when relays::map builds the addresses.
  EXPECT_EQ(*rig.list->current(), (Relays{{"http://plain.example", false, std::nullopt}}));

  rig.list.reset();
  std::filesystem::remove(rig.file);
  // Naming "url" twice makes the file damaged: the list starts empty and the file is kept under
  // the .bad name.
  rig.dir.write_file("remote_relays.json", R"([{"url":"https://a","url":"https://b"}])");
  rig.reopen();
  EXPECT_TRUE(rig.list->current()->empty());
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "remote_relays.json.bad"));
}

TEST(RelayList, RegistrationsGoToTheRegisterPathOfRelaysWithATokenAfterThePcIsKnown) {
  RelayRig rig;
  // The path of an address gives way to "/register" while host and query stay: "/in/{pc}?x=1"
  // becomes "/register?x=1". The second relay has no token, so it gets no registration.
  rig.accept(parse(R"([{"url":"https://a.example/in/{pc}?x=1","token":"ta"},
                       {"url":"https://b.example"},
                       {"url":"https://{pc}.c.example","token":"tc"}])"));
  // Until the PC's text is set, "{pc}" is empty: the third address has no usable host then.
  EXPECT_EQ(rig.list->registrations(),
            (std::vector<Registration>{{"https://a.example/register?x=1", "ta"},
                                       {"https://.c.example/register", "tc"}}));
  rig.list->set_pc_text("k1");
  // The first text stays: after "k1", setting "k2" changes nothing, as the host below shows.
  rig.list->set_pc_text("k2");
  EXPECT_EQ(rig.list->registrations(),
            (std::vector<Registration>{{"https://a.example/register?x=1", "ta"},
                                       {"https://k1.c.example/register", "tc"}}));
}

}  // namespace
}  // namespace keel::server::remote
