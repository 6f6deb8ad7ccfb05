#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace sheenvale {

/// The learned other-cost factor and encoder ms a megapixel of this machine, each only when
/// positive; read from the last line for this chip.
using Learned = std::pair<std::optional<double>, std::optional<double>>;

/// "Library/Application Support/Vorelan Server/frame-costs.tsv" below the home folder:
/// VORELAN_HOME when it holds an absolute path, else HOME.
std::filesystem::path frame_costs_file();

Learned learned(const std::filesystem::path& file, const std::string& chip);
/// Appends a record averaging each measurement with the value in force.
void note_frame(const std::filesystem::path& file, const std::string& chip,
                std::optional<double> other, std::optional<double> encoder);

/// Appends the record "chip", tab, "upscale", tab and `ms`: what the lightest upscaler a default
/// stream may take costs for a 1080p picture here. The main program reads it to promise only
/// the upscaling this worker will do; `learned` passes it over.
void note_upscaler(const std::filesystem::path& file, const std::string& chip, double ms);

/// The encoder cost a plan assumes until this machine has measured its own.
inline constexpr double kUnmeasuredEncoderMsPerMp = 12.0;

}  // namespace sheenvale
