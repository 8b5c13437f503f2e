# Shared by the README's commands: installs what is missing and builds the tree.
# Source it; it defines ORVEX_ROOT, ensure_deps and build_tree.

ORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ORVEX_JOBS=$(nproc 2>/dev/null || echo 2)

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

# build_tree DIR [cmake options...]: configures and builds the tree into DIR.
build_tree() {
  local dir=$1; shift
  cmake -S "$ORVEX_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$ORVEX_JOBS"
}
