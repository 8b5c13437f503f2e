# Shared by the README's commands: installs what is missing and builds the tree.
# Source it; it defines ORVEX_ROOT, ensure_deps and build_tree.

ORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ORVEX_JOBS=${ORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages the build, the tests, the peer, the benchmarks, the fuzz targets (clang),
# the command-line client (libedit), the ABI check (abigail-tools) and the docs need.
ORVEX_PACKAGES=(cmake ninja-build g++ gcc pkg-config python3 zlib1g-dev libsqlite3-dev
                libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libedit-dev clang
                abigail-tools doxygen graphviz)

ensure_deps() {
  local missing=()
  for p in "${ORVEX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# configure_tree DIR [cmake options...]: configures the tree into DIR. The scripts'
# builds use the default prefix /usr (an older build directory may have cached another),
# so the libraries look for their character sets where an install puts them.
configure_tree() {
  local dir=$1; shift
  cmake -S "$ORVEX_ROOT" -B "$dir" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
}

# build_tree DIR [cmake options...]: configures and builds the whole tree into DIR.
build_tree() {
  local dir=$1; shift
  configure_tree "$dir" "$@"
  cmake --build "$dir" -j"$ORVEX_JOBS"
}

# build_targets DIR TARGET...: configures DIR and builds only the named targets,
# quietly: one line when done, the end of the build's output when it fails.
build_targets() {
  local dir=$1; shift
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/orvex-build.XXXXXX")
  if configure_tree "$dir" >"$log" 2>&1 && cmake --build "$dir" -j"$ORVEX_JOBS" --target "$@" >>"$log" 2>&1; then
    echo "built: $*"
    rm -f "$log"
  else
    tail -n 40 "$log" >&2
    echo "build failed (whole output: $log)" >&2
    return 1
  fi
}
