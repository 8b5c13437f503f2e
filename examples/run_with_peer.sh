#!/bin/sh
# Runs an example against a private orvex-peer: starts PEER on a socket in a fresh
# temporary directory, runs PROGRAM with ARGS and the socket path as its last
# argument, stops the peer and removes the directory. Exits with the program's status,
# or 1 when the peer did not start or did not stop cleanly.
#
# Usage: run_with_peer.sh PEER PROGRAM [ARGS...]
set -u
peer=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvex-example.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
"$peer" --socket "$dir/peer.sock" >"$dir/peer.out" 2>"$dir/peer.err" &
peer_pid=$!
tries=0
until grep -q '^ready ' "$dir/peer.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$peer_pid" 2>/dev/null; then
    echo "orvex-peer did not start:" >&2
    cat "$dir/peer.err" >&2
    kill -TERM "$peer_pid" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
"$@" "$dir/peer.sock"
status=$?
kill -TERM "$peer_pid"
if ! wait "$peer_pid"; then
  echo "orvex-peer did not stop cleanly:" >&2
  cat "$dir/peer.err" >&2
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
