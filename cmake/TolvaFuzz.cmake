# Fuzzing builds: every target of the tree is compiled with libFuzzer's coverage
# instrumentation (Clang only), and the fuzz targets of tests/fuzz link the fuzzing engine.
# Without it the same targets link a plain driver that replays their corpus as a test.

option(TOLVA_FUZZ "Build the libFuzzer targets of tests/fuzz (needs Clang)" OFF)

if(TOLVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "tolva: TOLVA_FUZZ needs Clang (configure with the fuzz preset)")
  endif()
  # The ignore list is named relative to the build folder (Ninja compiles from there): ccache hashes
  # the option as text, and an absolute name would differ between two checkouts, so that a fresh clone
  # compiled every fuzz object anew. ccache does not read the list itself: its content is hashed as an
  # extra file, so that an edit of it recompiles.
  set(coverage_ignore "${PROJECT_SOURCE_DIR}/cmake/sanitizers/coverage-ignore.txt")
  file(RELATIVE_PATH coverage_ignore_rel "${CMAKE_BINARY_DIR}" "${coverage_ignore}")
  add_compile_options(-fsanitize=fuzzer-no-link "-fsanitize-coverage-ignorelist=${coverage_ignore_rel}")
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER env "CCACHE_EXTRAFILES=${coverage_ignore}" "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER env "CCACHE_EXTRAFILES=${coverage_ignore}" "${CCACHE_PROGRAM}")
  endif()
endif()
