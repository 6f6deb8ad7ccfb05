#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/clock.hpp"

// Small stand-ins for the parts the server start builds that have not landed yet (the TVmaze
// cache). Each keeps the shape the server start uses, and does nothing else.
namespace keel::server {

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
