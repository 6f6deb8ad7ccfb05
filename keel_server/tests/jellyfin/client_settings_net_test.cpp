// The Radazar client settings endpoints over loopback: two devices of the one user share one
// document, an open event stream hears of every change at once, and a restart keeps it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/client_settings.hpp"

namespace keel::server::jellyfin::testing {
namespace {

constexpr const char* kJson = "Content-Type: application/json";
// One whole server-sent event, with the blank line that ends it. The counts below search for these
// exact bytes, so half an event that has arrived so far is not counted.
constexpr const char* kUpdate = "data: {\"type\":\"settingsUpdated\"}\n\n";

// Every device made here talks to the one hub of its rig, so two ids stand for two devices over
// the same settings. The tests also look into that hub directly to see what was stored.
class SettingsRig : public JellyfinRig {
 public:
  /// One device's request, as the plug-in sends it (its own device id, no token needed).
  WireResponse device(const std::string& id, const std::string& method, const std::string& target,
                      const std::string& body = {}) {
    std::vector<std::string> headers = {auth("", id)};
    // The content type goes out only with a body. A test that needs a body without one has to call
    // request() itself, as the 415 check does.
    if (!body.empty()) headers.emplace_back(kJson);
    return request(method, target, headers, body);
  }
  // The answer must hold valid JSON, since the parse result is dereferenced unchecked.
  core::json::Value json_of(const WireResponse& r) { return *core::json::parse(r.body); }
};

// The search goes on one character after each match begins, so overlapping matches count too: "aa"
// is found twice in "aaa". An update event cannot overlap itself, so for events this is the plain
// number received.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

/// Reads from an open answer until `want` has come `times` times; false when the stream ends.
bool read_until_seen(server::testing::RawClient& c, std::string& seen, std::string_view want,
                     std::size_t times) {
  char buf[1024];
  // The count runs over all of `seen`, which the caller keeps between calls, so `times` is a total
  // since the stream opened and not a number of new events. Text that came along with an earlier
  // read is counted before the socket is read again.
  while (count_of(seen, want) < times) {
    boost::system::error_code ec;
    const std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    // Exactly n bytes are added, as the buffer has no terminator. An event split over two reads
    // becomes whole here and is found on the next pass.
    seen.append(buf, n);
  }
  return true;
}

TEST(ClientSettings, TwoDevicesShareOneDocument) {
  SettingsRig rig;
  EXPECT_EQ(rig.device("tv1", "GET", "/Radazar/Settings").body,
            R"({"error":"No settings found for user"})");

  // The path says TV and the body Profile and HomeRowOrder; the reads below find them as tv and
  // homeRowOrder.
  const auto first = rig.device("tv1", "POST", "/Radazar/Settings/Profile/TV",
                                R"({"Profile":{"HomeRowOrder":["resume","latest"],"x":1},)"
                                R"("clientId":"tv-app"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"Created":true,"Success":true,"UserId":"75736572000000000000000000000001"})");
  EXPECT_EQ(first.header("content-type"), "application/json");

  // The phone sees the television's save and adds its own.
  const auto seen = rig.json_of(rig.device("phone1", "GET", "/Radazar/Settings"));
  EXPECT_EQ(seen["tv"]["homeRowOrder"], core::json::Value::parse(R"(["resume","latest"])"));
  // The clientId of the body is recorded, not the device id tv1 of the header.
  EXPECT_EQ(seen["lastUpdatedBy"], "tv-app");
  EXPECT_EQ(seen["schemaVersion"], 2);
  EXPECT_EQ(seen["syncEnabled"], true);
  // This is the first save to global, yet Created is false because the document already exists.
  // The clientId is a number here, so lastUpdatedBy becomes "unknown" instead of keeping "tv-app".
  const auto second = rig.device("phone1", "POST", "/Radazar/Settings/Profile/global",
                                 R"({"profile":{"x":5,"theme":"dark"},"clientId":7})");
  EXPECT_EQ(second.body,
            R"({"Created":false,"Success":true,"UserId":"75736572000000000000000000000001"})");

  const auto both = rig.json_of(rig.device("tv1", "GET", "/Radazar/Settings"));
  EXPECT_EQ(both["global"]["theme"], "dark");
  EXPECT_EQ(both["lastUpdatedBy"], "unknown");
  // The television's resolved settings: global overlaid by its own.
  const auto resolved = rig.json_of(rig.device("tv1", "GET", "/Radazar/Settings/Resolved/tv"));
  // Both profiles set x, 5 in global and 1 in tv, and tv wins; theme is only in global and shows
  // through.
  EXPECT_EQ(resolved["x"], 1);
  EXPECT_EQ(resolved["theme"], "dark");

  // The message repeats the name as sent, Tv, while the profile removed is tv. The document itself
  // stays, so the next read still gets JSON.
  const auto removed = rig.device("tv1", "DELETE", "/Radazar/Settings/Profile/Tv");
  EXPECT_EQ(removed.body, R"({"Message":"Profile 'Tv' deleted","Success":true})");
  EXPECT_FALSE(rig.json_of(rig.device("phone1", "GET", "/Radazar/Settings")).contains("tv"));
  // The phone deletes the whole document and the television then gets 404, so one device's delete
  // holds for both.
  EXPECT_EQ(rig.device("phone1", "DELETE", "/Radazar/Settings").body,
            R"({"Message":"Settings deleted","Success":true})");
  EXPECT_EQ(rig.device("tv1", "GET", "/Radazar/Settings").status, 404);
}

TEST(ClientSettings, RefusalsCarryTheirOwnBody) {
  SettingsRig rig;
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // With a body that is fine in itself, the kitchen row can fail only on its profile name.
  const std::string valid = R"({"profile":{"a":1}})";
  // The profile has to be an object: a string, an array and a missing member get the same answer.
  // So does an array around an otherwise good body, as the outer value must be an object too.
  const std::vector<Case> cases = {
      {"POST", "/Radazar/Settings/Profile/kitchen", valid, 400,
       R"({"error":"Invalid profile: kitchen"})"},
      {"POST", "/Radazar/Settings/Profile/tv", R"({"profile":"dark"})", 400,
       R"({"error":"Profile settings are required"})"},
      {"POST", "/Radazar/Settings/Profile/tv", R"({"profile":[1]})", 400,
       R"({"error":"Profile settings are required"})"},
      {"POST", "/Radazar/Settings/Profile/tv", R"([{"profile":{}}])", 400,
       R"({"error":"Profile settings are required"})"},
      {"POST", "/Radazar/Settings/Profile/tv", R"({"clientId":"x"})", 400,
       R"({"error":"Profile settings are required"})"},
      {"DELETE", "/Radazar/Settings/Profile/Global", "", 400,
       R"({"error":"Can't delete the global profile. Use DELETE /Radazar/Settings to remove all settings."})"},
      {"DELETE", "/Radazar/Settings/Profile/phone", "", 400,
       R"({"error":"Invalid profile: phone"})"},
      {"GET", "/Radazar/Settings/Resolved/phone", "", 400,
       R"({"error":"Invalid profile: phone. Valid profiles: global, desktop, mobile, tv"})"},
  };
  for (const auto& c : cases) {
    // Several rows share one target, so the trace needs the body as well to tell which row failed.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto r = rig.device("tv1", c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The JSON reader's refusals come first, their plain text in the server's error body.
  const auto not_json = rig.device("tv1", "POST", "/Radazar/Settings/Profile/kitchen", "{oops");
  // The profile name kitchen is wrong here too, yet the parse error is what comes back. Only the
  // start is compared, leaving out the rest of the message.
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with(
      R"({"error":{"code":"bad_request","message":"Failed to parse the request body as JSON)"))
      << not_json.body;
  const auto untyped =
      rig.request("POST", "/Radazar/Settings/Profile/tv", {JellyfinRig::auth("")}, valid);
  EXPECT_EQ(untyped.status, 415);
  // None of the refused saves above may leave a document behind, not even an empty one.
  EXPECT_FALSE(rig.hub->settings_sync().envelope());

  const auto ping = rig.json_of(rig.device("tv1", "GET", "/Radazar/Ping"));
  EXPECT_EQ(ping["installed"], true);
  EXPECT_EQ(ping["version"], "1.0.5");
  EXPECT_EQ(ping["serverName"], "Vorelan");
  EXPECT_EQ(ping["settingsSyncEnabled"], true);
  EXPECT_EQ(ping["tmdbAvailable"], false);
  // The exact count makes a member added to or dropped from the ping answer show up here.
  EXPECT_EQ(ping.size(), 15u);
}

TEST(ClientSettings, BodiesAndDocumentsStopAtOneMebibyte) {
  SettingsRig rig;
  // The text around the padding takes 20 bytes, so a pad of kMaxDocumentBytes gives a body 20
  // bytes longer than that.
  const auto body_of = [](std::size_t pad) {
    return R"({"profile":{"p":")" + std::string(pad, 'a') + R"("}})";
  };
  // A body beyond 1 MiB is not read at all.
  const auto huge = rig.device("tv1", "POST", "/Radazar/Settings/Profile/tv",
                               body_of(settings_sync::kMaxDocumentBytes));
  EXPECT_EQ(huge.status, 413);
  EXPECT_FALSE(rig.hub->settings_sync().envelope());

  // Two saves that fit one by one but not together: the second is refused whole.
  ASSERT_EQ(rig.device("tv1", "POST", "/Radazar/Settings/Profile/tv", body_of(600000)).status, 200);
  // Each body is 600,020 bytes and fits in 1,048,576, but the two pads alone come to 1,200,000.
  // The limit therefore holds for the merged document, not just for the request.
  const auto over =
      rig.device("phone1", "POST", "/Radazar/Settings/Profile/mobile", body_of(600000));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"Settings are too large"})");
  // The first save must survive the refusal: the envelope is still there, without the mobile
  // profile.
  EXPECT_FALSE(rig.hub->settings_sync().envelope()->contains("mobile"));
}

TEST(ClientSettings, TheStreamTellsTheOtherDeviceAtOnce) {
  SettingsRig rig;
  // The phone's answer stays open, so a raw client holds it while rig.device() carries the other
  // requests.
  server::testing::RawClient phone(rig.server.port);
  phone.send("GET /Radazar/Settings/Stream HTTP/1.1\r\nHost: 127.0.0.1:" +
             std::to_string(rig.server.port) + "\r\n" + JellyfinRig::auth("", "phone1") +
             "\r\n\r\n");
  std::string seen;
  // Waiting for the greeting puts the subscription before the save. Without it the save could come
  // first and its notice would never reach the phone.
  ASSERT_TRUE(read_until_seen(phone, seen, ": connected\n\n", 1)) << seen;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos) << seen;
  EXPECT_NE(seen.find("no-cache"), std::string::npos) << seen;
  EXPECT_EQ(count_of(seen, kUpdate), 0u);

  ASSERT_EQ(rig.device("tv1", "POST", "/Radazar/Settings/Profile/tv",
                       R"({"profile":{"hiddenNextUpSeries":"{\"a\":\"1\"}"}})")
                .status,
            200);
  ASSERT_TRUE(read_until_seen(phone, seen, kUpdate, 1)) << seen;

  // Resolving records baselines but tells nobody; the delete after it does.
  ASSERT_EQ(rig.device("tv1", "GET", "/Radazar/Settings/Resolved/tv").status, 200);
  ASSERT_EQ(rig.device("tv1", "DELETE", "/Radazar/Settings").status, 200);
  ASSERT_TRUE(read_until_seen(phone, seen, kUpdate, 2)) << seen;
  // One update is from the save and one from the delete; a notice from the resolve would add a
  // third to the stream.
  EXPECT_EQ(count_of(seen, kUpdate), 2u);
}

TEST(ClientSettings, ARestartKeepsTheSettingsAndSetsADamagedFileAside) {
  // This folder is declared outside the block, so it outlives the rig and its hub.
  core::testing::TempDir kept{"keel-jf-settings-"};
  const auto file = kept / "radazar_settings.json";
  {
    SettingsRig rig;
    ASSERT_EQ(rig.device("tv1", "POST", "/Radazar/Settings/Profile/desktop",
                         R"({"profile":{"zoom":1.5}})")
                  .status,
              200);
    const auto saved = rig.hub->settings_sync().envelope();
    // The same data folder after a restart.
    plex::PlexHub again(rig.dir / "plex.json", "Srv", "pc");
    // The second hub opens the folder while the first still runs, so it can know the settings only
    // from the file. The save must therefore be on disk by the time its request is answered.
    EXPECT_EQ(again.settings_sync().envelope(), saved);
    struct stat st {};
    ASSERT_EQ(::stat((rig.dir / "radazar_settings.json").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::copy_file(rig.dir / "radazar_settings.json", file);
  }
  // A damaged file starts an empty store and is kept under another name.
  kept.write_file("radazar_settings.json", "{\"tv\": {");
  // The hub is given the path of plex.json and finds the settings file beside it.
  plex::PlexHub damaged(kept / "plex.json", "Srv", "pc");
  EXPECT_FALSE(damaged.settings_sync().envelope());
  EXPECT_EQ(core::testing::slurp(kept / "radazar_settings.json.bad"), "{\"tv\": {");
  // Created shows that nothing of the damaged document was taken over, and the check after it that
  // a new save leaves the set-aside copy alone.
  EXPECT_EQ(damaged.settings_sync().save_profile("tv", {{"x", 1}}, "dev"),
            settings_sync::SaveOutcome::Created);
  EXPECT_EQ(core::testing::slurp(kept / "radazar_settings.json.bad"), "{\"tv\": {");
}

TEST(SettingsEvents, ConnectedThenUpdatesLagsAndHeartbeats) {
  using settings_sync::Changed;
  core::BroadcastSender<Changed> changes(16);
  core::StopSignal stop;
  // The subscription is made before anything is sent, so no notice is missed. The short heartbeat
  // of 20 ms lets the test see a quiet stream quickly.
  auto body =
      settings_sync::settings_events(changes.subscribe(), stop, std::chrono::milliseconds(20));
  boost::asio::io_context io;
  // Each call runs the body for one piece. A failed piece becomes the word "failed", which no
  // expected text equals.
  const auto next = [&] {
    return core::testing::run_co(io, [&]() -> boost::asio::awaitable<std::string> {
      auto piece = co_await body->next();
      co_return piece ? std::string(*piece) : std::string("failed");
    }());
  };
  EXPECT_EQ(next(), ": connected\n\n");
  EXPECT_EQ(next(), ": heartbeat\n\n");
  changes.send(Changed{});
  EXPECT_EQ(next(), kUpdate);
  // Twenty notices overflow the sixteen kept: the lag is one more update, then the rest.
  for (int i = 0; i < 20; ++i) changes.send(Changed{});
  std::size_t updates = 0;
  // Of twenty notices the four oldest are lost; the lag gives one update and the sixteen kept give
  // one each, 17 in all. The heartbeat after them shows that the queue is empty.
  for (int i = 0; i < 17; ++i) updates += next() == kUpdate;
  EXPECT_EQ(updates, 17u);
  EXPECT_EQ(next(), ": heartbeat\n\n");
  stop.stop();
  // A stop ends the body with an empty piece, not with an error.
  EXPECT_EQ(next(), "");
}

}  // namespace
}  // namespace keel::server::jellyfin::testing
