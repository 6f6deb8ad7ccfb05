#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/server/error.hpp"

/// The mDNS advertisement of the server: what is advertised, and its registration with the
/// system's mDNS responder (the Avahi daemon on Linux).
namespace keel::server::advertise {

/// The service type, as the responder's API takes it (the domain is "local").
inline constexpr std::string_view kServiceType = "_quillet._tcp";
/// The TXT key of the remote-access node id (the same name the hello answer uses).
inline constexpr std::string_view kNodeIdKey = "node_id";

/// What should be advertised.
struct AdvertSpec {
  std::string name;
  std::string id;
  std::optional<std::string> node_id;
  std::uint16_t port = 0;
  friend bool operator==(const AdvertSpec&, const AdvertSpec&) = default;
};

using TxtRecords = std::vector<std::pair<std::string, std::string>>;

/// "v"="1", "name", "id", then the node id when there is one.
TxtRecords txt_records(const std::string& name, const std::string& id,
                       const std::optional<std::string>& node_id);

/// The advertisement for the current state: none when advertising is off or nothing listens; the name
/// is the device name when set, else `default_name`.
std::optional<AdvertSpec> spec_for(const core::Settings& settings, const std::string& default_name,
                                   const std::string& id, const std::optional<std::string>& node_id,
                                   std::optional<std::uint16_t> listening_port);

/// A DNS host label from a display name: a-z and 0-9 kept, A-Z lowered, anything else "-";
/// "-" trimmed from both ends; "pc" when nothing is left; at most 63 characters.
std::string dns_label(std::string_view name);

/// Advertising as the engine drives it. `apply` blocks while the responder starts or stops:
/// call it on the blocking pool, never two at once.
class Advertise {
 public:
  virtual ~Advertise() = default;
  /// Advertises `spec` (none: stop advertising). Fails with the "mDNS error: …" error.
  virtual Result<void> apply(const std::optional<AdvertSpec>& spec) = 0;
};

/// One running registration; ends it when destroyed.
class Registration {
 public:
  virtual ~Registration() = default;
};

/// Starts a registration for an advertisement.
using Registrar = std::function<Result<std::unique_ptr<Registration>>(const AdvertSpec&)>;

/// One service registered with the Avahi daemon (over its D-Bus API, so the daemon must run).
/// Destroying it withdraws the service, waiting at most one second for the daemon to confirm.
class Advertisement final : public Registration {
 public:
  /// Registers `name` on every interface at `port` with the TXT records. The responder's host
  /// name and addresses are its own (it keeps them current), so the service always resolves.
  static Result<std::unique_ptr<Advertisement>> start(const std::string& name, std::uint16_t port,
                                                      const std::string& id,
                                                      const std::optional<std::string>& node_id);
  ~Advertisement() override;
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  /// The full names registered (one).
  const std::vector<std::string>& names() const noexcept { return names_; }

  struct State;

 private:
  explicit Advertisement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::vector<std::string> names_;
};

/// `Advertise` over registrations: keeps the advertisement last applied and its registration.
class Bonjour final : public Advertise {
 public:
  /// `registrar` defaults to `Advertisement::start`.
  explicit Bonjour(Registrar registrar = {});
  Result<void> apply(const std::optional<AdvertSpec>& spec) override;

  const std::optional<AdvertSpec>& current() const noexcept { return spec_; }

 private:
  Registrar registrar_;
  std::optional<AdvertSpec> spec_;
  std::unique_ptr<Registration> running_;
};

}  // namespace keel::server::advertise
