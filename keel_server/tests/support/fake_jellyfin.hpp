/*
 * Answers HTTP requests from a script of statuses and bodies that a test can change between them.
 * FakePeer receives a request and passes it to handle, which copies the script under mu_ and picks
 * a reply by method and target. Password sign-in and Quick Connect end in the same auth_answer,
 * whose default token /System/Info then asks for. Targets are compared whole, apart from the Quick
 * Connect poll, and what matches nothing gets 404.
 */
#pragma once

// An upstream Jellyfin server for linking tests, on 127.0.0.1: the public system record,
// sign-in by name and password (401 for a wrong one), Quick Connect (initiate, connect,
// authenticate) and the token-checked /System/Info. Its answers can be changed while it runs.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::testing {

class FakeJellyfin {
 public:
  static constexpr const char* kUser = "kim";
  // The outer spaces and the inner quote match only if the client neither trims the password nor
  // breaks its JSON escaping.
  static constexpr const char* kPassword = " pa\"ss word ";
  static constexpr const char* kToken = "tok-9f3c-secret";
  static constexpr const char* kUserId = "u-77";

  struct Script {
    int public_status = 200;
    std::string public_info = R"({"Id":"4a1b2c3d4e5f","ServerName":"Den","Version":"10.9.1"})";
    /// 0: check the name and password; else answer this status.
    int auth_status = 0;
    std::string auth_answer = std::string(R"({"AccessToken":")") + kToken + R"(","User":{"Id":")" +
                              kUserId + R"(","Name":"Kim"}})";
    int initiate_status = 200;
    std::string initiate_answer = R"({"Secret":"s3/cr et+","Code":"614 283"})";
    std::string connect_answer = R"({"Authenticated":false})";
    int quick_auth_status = 200;
    int info_status = 200;
  };

  FakeJellyfin() : peer_([this](const PeerRequest& r) { return handle(r); }) {}

  std::string base() const { return peer_.base(); }
  std::uint16_t port() const { return peer_.port(); }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }
  /// Requests whose target begins with `prefix`.
  std::vector<PeerRequest> requests_to(std::string_view prefix) const {
    std::vector<PeerRequest> out;
    for (auto& r : peer_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  template <class F>
  void change(F&& f) {
    // f runs with mu_ held, so it must not call change again, and requests that arrive meanwhile
    // wait for it to finish.
    std::lock_guard lock(mu_);
    f(script_);
  }

 private:
  std::optional<std::string> handle(const PeerRequest& r) {
    Script s;
    {
      // One copy serves the whole request, so a change made meanwhile shows only from the next
      // one.
      std::lock_guard lock(mu_);
      s = script_;
    }
    auto reply = [](int status, std::string body) {
      return answer(status, status == 200 ? "OK" : "Refused", body,
                    "Content-Type: application/json\r\n");
    };
    if (r.method == "GET" && r.target == "/System/Info/Public") {
      return reply(s.public_status, s.public_info);
    }
    if (r.method == "POST" && r.target == "/Users/AuthenticateByName") {
      // A set status skips the check: 500 here answers 500 with {} whatever the password.
      if (s.auth_status != 0) return reply(s.auth_status, "{}");
      auto body = core::json::parse(r.body);
      const bool ok = body && body->is_object() && body->value("Username", "") == kUser &&
                      body->value("Pw", "") == kPassword;
      return ok ? reply(200, s.auth_answer) : reply(401, "");
    }
    if (r.method == "POST" && r.target == "/QuickConnect/Initiate") {
      return reply(s.initiate_status, s.initiate_answer);
    }
    // Only the prefix is matched, so any secret gets the same answer; a test can read the one sent
    // through requests_to.
    if (r.method == "GET" && r.target.starts_with("/QuickConnect/Connect?secret=")) {
      return reply(200, s.connect_answer);
    }
    if (r.method == "POST" && r.target == "/Users/AuthenticateWithQuickConnect") {
      if (s.quick_auth_status != 200) return reply(s.quick_auth_status, "");
      return reply(200, s.auth_answer);
    }
    if (r.method == "GET" && r.target == "/System/Info") {
      const auto auth = r.header("authorization").value_or("");
      // The comma is part of the search, so the token must follow another parameter of the header;
      // as the first one it gives 401. This check comes before info_status is used.
      if (auth.find(std::string(", Token=\"") + kToken + "\"") == std::string::npos) {
        return reply(401, "");
      }
      return reply(s.info_status, s.info_status == 200 ? "{\"Id\":\"4a1b2c3d4e5f\"}" : "");
    }
    return reply(404, "");
  }

  mutable std::mutex mu_;
  Script script_;
  // Last: its threads stop before the script goes.
  FakePeer peer_;
};

}  // namespace keel::server::testing
