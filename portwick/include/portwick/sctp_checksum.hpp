#pragma once

#include <cstdint>
#include <span>

/// The CRC32c checksum of SCTP packets. The SCTP stack leaves it to us: its own is a table
/// walk that cost a tenth of Portwick's processor time at full rate, where the processor's
/// CRC32 instruction costs next to nothing.
namespace portwick::sctp {

/// CRC32c (Castagnoli) of `bytes`.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept;

/// Writes the checksum of `packet` into its common header, computed with that field zero; a
/// packet shorter than the common header is left alone.
void seal(std::span<std::uint8_t> packet) noexcept;

/// True when the checksum in `packet`'s common header is right.
bool sealed(std::span<const std::uint8_t> packet) noexcept;

}  // namespace portwick::sctp
