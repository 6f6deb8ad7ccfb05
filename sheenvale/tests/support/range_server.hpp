#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace sheenvale::testing {

/// Serves one byte string over loopback with single byte ranges ("bytes=a-b" → 206 with
/// Content-Range), the way the main server's media route answers. With `ignore_ranges` it
/// answers 200 with everything, like a server that does not do ranges. Keeps every Range
/// header it got. One request per connection.
class RangeServer {
 public:
  explicit RangeServer(std::string data, bool ignore_ranges = false)
      : data_(std::move(data)),
        ignore_ranges_(ignore_ranges),
        server_([this](const SeenRequest& r) { return answer(r); }) {}

  std::string url(const std::string& path = "/media") const { return server_.base() + path; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  std::string answer(const SeenRequest& r) {
    {
      std::lock_guard lock(mu_);
      ranges_.push_back(r.range);
    }
    if (!r.range.empty() && !ignore_ranges_) return range_reply(data_, r.range);
    return whole_reply(200, data_);
  }

  std::string data_;
  bool ignore_ranges_;
  mutable std::mutex mu_;
  std::vector<std::string> ranges_;
  LoopbackServer server_;
};

}  // namespace sheenvale::testing
