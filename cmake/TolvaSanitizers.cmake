# Sanitized builds: every target of the tree, ours and the generated code alike, is
# compiled and linked with the same -fsanitize list, so that a finding in one library
# is seen from every test that reaches it. Third-party libraries stay as Debian built them.

set(TOLVA_SANITIZE "" CACHE STRING
  "Sanitizers to build with, as a -fsanitize= list (for example address,undefined); empty for none")

if(TOLVA_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "tolva: TOLVA_SANITIZE needs GCC or Clang")
  endif()
  # Undefined behaviour ends the test at the first finding instead of printing and going on,
  # so that a finding fails the run like any other test failure.
  add_compile_options(-fsanitize=${TOLVA_SANITIZE} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOLVA_SANITIZE})
  # The checks keep a million pointers to their source locations; in a position-independent
  # executable each is relocated at every start, which costs more than most tests take.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()

# tolva_tests: every test executable (and, through them, the libraries they link), so
# that a build folder that only runs the suites builds nothing else.
function(tolva_register_test exe)
  set_property(GLOBAL APPEND PROPERTY TOLVA_TEST_TARGETS ${exe})
endfunction()

# tolva_runtime: the libraries and programs that callers and the Python tests use (no test
# executable). `./dev test` builds these and tolva_tests in the sanitized folder only, so that
# nothing is compiled twice.
function(tolva_register_runtime target)
  set_property(GLOBAL APPEND PROPERTY TOLVA_RUNTIME_TARGETS ${target})
endfunction()

function(tolva_add_tests_target)
  get_property(targets GLOBAL PROPERTY TOLVA_TEST_TARGETS)
  add_custom_target(tolva_tests)
  if(targets)
    add_dependencies(tolva_tests ${targets})
  endif()
  get_property(runtime GLOBAL PROPERTY TOLVA_RUNTIME_TARGETS)
  add_custom_target(tolva_runtime)
  if(TARGET qxsim)
    list(APPEND runtime qxsim)
  endif()
  if(runtime)
    add_dependencies(tolva_runtime ${runtime})
  endif()
endfunction()
