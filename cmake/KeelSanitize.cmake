# Sanitizer builds (scripts/sanitize.sh): KEEL_SANITIZE=thread or KEEL_SANITIZE=address (with
# UndefinedBehaviorSanitizer) instruments every target. Such a build is for the loopback and file
# tests only: it leaves out the separate programs, the benchmarks and the fuzz harnesses, makes only
# the test programs of KEEL_TEST_LABELS, and builds nothing else they do not need.
set(KEEL_SANITIZE "" CACHE STRING "Sanitizer build: thread, address (with undefined), or empty")
set_property(CACHE KEEL_SANITIZE PROPERTY STRINGS "" thread address)

if(KEEL_SANITIZE STREQUAL "")
  return()
elseif(KEEL_FUZZ)
  message(FATAL_ERROR "KEEL_SANITIZE and KEEL_FUZZ are separate builds")
elseif(KEEL_SANITIZE STREQUAL "thread")
  set(keel_sanitize_flags -fsanitize=thread)
  # Asio's std::atomic reference counts hand over through atomic_thread_fence, which GCC 12's
  # ThreadSanitizer does not model: every last release of an executor or handler would be a race.
  # Without std::atomic, Asio counts with acquire-release builtins, which it does model.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
elseif(KEEL_SANITIZE STREQUAL "address")
  set(keel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # The library's cheap bounds and precondition checks (operator[], front(), optional's *).
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
else()
  message(FATAL_ERROR "KEEL_SANITIZE is thread, address or empty, not '${KEEL_SANITIZE}'")
endif()

# -O1 -g1: a quick build whose stacks still name files and lines. These come after the build
# type's flags, so they win over its -O2.
add_compile_options(${keel_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
add_link_options(${keel_sanitize_flags})
set(KEEL_TEST_LABELS "io;net" CACHE STRING "CTest labels whose test programs are built")

# Called after every module is added: only the test programs stay in `all`, so a library,
# helper or program is built only when a test links or starts it (the window program is not).
function(keel_sanitize_trim dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(is_test ${t} KEEL_TEST)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT is_test)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    keel_sanitize_trim(${sub})
  endforeach()
endfunction()
