/*
 * Runs the window's Plex and Jellyfin commands as coroutines on the test server's runtime and
 * checks the result from outside: over HTTP status requests, in the notices and refresh count of
 * the shared host state, and in the requests the fakes recorded. The fixture points one hub at the
 * loopback fakes and installs the same hub in the server, so a command and a status request see
 * the same link state. Linking with a code has two stages: the command returns once the code is
 * pending, then a poll goes on until the fake approves it. Tests therefore change the fake and
 * wait with `eventually`. The two discovery tests need no server and build a hub of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "keel/core/json.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/tasks/source_link_tasks.hpp"
#include "plex/fake_plex.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_jellyfin.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

// The window's linking commands against the fake Plex account service, Plex Media Servers and
// Jellyfin server over loopback, with the link state read back from the server's own status
// endpoints.
namespace keel::gui::tasks {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using core::testing::eventually;
using server::plex::HubState;
using server::plex::PlexError;
using server::testing::answer;
using server::testing::DiscoveryResponder;
using server::testing::FakeJellyfin;
using server::testing::FakePeer;
using server::testing::PeerRequest;
using server::testing::RawClient;
using server::testing::TestServer;
using namespace std::chrono_literals;

// The Plex account service: PINs (approved once `approve` says so), the account and its
// devices.
class Account {
 public:
  // Atomic, like `pin_status`, because the test thread changes it while a poll may be asking. The
  // handler cannot run on the test thread, which blocks inside the fixture's `plex` until the
  // command ends.
  std::atomic<bool> approve{false};
  // Any value other than 201 makes the PIN request fail with that status and an empty body.
  std::atomic<int> pin_status{201};
  // JSON text pasted in unquoted, so it must be a number such as `3601`. Unset, the field is
  // missing from the answer.
  std::optional<std::string> expires_in;
  // The whole JSON array of devices. Neither this nor `expires_in` is atomic, so a test sets them
  // before the command that leads to the requests reading them.
  std::string resources = "[]";

  std::string base() const { return peer_.base(); }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }

 private:
  // Plays both halves of the PIN exchange: POST creates PIN 7, and the poll then asks for that PIN
  // by its number. Targets not listed here get a 404.
  std::optional<std::string> handle(const PeerRequest& r) {
    if (r.method == "POST" && r.target == "/api/v2/pins") {
      if (pin_status != 201) return answer(pin_status, "Service Unavailable", "");
      // The object stays open so that the lifetime can be added before the closing brace. With
      // `3601` the body becomes {"id":7,"code":"PIN-7","expiresIn":3601}.
      std::string body = R"({"id":7,"code":"PIN-7")";
      if (expires_in) body += R"(,"expiresIn":)" + *expires_in;
      return answer(201, "Created", body + "}");
    }
    if (r.target == "/api/v2/pins/7") {
      // Approval shows only as the added `authToken`; the status is 200 either way, so the poll
      // must look at the body.
      return answer(200, "OK",
                    approve ? R"({"id":7,"code":"PIN-7","authToken":"acct-secret"})"
                            : R"({"id":7,"code":"PIN-7"})");
    }
    if (r.target == "/api/v2/user") return answer(200, "OK", R"({"username":"kim"})");
    // Matched by prefix, so a query string after the path makes no difference.
    if (r.target.starts_with("/api/v2/resources")) return answer(200, "OK", resources);
    return answer(404, "Not Found", "");
  }
  // Declared last: the handler reads the members above, which are therefore built before the peer
  // starts and destroyed after it.
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

// One entry for `Account::resources`. The id serves as the machine id and as the end of the name,
// so "O1" is named "Srv O1", and the only connection leads to the given fake.
std::string resource(std::string_view id, const FakePeer& pms, bool owned) {
  return R"({"name":"Srv )" + std::string(id) + R"(","clientIdentifier":")" + std::string(id) +
         R"(","provides":"server","owned":)" + (owned ? "true" : "false") +
         R"(,"accessToken":"pms-secret","connections":[{"uri":")" + pms.base() +
         R"(","local":true}]})";
}

// The fakes are declared before `server_`, and members are destroyed in reverse order, so they are
// still there while the server shuts down. Keep that order when adding members.
class SourceLinking : public ::testing::Test {
 protected:
  // Runs after all members are built, so the fakes' addresses and ports are known by the time they
  // go into the hub's seams.
  SourceLinking() {
    auto seams = server::plex::testing::test_seams(clock_, account_.base(), account_.base(),
                                                   server::plex::testing::closed_address());
    // The PIN poll rests on a real timer and leaves the clock alone: a code waits until the
    // test approves it.
    seams.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> {
      // The requested duration is ignored: each rest takes 5 ms of real time, so an approval is
      // noticed quickly even though the manual clock stands still.
      asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
    };
    seams.jellyfin.quick_connect_poll = 5ms;
    // The discovery probe goes to the loopback responder only, so real servers on the network
    // cannot affect the result.
    seams.jellyfin.discovery.target_address = "127.0.0.1";
    seams.jellyfin.discovery.target_port = discovery_.port();
    seams.jellyfin.discovery.listen_time = 300ms;
    seams.jellyfin.discovery.this_pc = jellyfin_.base();
    hub_ =
        std::make_shared<server::plex::PlexHub>(dir_ / "plex.json", "Srv", "pc", std::move(seams));
    // The status endpoints read the hub from the server's state; without this line they would not
    // see what the commands do.
    server_.state->plex = hub_;
  }

  // Runs the task on the server's runtime to its end (poll tasks it starts go on there).
  void plex(UiCommand command) {
    // `get()` blocks the test thread until the coroutine ends and rethrows what it threw, so a
    // failing command fails the test at the call.
    asio::co_spawn(server_.io, plex_command(shared_, hub_, std::move(command)), asio::use_future)
        .get();
  }
  void jellyfin(UiCommand command) {
    asio::co_spawn(server_.io, jellyfin_command(shared_, hub_->jellyfin(), std::move(command)),
                   asio::use_future)
        .get();
  }

  // Asks over a fresh connection each time. A status other than 200 is recorded as a failure
  // without stopping the test, and a body that does not parse becomes a default value.
  json::Value status(std::string_view path) {
    RawClient c(server_.port);
    c.send("GET " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value_or(json::Value());
  }
  json::Value plex_status() { return status("/v1/plex/status"); }
  json::Value jellyfin_status() { return status("/v1/jellyfin-source/status"); }

  // Keeps the order of the list; the tests take `back()` as the newest notice.
  std::vector<std::string> notice_texts() const {
    std::vector<std::string> out;
    for (const auto& n : shared_->notices().list()) out.push_back(n.text);
    return out;
  }

  core::testing::TempDir dir_;
  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  Account account_;
  FakeJellyfin jellyfin_;
  DiscoveryResponder discovery_{{}};
  TestServer server_;
  std::shared_ptr<server::plex::PlexHub> hub_;
  // Atomic because the host state's callback can run on the server's runtime while the test thread
  // reads the count.
  std::atomic<int> repaints_{0};
  std::shared_ptr<HostShared> shared_ =
      std::make_shared<HostShared>(core::AppPaths::below_home("/h"),
                                   std::make_shared<core::Settings>(), [this] { ++repaints_; });
};

TEST_F(SourceLinking, PlexPinLinksChoosesAServerAndUnlinks) {
  FakePeer owned(server::plex::testing::media_server("O1"));
  FakePeer other(server::plex::testing::media_server("S2"));
  // The server that is not owned comes first, so the choice of O1 below cannot come from its place
  // in the list.
  account_.resources = "[" + resource("S2", other, false) + "," + resource("O1", owned, true) + "]";

  plex(cmd::LinkPlex{});
  // The code waits for the user; the server reports it with its lifetime.
  auto pending = plex_status();
  EXPECT_EQ(pending["linking"]["code"], "PIN-7");
  // The fake gave no `expiresIn`, so 900 seconds is the hub's own default. The manual clock does
  // not move, which makes the exact comparison possible.
  EXPECT_EQ(pending["linking"]["expires_sec"], 900);
  EXPECT_EQ(pending["linked"], false);
  EXPECT_TRUE(notice_texts().empty());
  EXPECT_EQ(shared_->sources_refresh().get(), 1u);
  EXPECT_FALSE(shared_->source_task_running());
  EXPECT_GT(repaints_.load(), 0);

  account_.approve = true;
  // The poll sees the approval on the runtime some time after the flag is set, so the test has to
  // wait for the link.
  ASSERT_TRUE(eventually([&] { return plex_status()["linked"] == true; }));
  auto linked = plex_status();
  EXPECT_EQ(linked["account"], "kim");
  EXPECT_EQ(linked["server"]["machine_id"], "O1");
  EXPECT_EQ(linked["server"]["reachable"], true);
  EXPECT_EQ(linked["servers"].size(), 2u);

  plex(cmd::ChoosePlexServer{"S2"});
  EXPECT_EQ(plex_status()["server"]["machine_id"], "S2");
  // The choice must reach the file as well as the memory: the address of the chosen server is in
  // the saved JSON.
  EXPECT_NE(core::testing::slurp(dir_ / "plex.json").find(other.base()), std::string::npos);
  EXPECT_TRUE(notice_texts().empty());

  // Machine ids are compared exactly.
  plex(cmd::ChoosePlexServer{"o1"});
  // Comparing the whole list also proves that the successful steps before this one left no notice.
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"Plex: No such Plex server."});
  // A refused choice leaves the earlier one in force.
  EXPECT_EQ(plex_status()["server"]["machine_id"], "S2");

  plex(cmd::UnlinkPlex{});
  auto unlinked = plex_status();
  EXPECT_EQ(unlinked["linked"], false);
  EXPECT_TRUE(unlinked["account"].is_null());
  // The exact count makes a missing refresh fail the test as well as a superfluous one.
  EXPECT_EQ(shared_->sources_refresh().get(), 4u);
}

TEST_F(SourceLinking, PlexFailuresBecomeOneNoticeAndKeepTheEarlierCode) {
  // Nothing is linked yet, so the choice fails before any server can be looked up.
  plex(cmd::ChoosePlexServer{"O1"});
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"Plex: " + PlexError::not_linked().text()});

  plex(cmd::LinkPlex{});
  // Set only after the first command has its code, so that just the second PIN request fails. The
  // pending code must survive that failure.
  account_.pin_status = 503;
  plex(cmd::LinkPlex{});
  EXPECT_EQ(notice_texts().back(), "Plex: " + PlexError::status_of(503).text());
  EXPECT_EQ(plex_status()["linking"]["code"], "PIN-7");
}

TEST_F(SourceLinking, APinLifetimeBeyondAnHourIsCutToAnHour) {
  // The first value fits in 64 bits as seconds, but a thousand times it does not, so it has to be
  // cut before it is turned into milliseconds. The second is one second over the limit.
  for (const std::string lifetime : {"99999999999999999", "3601"}) {
    account_.expires_in = lifetime;
    plex(cmd::LinkPlex{});
    EXPECT_EQ(plex_status()["linking"]["expires_sec"], 3600) << lifetime;
    // The deadline is read through `with_state` because the poll started by the command shares
    // this state on the runtime.
    const auto deadline = hub_->with_state([](HubState& s) { return s.linking->expires_at; });
    // 3600 s are 3,600,000 ms, counted from a clock that has not moved since the command ran.
    EXPECT_EQ(deadline, clock_->monotonic_ms() + 3'600'000) << lifetime;
  }
}

TEST_F(SourceLinking, JellyfinPasswordSignInLinksAndUnlinks) {
  // Capturing starts before the sign-in, so the checks below cover all that it logs.
  core::testing::CapturedLog log;
  // The slash at the end is deliberate: the status below must give the address without it.
  jellyfin(cmd::LinkJellyfin{jellyfin_.base() + "/", FakeJellyfin::kUser, FakeJellyfin::kPassword});
  EXPECT_TRUE(notice_texts().empty());
  auto linked = jellyfin_status();
  EXPECT_EQ(linked["linked"], true);
  EXPECT_EQ(linked["account"], "Kim");
  EXPECT_EQ(linked["server"]["name"], "Den");
  EXPECT_EQ(linked["server"]["address"], jellyfin_.base());
  // The password went in the request body only; neither it nor the token is logged.
  const auto sent = jellyfin_.requests_to("/Users/AuthenticateByName");
  // Stops the test here if the count is wrong, since `sent[0]` is read next.
  ASSERT_EQ(sent.size(), 1u);
  // The password contains a quote, which JSON escapes with a backslash, so the body holds pa\"ss
  // word. The log is searched for the unescaped form.
  EXPECT_NE(sent[0].body.find("pa\\\"ss word"), std::string::npos);
  EXPECT_EQ(log.text().find("pa\"ss"), std::string::npos);
  EXPECT_EQ(log.text().find(FakeJellyfin::kToken), std::string::npos);

  jellyfin(cmd::UnlinkJellyfin{});
  EXPECT_EQ(jellyfin_status()["linked"], false);
  EXPECT_EQ(shared_->sources_refresh().get(), 2u);
}

TEST_F(SourceLinking, JellyfinRefusalsSayWhy) {
  // `script` alters the fake's default behaviour for one case, and `notice` is the full text the
  // user should see.
  struct Case {
    const char* name;
    std::function<void(FakeJellyfin::Script&)> script;
    std::string password;
    std::string notice;
  };
  // The wrong password needs no script, because the fake checks it by itself. The last case sends
  // the right password, so its refusal can only come from the changed public info.
  const std::vector<Case> cases = {
      {"wrong password", [](FakeJellyfin::Script&) {}, "nope",
       "Jellyfin: Jellyfin did not accept that name and password."},
      {"server error", [](FakeJellyfin::Script& s) { s.auth_status = 500; }, "x",
       "Jellyfin: Jellyfin refused the sign-in (500 Internal Server Error)."},
      {"a Vorelan Server",
       [](FakeJellyfin::Script& s) { s.public_info = R"({"Id":"766F726C0011","ServerName":"V"})"; },
       FakeJellyfin::kPassword,
       "Jellyfin: That address is a Vorelan Server, not a Jellyfin server."},
  };
  for (const auto& c : cases) {
    jellyfin_.change([&](FakeJellyfin::Script& s) {
      // Back to the defaults first; otherwise the status 500 of one case would carry over into the
      // next.
      s = {};
      c.script(s);
    });
    jellyfin(cmd::LinkJellyfin{jellyfin_.base(), FakeJellyfin::kUser, c.password});
    // Notices pile up from case to case, so only the newest belongs to this one.
    EXPECT_EQ(notice_texts().back(), c.notice) << c.name;
    EXPECT_EQ(jellyfin_status()["linked"], false) << c.name;
  }
  // A scheme without a host is refused as an address.
  jellyfin(cmd::LinkJellyfin{"http://", "kim", "x"});
  EXPECT_EQ(notice_texts().back(), "Jellyfin: That is not a server address.");
  // None of the refused attempts may leave a link file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jellyfin_source.json"));
}

TEST_F(SourceLinking, QuickConnectShowsTheCodeUntilApprovedThenLinks) {
  // The first attempt is refused, which must leave a notice and no pending code. The same fake
  // then allows the second.
  jellyfin_.change([](FakeJellyfin::Script& s) { s.initiate_status = 403; });
  jellyfin(cmd::QuickConnectJellyfin{jellyfin_.base()});
  EXPECT_EQ(notice_texts().back(),
            "Jellyfin: Quick Connect is off on that Jellyfin server; sign in with a name and "
            "password.");
  EXPECT_TRUE(jellyfin_status()["linking"].is_null());

  jellyfin_.change([](FakeJellyfin::Script& s) { s.initiate_status = 200; });
  core::testing::CapturedLog log;
  jellyfin(cmd::QuickConnectJellyfin{jellyfin_.base()});
  auto pending = jellyfin_status();
  EXPECT_EQ(pending["linking"]["code"], "614 283");
  EXPECT_EQ(pending["linking"]["expires_sec"], 600);
  // The secret travels percent-encoded in the poll's query.
  ASSERT_TRUE(eventually([&] { return !jellyfin_.requests_to("/QuickConnect/Connect").empty(); }));
  // The secret is `s3/cr et+`: the slash becomes %2F, the space %20 and the plus %2B. A bare plus
  // could be read as a space in a query.
  EXPECT_EQ(jellyfin_.requests_to("/QuickConnect/Connect")[0].target,
            "/QuickConnect/Connect?secret=s3%2Fcr%20et%2B");

  // From here the poll's next question is answered with an approval, and the hub finishes the link
  // without a further command.
  jellyfin_.change([](FakeJellyfin::Script& s) { s.connect_answer = R"({"Authenticated":true})"; });
  ASSERT_TRUE(eventually([&] { return jellyfin_status()["linked"] == true; }));
  EXPECT_TRUE(jellyfin_status()["linking"].is_null());
  EXPECT_EQ(log.text().find("s3/cr"), std::string::npos);
  // Both spellings are searched for, since a logged request target would hold the encoded one.
  EXPECT_EQ(log.text().find("s3%2Fcr"), std::string::npos);
  EXPECT_EQ(log.text().find(FakeJellyfin::kToken), std::string::npos);
}

TEST_F(SourceLinking, QuickConnectCancelForgetsTheCode) {
  jellyfin(cmd::QuickConnectJellyfin{jellyfin_.base()});
  EXPECT_EQ(jellyfin_status()["linking"]["code"], "614 283");
  // Unlinking doubles as cancelling: no account is linked yet, and the pending code is what it
  // removes.
  jellyfin(cmd::UnlinkJellyfin{});
  EXPECT_TRUE(jellyfin_status()["linking"].is_null());
  EXPECT_EQ(jellyfin_status()["linked"], false);
}

TEST(SourceDiscovery, FoundServersReplaceTheListWithThisPcFirst) {
  FakeJellyfin local;
  // Builds one discovery reply; the name is the same in each, so rows differ only by id and
  // address.
  const auto row = [](std::string_view id, std::string_view address) {
    return R"({"Id":")" + std::string(id) + R"(","Name":"Attic","Address":")" +
           std::string(address) + "\"}";
  };
  // The first two replies differ only in trailing slashes and become one row. The third is left
  // out of the result and the fourth does not parse. The last repeats the address of this PC,
  // which must still appear only once, under the name "Den" that the reply does not carry.
  DiscoveryResponder responder({row("a1", "http://10.0.0.5:8096//"),
                                row("a2", "http://10.0.0.5:8096"),
                                row("766F726CAB", "http://10.0.0.9:8096"), "not json",
                                R"({"Id":"a3","Address":")" + local.base() + "\"}"});
  server::plex::HubSeams seams;
  seams.jellyfin.discovery.target_address = "127.0.0.1";
  seams.jellyfin.discovery.target_port = responder.port();
  seams.jellyfin.discovery.listen_time = 300ms;
  seams.jellyfin.discovery.this_pc = local.base();
  auto hub = std::make_shared<server::plex::PlexHub>(std::nullopt, "Srv", "pc", std::move(seams));
  auto shared = std::make_shared<HostShared>(core::AppPaths::below_home("/h"),
                                             std::make_shared<core::Settings>(), nullptr);
  // An older result is put in first, so the test can tell replacing the list from adding to it.
  shared->set_found_jellyfin({{"Old", "http://old:8096"}});

  core::testing::run_co(jellyfin_command(shared, hub->jellyfin(), cmd::FindJellyfin{}));
  EXPECT_EQ(shared->found_jellyfin(),
            (std::vector<FoundServer>{{"Den", local.base()}, {"Attic", "http://10.0.0.5:8096"}}));
  EXPECT_TRUE(shared->notices().list().empty());
}

TEST(SourceDiscovery, NoAnswerEmptiesTheListWithANotice) {
  server::plex::HubSeams seams;
  seams.jellyfin.discovery.target_address = "127.0.0.1";
  // A free port, so the probe finds no responder and the full listening time of 100 ms passes.
  seams.jellyfin.discovery.target_port = core::testing::free_port();
  seams.jellyfin.discovery.listen_time = 100ms;
  // The local server has to be absent too, or it would be listed without any reply.
  seams.jellyfin.discovery.this_pc = server::plex::testing::closed_address();
  auto hub = std::make_shared<server::plex::PlexHub>(std::nullopt, "Srv", "pc", std::move(seams));
  auto shared = std::make_shared<HostShared>(core::AppPaths::below_home("/h"),
                                             std::make_shared<core::Settings>(), nullptr);
  shared->set_found_jellyfin({{"Old", "http://old:8096"}});

  core::testing::run_co(jellyfin_command(shared, hub->jellyfin(), cmd::FindJellyfin{}));
  // The old entry must go even when nothing was found, so the list never shows servers from an
  // earlier search.
  EXPECT_TRUE(shared->found_jellyfin().empty());
  ASSERT_EQ(shared->notices().list().size(), 1u);
  EXPECT_EQ(shared->notices().list()[0].text,
            "No Jellyfin server answered on this network. Type its address instead.");
  // An empty search is reported as information and not as an error.
  EXPECT_EQ(shared->notices().list()[0].kind, NoticeKind::Info);
}

}  // namespace
}  // namespace keel::gui::tasks
