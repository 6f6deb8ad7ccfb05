#pragma once

// The full case-folding table, generated at build time from CaseFolding.txt (see
// cmake/generate_case_folding.cmake).

#include <cstdint>
#include <span>

namespace keel::core::rules::unicode::detail {

struct CaseFoldRow {
  char32_t from;
  std::uint8_t length;  // 1 to 3
  char32_t to[3];
};

/// Rows of statuses C and F, sorted by `from`.
std::span<const CaseFoldRow> case_fold_table() noexcept;

/// The row of `c`, or nullptr when `c` folds to itself. Binary search.
const CaseFoldRow* find_case_fold(char32_t c) noexcept;

}  // namespace keel::core::rules::unicode::detail
