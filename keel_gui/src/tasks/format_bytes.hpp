#pragma once

#include <cstdint>
#include <string>

namespace keel::gui::tasks::detail {

/// A byte count in units of 1024 for notices: "0 B", "1.0 KiB", "100 MiB", "2048 TiB".
std::string format_bytes(std::uint64_t n);

}  // namespace keel::gui::tasks::detail
