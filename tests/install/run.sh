#!/usr/bin/env bash
# Installs the tree into a temporary prefix and uses it as an outside developer would:
# a C program built with pkg-config and a C++ program built with find_package, both
# run against the installed orvex-peer, with nothing set in the environment to help
# them find the libraries or the character sets. Then an outside project that builds
# the tree through add_subdirectory.
#
# Usage: run.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
jobs=${ORVEX_INSTALL_TEST_JOBS:-4}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
log="$work/log"
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ] && kill -0 "$peer_pid" 2>/dev/null; then
    # The tree as a part of an outside project (its own copy of the libraries).
step "configure the add_subdirectory project" cmake -S "$src/tests/install/outside_subdir" \
  -B "$work/subdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_SOURCE_DIR="$src"
step "build the add_subdirectory project" cmake --build "$work/subdir" -j"$jobs"
out=$("$work/subdir/outside_cpp" "$port" outside secret subdir) || fail "C++ program (add_subdirectory)"
[ "$out" = "$(expect_cpp orvexclient_r)" ] || fail "C++ program (add_subdirectory) printed: $out"

kill -TERM "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Runs a step quietly; on failure shows what it printed.
step() {
  local what=$1; shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $what" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}
fail() { echo "FAILED: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH ORVEX_UNIX_PORT ORVEX_TCP_PORT

step "configure" cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF \
  -DORVEX_BUILD_EXAMPLES=OFF
step "build" cmake --build "$work/build" -j"$jobs"
step "install" cmake --install "$work/build"

libdir=$(dirname "$(find "$prefix" -name liborvexclient_r.so -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "liborvexclient_r.so not installed"
for f in "$prefix/include/orvex/orvex.h" "$prefix/include/orvex/ka_charset.h" \
         "$prefix/share/orvex/charsets/Index" "$prefix/share/orvex/charsets/latin2.conf" \
         "$prefix/bin/orvex-peer" "$libdir/liborvexclient.so.4" "$libdir/liborvexclient_r.so.4" \
         "$libdir/pkgconfig/orvexclient.pc" "$libdir/pkgconfig/orvexclient_r.pc" \
         "$libdir/cmake/orvexclient/orvexclientConfig.cmake"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done

peer="$prefix/bin/orvex-peer"
"$peer" --version | grep -q '^orvex-peer [0-9]' || fail "orvex-peer --version"
mkdir "$work/data"
"$peer" --socket "$work/peer.sock" --port 0 --datadir "$work/data" --user outside:secret \
  >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
for _ in $(seq 200); do
  grep -q '^ready ' "$work/peer.out" 2>/dev/null && break
  kill -0 "$peer_pid" 2>/dev/null || { cat "$work/peer.err" >&2; fail "installed orvex-peer did not start"; }
  sleep 0.05
done
port=$(sed -n 's/^ready port=\([0-9]*\).*/\1/p' "$work/peer.out")
[ -n "$port" ] || fail "orvex-peer did not report its port"

# C with pkg-config, against each library.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for lib in orvexclient orvexclient_r; do
  # shellcheck disable=SC2046
  step "compile the C program against $lib" cc -std=c11 -Wall -Wextra -Werror \
    -o "$work/outside_c_$lib" "$src/tests/install/outside.c" \
    $(pkg-config --cflags --libs "$lib") -Wl,-rpath,"$libdir"
done
# The headers' kind a program of each library must be compiled with.
kind_of() { [ "$1" = orvexclient_r ] && echo thread-safe || echo single-threaded; }
for lib in orvexclient orvexclient_r; do
  expect="$(kind_of $lib) headers, client 4.0.17, Localhost via UNIX socket, charset latin2
row 1 alpha
row 2 beta"
  out=$("$work/outside_c_$lib" "$work/peer.sock" outside secret "c_$lib") || fail "C program ($lib)"
  [ "$out" = "$expect" ] || fail "C program ($lib) printed: $out"
done

# C++ with find_package, against each library.
for lib in orvexclient orvexclient_r; do
  step "configure the C++ program for $lib" cmake -S "$src/tests/install/outside_cpp" \
    -B "$work/cpp_$lib" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DORVEX_LIBRARY="$lib"
  step "build the C++ program for $lib" cmake --build "$work/cpp_$lib"
done
expect_cpp() { printf '%s headers, client 4.0.17, 127.0.0.1 via TCP/IP\nsum 6 count 3' "$(kind_of "$1")"; }
for lib in orvexclient orvexclient_r; do
  out=$("$work/cpp_$lib/outside_cpp" "$port" outside secret "cpp_$lib") || fail "C++ program ($lib)"
  [ "$out" = "$(expect_cpp $lib)" ] || fail "C++ program ($lib) printed: $out"
done
"$work/cpp_orvexclient/outside_cpp" "$port" outside wrong cpp_wrong >/dev/null 2>"$log" &&
  fail "a wrong password was accepted"
grep -q "1045" "$log" || fail "C++ program with a wrong password: $(cat "$log")"

# The tree as a part of an outside project (its own copy of the libraries).
step "configure the add_subdirectory project" cmake -S "$src/tests/install/outside_subdir" \
  -B "$work/subdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_SOURCE_DIR="$src"
step "build the add_subdirectory project" cmake --build "$work/subdir" -j"$jobs"
out=$("$work/subdir/outside_cpp" "$port" outside secret subdir) || fail "C++ program (add_subdirectory)"
[ "$out" = "$(expect_cpp orvexclient_r)" ] || fail "C++ program (add_subdirectory) printed: $out"

kill -TERM "$peer_pid"
wait "$peer_pid" || fail "orvex-peer exited with status $?"
peer_pid=""
echo "installed to $prefix: C (pkg-config), C++ (find_package) and add_subdirectory programs ran against orvex-peer"
