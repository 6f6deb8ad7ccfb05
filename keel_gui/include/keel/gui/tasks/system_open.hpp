#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace keel::gui::tasks {

/// Whether the window may hand the address to the desktop's opener: an absolute "http" or
/// "https" address (scheme in any case) with a host, made of printable ASCII only.
bool is_openable_url(std::string_view url);

/// Starts `opener` (the desktop's "xdg-open" by default) with `target` as its one argument,
/// no shell, and reaps it in the background when it ends. The error is the start failure's
/// text.
tl::expected<void, std::string> open_with_system(const std::string& target,
                                                 const std::filesystem::path& opener = "xdg-open");

/// Opens a web address; anything `is_openable_url` refuses fails with
/// "only http and https addresses are opened" and starts nothing.
tl::expected<void, std::string> open_url(const std::string& url,
                                         const std::filesystem::path& opener = "xdg-open");

}  // namespace keel::gui::tasks
