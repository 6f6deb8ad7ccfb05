# Build-time tables of keel_core_rules. Included right after the rules area is declared.
set(KEEL_CASE_FOLDING_TXT /usr/share/unicode/CaseFolding.txt
    CACHE FILEPATH "Unicode 15 CaseFolding.txt (Debian package unicode-data)")
if(NOT EXISTS ${KEEL_CASE_FOLDING_TXT})
  message(FATAL_ERROR "${KEEL_CASE_FOLDING_TXT} not found: install the package unicode-data")
endif()

set(keel_case_folding_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/rules/case_folding_table.cpp)
add_custom_command(
  OUTPUT ${keel_case_folding_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/rules
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KEEL_CASE_FOLDING_TXT} -DOUTPUT=${keel_case_folding_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/generate_case_folding.cmake
  DEPENDS ${KEEL_CASE_FOLDING_TXT} ${CMAKE_SOURCE_DIR}/cmake/generate_case_folding.cmake
  COMMENT "Generating the case-folding table from ${KEEL_CASE_FOLDING_TXT}"
  VERBATIM)
target_sources(keel_core_rules PRIVATE ${keel_case_folding_cpp})
