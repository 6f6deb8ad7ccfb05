# Writes the C++ case-folding table of keel_core_rules from Unicode's CaseFolding.txt.
#   cmake -DINPUT=/usr/share/unicode/CaseFolding.txt -DOUTPUT=<file.cpp> -P generate_case_folding.cmake
# Only statuses C (common) and F (full) are kept. The version and row count are checked because
# the folder keys inside every identifier depend on this table: a different table would change ids.
cmake_minimum_required(VERSION 3.25)

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "generate_case_folding: INPUT and OUTPUT are required")
endif()

set(expected_version "CaseFolding-15.0.0.txt")
set(expected_rows 1530)

file(STRINGS "${INPUT}" header LIMIT_COUNT 1)
if(NOT header MATCHES "${expected_version}")
  message(FATAL_ERROR "generate_case_folding: ${INPUT} is not ${expected_version} (first line: ${header})")
endif()

file(STRINGS "${INPUT}" lines REGEX "^[0-9A-F]+; [CF]; ")

set(rows "")
set(count 0)
set(previous -1)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F]+); [CF]; ([0-9A-F ]+);")
    message(FATAL_ERROR "generate_case_folding: cannot read line: ${line}")
  endif()
  set(from "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" mapping)
  string(REPLACE " " ";" targets "${mapping}")
  list(LENGTH targets n)
  if(n LESS 1 OR n GREATER 3)
    message(FATAL_ERROR "generate_case_folding: mapping of ${from} has ${n} code points")
  endif()
  math(EXPR value "0x${from}")
  if(NOT value GREATER previous)
    message(FATAL_ERROR "generate_case_folding: rows are not sorted at ${from}")
  endif()
  set(previous ${value})
  set(to "")
  foreach(t IN LISTS targets)
    string(APPEND to "0x${t}, ")
  endforeach()
  math(EXPR padding "3 - ${n}")
  if(padding GREATER 0)
    foreach(unused RANGE 1 ${padding})
      string(APPEND to "0, ")
    endforeach()
  endif()
  string(REGEX REPLACE ", $" "" to "${to}")
  string(APPEND rows "    {0x${from}, ${n}, {${to}}},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(NOT count EQUAL expected_rows)
  message(FATAL_ERROR "generate_case_folding: ${count} rows of status C or F, expected ${expected_rows}")
endif()

set(text "// Generated from ${expected_version} by cmake/generate_case_folding.cmake. Do not edit.
#include \"rules/unicode/case_folding_table.hpp\"

namespace keel::core::rules::unicode::detail {
namespace {

constexpr CaseFoldRow kRows[] = {
${rows}};

}  // namespace

std::span<const CaseFoldRow> case_fold_table() noexcept { return kRows; }

}  // namespace keel::core::rules::unicode::detail
")

# Rewrite only on change so an unchanged table does not trigger a rebuild.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
