#pragma once

// TVmaze for tests, on 127.0.0.1: answers by request target, statuses in turn for a target
// given several (429 then 200), and a hold that keeps every answer back until released.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_peer.hpp"

namespace keel::server::testing {

class FakeTvmaze {
 public:
  FakeTvmaze() : peer_([this](const PeerRequest& r) { return handle(r); }) {}
  // A held answer must not keep the peer's threads from ending.
  ~FakeTvmaze() { release(); }

  std::string base() const { return peer_.base(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }

  void on(std::string target, std::string body, std::vector<int> statuses = {200}) {
    std::lock_guard lock(mu_);
    routes_[std::move(target)] = Route{std::move(body), std::move(statuses)};
  }
  /// Holds every answer until `release`.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  struct Route {
    std::string body;
    std::vector<int> statuses;
  };

  std::optional<std::string> handle(const PeerRequest& r) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || peer_.stopping(); });
    auto it = routes_.find(r.target);
    if (it == routes_.end()) return answer(404, "Not Found", "");
    int status = it->second.statuses.front();
    if (it->second.statuses.size() > 1) it->second.statuses.erase(it->second.statuses.begin());
    if (status != 200) return answer(status, "No", "");
    return answer(200, "OK", it->second.body, "Content-Type: application/json\r\n");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, Route> routes_;
  FakePeer peer_;
};

}  // namespace keel::server::testing
