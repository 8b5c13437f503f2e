# Shared by scripts/test and scripts/fuzz: builds the libFuzzer targets of tests/fuzz
# (clang) and replays or runs them. Source it after common.sh.
#
# A target is tests/fuzz/<name>_fuzz.cc, built as <build>/tests/fuzz/<name>_fuzz;
# its seed corpus is tests/fuzz/corpus/<name>/.

ORVEX_FUZZ_BUILD="$ORVEX_ROOT/build-fuzz"
# Output of the library (bad-value messages, printed tables) goes to /dev/null;
# libFuzzer and the sanitizers still report on their own copy of stderr.
ORVEX_FUZZ_FLAGS=(-close_fd_mask=3)

# fuzz_build: configures the clang tree and builds the library archive and the targets only.
fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$ORVEX_ROOT" -B "$ORVEX_FUZZ_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_FUZZ=ON -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$ORVEX_FUZZ_BUILD" -j"$ORVEX_JOBS" --target fuzz_targets
}

# fuzz_names: the names of all targets, one a line.
fuzz_names() {
  local src
  for src in "$ORVEX_ROOT"/tests/fuzz/*_fuzz.cc; do
    [ -e "$src" ] || continue
    src=${src##*/}
    echo "${src%_fuzz.cc}"
  done
}

fuzz_binary() { echo "$ORVEX_FUZZ_BUILD/tests/fuzz/$1_fuzz"; }
fuzz_corpus() { echo "$ORVEX_ROOT/tests/fuzz/corpus/$1"; }

# fuzz_replay LOGDIR NAME: runs every input of NAME's corpus once; non-zero on a crash,
# a leak or a failed check. The log is LOGDIR/NAME.replay.log.
fuzz_replay() {
  local logdir=$1 name=$2 corpus
  corpus=$(fuzz_corpus "$name")
  mkdir -p "$corpus"
  "$(fuzz_binary "$name")" "${ORVEX_FUZZ_FLAGS[@]}" -runs=0 \
    -artifact_prefix="$logdir/$name-" "$corpus" >"$logdir/$name.replay.log" 2>&1
}

# fuzz_run WORKDIR SECONDS WORKERS NAME [libFuzzer flags...]: fuzzes NAME for SECONDS
# in libFuzzer's fork mode with WORKERS processes, starting from its seed corpus and
# keeping new inputs in WORKDIR/NAME (never in the tree). Log: WORKDIR/NAME.run.log;
# crash inputs: WORKDIR/NAME-crash-*.
fuzz_run() {
  local workdir=$1 seconds=$2 workers=$3 name=$4
  shift 4
  mkdir -p "$workdir/$name"
  "$(fuzz_binary "$name")" "${ORVEX_FUZZ_FLAGS[@]}" -fork="$workers" "$@" \
    -max_total_time="$seconds" -artifact_prefix="$workdir/$name-" \
    "$workdir/$name" "$(fuzz_corpus "$name")" >"$workdir/$name.run.log" 2>&1
}

# fuzz_stats LOG: "executions cov ft exec/s crashes" from the last status line of a run.
fuzz_stats() {
  local line execs cov ft rate crashes
  line=$(grep -E '^#[0-9]+: cov: ' "$1" | tail -n 1)
  execs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$line")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  rate=$(sed -nE 's/.* exec\/s:? ([0-9]+).*/\1/p' <<<"$line")
  crashes=$(sed -nE 's/.* oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/p' <<<"$line")
  echo "${execs:-?} ${cov:-?} ${ft:-?} ${rate:-?} ${crashes:-?}"
}
