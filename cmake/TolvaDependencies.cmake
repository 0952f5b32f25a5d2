# Finds every third-party dependency once, so that a missing one fails at
# configure time with a clear message instead of in some later build step.

function(tolva_require_found var what package)
  if(NOT ${var})
    message(FATAL_ERROR "tolva: ${what} not found. Install the Debian package '${package}' (./dev deps).")
  endif()
endfunction()

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT CONFIG
  COMPONENTS json log log_setup filesystem thread system regex serialization date_time locale)
# Boost.Regex keeps the blocks its matchers use in a static cache that exit() frees while other threads may
# still match (the caller's threads, the library's module and connection threads): without the cache each
# match takes its block from the heap. Set for every target, since the matchers are inline.
add_compile_definitions(BOOST_REGEX_MAX_CACHE_BLOCKS=0)
tolva_require_found(Boost_FOUND "Boost 1.81 (json, log, filesystem, thread, regex, ...)" libboost1.81-all-dev)

find_package(CapnProto CONFIG)
tolva_require_found(CapnProto_FOUND "Cap'n Proto" libcapnp-dev)
foreach(t CapnProto::kj CapnProto::kj-async CapnProto::capnp CapnProto::capnp-rpc CapnProto::capnp-json CapnProto::kj-http)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "tolva: Cap'n Proto target ${t} missing (libcapnp-dev)")
  endif()
endforeach()
find_program(CAPNP_EXECUTABLE capnp)
tolva_require_found(CAPNP_EXECUTABLE "capnp compiler" capnproto)

find_package(HDF5 COMPONENTS C)
tolva_require_found(HDF5_FOUND "HDF5 C library" libhdf5-dev)
add_library(tolva_hdf5 INTERFACE)
target_include_directories(tolva_hdf5 SYSTEM INTERFACE ${HDF5_C_INCLUDE_DIRS} ${HDF5_INCLUDE_DIRS})
target_link_libraries(tolva_hdf5 INTERFACE ${HDF5_C_LIBRARIES} ${HDF5_LIBRARIES})
target_compile_definitions(tolva_hdf5 INTERFACE ${HDF5_DEFINITIONS})

find_package(PkgConfig)
tolva_require_found(PKG_CONFIG_FOUND "pkg-config" pkgconf)
pkg_check_modules(FFTW3 IMPORTED_TARGET fftw3)
tolva_require_found(FFTW3_FOUND "FFTW (double)" libfftw3-dev)
pkg_check_modules(FFTW3F IMPORTED_TARGET fftw3f)
tolva_require_found(FFTW3F_FOUND "FFTW (float)" libfftw3-dev)
pkg_check_modules(MUPARSERX IMPORTED_TARGET muparserx)
tolva_require_found(MUPARSERX_FOUND "muparserx" libmuparserx-dev)
# The OTLP trace exporter (src/tracing_otlp): gRPC's C++ library, protobuf, and the two code generators.
pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++ protobuf)
tolva_require_found(GRPCPP_FOUND "gRPC C++ and protobuf" "libgrpc++-dev libprotobuf-dev")
find_program(PROTOC_EXECUTABLE protoc)
tolva_require_found(PROTOC_EXECUTABLE "protobuf compiler" protobuf-compiler)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin)
tolva_require_found(GRPC_CPP_PLUGIN "gRPC C++ code generator" protobuf-compiler-grpc)

find_package(fmt CONFIG)
tolva_require_found(fmt_FOUND "fmt" libfmt-dev)

find_path(GSL_INCLUDE_DIR gsl/gsl)
tolva_require_found(GSL_INCLUDE_DIR "Microsoft GSL headers" libmsgsl-dev)
add_library(tolva_gsl INTERFACE)
target_include_directories(tolva_gsl SYSTEM INTERFACE ${GSL_INCLUDE_DIR})

find_package(ZLIB)
tolva_require_found(ZLIB_FOUND "zlib" zlib1g-dev)

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the module is built for")
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
tolva_require_found(Python3_FOUND "Python 3 development files and numpy" "python3-dev python3-numpy")
find_package(pybind11 CONFIG)
tolva_require_found(pybind11_FOUND "pybind11" pybind11-dev)

find_package(BISON)
tolva_require_found(BISON_FOUND "bison" bison)
find_package(FLEX)
tolva_require_found(FLEX_FOUND "flex" flex)
# Generated scanners and parsers name no folder of this checkout, so that a second clone compiles
# the same text and ccache serves it: their #line directives (and bison's header guards) name the
# grammar and the outputs relative to the build folder, where the compiler runs. Bison maps the
# folders itself (TOLVA_BISON_FLAGS in BISON_TARGET's COMPILE_FLAGS); flex has no such option, and
# tolva_flex_relative_lines(<FLEX_TARGET name>) rewrites its outputs after it has run.
file(RELATIVE_PATH TOLVA_SOURCE_FROM_BUILD "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" TOLVA_SOURCE_FROM_BUILD "${TOLVA_SOURCE_FROM_BUILD}")
set(TOLVA_BISON_FLAGS "-M ${PROJECT_BINARY_DIR}/= -M ${PROJECT_SOURCE_DIR}/=${TOLVA_SOURCE_FROM_BUILD}/")
function(tolva_flex_relative_lines name)
  list(GET FLEX_${name}_OUTPUTS 0 first)
  foreach(file IN LISTS FLEX_${name}_OUTPUTS)
    add_custom_command(OUTPUT "${first}" APPEND
      COMMAND "${CMAKE_COMMAND}" "-DFILE=${file}" "-DBINARY=${PROJECT_BINARY_DIR}/" "-DSOURCE=${PROJECT_SOURCE_DIR}/"
              "-DSOURCE_FROM_BUILD=${TOLVA_SOURCE_FROM_BUILD}/" -P "${PROJECT_SOURCE_DIR}/cmake/relative_lines.cmake")
  endforeach()
endfunction()

find_package(Threads REQUIRED)

if(TOLVA_BUILD_TESTS)
  find_package(GTest CONFIG)
  tolva_require_found(GTest_FOUND "GoogleTest/GoogleMock" "libgtest-dev libgmock-dev")
  include(GoogleTest)
endif()
if(TOLVA_BUILD_BENCH)
  find_package(benchmark CONFIG)
  tolva_require_found(benchmark_FOUND "Google Benchmark" libbenchmark-dev)
endif()
