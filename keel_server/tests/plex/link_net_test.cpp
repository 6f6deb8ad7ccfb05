/*
 * Runs PlexHub's PIN linking against loopback servers, from start_link() to the saved plex.json.
 * AccountService hands out a PIN, answers the polls as its Script says, then serves the account
 * record and device list, while a media_server gives the machine id of the chosen server. The hub
 * pauses on a manual clock, so minutes of polling pass without real waiting. The tests check
 * polls, state and file right after link(), which relies on the polling having ended by the time
 * run_co returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "fake_plex.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "support/files.hpp"

namespace keel::server::plex {
namespace {

using namespace testing;
using core::testing::ManualClock;
using core::testing::TempDir;

// The account service for linking: PINs, the account record, the device list and the Home
// users. Each PIN is approved by `approve` (given the PIN's id and how often it was polled).
class AccountService {
 public:
  // The defaults give a PIN that is not approved, an account named kim and an empty device list,
  // so a test sets just what it changes.
  struct Script {
    // When unset, expiresIn is left out of the PIN answer, and the hub falls back to 900 seconds.
    std::optional<std::uint64_t> expires_in;
    std::function<std::optional<std::string>(std::uint64_t id, int polls)> approve =
        [](std::uint64_t, int) { return std::nullopt; };
    std::string user = answer(200, "OK", R"({"username":"kim","title":"Kim"})");
    std::string resources = answer(200, "OK", "[]");
    // 200 means PIN creation works, though the answer is then 201 Created; another value is sent
    // back as the failing status.
    int pin_status = 200;
    std::function<void(std::uint64_t id, int polls)> on_poll;
  };

  explicit AccountService(Script script) : script_(std::move(script)) {}

  int polls(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = polls_.find(id);
    return it == polls_.end() ? 0 : it->second;
  }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }
  std::string base() const { return peer_.base(); }

 private:
  std::optional<std::string> handle(const PeerRequest& r) {
    if (r.method == "POST" && r.target == "/api/v2/pins") {
      if (script_.pin_status != 200) return answer(script_.pin_status, "Unavailable", "");
      std::lock_guard lock(mu_);
      const auto id = ++next_;
      std::string body =
          R"({"id":)" + std::to_string(id) + R"(,"code":"CODE-)" + std::to_string(id) + "\"";
      if (script_.expires_in) body += R"(,"expiresIn":)" + std::to_string(*script_.expires_in);
      return answer(201, "Created", body + "}");
    }
    if (r.target.starts_with("/api/v2/pins/")) {
      // `/api/v2/pins/` is 13 characters long, so the rest begins with the id: `/api/v2/pins/2`
      // gives 2.
      const std::uint64_t id = std::stoull(r.target.substr(13));
      int n = 0;
      {
        // The lock ends with this block because the callbacks below may call polls(), which takes
        // the same non-recursive mutex.
        std::lock_guard lock(mu_);
        n = ++polls_[id];
      }
      // Runs before the reply is returned, so a callback that changes the hub does so while the
      // hub still waits for this poll.
      if (script_.on_poll) script_.on_poll(id, n);
      std::string body = R"({"id":)" + std::to_string(id) + R"(,"code":"CODE")";
      // No value leaves authToken out, while an empty string still sends the key.
      if (auto token = script_.approve(id, n)) body += R"(,"authToken":")" + *token + "\"";
      return ok_json(body + "}");
    }
    if (r.target == "/api/v2/user") return script_.user;
    if (r.target.starts_with("/api/v2/resources")) return script_.resources;
    if (r.target == "/api/v2/home/users") {
      return ok_json(R"({"users":[{"id":1,"uuid":"u","title":"Kid"}]})");
    }
    return answer(404, "Not Found", "");
  }

  Script script_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, int> polls_;
  // Declared last, so it starts after the script, mutex and counters its handler uses, and is
  // destroyed before them.
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

// One entry of the device list, with a single local connection. The id also forms the name: O1
// becomes `Srv O1`.
std::string owned_server(std::string_view id, std::string_view uri, std::string_view token,
                         bool owned = true) {
  return R"({"name":"Srv )" + std::string(id) + R"(","clientIdentifier":")" + std::string(id) +
         R"(","provides":"server","owned":)" + (owned ? "true" : "false") + R"(,"accessToken":")" +
         std::string(token) + R"(","connections":[{"uri":")" + std::string(uri) +
         R"(","local":true}]})";
}

class Linking : public ::testing::Test {
 protected:
  // emplace builds the service in place, since its mutex makes it neither copyable nor movable,
  // and ends an earlier service first. One base address serves as both the account and the clients
  // endpoint; the loopback endpoint is a closed port, so no local server answers there.
  void make(AccountService::Script script) {
    account_.emplace(std::move(script));
    hub_ = std::make_shared<PlexHub>(
        dir_ / "plex.json", "Srv", "pc",
        test_seams(clock_, account_->base(), account_->base(), closed_address()));
  }
  tl::expected<PlexLinkCode, PlexError> link() { return run_co(hub_->start_link()); }
  std::optional<std::string> message() {
    return hub_->with_state([](HubState& s) { return s.message; });
  }
  std::optional<PendingLink> pending() {
    return hub_->with_state([](HubState& s) { return s.linking; });
  }
  std::string file() const { return keel::server::testing::slurp(dir_ / "plex.json"); }

  // Declared first and so destroyed last: the fixture lets go of the hub before the service, the
  // clock and the folder it was built with.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<AccountService> account_;
  std::shared_ptr<PlexHub> hub_;
};

TEST_F(Linking, ApprovedPinSavesTheAccountAndTheOwnedServer) {
  FakePeer shared_pms(media_server("S1"));
  FakePeer owned_pms(media_server("O1", "1.40.2"));
  std::optional<PendingLink> seen_pending;
  AccountService::Script script;
  script.approve = [](std::uint64_t, int polls) -> std::optional<std::string> {
    if (polls == 1) return std::nullopt;
    if (polls == 2) return "";  // empty counts as not yet
    return "new-acct";
  };
  // The owned server is chosen although it comes second.
  script.resources = ok_json("[" + owned_server("S1", shared_pms.base(), "s1-token", false) + "," +
                             owned_server("O1", owned_pms.base(), "o1-token") + "]");
  // Takes the pending link from inside the first poll, because it is cleared again by the time
  // link() returns.
  script.on_poll = [&](std::uint64_t, int polls) {
    if (polls == 1) seen_pending = pending();
  };
  make(std::move(script));
  // Leftovers of an earlier link, which the checks below expect to be gone.
  hub_->with_state([](HubState& s) {
    s.message = "old message";
    s.profiles["jf"] = Profile{1, "Kid", "kid-secret"};
  });

  auto code = link();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, (PlexLinkCode{"CODE-1", "https://link.example/pin", 900}));
  EXPECT_EQ(core::json::write_compact(to_json(*code)),
            R"({"code":"CODE-1","url":"https://link.example/pin","expires_sec":900})");
  // While pending: the code and a deadline 900 seconds after the start.
  EXPECT_EQ(seen_pending, (PendingLink{"CODE-1", 900'000, 1}));

  // Poll 1 brings no token, poll 2 an empty one and poll 3 the real one, after which polling
  // stops.
  EXPECT_EQ(account_->polls(1), 3);
  EXPECT_TRUE(hub_->is_linked()) << message().value_or("-");
  // Name, address and token come from the device list, the version from the server's own /identity
  // answer.
  EXPECT_EQ(hub_->pms().value(),
            (SavedServer{"O1", "Srv O1", owned_pms.base(), "o1-token", "1.40.2"}));
  hub_->with_state([](HubState& s) {
    EXPECT_EQ(s.token, "new-acct");
    EXPECT_EQ(s.account, "kim");
    EXPECT_TRUE(s.profiles.empty());
    EXPECT_FALSE(s.linking);
    EXPECT_FALSE(s.message);
  });
  EXPECT_NE(file().find("\"token\": \"new-acct\""), std::string::npos);
  EXPECT_NE(file().find(owned_pms.base()), std::string::npos);
  // PIN requests go out without a token; once poll 3 has delivered one, the user and device
  // requests carry it.
  for (const auto& r : account_->requests()) {
    if (r.target.starts_with("/api/v2/pins")) {
      EXPECT_FALSE(r.header("x-plex-token")) << r.target;
    } else {
      EXPECT_EQ(r.header("x-plex-token"), "new-acct") << r.target;
    }
  }
  // The shared server is passed over without being contacted, so the choice rests on the device
  // list.
  EXPECT_TRUE(shared_pms.requests().empty());
  // The first request carries no token, although the device list supplied one for this server.
  EXPECT_FALSE(owned_pms.requests().at(0).header("x-plex-token"));
}

TEST_F(Linking, AnUnapprovedCodeExpires) {
  AccountService::Script script;
  script.expires_in = 5;
  make(std::move(script));
  auto code = link();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expires_sec, 5u);
  // The pauses between polls move the manual clock, and two polls fit before the 5 seconds are
  // over.
  EXPECT_EQ(account_->polls(1), 2);
  EXPECT_FALSE(pending());
  EXPECT_EQ(message(), "The Plex code expired. Start linking again.");
  EXPECT_FALSE(hub_->with_state([](HubState& s) { return s.token; }));
  // An attempt that expires writes no file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "plex.json"));
}

TEST_F(Linking, ASecondStartReplacesTheFirstWhoseApprovalThenDoesNothing) {
  AccountService::Script script;
  script.expires_in = 6;
  // Filled in after make(), since the service does not exist yet when the callback is written; the
  // callback first runs once polling starts.
  const AccountService* account = nullptr;
  // The first code is approved only once the second one is being polled.
  script.approve = [&](std::uint64_t id, int) -> std::optional<std::string> {
    if (id == 1 && account->polls(2) > 0) return "first-acct";
    return std::nullopt;
  };
  make(std::move(script));
  account = &*account_;
  // Both starts share one run_co call, so the first code is still pending when the second replaces
  // it; two link() calls would let the first run to its end. The hub is passed as a parameter,
  // which the coroutine keeps in its own frame.
  auto both = run_co([](std::shared_ptr<PlexHub> hub) -> asio::awaitable<bool> {
    auto first = co_await hub->start_link();
    auto second = co_await hub->start_link();
    co_return first&& second && second->code == "CODE-2";
  }(hub_));
  EXPECT_TRUE(both);
  // `first-acct` would appear here if an approval of the first PIN still took effect. The message
  // belongs to the second code, which ran out after its 6 seconds.
  EXPECT_FALSE(hub_->with_state([](HubState& s) { return s.token; }));
  EXPECT_EQ(message(), "The Plex code expired. Start linking again.");
}

TEST_F(Linking, UnlinkWhilePollingEndsTheTaskQuietly) {
  AccountService::Script script;
  PlexHub* hub = nullptr;
  script.on_poll = [&](std::uint64_t, int polls) {
    // Unlinks from inside poll 2, whose own answer has no token. Poll 3 would bring `late`, so a
    // count of 2 shows that the loop stopped.
    if (polls == 2) hub->unlink();
  };
  script.approve = [](std::uint64_t, int polls) -> std::optional<std::string> {
    if (polls >= 3) return "late";
    return std::nullopt;
  };
  make(std::move(script));
  hub = hub_.get();
  ASSERT_TRUE(link());
  EXPECT_EQ(account_->polls(1), 2);
  EXPECT_FALSE(pending());
  // Unlinking leaves no expiry text, unlike a code that runs out.
  EXPECT_FALSE(message());
  EXPECT_FALSE(hub_->with_state([](HubState& s) { return s.token; }));
}

TEST_F(Linking, RelinkForgetsTheOldAccountsServersEvenWhenTheNewListFails) {
  FakePeer old_pms(media_server("old"));
  AccountService::Script script;
  script.approve = [](std::uint64_t, int) -> std::optional<std::string> { return "new-acct"; };
  script.user = answer(401, "Unauthorized", "");
  script.resources = answer(500, "Internal Server Error", "");
  make(std::move(script));
  hub_->with_state([&](HubState& s) {
    s.token = "old-acct";
    s.account = "old";
    s.servers = {ServerCandidate{"old", "Old", "old-token", {old_pms.base()}, {}, true}};
  });
  // Fills the Home user cache under the old token, so that its clearing by the relink can be seen.
  ASSERT_TRUE(run_co(hub_->home_users()));
  ASSERT_TRUE(hub_->cached_home_users());

  ASSERT_TRUE(link());
  // When the new list fails, the old candidate is not tried in its place.
  EXPECT_TRUE(old_pms.requests().empty());
  EXPECT_FALSE(hub_->cached_home_users());
  hub_->with_state([](HubState& s) {
    // The token is kept although both later requests failed, and the refused account record leaves
    // the name unset instead of `old`.
    EXPECT_EQ(s.token, "new-acct");
    EXPECT_FALSE(s.account);
    EXPECT_FALSE(s.server);
    EXPECT_TRUE(s.servers.empty());
    EXPECT_EQ(s.message,
              "Linked, but Plex's server list failed: Plex answered 500 Internal Server Error");
  });
  EXPECT_NE(file().find("\"token\": \"new-acct\""), std::string::npos);
  EXPECT_NE(file().find("\"server\": null"), std::string::npos);
}

TEST_F(Linking, NoServerOrNoAnswerLeavesTheTokenSavedAndSaysWhy) {
  struct Case {
    std::string resources;
    std::string message;
  } cases[] = {
      {ok_json("[]"), "This Plex account has no Plex Media Server."},
      {ok_json("[" + owned_server("O1", closed_address(), "t") + "]"),
       "Plex Media Server on Srv O1 did not answer."},
  };
  // Both rounds share dir_, so the second hub starts from the token and null server that the first
  // one saved.
  for (const auto& c : cases) {
    AccountService::Script script;
    script.approve = [](std::uint64_t, int) -> std::optional<std::string> { return "acct"; };
    // With no username in the record, the title becomes the account name.
    script.user = ok_json(R"({"title":"Only Title"})");
    script.resources = c.resources;
    make(std::move(script));
    ASSERT_TRUE(link());
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(hub_->with_state([](HubState& s) { return s.account; }), "Only Title");
    EXPECT_NE(file().find("\"token\": \"acct\""), std::string::npos);
    EXPECT_NE(file().find("\"server\": null"), std::string::npos);
  }
}

TEST_F(Linking, AFailedStartChangesNothing) {
  AccountService::Script script;
  script.pin_status = 503;
  make(std::move(script));
  hub_->with_state([](HubState& s) {
    s.message = "keep";
    s.linking = PendingLink{"OLD", 1000, 9};
  });
  // A refused PIN request leaves the hub's state alone, so the older message and pending code stay
  // as they were.
  EXPECT_EQ(link().error(), PlexError::status_of(503));
  EXPECT_EQ(message(), "keep");
  EXPECT_EQ(pending(), (PendingLink{"OLD", 1000, 9}));
}

}  // namespace
}  // namespace keel::server::plex
