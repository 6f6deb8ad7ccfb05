#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/clock.hpp"

// Small stand-ins for the parts the server start builds that have not landed yet (the remote
// hub, the TVmaze cache). Each keeps the shape the server start uses, and does nothing else.
namespace keel::server {

/// Remote access: the stand-in has no endpoint identity, so there is no node id.
class RemoteHub {
 public:
  RemoteHub(std::filesystem::path data_dir, std::shared_ptr<const core::Clock> clock)
      : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}
  std::optional<std::string> node_id() const { return std::nullopt; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<const core::Clock> clock_;
};

/// The TVmaze show-details cache.
class TvmazeCache {
 public:
  TvmazeCache(std::filesystem::path data_dir, std::filesystem::path cache_dir)
      : data_dir_(std::move(data_dir)), cache_dir_(std::move(cache_dir)) {}

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
};

}  // namespace keel::server
