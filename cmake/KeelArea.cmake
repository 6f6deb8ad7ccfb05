# One static library per source area of a module, so each area builds and tests on its own.
#   keel_area(MODULE keel_core AREA fsview DEPS keel_core_base LIBS OpenSSL::Crypto)
# Sources: <module>/src/<area>/**.cpp; public headers: <module>/include (shared by all areas);
# tests: <module>/tests/<area>/*_test.cpp, one executable each. The CTest label comes from the
# file name: *_io_test.cpp -> io, *_net_test.cpp -> net, *_peer_test.cpp -> peer,
# *_gui_test.cpp -> gui (runs under a virtual X server the test starts), *_stress_test.cpp ->
# stress (a large load for minutes), else unit. Only the labels in KEEL_TEST_LABELS get their test
# programs (the sanitizer builds take io and net), and when KEEL_TEST_ONLY is set only the
# programs whose name it matches (CI's sanitizer runs).
# HEAVY_TESTS names test files (without .cpp) whose work keeps every core busy, such as GPU
# networks run on the processor device: CTest counts each of their tests as four of its parallel
# slots (on two cores they run alone), and they get a longer limit, since on two cores one test
# takes minutes.
set(KEEL_TEST_LABELS "unit;io;net;peer;gui;stress"
    CACHE STRING "CTest labels whose test programs are built")
set(KEEL_TEST_ONLY "" CACHE STRING "Regular expression over test program names; empty: all")

function(keel_area)
  cmake_parse_arguments(KA "" "MODULE;AREA" "DEPS;LIBS;TEST_LIBS;HEAVY_TESTS" ${ARGN})
  set(root ${CMAKE_SOURCE_DIR}/${KA_MODULE})
  set(target ${KA_MODULE}_${KA_AREA})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/src/${KA_AREA}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${root}/include PRIVATE ${root}/src)
    target_link_libraries(${target} PUBLIC ${KA_DEPS} ${KA_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root}/include)
    target_link_libraries(${target} INTERFACE ${KA_DEPS} ${KA_LIBS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${root}/tests/${KA_AREA}/*_test.cpp)
  foreach(test_src ${tests})
    get_filename_component(name ${test_src} NAME_WE)
    set(exe ${KA_MODULE}_${KA_AREA}_${name})
    set(label unit)
    if(name MATCHES "_io_test$")
      set(label io)
    elseif(name MATCHES "_net_test$")
      set(label net)
    elseif(name MATCHES "_peer_test$")
      set(label peer)
    elseif(name MATCHES "_gui_test$")
      set(label gui)
    elseif(name MATCHES "_stress_test$")
      set(label stress)
    endif()
    if(NOT label IN_LIST KEEL_TEST_LABELS
       OR (KEEL_TEST_ONLY AND NOT exe MATCHES "${KEEL_TEST_ONLY}"))
      continue()
    endif()
    add_executable(${exe} ${test_src})
    target_compile_options(${exe} PRIVATE ${KEEL_TEST_COMPILE_OPTIONS})
    set_target_properties(${exe} PROPERTIES KEEL_TEST TRUE)
    target_include_directories(${exe} PRIVATE ${root}/src ${root}/tests)
    # keel_core_testing is defined after the core's areas, hence the generate-time check.
    target_link_libraries(${exe} PRIVATE ${target} ${KA_TEST_LIBS}
                          $<TARGET_NAME_IF_EXISTS:keel_core_testing> GTest::gmock GTest::gtest_main)
    # Tests on a virtual display and a private session bus time out on a machine busy with
    # other tests (a desktop session starts slowly under load), so they run alone.
    set(serial FALSE)
    if(label STREQUAL "gui")
      set(serial TRUE)
    endif()
    # A stress test runs for minutes by design; others keep the suite's default limit.
    set(limit)
    if(label STREQUAL "stress")
      set(limit TIMEOUT 2400)
    elseif(name IN_LIST KA_HEAVY_TESTS)
      set(limit TIMEOUT 1500 PROCESSORS 4)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${KA_AREA}."
                         PROPERTIES LABELS ${label} RUN_SERIAL ${serial} ${limit}
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()
