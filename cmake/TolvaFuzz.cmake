# Fuzzing builds: every target of the tree is compiled with libFuzzer's coverage
# instrumentation (Clang only), and the fuzz targets of tests/fuzz link the fuzzing engine.
# Without it the same targets link a plain driver that replays their corpus as a test.

option(TOLVA_FUZZ "Build the libFuzzer targets of tests/fuzz (needs Clang)" OFF)

if(TOLVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "tolva: TOLVA_FUZZ needs Clang (configure with the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
    "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/cmake/sanitizers/coverage-ignore.txt")
endif()
