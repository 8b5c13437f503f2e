#!/usr/bin/env bash
# ABI baselines of the two libraries, made with abidw and checked with abidiff.
#
#   abi.sh dump LIBRARY HEADERS_DIR OUT        write LIBRARY's ABI (public headers only) to OUT
#   abi.sh check BASELINE LIBRARY HEADERS_DIR WORK
#                                              fail when LIBRARY's ABI differs from BASELINE
#   abi.sh same PLAIN THREAD_SAFE HEADERS_DIR WORK
#                                              fail when the two libraries disagree on a type
#                                              or a function they both export
#
# A deliberate change of the ABI is recorded by regenerating the baselines:
#   cmake --build build --target abi_baseline
set -euo pipefail

dump() {  # dump LIBRARY HEADERS_DIR OUT
  abidw --no-corpus-path --no-show-locs --no-comp-dir-path --headers-dir "$2" \
        --drop-private-types --out-file "$3" "$1"
}

case "${1:-}" in
  dump)
    dump "$2" "$3" "$4"
    ;;
  check)
    baseline=$2 library=$3 headers=$4 work=$5
    mkdir -p "$work"
    current="$work/$(basename "$baseline")"
    dump "$library" "$headers" "$current"
    if ! abidiff "$baseline" "$current"; then
      echo >&2
      echo "The ABI of $(basename "$library") differs from its baseline $baseline." >&2
      echo "If the change is meant, regenerate the baselines: cmake --build <build dir> --target abi_baseline" >&2
      exit 1
    fi
    ;;
  same)
    plain=$2 safe=$3 headers=$4 work=$5
    mkdir -p "$work"
    dump "$plain" "$headers" "$work/plain.abi"
    dump "$safe" "$headers" "$work/safe.abi"
    # The names differ by design; the thread-safe library adds the thread support
    # (added symbols are not reported) and spells the current error number as a
    # per-thread field instead of the global ka_errno.
    sed -i "s/soname='[^']*'/soname='liborvexclient'/" "$work/plain.abi" "$work/safe.abi"
    printf '[suppress_variable]\n  name = ka_errno\n' >"$work/errno.supp"
    abidiff --no-added-syms --suppressions "$work/errno.supp" "$work/plain.abi" "$work/safe.abi"
    ;;
  *)
    sed -n '2,13p' "$0" >&2
    exit 2
    ;;
esac
