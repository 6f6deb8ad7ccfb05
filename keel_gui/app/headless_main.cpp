// The server host without a window: claims the single instance, hosts the server until
// SIGINT or SIGTERM, then shuts it down in stages. A second launch asks the first to show
// itself and exits at once.
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "keel/core/instance/process_start.hpp"
#include "keel/core/log.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "keel/gui/backend/host_runtime.hpp"
#include "keel/gui/compose/running.hpp"
#include "keel/gui/instance/claim.hpp"
#include "keel/gui/logging/logging.hpp"

namespace {

// Why the composed server has no listener (the failure its status shows), if it has none.
std::optional<std::string> not_listening(const keel::gui::HostCore& core) {
  if (!core.running->server) return std::nullopt;
  const auto state = core.running->server->status().state;
  if (state.kind != keel::server::ServerState::Kind::Failed) return std::nullopt;
  return state.failure;
}

}  // namespace

int main() {
  keel::core::prepare_process();
  const keel::core::ProcessEnvironment env;
  auto paths = keel::core::AppPaths::platform_default_from(env);
  if (!paths) {
    std::fprintf(stderr, "The server could not start: %s\n", paths.error().text().c_str());
    return 1;
  }
  auto claim = keel::gui::instance::claim_instance(paths->data_dir);
  if (claim.outcome == keel::gui::instance::InstanceClaim::Outcome::OtherInstance) return 0;

  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto log = keel::gui::logging::init(*paths, env);
  if (!log) std::fprintf(stderr, "logging could not start: %s\n", log.error().c_str());

  auto host = keel::gui::AppHost::start_default({});
  if (!host) {
    std::fprintf(stderr, "The server could not start: %s\n", host.error().text().c_str());
    return 1;
  }
  const timespec second{1, 0};
  const timespec tenth{0, 100'000'000};
  bool running = false;
  int status = 0;
  for (;;) {
    const int sig = sigtimedwait(&stop_signals, nullptr, running ? &second : &tenth);
    if (sig == SIGINT || sig == SIGTERM) break;
    // The system is composed on the host's runtime: a state file it cannot take (one a newer
    // version wrote, say) ends the program with the reason, as a settings file would.
    if (!running) {
      const auto state = (*host)->shared()->state();
      if (state.kind == keel::gui::BackendState::Kind::Failed) {
        std::fprintf(stderr, "The server could not start: %s\n", state.failure.c_str());
        status = 1;
        break;
      }
      running = state.kind == keel::gui::BackendState::Kind::Running;
      // Without a window nobody can pick another port: a server whose port another program
      // holds would serve nothing, so it stops with the reason instead.
      if (running) {
        if (auto why = not_listening(*state.core)) {
          std::fprintf(stderr, "The server could not start: %s\n", why->c_str());
          status = 1;
          break;
        }
      }
    }
    if (claim.lock && claim.lock->take_show_request()) {
      KEEL_INFO("a second launch asked for the window; this build has none");
    }
  }
  if (status == 0 || running) {
    KEEL_INFO("stopping");
    // State that could not be kept must not end with a clean status.
    if (const auto failure = (*host)->shutdown_once()) {
      std::fprintf(stderr, "The server did not shut down cleanly: %s\n", failure->c_str());
      status = 1;
    }
  }
  host->reset();
  if (keel::gui::HostRuntime::threads_left()) {
    spdlog::default_logger()->flush();
    ::_exit(status);
  }
  return status;
}
