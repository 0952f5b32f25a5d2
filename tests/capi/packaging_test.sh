#!/usr/bin/env bash
# The C library as a user gets it: installed into a temporary prefix, the example built as C11 with
# every warning an error, once through pkg-config and once through a five-line CMake project, and
# both programs run against the simulated data server. Also checks the artefacts themselves: the
# library exports only the C interface and needs no Python, the Python module exports the same
# functions, and the public header compiles alone as C99 and as C++20.
#
# packaging_test.sh BUILD_DIR SOURCE_DIR QXSIM C_COMPILER CXX_COMPILER SANITIZE [CORE_MODULE]
set -euo pipefail

build=$1 source=$2 qxsim=$3 cc=$4 cxx=$5 sanitize=$6 core=${7:-}
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A sanitized library needs its runtime in every program that links it.
san=()
[ -z "$sanitize" ] || san=("-fsanitize=$sanitize")

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libtolva.so' | head -n 1)
[ -n "$lib" ] || fail "no libtolva.so under $prefix"
for header in qxapi.h qx_types.h qx_records.h qx_api_version.h; do
  [ -f "$prefix/include/tolva/$header" ] || fail "header $header not installed"
done

# Exports: the C interface and nothing else; no Python inside.
# Symbol lists are read whole before they are searched: a search that stops at its first hit would end
# the listing early, and pipefail would take that for a failure.
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
others=$(grep -Ev '^(qxAPI.*|ReadMEMFile)$' <<<"$exported" || true)
[ -z "$others" ] || fail "libtolva.so exports more than the C interface: $(echo "$others" | head -n 5)"
grep -qx qxAPIPollDataEx <<<"$exported" || fail "qxAPIPollDataEx not exported"
grep -qx ReadMEMFile <<<"$exported" || fail "ReadMEMFile not exported"
if readelf -d "$lib" | grep -i 'python'; then fail "libtolva.so needs Python"; fi
if [ -n "$core" ]; then
  coreExported=$(nm -D --defined-only "$core" | awk '{print $3}')
  grep -qx qxAPIInit <<<"$coreExported" || fail "_core does not export qxAPIInit"
fi

# The header alone, as C99 and as C++20.
echo '#include <tolva/qxapi.h>' >"$work/alone.c"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$work/alone.c" ||
  fail "qxapi.h does not compile alone as C99"
"$cxx" -std=c++20 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ "$work/alone.c" ||
  fail "qxapi.h does not compile alone as C++20"

cp "$source/examples/c/poll_demodulator.c" "$work/"
flags=(-std=c11 -Wall -Wextra -Werror -pedantic)

# Through pkg-config.
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name tolva.pc | head -n 1)")"
read -r -a pc <<<"$(pkg-config --cflags --libs tolva)"
"$cc" "${flags[@]}" "${san[@]}" "$work/poll_demodulator.c" "${pc[@]}" -o "$work/poll_pkgconfig" ||
  fail "the example does not build through pkg-config"

# Through find_package(tolva).
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(poll_demodulator C)
find_package(tolva REQUIRED)
add_executable(poll_demodulator ../poll_demodulator.c)
target_link_libraries(poll_demodulator PRIVATE tolva::tolva)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${flags[*]} ${san[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" >/dev/null || fail "find_package(tolva) failed"
cmake --build "$work/project/build" >/dev/null || fail "the example does not build through find_package"

# Both programs against the simulated server. It reads a pipe from this script as its standard
# input, so it cannot outlive the script; its first line says where it listens.
coproc QXSIM { exec "$qxsim" --listen 127.0.0.1 --binmsg-port 0 --kernel-port 0; }
server=$QXSIM_PID
read -r ready <&"${QXSIM[0]}" || fail "qxsim did not start"
port=$(sed -n 's/.*"binmsg":\([0-9]*\).*/\1/p' <<<"$ready")
[ -n "$port" ] || fail "no binmsg port in qxsim's ready line: $ready"
export LD_LIBRARY_PATH="$(dirname "$lib")"
"$work/poll_pkgconfig" 127.0.0.1 "$port" || fail "the pkg-config build of the example failed against qxsim"
"$work/project/build/poll_demodulator" 127.0.0.1 "$port" || fail "the CMake build of the example failed against qxsim"
echo "packaging: ok"
