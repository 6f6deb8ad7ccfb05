#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sheenvale/mp4/mp4_track.hpp"

namespace sheenvale::testing {

/// A range reader over bytes in memory that notes every range asked of it.
struct MemoryFile {
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;

  RangeReader reader() {
    return [this](std::uint64_t from, std::uint64_t to) -> tl::expected<RangeBytes, EnhanceError> {
      asked.emplace_back(from, to);
      RangeBytes r;
      r.total = bytes.size();
      if (from < bytes.size()) {
        r.data = bytes.substr(from, std::min<std::uint64_t>(to, bytes.size()) - from);
      }
      return r;
    };
  }
};

}  // namespace sheenvale::testing
