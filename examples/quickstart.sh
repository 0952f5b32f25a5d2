#!/usr/bin/env bash
# README's quick start, step by step, with README's own commands: the simulated data server, the
# Python example, then the C library installed into a prefix and the C example built from there
# through pkg-config and through examples/CMakeLists.txt, both run against the server. This run puts
# in its build folder, the server's ports (free ones) and a temporary prefix.
#
#   examples/quickstart.sh [BUILD_DIR]     (default build/default; `./dev demo` builds it and runs this)
#
# A sanitized build's programs need the sanitizer runtime loaded first (the pytest stage of ./dev test
# preloads it): a preload given is kept for the programs that run against the server and left out of
# the tools that install and build. The server is started in the background on free ports, as in
# README, and its ready line read through a FIFO; it is ended by its process id when the script ends, whichever way
# that ends, and at the end of the road its exit status counts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=$(realpath "${1:-build/default}")
preload=${LD_PRELOAD:-}
unset LD_PRELOAD
work=$(mktemp -d "${TMPDIR:-/tmp}/tolva_quickstart.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "quickstart: $*" >&2
  exit 1
}
step() {
  echo "== $*"
}
# A program of the quick start, under the preload given.
run() {
  LD_PRELOAD=$preload "$@"
}

[ -x "$build/sim/qxsim" ] || fail "$build/sim/qxsim is not built (./dev build builds it)"

step "the data server: $build/sim/qxsim"
mkfifo "$work/ready"
LD_PRELOAD=$preload "$build/sim/qxsim" --listen 127.0.0.1 --binmsg-port 0 --kernel-port 0 >"$work/ready" &
server=$!
read -r ready <"$work/ready" || fail "qxsim ended before it listened"
echo "$ready"
port=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["binmsg"])' "$ready") ||
  fail "no binmsg port in qxsim's ready line: $ready"

step "the Python module"
PYTHONPATH=$build/python run /usr/bin/python3 examples/quickstart.py 127.0.0.1 "$port" ||
  fail "the Python example failed"

prefix=$work/prefix
step "the C library, installed into $prefix"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null || fail "cmake --install failed"

step "the C example through pkg-config"
# shellcheck disable=SC2046  # pkg-config's flags are words of their own
cc -std=c11 examples/c/poll_demodulator.c -o "$work/poll_demodulator" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs tolva) -Wl,-rpath,"$prefix/lib" ||
  fail "the C example does not build through pkg-config"
run "$work/poll_demodulator" 127.0.0.1 "$port" || fail "the pkg-config build of the C example failed"

step "the C example through CMake"
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "examples/CMakeLists.txt does not configure"
cmake --build "$work/examples" >/dev/null || fail "the C example does not build through CMake"
run "$work/examples/poll_demodulator" 127.0.0.1 "$port" || fail "the CMake build of the C example failed"

kill "$server"
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || fail "qxsim ended with status $status"
echo "quickstart: ok"
