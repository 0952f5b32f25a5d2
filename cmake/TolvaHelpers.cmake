# Helpers that let each folder declare its library, tests and benchmarks in a few lines.

# The folders of this checkout and its build live in one generated header, included only by
# the few files that use them: on a compiler command line they would make every object differ
# between two clones, and no clone could reuse what another compiled.
set(TOLVA_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_paths.h.in" "${TOLVA_GENERATED_DIR}/tolva_build_paths.h" @ONLY)

# A switch over one of our enums names every enumerator and has no `default:` (one stays only where a number
# from a peer, a file or a user arrives), so that a new enumerator fails the build at each switch that has not
# decided what it means.
set(TOLVA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Werror=switch)

# exit() may come from any thread while the library's module, session and connection threads, and the
# caller's other threads, still use it: a static that exit() destroys may be read after it was freed. Every
# static of the libraries is one that is never destroyed (base/utils/never_destroyed.h), and Clang builds
# of the libraries (the fuzz trees) refuse a new one with an exit-time destructor.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TOLVA_LIBRARY_CHECKS -Wexit-time-destructors -Werror=exit-time-destructors)
else()
  set(TOLVA_LIBRARY_CHECKS "")
endif()

# tolva_add_library(<name> [DEPS <targets...>])
# One static library per folder under src/, built from every .cpp below the folder.
function(tolva_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include")
  target_include_directories(${name} PRIVATE "${TOLVA_GENERATED_DIR}")
  target_compile_options(${name} PRIVATE ${TOLVA_WARNINGS} ${TOLVA_LIBRARY_CHECKS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tolva_register_runtime(${name})
endfunction()

# Options added to the compile of test sources only (the libraries they test keep the folder's
# flags). The sanitized folder compiles its tests unoptimised: the code under test is the
# libraries', and optimising gtest's macros and the test bodies costs about half of a test
# source's compile time while saving nothing the suites would notice.
set(TOLVA_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the test sources (for example -O0)")

# tolva_add_test(<area> [DEPS <targets...>])
# One GoogleTest executable per folder under tests/, labelled with the folder name.
function(tolva_add_test area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(exe test_${area})
  add_executable(${exe} ${srcs})
  target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${TOLVA_GENERATED_DIR}")
  target_compile_options(${exe} PRIVATE ${TOLVA_WARNINGS} ${TOLVA_TEST_COMPILE_OPTIONS})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tolva_register_test(${exe})
  if(TOLVA_TESTS_PER_PROCESS GREATER 1)
    tolva_add_test_shards(${area} ${exe} "${srcs}")
  else()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${area} ENVIRONMENT "TZ=UTC")
  endif()
endfunction()

# With TOLVA_TESTS_PER_PROCESS above 1, a suite is registered as a few ctest entries that each
# run one share of its tests in one process (GoogleTest's sharding), instead of one process per
# test. A sanitized process costs a fraction of a second before its first test and again in its
# leak scan at exit, which over a thousand tests is minutes of a small CI machine. The share
# count comes from the TEST macros in the sources; a failing entry prints its share's output.
set(TOLVA_TESTS_PER_PROCESS 1 CACHE STRING
  "Tests run in one process by each ctest entry (1: one entry per test, by discovery)")

function(tolva_add_test_shards area exe srcs)
  set(count 0)
  foreach(src IN LISTS srcs)
    file(STRINGS "${src}" macros REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
    list(LENGTH macros n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + ${TOLVA_TESTS_PER_PROCESS} - 1) / ${TOLVA_TESTS_PER_PROCESS}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(name ${area}.part${i}of${shards})
    add_test(NAME ${name} COMMAND ${exe})
    set_tests_properties(${name} PROPERTIES LABELS ${area}
      ENVIRONMENT "TZ=UTC;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# tolva_add_bench(<name> [DEPS <targets...>] SOURCES <files...>)
# With TOLVA_BENCH_LINK off (the sanitized folder, which never runs them) a benchmark's sources are
# only compiled, unoptimised and without sanitizers: one that falls behind the interfaces it
# measures still fails the build, at a fraction of the cost of optimised, instrumented programs.
option(TOLVA_BENCH_LINK "Link the benchmark programs (OFF: only compile their sources)" ON)

function(tolva_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(TOLVA_BENCH_LINK)
    add_executable(bench_${name} ${ARG_SOURCES})
    # All benchmark programs land in one folder, where ./dev bench finds them.
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
  else()
    add_library(bench_${name} OBJECT ${ARG_SOURCES})
    target_compile_options(bench_${name} PRIVATE -O0 -g0 -fno-sanitize=all)
  endif()
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # What the benchmarks share (goals.h: how a program states and prints its goals).
  target_include_directories(bench_${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY TOLVA_BENCH_TARGETS bench_${name})
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, so that a new area
# needs no edit of a shared file.
function(tolva_add_subfolders)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
