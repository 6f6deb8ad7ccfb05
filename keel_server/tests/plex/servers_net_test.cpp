/*
 * Covers how a hub finds its saved Plex Media Server again, and to which addresses it gives the
 * token. When the saved address does not answer, the hub asks the account service for its server
 * list, asks candidate addresses for "/identity" without a token, and saves the one that names the
 * right machine id. The Finding fixture joins a hub, a clock moved by hand and a fake account
 * service; make_hub has to run before save or send, as hub_ starts out null. Results are read from
 * the hub's state, the captured log and the requests that the fake peers recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fake_plex.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "support/files.hpp"

namespace keel::server::plex {
namespace {

using namespace testing;
using core::testing::CapturedLog;
using core::testing::ManualClock;
using core::testing::TempDir;

// Builds one entry of the server list as raw JSON. Whatever is passed as extra is spliced in after
// a complete field, so it has to begin with a comma; connections is a comma-separated run of
// objects and may be empty.
std::string resource(std::string_view id, bool owned, std::string_view connections,
                     std::string_view extra = {}) {
  return R"({"name":"Srv )" + std::string(id) + R"(","clientIdentifier":")" + std::string(id) +
         R"(","provides":"server","owned":)" + (owned ? "true" : "false") + std::string(extra) +
         R"(,"connections":[)" + std::string(connections) + "]}";
}

std::string connection(std::string_view uri, bool local = true) {
  return R"({"uri":")" + std::string(uri) + R"(","local":)" + (local ? "true" : "false") +
         R"(,"relay":false})";
}

// The account service's device list, changeable while a test runs.
class AccountService {
 public:
  // Status and body change under one lock, so a request cannot meet the new status together with
  // the old body.
  void set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The number of listings asked for, which tests use as the number of searches made. starts_with
  // gives a bool that adds 0 or 1.
  std::size_t lists() const {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.target.starts_with("/api/v2/resources");
    return n;
  }
  const FakePeer& peer() const { return peer_; }
  std::string base() const { return peer_.base(); }

 private:
  std::optional<std::string> handle(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    // The query is compared as well, so a listing asked with other parameters gets a 404.
    if (r.target != "/api/v2/resources?includeHttps=1&includeRelay=0") {
      return answer(404, "Not Found", "");
    }
    return answer(status_, status_ == 200 ? "OK" : "Internal Server Error", body_);
  }

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  // Declared last because its handler uses the three members above: they exist before the peer can
  // call it, and the peer is destroyed before they are.
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

// Copies the ids out while the state is held, so the result does not refer into the hub.
std::vector<std::string> listed_ids(PlexHub& hub) {
  return hub.with_state([](HubState& s) {
    std::vector<std::string> ids;
    for (const auto& c : s.servers) ids.push_back(c.machine_id);
    return ids;
  });
}

// Tells whether a request for this exact target, query included, carried a token; the overload
// below looks at any target.
bool any_token(const FakePeer& peer, std::string_view target) {
  for (const auto& r : peer.requests()) {
    if (r.target == target && r.header("x-plex-token")) return true;
  }
  return false;
}

bool any_token(const FakePeer& peer) {
  for (const auto& r : peer.requests()) {
    if (r.header("x-plex-token")) return true;
  }
  return false;
}

class Finding : public ::testing::Test {
 protected:
  // loopback is the address tried when the saved one fails and the list offers nothing better. An
  // empty clients means the fake account service; a closed address there makes the listing fail
  // while account_ keeps running. Calling this again replaces the hub, and with it the saved
  // server and the memory of the last search.
  void make_hub(std::string loopback, std::optional<std::filesystem::path> path = std::nullopt,
                std::string clients = {}) {
    hub_ = std::make_shared<PlexHub>(
        std::move(path), "Srv", "pc",
        test_seams(clock_, account_.base(), clients.empty() ? account_.base() : clients,
                   std::move(loopback)));
  }
  // Replaces the whole saved server, with the machine id fixed to m1. A second call stands for a
  // server saved at another address.
  void save(std::string base, std::string token = "old-token") {
    hub_->with_state([&](HubState& s) {
      s.token = "acct";
      s.server = SavedServer{"m1", "Den", std::move(base), std::move(token), "1.0"};
    });
  }
  // Gives the status of any HTTP answer, a 401 too, as a value. An error means that no answer
  // came.
  tl::expected<unsigned, PlexError> send(std::string method, std::string path) {
    auto got = run_co(hub_->pms_send(std::move(method), std::move(path)));
    if (!got) return tl::make_unexpected(got.error());
    return got->status;
  }

  // Shared with each hub made in the test, so advance() moves the time between searches without
  // waiting.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  AccountService account_;
  std::shared_ptr<PlexHub> hub_;
};

TEST_F(Finding, ServerListPutsOwnedFirstAndKeepsTheOldListWhenAListingFails) {
  make_hub(closed_address());
  // Owned and shared servers alternate on purpose: the result O1, O2, S1, S2 shows that owned ones
  // move to the front and that each group keeps the order of the list. The entry that provides
  // only "client" is left out.
  account_.set(200, "[" + resource("S1", false, "") + "," + resource("O1", true, "") + "," +
                        resource("S2", false, "") + "," + resource("O2", true, "") +
                        R"(,{"name":"Phone","clientIdentifier":"p","provides":"client"}])");
  ASSERT_TRUE(run_co(hub_->servers("acct")));
  EXPECT_EQ(listed_ids(*hub_), (std::vector<std::string>{"O1", "O2", "S1", "S2"}));
  const auto seen = account_.peer().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-plex-token"), "acct");

  // An error status and cut-off JSON both have to leave the earlier list in place, as the last
  // check shows.
  account_.set(500, "");
  EXPECT_EQ(run_co(hub_->servers("acct")).error(), PlexError::status_of(500));
  account_.set(200, R"([{"name":)");
  EXPECT_EQ(run_co(hub_->servers("acct")).error(), PlexError::unreadable());
  EXPECT_EQ(listed_ids(*hub_), (std::vector<std::string>{"O1", "O2", "S1", "S2"}));
}

TEST_F(Finding, ProbeSkipsStrangersAndSlowAddressesAndSendsNoToken) {
  FakePeer other(media_server("someone-else"));
  FakePeer slow(media_server("m1", "1.40", std::chrono::milliseconds(700)));
  FakePeer right(media_server("m1", std::nullopt));
  // The stranger is the loopback default as well as a candidate address, yet it gets a single
  // request.
  make_hub(other.base());
  hub_->with_state([](HubState& s) {
    s.token = "acct";
    s.message = "Plex Media Server on Den did not answer.";
  });
  // The one address that fits comes last and ends in two slashes, which are trimmed before it is
  // saved. Its peer reports no version, so the "1.2" given here is kept.
  ServerCandidate c{
      "m1",         "Den",
      "pms-secret", {other.base(), slow.base(), closed_address(), right.base() + "//"},
      "1.2",        true};
  ASSERT_TRUE(run_co(hub_->try_connections(c)));
  EXPECT_EQ(hub_->pms().value(), (SavedServer{"m1", "Den", right.base(), "pms-secret", "1.2"}));
  // Finding the server clears the message left by an earlier failure.
  EXPECT_FALSE(hub_->with_state([](HubState& s) { return s.message; }));
  for (const FakePeer* p : {&other, &slow, &right}) {
    EXPECT_EQ(p->requests().size(), 1u);
    EXPECT_FALSE(any_token(*p, "/identity"));
  }

  // The identity answer's version wins over the list's.
  FakePeer versioned(media_server("m2", "1.41.0"));
  ASSERT_TRUE(
      run_co(hub_->try_connections({"m2", "Attic", "t2", {versioned.base()}, "1.2", false})));
  EXPECT_EQ(hub_->pms()->version, "1.41.0");
  EXPECT_EQ(hub_->pms()->base_url, versioned.base());

  // Nobody answers as the server: the saved one stays.
  auto failed = run_co(hub_->try_connections({"m3", "NAS", "t3", {closed_address()}, {}, true}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Plex Media Server on NAS did not answer.");
  EXPECT_EQ(hub_->pms()->machine_id, "m2");
}

TEST_F(Finding, MovedServerIsFoundAtItsNewAddressSavedAndAsked) {
  TempDir dir;
  FakePeer moved(media_server("m1", "1.41", {}, [](const PeerRequest& r) {
    // Other tokens get a 401, so the 200 below shows that the repeated request used the token from
    // the server list and not the saved "old-token".
    if (r.target == "/library/sections" && r.header("x-plex-token") == "fresh") {
      return ok_json(R"({"MediaContainer":{}})");
    }
    return answer(401, "Unauthorized", "");
  }));
  make_hub(closed_address(), dir / "plex.json");
  const std::string old_base = closed_address();
  save(old_base);
  account_.set(
      200, "[" + resource("m1", true, connection(moved.base()), R"(,"accessToken":"fresh")") + "]");
  CapturedLog log;
  ASSERT_EQ(send("GET", "/library/sections").value(), 200u);
  EXPECT_NE(log.text().find("found Plex Media Server at a new address from=" + old_base +
                            " to=" + moved.base()),
            std::string::npos);
  // Each part has its own source: the name and token come from the list, the address from the
  // probe that succeeded, and the version from the "/identity" answer.
  EXPECT_EQ(hub_->pms().value(), (SavedServer{"m1", "Srv m1", moved.base(), "fresh", "1.41"}));
  // The new address has to reach the file as well as the state in memory.
  const std::string file = keel::server::testing::slurp(dir / "plex.json");
  EXPECT_NE(file.find(moved.base()), std::string::npos);
  EXPECT_FALSE(any_token(moved, "/identity"));
  EXPECT_EQ(log.text().find("fresh"), std::string::npos);
}

// A 401 is still an answer: the server is there, so looking for it elsewhere would gain nothing.
// The status goes to the caller unchanged.
TEST_F(Finding, AnErrorStatusAtTheSavedAddressIsAnsweredWithoutASearch) {
  FakePeer pms(media_server("m1", "1.0", {},
                            [](const PeerRequest&) { return answer(401, "Unauthorized", ""); }));
  make_hub(closed_address());
  save(pms.base());
  EXPECT_EQ(send("GET", "/library/sections").value(), 401u);
  EXPECT_EQ(account_.lists(), 0u);
}

TEST_F(Finding, AccountServiceDownButTheServerAnswersAtTheLoopbackDefault) {
  FakePeer local(media_server(
      "m1", "1.5", {}, [](const PeerRequest&) { return ok_json(R"({"MediaContainer":{}})"); }));
  // The closed address as third argument makes the server list fail, which leaves the loopback
  // default to try.
  make_hub(local.base(), std::nullopt, closed_address());
  save(closed_address());
  CapturedLog log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  ASSERT_EQ(send("GET", "/library/sections").value(), 200u);
  EXPECT_EQ(hub_->pms()->base_url, local.base());
  // Without a list there is no newer token, so the saved one is kept along with the new address.
  EXPECT_EQ(hub_->pms()->access_token, "old-token");
  EXPECT_NE(log.text().find("127.0.0.1's server list, looking for Plex Media Server again"),
            std::string::npos);
}

TEST_F(Finding, NothingLeftToTryGivesTheFirstFailureWithoutAnInfoLine) {
  // The loopback default equals the saved address and the account's list is empty, so the search
  // has no other address to try. The caller gets the error of the first attempt, and the log does
  // not claim that other places were tried.
  const std::string loopback = closed_address();
  make_hub(loopback);
  save(loopback);
  CapturedLog log;
  EXPECT_EQ(send("GET", "/library/sections").error(),
            PlexError::failed("127.0.0.1 did not answer."));
  EXPECT_EQ(account_.lists(), 1u);
  EXPECT_EQ(log.text().find("anywhere else"), std::string::npos);
}

TEST_F(Finding, OneSearchPerSixtySecondsForTheWholeHub) {
  make_hub(closed_address());
  const std::string old_base = closed_address();
  save(old_base);
  // The list offers an address where nothing listens, so this search does try something and its
  // failure is logged.
  account_.set(200, "[" + resource("m1", true, connection(closed_address())) + "]");
  CapturedLog log;
  EXPECT_FALSE(send("GET", "/a"));
  EXPECT_EQ(account_.lists(), 1u);
  EXPECT_NE(log.text().find(
                "Plex Media Server did not answer at its saved address or anywhere else address=" +
                old_base),
            std::string::npos);
  clock_->advance(std::chrono::seconds(30));
  // At 30 seconds the request still fails with its own error, but no second listing is asked for.
  EXPECT_EQ(send("GET", "/a").error(), PlexError::failed("127.0.0.1 did not answer."));
  EXPECT_EQ(account_.lists(), 1u);
  // This makes exactly 60 seconds since the first search, which is enough for a new one.
  clock_->advance(std::chrono::seconds(30));
  EXPECT_FALSE(send("GET", "/a"));
  EXPECT_EQ(account_.lists(), 2u);
}

TEST_F(Finding, APostThatMayHaveArrivedIsNotSentAgain) {
  // Counts the POSTs that reach the new address; atomic because the peer may run its handler on
  // another thread.
  std::atomic<int> posts{0};
  FakePeer moved(media_server("m1", "1.0", {}, [&](const PeerRequest& r) {
    if (r.method == "POST") ++posts;
    return ok_json(R"({"MediaContainer":{}})");
  }));
  // Proves itself, then holds every request past the time limit.
  FakePeer stalled(
      media_server("m1", "1.0", {}, [](const PeerRequest&) -> std::optional<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return std::nullopt;
      }));
  // Put together by hand instead of through make_hub, because the shorter limit has to be set
  // before the hub takes the seams. 250 ms is well below the 600 ms that the stalled peer waits.
  HubSeams seams = test_seams(clock_, account_.base(), account_.base(), closed_address());
  seams.timeouts.pms = std::chrono::milliseconds(250);
  hub_ = std::make_shared<PlexHub>(std::nullopt, "Srv", "pc", seams);
  account_.set(200, "[" + resource("m1", true, connection(moved.base())) + "]");

  // The stalled server may have acted on it: no second POST, though the server was found.
  save(stalled.base());
  // The search still runs and saves the new address, but the caller gets the timeout. Repeating
  // the POST could create the playlist twice.
  EXPECT_EQ(send("POST", "/playlists?title=A").error(),
            PlexError::failed("127.0.0.1 did not answer in time."));
  EXPECT_EQ(hub_->pms()->base_url, moved.base());
  EXPECT_EQ(posts.load(), 0);

  // A refused connection carried nothing: the POST goes to the new address.
  clock_->advance(std::chrono::seconds(60));
  save(closed_address());
  // The clock was moved by 60 seconds first, as the hub would otherwise not search again.
  EXPECT_EQ(send("POST", "/playlists?title=A").value(), 200u);
  EXPECT_EQ(posts.load(), 1);
}

// A Plex Media Server whose behaviour a test switches: itself, a stranger at its address, or a
// peer that proves itself and then drops every other request.
class Switchable {
 public:
  // Itself answers as m1, Stranger answers "/identity" with another machine id, and Drops names m1
  // but leaves other requests without an answer.
  enum class Mode { Itself, Stranger, Drops };
  void set(Mode m) { mode_ = m; }
  const FakePeer& peer() const { return peer_; }
  std::string base() const { return peer_.base(); }
  /// Requests that carried a token, "/identity" ones included.
  std::size_t with_token() const {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.header("x-plex-token").has_value();
    return n;
  }
  // How often the peer was asked who it is, which shows how many times a connection had to prove
  // itself.
  std::size_t identities() const {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.target == "/identity";
    return n;
  }

 private:
  std::optional<std::string> handle(const PeerRequest& r) const {
    // Reads the mode once, so a switch made while a request is being handled cannot mix two
    // behaviours in one answer.
    const Mode m = mode_;
    if (r.target == "/identity") {
      return ok_json(identity_body(m == Mode::Stranger ? "someone-else" : "m1", "1.0"));
    }
    if (m == Mode::Drops) return std::nullopt;
    return ok_json(R"({"MediaContainer":{}})");
  }

  // Stands before peer_ because the peer's handler reads it from the first request on.
  std::atomic<Mode> mode_{Mode::Itself};
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

TEST_F(Finding, TheTokenGoesOnlyToAnAddressThatProvedTheMachineId) {
  Switchable pms;
  make_hub(closed_address());
  save(pms.base());

  // The connection proved itself once, without the token; later requests on it rely on that.
  EXPECT_EQ(send("GET", "/library/sections").value(), 200u);
  EXPECT_EQ(send("GET", "/library/sections").value(), 200u);
  EXPECT_EQ(pms.identities(), 1u);
  EXPECT_EQ(pms.with_token(), 2u);
  const auto seen = pms.peer().requests();
  EXPECT_FALSE(seen.front().header("x-plex-token"));
  // Counted from zero: "/identity" is 0 and the two section requests are 1 and 2, so all three
  // used one connection.
  EXPECT_EQ(seen.back().index_on_connection, 2);

  // A new address proves itself on its own connection; back at the first address, the
  // pooled connection that proved itself there still counts.
  Switchable elsewhere_pms;
  save(elsewhere_pms.base());
  EXPECT_EQ(send("GET", "/library/sections").value(), 200u);
  EXPECT_EQ(elsewhere_pms.identities(), 1u);
  save(pms.base());
  EXPECT_EQ(send("GET", "/library/sections").value(), 200u);
  // Still one: returning to the first address did not make its pooled connection prove itself
  // again.
  EXPECT_EQ(pms.identities(), 1u);

  // Another machine id on that very connection: the status check fails and the connection
  // counts as unproven, and the next request finds a stranger too: not reachable, and no
  // token went there.
  pms.set(Switchable::Mode::Stranger);
  EXPECT_FALSE(run_co(hub_->refresh_status()).server.value().reachable);
  // Taken before the request, so the check below compares with the tokens sent up to now and not
  // with zero.
  const std::size_t tokens = pms.with_token();
  EXPECT_EQ(send("GET", "/library/sections").error(),
            PlexError::failed("127.0.0.1 did not answer."));
  EXPECT_EQ(pms.with_token(), tokens);
  EXPECT_EQ(hub_->pms()->base_url, pms.base());

  // A request that got no answer ended its connection; the next one has to prove itself.
  pms.set(Switchable::Mode::Itself);
  EXPECT_TRUE(run_co(hub_->refresh_status()).server.value().reachable);
  pms.set(Switchable::Mode::Drops);
  // This token does go out, on a connection that has proved itself; the peer then ends it without
  // an answer.
  EXPECT_EQ(send("GET", "/library/sections").error(),
            PlexError::failed("127.0.0.1 did not answer."));
  pms.set(Switchable::Mode::Stranger);
  const std::size_t after_drop = pms.with_token();
  const std::size_t identities = pms.identities();
  EXPECT_FALSE(send("GET", "/library/sections"));
  EXPECT_EQ(pms.with_token(), after_drop);
  // One more "/identity" and no further token: the new connection was asked first, and the
  // stranger's answer stopped the request there.
  EXPECT_EQ(pms.identities(), identities + 1);
}

TEST_F(Finding, StatusAsksTheSavedAddressForItsMachineIdBeforeAnyToken) {
  FakePeer real(media_server(
      "m1", "1.41", {}, [](const PeerRequest&) { return ok_json(R"({"MediaContainer":{}})"); }));
  account_.set(200, "[" + resource("m1", true, connection(real.base())) + "]");

  // The saved server itself: reachable, no search, and still no token needed.
  make_hub(closed_address());
  save(real.base());
  EXPECT_TRUE(run_co(hub_->refresh_status()).server.value().reachable);
  EXPECT_EQ(account_.lists(), 0u);
  EXPECT_FALSE(any_token(real));

  // Four ways of not being m1. Each has to count as the server not answering, even where the peer
  // replies with 200.
  struct Case {
    std::string what;
    FakePeer::Handler impostor;
  };
  const std::vector<Case> cases{
      {"another machine id", media_server("someone-else")},
      {"no machine id", [](const PeerRequest&) { return ok_json(R"({"MediaContainer":{}})"); }},
      {"no JSON", [](const PeerRequest&) { return ok_json("<html></html>"); }},
      {"an error status", [](const PeerRequest&) { return answer(401, "Unauthorized", ""); }},
  };
  for (const auto& c : cases) {
    FakePeer impostor(c.impostor);
    // A new hub for each case, since one hub searches at most once in sixty seconds and the clock
    // stands still here.
    make_hub(closed_address());
    save(impostor.base());
    const std::size_t lists = account_.lists();
    const PlexStatus status = run_co(hub_->refresh_status());
    ASSERT_TRUE(status.server) << c.what;
    EXPECT_TRUE(status.server->reachable) << c.what;
    EXPECT_FALSE(status.message) << c.what;
    EXPECT_EQ(account_.lists(), lists + 1) << c.what;
    // The status check does more than report: it has saved the real server's address.
    EXPECT_EQ(hub_->pms()->base_url, real.base()) << c.what;
    EXPECT_FALSE(impostor.requests().empty()) << c.what;
    EXPECT_FALSE(any_token(impostor)) << c.what;
  }
  EXPECT_FALSE(any_token(real));

  // Nowhere else to find it: not reachable, and the impostor still got no token.
  FakePeer impostor(media_server("someone-else"));
  // With an empty list and a closed loopback default the search finds nothing, and the saved
  // address is kept.
  account_.set(200, "[]");
  make_hub(closed_address());
  save(impostor.base());
  const PlexStatus status = run_co(hub_->refresh_status());
  EXPECT_FALSE(status.server.value().reachable);
  EXPECT_EQ(status.message, "Plex Media Server on Den did not answer.");
  EXPECT_EQ(hub_->pms()->base_url, impostor.base());
  EXPECT_FALSE(any_token(impostor));
}

// The server goes away and another machine answers on its port at once. Its new connection is
// asked "/identity" without any token before anything else, and another machine id there counts
// as the server not answering: it is looked for elsewhere, and the impostor never sees the
// token, though it would take any token and answer with its own library.
TEST_F(Finding, AnImpostorOnTheSavedPortBetweenTwoRequestsGetsNoToken) {
  const FakePeer::Handler sections = [](const PeerRequest&) {
    return ok_json(R"({"MediaContainer":{"size":0}})");
  };
  struct Case {
    std::string what;
    bool listed_elsewhere;
  };
  for (const Case& c : {Case{"the server moved", true}, Case{"the server is gone", false}}) {
    FakePeer moved(media_server("m1", "1.0", {}, sections));
    account_.set(200, c.listed_elsewhere
                          ? "[" + resource("m1", true, connection(moved.base())) + "]"
                          : "[]");
    // Held by a pointer so that it can be shut down halfway through the round, which frees its
    // port for the impostor.
    auto real = std::make_unique<FakePeer>(media_server("m1", "1.0", {}, sections));
    const std::string base = real->base();
    const std::uint16_t port = real->port();
    make_hub(closed_address());
    save(base, "the-token");
    // Leaves the hub with a connection that has proved itself, the state in which a change of
    // machine would be easiest to miss.
    ASSERT_EQ(send("GET", "/library/sections").value(), 200u) << c.what;
    EXPECT_TRUE(any_token(*real, "/library/sections")) << c.what;

    real.reset();
    FakePeer impostor(
        [](const PeerRequest& r) {
          if (r.target == "/identity") return ok_json(identity_body("someone-else", "1.0"));
          return ok_json(R"({"MediaContainer":{"title1":"not yours"}})");
        },
        {.port = port});
    // Without the same address the hub would not meet the impostor at all and the checks below
    // would prove nothing.
    ASSERT_EQ(impostor.base(), base);
    const std::size_t lists = account_.lists();
    auto second = send("GET", "/library/sections");
    // The wrong machine id leads to one search, just as a refused connection would.
    EXPECT_EQ(account_.lists(), lists + 1) << c.what;
    if (c.listed_elsewhere) {
      EXPECT_EQ(second.value(), 200u) << c.what;
      EXPECT_EQ(hub_->pms()->base_url, moved.base()) << c.what;
      EXPECT_TRUE(any_token(moved, "/library/sections")) << c.what;
    } else {
      EXPECT_EQ(second.error(), PlexError::failed("127.0.0.1 did not answer.")) << c.what;
      EXPECT_EQ(hub_->pms()->base_url, base) << c.what;
      const PlexStatus status = run_co(hub_->refresh_status());
      EXPECT_FALSE(status.server.value().reachable) << c.what;
      EXPECT_EQ(status.message, "Plex Media Server on Den did not answer.") << c.what;
    }
    const auto seen = impostor.requests();
    EXPECT_FALSE(seen.empty()) << c.what;
    for (const auto& r : seen) {
      // Even a request without a token must not get past "/identity", as the impostor would answer
      // it with a 200.
      EXPECT_EQ(r.target, "/identity") << c.what;
      EXPECT_FALSE(r.header("x-plex-token")) << c.what;
      // The raw head is searched as well as the parsed header, to find the token under another
      // header name; the next line finds the header name in any letter case.
      EXPECT_EQ(r.head.find("the-token"), std::string::npos) << c.what;
      EXPECT_EQ(core::ascii::lowered(r.head).find("x-plex-token"), std::string::npos) << c.what;
    }
  }
}

// Requests at once on a hub with no connection yet: each new connection asks "/identity"
// without any token before its first token, and all get their answer.
TEST_F(Finding, RequestsAtOnceEachCarryTheTokenOnlyOnAConnectionThatProvedItself) {
  FakePeer pms(media_server("m1", "1.0", {}, [](const PeerRequest&) {
    // Holds each answer briefly so that the requests overlap and the hub needs several
    // connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok_json(R"({"MediaContainer":{"size":0}})");
  }));
  make_hub(closed_address());
  save(pms.base());
  constexpr int kRequests = 12;
  asio::io_context io;
  // The status, or the error's text.
  auto one = [this](int i) -> asio::awaitable<std::string> {
    auto got = co_await hub_->pms_send("GET", "/library/sections/" + std::to_string(i));
    co_return got ? std::to_string(got->status) : got.error().text();
  };
  std::vector<std::future<std::string>> answers;
  // The coroutines are queued before a thread calls run(), which would return at once if there
  // were no work.
  for (int i = 0; i < kRequests; ++i)
    answers.push_back(asio::co_spawn(io, one(i), asio::use_future));
  std::vector<std::thread> threads;
  // Four threads run the same io_context, so the hub's state and connections are used from several
  // threads at a time.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& a : answers) EXPECT_EQ(a.get(), "200");

  // Groups the recorded requests by connection in the order they were recorded, so what came
  // before the first token on a connection can be checked.
  std::map<int, std::vector<PeerRequest>> by_connection;
  for (auto& r : pms.requests()) by_connection[r.connection].push_back(std::move(r));
  int tokens = 0;
  for (const auto& [connection, seen] : by_connection) {
    const auto first_token = std::find_if(seen.begin(), seen.end(), [](const PeerRequest& r) {
      return r.header("x-plex-token").has_value();
    });
    // A connection that carried no token has nothing to prove.
    if (first_token == seen.end()) continue;
    // Before the token, this connection answered "/identity" asked without it.
    EXPECT_TRUE(std::any_of(
        seen.begin(), first_token,
        [](const PeerRequest& r) { return r.target == "/identity" && !r.header("x-plex-token"); }))
        << "connection " << connection;
    tokens += static_cast<int>(std::count_if(first_token, seen.end(), [](const PeerRequest& r) {
      return r.header("x-plex-token").has_value();
    }));
  }
  // One token per request: none was sent without it, and none was sent twice.
  EXPECT_EQ(tokens, kRequests);
}

}  // namespace
}  // namespace keel::server::plex
