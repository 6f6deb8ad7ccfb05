#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sheenvale {

/// The file whose presence marks the shader folder.
inline constexpr const char* kShaderMarker = "ravu-lite-ar-r3.json";

/// The shader folder: `env_value` (VORELAN_SHADER_DIR) when not empty, taken as it is;
/// otherwise the first of these below the folder F of `executable` (links resolved) that holds
/// the marker: F/../Resources/Shaders, F/Shaders, then shaders/metal in each of the six folders
/// above F, nearest first. A candidate writable by other users is passed over.
std::optional<std::filesystem::path> find_shader_directory(
    const std::optional<std::string>& env_value, const std::filesystem::path& executable);

/// The same for this process: VORELAN_SHADER_DIR and /proc/self/exe.
std::optional<std::filesystem::path> shader_directory();

}  // namespace sheenvale
