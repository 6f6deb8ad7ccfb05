#pragma once

// Stable identifiers of titles (items) and their files (parts), computed from names alone:
// the same folder key and file name give the same identifier on every scan and machine.
//
// The 16 characters after "i_" / "p_" are the lowercase base32 form of the first 10 bytes of a
// SHA-256 over "qz2", a domain tag ("if", "ig", "pt"), the folder key and the NFC form of the
// file name (for a group: the group key and the extension), joined by zero bytes, followed by
// the disambiguator n in decimal when n is not 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/ids.hpp"

namespace keel::core::rules::ids {

/// Why no identifier was computed.
enum class IdError {
  /// One of the texts is not valid UTF-8; such names are never library entries.
  InvalidUtf8,
};

/// Fixed phrase of an `IdError`.
std::string_view id_error_text(IdError error) noexcept;

/// The item of one file. `folder_key` is the grouping's folder key (the `unicode::key` of the
/// canonical folder), `file_name` the file's own name (normalised to NFC here). `n` is 0 except
/// for the later holders of an identifier that would otherwise be shared.
tl::expected<dto::ItemId, IdError> item_id_file(std::string_view folder_key,
                                                std::string_view file_name, std::uint32_t n = 0);

/// The item of a group of files: the folder key, the group key and the extension key, all
/// taken unchanged.
tl::expected<dto::ItemId, IdError> item_id_group(std::string_view folder_key,
                                                 std::string_view group_key,
                                                 std::string_view extension, std::uint32_t n = 0);

/// The part of one file; differs from `item_id_file` of the same names (another domain tag).
tl::expected<dto::PartId, IdError> part_id(std::string_view folder_key, std::string_view file_name,
                                           std::uint32_t n = 0);

/// The one text form of a folder path from which identifiers are computed: NFC, no empty or
/// "." components, no trailing slash. Drive paths (C:\x, C:/x) and network paths (\\nas\share,
/// //nas/share, also behind \\?\ and \\?\UNC\) get forward slashes, an upper-case drive letter
/// and components without trailing full stops and spaces; plain paths must begin with "/" and
/// keep their backslashes and trailing spaces. Letter case stays. None for relative paths, bare
/// drives (C:, C:x), paths with a ".." component, and paths that are not valid UTF-8.
std::optional<std::string> canonical_folder(std::string_view path);

}  // namespace keel::core::rules::ids
