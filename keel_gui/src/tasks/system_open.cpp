#include "keel/gui/tasks/system_open.hpp"

#include <poll.h>

#include <chrono>
#include <thread>

#include "keel/core/ascii.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui::tasks {

namespace {

// Waits for the opener to end so it never lingers as a zombie; the opener usually hands off
// to a running browser or file manager and ends soon.
void reap_in_background(jobs::process::LiveChild child) {
  std::thread([child = std::move(child)]() mutable {
    for (;;) {
      auto done = child.try_wait();
      if (!done || *done) return;
      if (child.pidfd() >= 0) {
        pollfd p{child.pidfd(), POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }).detach();
}

}  // namespace

bool is_openable_url(std::string_view url) {
  std::size_t rest = 0;
  if (core::ascii::starts_with_ci(url, "https://")) {
    rest = 8;
  } else if (core::ascii::starts_with_ci(url, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  const auto authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  const auto at = authority.rfind('@');
  const auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const auto host =
      host_port.starts_with('[') ? host_port : host_port.substr(0, host_port.find(':'));
  return !host.empty();
}

tl::expected<void, std::string> open_with_system(const std::string& target,
                                                 const std::filesystem::path& opener) {
  jobs::process::Command cmd;
  cmd.program = opener.string();
  cmd.args = {target};
  auto child = jobs::process::LiveChild::start(cmd);
  if (!child) return tl::make_unexpected(child.error().text());
  try {
    reap_in_background(std::move(*child));
  } catch (const std::system_error&) {
    // No thread for the reaper: the child is killed and reaped when the value goes.
    return tl::make_unexpected(std::string("could not wait for the opener"));
  }
  return {};
}

tl::expected<void, std::string> open_url(const std::string& url,
                                         const std::filesystem::path& opener) {
  if (!is_openable_url(url)) {
    return tl::make_unexpected(std::string("only http and https addresses are opened"));
  }
  return open_with_system(url, opener);
}

}  // namespace keel::gui::tasks
