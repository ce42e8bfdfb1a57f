# Project-wide compile flags and the helper functions every component uses:
#   kovra_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   kovra_executable(NAME SOURCES ... [DEPS ...])
#   kovra_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
#   kovra_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS dir] [SECONDS s])
#   kovra_bench(NAME SOURCES ... [DEPS ...])
# In a fuzz build only the fuzz targets and the libraries they need are
# built; kovra_test and kovra_bench do nothing there.

# Thin archives: the objects already sit in the build tree, and copying each
# of them into its library doubled the sanitizer build's size on disk.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_library(kovra_flags INTERFACE)
target_compile_options(kovra_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KOVRA_WERROR)
  target_compile_options(kovra_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives on std::variant and coroutine frames.
  target_compile_options(kovra_flags INTERFACE -Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
endif()

# Unity builds: each target compiles its sources in batches of eight, one
# translation unit per batch, so the Boost.Asio, Beast and GoogleTest headers
# are parsed and their templates instantiated once per batch rather than once
# per file. Helpers in anonymous namespaces therefore need names unique
# within their target. A file that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION; a whole target, the UNITY_BUILD property OFF.
# Sources with their own compile options (the generated protobuf code) are
# left out by CMake. The tests repeat each other's helpers the most (a Node,
# a run_until, a kTopic in every file), so each test file keeps its helpers
# in a namespace named after the file rather than an anonymous one; with
# that, KOVRA_UNITY_TESTS batches the tests too, and their objects were four
# fifths of the sanitizer build.
if(KOVRA_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A source included into a batch counts as a header to GCC, which then
    # flags every type of its anonymous namespace held by a coroutine frame.
    target_compile_options(kovra_flags INTERFACE -Wno-subobject-linkage)
  endif()
endif()

if(KOVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KOVRA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(kovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Headers sit beside their sources; includes are written from the
  # component root, e.g. "core/hex.h" or "p2p/noise/handshake.h".
  target_include_directories(${name} PUBLIC ${KOVRA_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC kovra_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(kovra_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kovra_flags ${ARG_DEPS})
  if(KOVRA_SANITIZE)
    # The tests start the sanitizer node binary a few hundred times; see
    # kovra_test for why position-dependent starts faster. Builds for use
    # keep the default.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

function(kovra_test name)
  if(NOT KOVRA_TESTS OR KOVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kovra_flags ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # ctest starts the binary once per case, a thousand times a run. Linked
  # position-dependent, the sanitizer binaries need no relative relocations
  # at start-up: the loader patching some three million of them (and the page
  # faults of doing so) was half of each start's CPU time.
  target_link_options(${name} PRIVATE -no-pie)
  if(NOT KOVRA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  include(GoogleTest)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the cases of a large ASan binary takes seconds on a loaded
    # machine; the 5 s default then errors every case of it.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

set_property(GLOBAL PROPERTY KOVRA_FUZZ_TARGETS "")
function(kovra_fuzz name)
  if(NOT KOVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kovra_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${work})
  set(seed_dirs ${work})
  if(ARG_CORPUS)
    list(APPEND seed_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${seed_dirs})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY KOVRA_FUZZ_TARGETS ${name})
endfunction()

function(kovra_finish_fuzz_targets)
  if(NOT KOVRA_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KOVRA_FUZZ_TARGETS)
  add_custom_target(kovra_fuzz_all)
  if(targets)
    add_dependencies(kovra_fuzz_all ${targets})
  endif()
endfunction()

function(kovra_bench name)
  if(NOT KOVRA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kovra_flags ${ARG_DEPS} benchmark::benchmark)
  # Benchmarks are built one at a time, outside the test run: batching their
  # sources saves nothing worth a second way for them to fail to build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
