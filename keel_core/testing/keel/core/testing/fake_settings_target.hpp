#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/controller/settings_target.hpp"

namespace keel::core::testing {

/// One call of a settings target: which target, and the records it was moved between.
struct TargetCall {
  std::string target;
  Settings from;
  Settings to;
};

/// The calls of several fake targets in the order they happened. Thread-safe.
class TargetCallLog {
 public:
  void add(TargetCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<TargetCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  /// "server>", "server<" ...: the target's name, then ">" when moved from the first record
  /// given here to the second and "<" for the way back (anything else: "?").
  std::vector<std::string> directions(const Settings& a, const Settings& b) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      const char* dir = (c.from == a && c.to == b) ? ">" : (c.from == b && c.to == a) ? "<" : "?";
      out.push_back(c.target + dir);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TargetCall> calls_;
};

/// A scripted `SettingsTarget`: each call is logged, then answers with the next scripted result
/// (success once the script is used up). A scripted exception is thrown instead. An optional
/// awaitable hook runs before the answer (to hold the target "busy" or look around).
class FakeSettingsTarget final : public SettingsTarget {
 public:
  using Hook = std::function<boost::asio::awaitable<void>(const Settings&, const Settings&)>;

  FakeSettingsTarget(std::string name, std::shared_ptr<TargetCallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  std::string_view name() const noexcept override { return name_; }

  void script(Result<void> result) {
    std::lock_guard lock(mu_);
    script_.push_back(Step{std::move(result), false});
  }
  void script_throw() {
    std::lock_guard lock(mu_);
    script_.push_back(Step{{}, true});
  }
  void set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  boost::asio::awaitable<Result<void>> apply(const Settings& old_settings,
                                             const Settings& new_settings) override {
    log_->add(TargetCall{name_, old_settings, new_settings});
    Hook hook;
    Step step{{}, false};
    {
      std::lock_guard lock(mu_);
      hook = hook_;
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (hook) co_await hook(old_settings, new_settings);
    if (step.throws) throw std::runtime_error(name_ + " threw");
    co_return step.result;
  }

 private:
  struct Step {
    Result<void> result;
    bool throws;
  };
  std::string name_;
  std::shared_ptr<TargetCallLog> log_;
  std::mutex mu_;
  std::deque<Step> script_;
  Hook hook_;
};

}  // namespace keel::core::testing
