/*
 * Stands in for a real update engine: it reports a state owned by the test and counts the requests
 * made to it. Both objects are held by reference, so they must outlive the engine, and the test
 * can change or read them at any time.
 */
#pragma once

#include <functional>
#include <vector>

#include "keel/gui/updates/engine.hpp"

namespace keel::gui::updates {

// An engine whose state the test sets, recording what it was asked.
class FakeEngine final : public Engine {
 public:
  struct Calls {
    int check = 0;
    int install = 0;
    std::vector<bool> automatic;
  };
  FakeEngine(UpdateState& state, Calls& calls) : state_(state), calls_(calls) {}
  UpdateState state() const override { return state_; }
  void check_now() override { ++calls_.check; }
  void install_now() override { ++calls_.install; }
  void set_automatic(bool on) override { calls_.automatic.push_back(on); }
  // The hook is dropped and never runs.
  void before_restart(std::function<void()>) override {}

 private:
  UpdateState& state_;
  Calls& calls_;
};

}  // namespace keel::gui::updates
