#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace sheenvale::testing {

/// Plays the main server on loopback: fixed answers by request path (item records and media
/// files), single byte ranges answered with 206, anything else 404. Keeps the paths asked for.
class Companion {
 public:
  Companion() : server_([this](const SeenRequest& r) { return answer(r); }) {}

  std::string base() const { return server_.base(); }
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::string answer(const SeenRequest& r) {
    std::lock_guard lock(mu_);
    paths_.push_back(r.path);
    auto it = answers_.find(r.path);
    if (it == answers_.end()) return whole_reply(404, "not found");
    const auto& [status, data] = it->second;
    if (status == 200 && !r.range.empty()) return range_reply(data, r.range);
    return whole_reply(status, data);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> paths_;
  // Last, so the server thread stops before the answers it reads go away.
  LoopbackServer server_;
};

}  // namespace sheenvale::testing
