#include "keel/server/advertise.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"

namespace keel::server::advertise {

TxtRecords txt_records(const std::string& name, const std::string& id,
                       const std::optional<std::string>& node_id) {
  TxtRecords out{{"v", "1"}, {"name", name}, {"id", id}};
  if (node_id) out.emplace_back(std::string(kNodeIdKey), *node_id);
  return out;
}

std::optional<AdvertSpec> spec_for(const core::Settings& settings, const std::string& default_name,
                                   const std::string& id, const std::optional<std::string>& node_id,
                                   std::optional<std::uint16_t> listening_port) {
  if (!settings.network.advertise_bonjour) return std::nullopt;
  std::string name = settings.network.device_name ? *settings.network.device_name : default_name;
  if (!listening_port) return std::nullopt;
  return AdvertSpec{std::move(name), id, node_id, *listening_port};
}

std::string dns_label(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (core::ascii::is_letter(c) || core::ascii::is_digit(c)) {
      mapped.push_back(core::ascii::to_lower(ch));
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      // A continuation byte: the character it belongs to already gave its "-".
    } else {
      mapped.push_back('-');
    }
  }
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "pc";
  const auto last = mapped.find_last_not_of('-');
  std::string label = mapped.substr(first, last - first + 1);
  if (label.size() > 63) label.resize(63);
  return label;
}

Bonjour::Bonjour(Registrar registrar) : registrar_(std::move(registrar)) {
  if (!registrar_) {
    registrar_ = [](const AdvertSpec& s) -> Result<std::unique_ptr<Registration>> {
      auto started = Advertisement::start(s.name, s.port, s.id, s.node_id);
      if (!started) return tl::make_unexpected(started.error());
      return std::unique_ptr<Registration>(std::move(*started));
    };
  }
}

Result<void> Bonjour::apply(const std::optional<AdvertSpec>& spec) {
  if (spec_ == spec) return {};
  spec_.reset();
  running_.reset();  // withdraws the old registration before a new one is made
  if (!spec) return {};
  auto started = registrar_(*spec);
  if (!started) return tl::make_unexpected(started.error());
  running_ = std::move(*started);
  spec_ = spec;
  KEEL_INFO("Bonjour advertising service={}.{}.local. port={}", spec->name, kServiceType,
               spec->port);
  return {};
}

}  // namespace keel::server::advertise
