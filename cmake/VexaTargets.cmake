# Helpers that give every target of our own the same flags and test wiring.

function(vexa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vexa_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One binary per area; every test case becomes its own CTest test so ctest -j spreads them.
function(vexa_add_test name)
  if(NOT VEXA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vexa_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  # Under a sanitizer a test runs several times slower; the end-to-end ones that move
  # hundreds of megabytes through the daemon take minutes on a loaded machine.
  set(timeout 120)
  set(sanitized 0)
  if(VEXA_SANITIZE)
    set(timeout 600)
    set(sanitized 1)
  endif()
  # A sanitizer's allocator keeps freed memory, so resident-size figures mean nothing there.
  target_compile_definitions(${name} PRIVATE VEXA_SANITIZED=${sanitized})
  # The binary's name labels its tests, so a stage can run some areas only (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${timeout} LABELS ${name})
endfunction()

# vexa_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(vexa_add_benchmark name)
  if(NOT VEXA_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vexa_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
