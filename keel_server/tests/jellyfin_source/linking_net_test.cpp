// Linking against a fake upstream Jellyfin server on 127.0.0.1: the address check (wrong
// product, not a server, http and https), sign-in by password, the link status and Quick
// Connect with a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "jellyfin_source/test_server.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin_source/linking.hpp"
#include "support/fake_jellyfin.hpp"
#include "support/files.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using plex::PlexError;
using testing::FakeJellyfin;

using core::testing::eventually;

// Runs the linking coroutines on a thread of their own while the test body stays on the main
// thread and blocks in run(). The fake server, the manual clock and the source are made anew for
// each test, so nothing carries over from one test to the next.
class Linking : public ::testing::Test {
 protected:
  // The thread starts in the body, once all members exist. By then work_ holds the context open,
  // so io_.run() does not return for want of work before the first task is spawned.
  Linking()
      : clock_(std::make_shared<core::testing::ManualClock>()),
        source_(std::make_shared<JellyfinSource>(
            dir_ / "jellyfin_source.json", "AbC", "Den PC", nullptr, ClientOptions{},
            SourceOptions{clock_, std::chrono::milliseconds(10), {}})) {
    runner_ = std::thread([this] { io_.run(); });
  }
  // Dropping the guard alone would leave run() waiting for a poll that is still going; stop()
  // makes it return anyway. The join has to come before the members go, since the thread uses io_,
  // and destroying a joinable std::thread ends the process.
  ~Linking() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Answers are not default-constructible, which use_future needs: carry them in an optional.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The coroutine runs on runner_ while the caller waits in get(). Calling run() from a handler
    // on io_ would block the only thread that could finish the task.
    auto done = asio::co_spawn(
        io_,
        [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(t);
        },
        asio::use_future);
    // get() rethrows what the coroutine threw. When it returns, the optional is filled, because
    // the lambda has no other way to finish.
    return std::move(*done.get());
  }

  tl::expected<JellyfinStatus, PlexError> sign_in_password(
      std::string address, std::string user = FakeJellyfin::kUser,
      std::string pw = FakeJellyfin::kPassword) {
    return run(sign_in_with_password(*source_, std::move(address), std::move(user), std::move(pw)));
  }

  // Puts a link in place without any request, with the token the fake server accepts. The fields
  // are address, token, user id, user name, server id, server name and version, the last left
  // absent.
  void link_saved(std::string base) {
    source_->store_link({std::move(base), FakeJellyfin::kToken, "u-77", "Kim", "s1", "Den", {}});
  }

  std::string host_of(const FakeJellyfin& jf) { return jf.base().substr(7); }

  // The order of these members matters. dir_ and clock_ are read while source_ is built, and io_
  // must exist before work_ takes its executor. Destruction runs the other way, so coroutines
  // still held by io_ are destroyed while jf_ and source_ are alive.
  core::testing::TempDir dir_;
  std::shared_ptr<core::testing::ManualClock> clock_;
  std::shared_ptr<JellyfinSource> source_;
  FakeJellyfin jf_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
};

TEST_F(Linking, AddressCheckTellsJellyfinFromOtherAnswers) {
  const std::string base = jf_.base();
  struct Case {
    int status;
    std::string body;
    // Empty: accepted.
    std::string check;
    // The sentence from probe_address for the same answer, empty when accepted.
    std::string probe;
  };
  const std::string not_server = base + " is not a Jellyfin server.";
  // An id that begins with 766f726c, in either case, is taken for Vorelan itself; the seven
  // characters 766f726 are not enough. The two calls differ only in the last two rows:
  // check_address passes on the HTTP status or the parse failure, while probe_address turns both
  // into "is not a Jellyfin server". An empty body with status 200 gets that sentence from both.
  const std::vector<Case> cases = {
      {200, R"({"Id":"4a1b2c3d","ServerName":"Den"})", "", ""},
      {200, R"({"Id":"766f726"})", "", ""},
      {200, R"({"Id":"766F726C00112233"})", std::string(kIsVorelan), std::string(kIsVorelan)},
      {200, R"({"Id":"766f726c"})", std::string(kIsVorelan), std::string(kIsVorelan)},
      {200, "", not_server, not_server},
      {200, R"({"Id":5})", not_server, not_server},
      {200, R"({"Id":""})", not_server, not_server},
      {200, R"(["Id"])", not_server, not_server},
      {404, "", "Plex answered 404 Not Found", not_server},
      {200, "<html>router</html>", "Plex sent something Vorelan cannot read", not_server},
  };
  for (const auto& c : cases) {
    jf_.change([&](auto& s) {
      s.public_status = c.status;
      s.public_info = c.body;
    });
    auto checked = run(check_address(*source_, base, std::chrono::seconds(5)));
    auto probed = run(probe_address(*source_, base));
    EXPECT_EQ(checked ? "" : checked.error().text(), c.check) << c.body;
    EXPECT_EQ(probed ? "" : probed.error().text(), c.probe) << c.body;
  }
  // The address check never carries a token.
  for (const auto& r : jf_.requests()) {
    // Each request does carry an authorization header, just without a Token= part in it.
    EXPECT_EQ(r.header("authorization")->find("Token="), std::string::npos);
  }
}

TEST_F(Linking, ProbeOfAClosedPortSaysItDidNotAnswer) {
  std::string base;
  {
    // The fake server takes a port and gives it up at the closing brace, which leaves an address
    // where nothing listens.
    FakeJellyfin gone;
    base = gone.base();
  }
  auto probed = run(probe_address(*source_, base));
  ASSERT_FALSE(probed);
  // The sentence names the host without its port.
  EXPECT_EQ(probed.error().text(), "The Jellyfin server at 127.0.0.1 did not answer.");
}

// https with the test CA trusted: the same check works; a certificate for another name does
// not answer; plain http works as well.
TEST(LinkingTls, HttpsAddressesAreCheckedWithHostNamesVerified) {
  core::testing::TempDir dir;
  testing::TestPki pki{dir.path()};
  pki.make_ca("ca");
  pki.make_leaf("good", "ca", "IP:127.0.0.1");
  // Signed by the same trusted CA as the good one, so only the name in the certificate can make
  // the connection fail.
  pki.make_leaf("other", "ca", "DNS:jellyfin.example");
  ClientOptions trust;
  trust.ca_bundle = pki.crt("ca");
  // No file path is given, so this source has nowhere to save a link; the address check needs
  // none.
  JellyfinSource source(std::nullopt, "AbC", "Den", nullptr, trust);
  asio::io_context io;
  // Unlike the fixture, this drives the context on the calling thread. Capturing by reference is
  // fine here because io.run() returns only after the coroutine has ended.
  auto check = [&](std::string address) {
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<tl::expected<json::Value, PlexError>>> {
          co_return co_await check_address(source, address, std::chrono::seconds(5));
        },
        asio::use_future);
    // A context that has run out of work stays stopped. Without restart() the second run() would
    // return at once and get() would wait forever.
    io.restart();
    io.run();
    return std::move(*done.get());
  };

  testing::TestServer good({{pki.crt("good"), pki.key("good")}});
  auto ok = check(good.base(true));
  ASSERT_TRUE(ok) << ok.error().text();
  // On success the check hands back the server's whole public answer, not just a yes.
  EXPECT_EQ(json::write_compact(*ok),
            R"({"Id":"4a1b2c3d4e5f60718293a4b5c6d7e8f9","ServerName":"TLS Den"})");

  testing::TestServer other({{pki.crt("other"), pki.key("other")}});
  auto wrong_name = check(other.base(true));
  ASSERT_FALSE(wrong_name);
  // A certificate for the wrong name reads the same to the user as a server that is down.
  EXPECT_EQ(wrong_name.error().text(), "The Jellyfin server at 127.0.0.1 did not answer.");

  testing::TestServer plain;
  auto over_http = check(plain.base(false));
  ASSERT_TRUE(over_http) << over_http.error().text();
  EXPECT_EQ((*over_http)["ServerName"], "TLS Den");
}

TEST_F(Linking, SignInSavesTheLinkAndNeverLogsOrStoresThePassword) {
  // A Quick Connect is made pending first, so that the test can show the sign-in ends it.
  source_->begin_quick_connect({"http://elsewhere:8096", "qc-secret", "111", 600'000});
  core::testing::CapturedLog log;
  // At debug level the captured log holds the most detailed lines too. The level is global to
  // spdlog, so it is put back before the first ASSERT can leave the test.
  spdlog::set_level(spdlog::level::debug);
  // The address has spaces and a trailing slash, and the user name has spaces and a tab. Both must
  // reach the server trimmed.
  auto status = sign_in_password("  " + host_of(jf_) + "/ ", "  kim\t");
  spdlog::set_level(spdlog::level::info);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(json::write_compact(to_json(*status)),
            R"({"linked":true,"account":"Kim","server":{"name":"Den","address":")" + jf_.base() +
                R"(","version":"10.9.1","reachable":true},"linking":null,"message":null})");

  const auto auth = jf_.requests_to("/Users/AuthenticateByName");
  ASSERT_EQ(auth.size(), 1u);
  // The password keeps its outer spaces, because they may be part of it; only the user name was
  // trimmed.
  EXPECT_EQ(auth[0].body, R"({"Username":"kim","Pw":" pa\"ss word "})");
  EXPECT_EQ(auth[0].header("content-type"), "application/json");

  // A password sign-in ends a pending Quick Connect.
  EXPECT_FALSE(source_->pending_quick_connect());
  const auto saved = source_->link();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (Saved{jf_.base(), FakeJellyfin::kToken, "u-77", "Kim", "4a1b2c3d4e5f", "Den",
                           "10.9.1"}));
  const auto file = testing::slurp(dir_ / "jellyfin_source.json");
  EXPECT_NE(file.find(FakeJellyfin::kToken), std::string::npos);
  // JSON writes the quote in the password as \", so the file is searched for the escaped form. The
  // log is searched for the raw form further down.
  EXPECT_EQ(file.find("pa\\\"ss"), std::string::npos);
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(testing::mode_of(dir_ / "jellyfin_source.json"), 0600u);

  const std::string logged = log.text();
  // Finding this line also shows that the capture works; otherwise the two searches below would
  // pass on an empty log.
  EXPECT_NE(logged.find("linked to a jellyfin server server=Den user=Kim"), std::string::npos);
  EXPECT_EQ(logged.find("pa\"ss"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(FakeJellyfin::kToken), std::string::npos) << logged;
}

TEST_F(Linking, FailedSignInsKeepTheEarlierLinkAndSayWhy) {
  // An earlier link that differs from anything a sign-in here could save, so a replaced link would
  // show.
  link_saved("http://127.0.0.1:1");
  const auto before = source_->link();
  core::testing::CapturedLog log;
  spdlog::set_level(spdlog::level::debug);

  struct Case {
    std::string address;
    std::function<void(FakeJellyfin::Script&)> script;
    std::string password;
    std::string text;
  };
  // Statuses 500 and 403 are quoted in the message and not called a bad password. An empty
  // AccessToken, or a User that is no object, counts as an unreadable answer, so no link without a
  // usable token is saved.
  const std::vector<Case> cases = {
      {"ftp://" + host_of(jf_), {}, FakeJellyfin::kPassword, std::string(kNotAnAddress)},
      {"", {}, FakeJellyfin::kPassword, std::string(kNotAnAddress)},
      {"http://me:pw@" + host_of(jf_), {}, FakeJellyfin::kPassword, std::string(kNotAnAddress)},
      {jf_.base(), {}, "wrong secret", std::string(kBadPassword)},
      {jf_.base(), [](auto& s) { s.auth_status = 500; }, FakeJellyfin::kPassword,
       "Jellyfin refused the sign-in (500 Internal Server Error)."},
      {jf_.base(), [](auto& s) { s.auth_status = 403; }, FakeJellyfin::kPassword,
       "Jellyfin refused the sign-in (403 Forbidden)."},
      {jf_.base(), [](auto& s) { s.public_info = R"({"Id":"766f726cffff"})"; },
       FakeJellyfin::kPassword, std::string(kIsVorelan)},
      {jf_.base(), [](auto& s) { s.auth_answer = "not json"; }, FakeJellyfin::kPassword,
       "Plex sent something Vorelan cannot read"},
      {jf_.base(), [](auto& s) { s.auth_answer = R"({"AccessToken":"","User":{"Id":"u"}})"; },
       FakeJellyfin::kPassword, "Plex sent something Vorelan cannot read"},
      {jf_.base(), [](auto& s) { s.auth_answer = R"({"AccessToken":"t","User":"u"})"; },
       FakeJellyfin::kPassword, "Plex sent something Vorelan cannot read"},
  };
  for (const auto& c : cases) {
    jf_.change([&](auto& s) {
      // Back to the default script first, or the settings of one row would leak into the next.
      s = FakeJellyfin::Script{};
      if (c.script) c.script(s);
    });
    auto r = sign_in_password(c.address, FakeJellyfin::kUser, c.password);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(source_->link(), before) << c.text;
  }
  spdlog::set_level(spdlog::level::info);
  // Neither store_link nor a failed sign-in writes the file; the earlier link lives in memory
  // only.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jellyfin_source.json"));
  EXPECT_EQ(log.text().find("wrong secret"), std::string::npos);
  EXPECT_EQ(log.text().find("pa\"ss"), std::string::npos);
}

TEST_F(Linking, MissingNamesLinkWithTheirDefaults) {
  // A ServerName that is a number and a user name that is null count as missing, and the version
  // is not sent at all. None of this stops the link: the server becomes "Jellyfin", the user name
  // stays empty and the version absent.
  jf_.change([](auto& s) {
    s.public_info = R"({"Id":"4a1b","ServerName":7})";
    s.auth_answer = std::string(R"({"AccessToken":")") + FakeJellyfin::kToken +
                    R"(","User":{"Id":"u-77","Name":null}})";
  });
  auto status = sign_in_password(jf_.base());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*source_->link(), (Saved{jf_.base(), FakeJellyfin::kToken, "u-77", "", "4a1b",
                                     "Jellyfin", std::nullopt}));
  EXPECT_EQ(status->account, "");
  EXPECT_EQ(status->server->version, std::nullopt);
}

TEST_F(Linking, StatusNotLinkedMakesNoRequest) {
  const auto status = run(refresh_status(*source_));
  EXPECT_EQ(json::write_compact(to_json(status)),
            R"({"linked":false,"account":null,"server":null,"linking":null,"message":null})");
  EXPECT_TRUE(jf_.requests().empty());
}

TEST_F(Linking, StatusReportsReachabilityAndTheRightSentence) {
  const std::string signed_out =
      "Jellyfin no longer accepts this PC's sign-in (it was signed out in Jellyfin's Devices). "
      "Unlink and sign in again.";
  const std::string no_answer = "The Jellyfin server Den did not answer.";
  struct Case {
    std::function<void()> setup;
    bool reachable;
    std::optional<std::string> message;
  };
  // The rows share one source and one fake server, so order matters. The 500 set in the third row
  // stays until the fifth sets 200 again. From the fifth on a stored message is present, and it
  // wins over the computed sentence, even over the signed-out one in the last row. The token
  // "revoked" is one the fake server turns down.
  const std::vector<Case> cases = {
      {[&] { link_saved(jf_.base()); }, true, std::nullopt},
      {[&] {
         source_->store_link({jf_.base(), "revoked", "u", "Kim", "s1", "Den", {}});
       },
       false, signed_out},
      {[&] {
         link_saved(jf_.base());
         jf_.change([](auto& s) { s.info_status = 500; });
       },
       false, no_answer},
      {[&] { link_saved("http://127.0.0.1:1"); }, false, no_answer},
      {[&] {
         link_saved(jf_.base());
         jf_.change([](auto& s) { s.info_status = 200; });
         source_->set_linking_message("stored");
       },
       true, "stored"},
      {[&] {
         source_->store_link({jf_.base(), "revoked", "u", "Kim", "s1", "Den", {}});
         source_->set_linking_message("stored");
       },
       false, "stored"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].setup();
    const auto status = run(refresh_status(*source_));
    EXPECT_TRUE(status.linked) << i;
    ASSERT_TRUE(status.server) << i;
    EXPECT_EQ(status.server->reachable, cases[i].reachable) << i;
    EXPECT_EQ(status.message, cases[i].message) << i;
    // Nothing the check says is stored, and the link stays.
    EXPECT_TRUE(source_->is_linked());
  }
  // Showing the message in a status does not use it up.
  EXPECT_EQ(source_->linking_message(), "stored");
}

TEST_F(Linking, StatusShowsAPendingCodeWithItsSecondsLeft) {
  // Only the pending state is set and no poll is started, so nothing removes the code once its
  // time is over. The deadline of 90'500 ms shows as 90, since part seconds are dropped.
  source_->begin_quick_connect({"http://jf:8096", "secret-x", "123456", 90'500});
  auto status = run(refresh_status(*source_));
  EXPECT_EQ(json::write_compact(to_json(status)),
            R"({"linked":false,"account":null,"server":null,)"
            R"("linking":{"code":"123456","address":"http://jf:8096","expires_sec":90},)"
            R"("message":null})");
  clock_->advance_ms(100'000);
  status = run(refresh_status(*source_));
  // Past the deadline the count stays at 0; an unsigned difference would otherwise wrap to a huge
  // number.
  EXPECT_EQ(status.linking->expires_sec, 0u);
  EXPECT_EQ(json::write_compact(to_json(status)).find("secret-x"), std::string::npos);
}

TEST_F(Linking, QuickConnectPollsUntilApprovedThenLinks) {
  // The source is passed as a shared pointer here, not by reference: polling goes on in the
  // background after this call has returned with the code.
  auto code = run(start_quick_connect(source_, host_of(jf_)));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, (QuickConnectCode{"614 283", jf_.base(), 600}));
  // The secret stays in the source. The code handed back for display does not include it.
  EXPECT_EQ(source_->pending_quick_connect()->secret, "s3/cr et+");

  // The secret is percent-encoded; "true" as text is no approval.
  jf_.change([](auto& s) { s.connect_answer = R"({"Authenticated":"true"})"; });
  // Three requests show that polling goes on after an answer that is no approval.
  ASSERT_TRUE(eventually([&] { return jf_.requests_to("/QuickConnect/Connect").size() >= 3; }));
  // The slash, the space and the plus are each encoded. A bare plus in a query could be read as a
  // space.
  EXPECT_EQ(jf_.requests_to("/QuickConnect/Connect")[0].target,
            "/QuickConnect/Connect?secret=s3%2Fcr%20et%2B");
  EXPECT_FALSE(source_->is_linked());

  jf_.change([](auto& s) { s.connect_answer = R"({"Authenticated":true})"; });
  ASSERT_TRUE(eventually([&] { return source_->is_linked(); }));
  const auto auth = jf_.requests_to("/Users/AuthenticateWithQuickConnect");
  ASSERT_EQ(auth.size(), 1u);
  // In the JSON body the same secret goes out as it is, without percent-encoding.
  EXPECT_EQ(auth[0].body, R"({"Secret":"s3/cr et+"})");
  EXPECT_EQ(source_->link()->token, FakeJellyfin::kToken);
  // Checked without waiting: once the link can be seen, the pending code must already be gone.
  EXPECT_FALSE(source_->pending_quick_connect());
  EXPECT_FALSE(source_->linking_message());
  // The link can be seen in memory before its file is there, so this has to wait.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "jellyfin_source.json"); }));
  EXPECT_EQ(testing::mode_of(dir_ / "jellyfin_source.json"), 0600u);
}

TEST_F(Linking, QuickConnectExpiresOnTheClock) {
  ASSERT_TRUE(run(start_quick_connect(source_, jf_.base())));
  ASSERT_TRUE(eventually([&] { return !jf_.requests_to("/QuickConnect/Connect").empty(); }));
  // The code lives for 600 seconds. One millisecond short of 600'000 it must still be polled; the
  // next step reaches the deadline exactly, and that already counts as expired.
  clock_->advance_ms(599'999);
  // The manual clock stands still here, but polls keep arriving, so their pace does not depend on
  // it.
  ASSERT_TRUE(eventually([&] { return jf_.requests_to("/QuickConnect/Connect").size() >= 3; }));
  EXPECT_TRUE(source_->pending_quick_connect());
  clock_->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return !source_->pending_quick_connect(); }));
  EXPECT_EQ(source_->linking_message(), std::string(kQuickConnectExpired));
  // The reason outlives the pending code, so a later status can still explain why linking stopped.
  const auto status = run(refresh_status(*source_));
  EXPECT_FALSE(status.linking);
  EXPECT_EQ(status.message, std::string(kQuickConnectExpired));
}

TEST_F(Linking, QuickConnectStartFailuresChangeNothing) {
  // A message from before must survive each failed start, neither cleared nor replaced.
  source_->set_linking_message("earlier");
  struct Case {
    std::string address;
    std::function<void(FakeJellyfin::Script&)> script;
    std::string text;
  };
  // Statuses 401, 403 and 404 on the start request all mean that Quick Connect is off, while 500
  // is reported as it is. An answer without a code, or with a number as its code, is unreadable. A
  // 404 from the public info gives the same sentence as probe_address.
  const std::vector<Case> cases = {
      {"no such scheme://x", {}, std::string(kNotAnAddress)},
      {jf_.base(), [](auto& s) { s.initiate_status = 401; }, std::string(kQuickConnectOff)},
      {jf_.base(), [](auto& s) { s.initiate_status = 403; }, std::string(kQuickConnectOff)},
      {jf_.base(), [](auto& s) { s.initiate_status = 404; }, std::string(kQuickConnectOff)},
      {jf_.base(), [](auto& s) { s.initiate_status = 500; },
       "Plex answered 500 Internal Server Error"},
      {jf_.base(), [](auto& s) { s.initiate_answer = R"({"Secret":"s"})"; },
       "Plex sent something Vorelan cannot read"},
      {jf_.base(), [](auto& s) { s.initiate_answer = R"({"Secret":"s","Code":5})"; },
       "Plex sent something Vorelan cannot read"},
      {jf_.base(), [](auto& s) { s.public_status = 404; },
       jf_.base() + " is not a Jellyfin server."},
  };
  for (const auto& c : cases) {
    jf_.change([&](auto& s) {
      s = FakeJellyfin::Script{};
      if (c.script) c.script(s);
    });
    auto r = run(start_quick_connect(source_, c.address));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(source_->pending_quick_connect());
    EXPECT_EQ(source_->linking_message(), "earlier");
  }
}

TEST_F(Linking, ARefusedQuickConnectSignInEndsWithAMessage) {
  // Set before the start, as polling may begin at once. The first poll finds the approval, and the
  // sign-in that follows is refused.
  jf_.change([](auto& s) {
    s.connect_answer = R"({"Authenticated":true})";
    s.quick_auth_status = 500;
  });
  ASSERT_TRUE(run(start_quick_connect(source_, jf_.base())));
  // The message is the sign that the background task has ended; the start itself succeeded and has
  // long returned.
  ASSERT_TRUE(eventually([&] { return source_->linking_message().has_value(); }));
  // The text is a fixed opening followed by the cause, so the user learns that the approval itself
  // worked.
  EXPECT_EQ(source_->linking_message(),
            std::string(kApprovedButFailed) + "Plex answered 500 Internal Server Error");
  EXPECT_FALSE(source_->pending_quick_connect());
  EXPECT_FALSE(source_->is_linked());
}

TEST_F(Linking, ANewStartOrAnUnlinkEndsTheOldPollQuietly) {
  ASSERT_TRUE(run(start_quick_connect(source_, jf_.base())));
  // The second start gets another secret, which lets the polls of the two tasks be told apart by
  // their targets.
  jf_.change([](auto& s) { s.initiate_answer = R"({"Secret":"second","Code":"222"})"; });
  ASSERT_TRUE(run(start_quick_connect(source_, jf_.base())));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : jf_.requests_to("/QuickConnect/Connect")) {
      if (r.target.ends_with("=second")) return true;
    }
    return false;
  }));
  // The first task ended: from now on only the second secret is asked for. The one request the
  // old task may have had on its way at the new start can still arrive after the new task's
  // first, however late; no other.
  const auto seen = jf_.requests_to("/QuickConnect/Connect").size();
  // Four more requests give an old task that was still alive time to show up among them.
  ASSERT_TRUE(
      eventually([&] { return jf_.requests_to("/QuickConnect/Connect").size() >= seen + 4; }));
  // Counts old polls that arrive after the first new one. The order old, old, new, old, new gives
  // 1, which is allowed; a task that had not ended would add more with each round.
  std::size_t old_after_new = 0;
  bool new_seen = false;
  for (const auto& r : jf_.requests_to("/QuickConnect/Connect")) {
    if (r.target.ends_with("=second")) {
      new_seen = true;
    } else if (new_seen) {
      ++old_after_new;
    }
  }
  EXPECT_LE(old_after_new, 1u);
  EXPECT_EQ(source_->pending_quick_connect()->code, "222");

  // Likewise after the unlink: at most the one request already on its way.
  source_->unlink();
  const auto at_unlink = jf_.requests_to("/QuickConnect/Connect").size();
  // That nothing more happens cannot be waited for with eventually(), so this sleeps in real time,
  // long enough for several polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(jf_.requests_to("/QuickConnect/Connect").size(), at_unlink + 1);
  // Ending a poll by unlinking is no failure, so it leaves no message behind.
  EXPECT_FALSE(source_->linking_message());
}

}  // namespace
}  // namespace keel::server::jellyfin_source
