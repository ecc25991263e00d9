# shellcheck shell=bash disable=SC2154
# Sourced by the run scripts: build_targets TARGET... builds only those targets in
# $build (default: build/ under the tree), with the compiler cache when there is one.
# The tree is configured only when the build directory has no cache yet, or lacks the
# compiler cache; otherwise the build itself re-runs cmake when a CMakeLists changed.
build_targets() {
  "$root/scripts/install-deps.sh"
  # shellcheck source=scripts/compiler-cache.sh
  . "$root/scripts/compiler-cache.sh"
  local cache="$build/CMakeCache.txt"
  if [ ! -f "$cache" ] || { [ ${#launcher[@]} -gt 0 ] && ! grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*=ccache$' "$cache"; }; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  fi
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build" -j "$(nproc)" "${targets[@]}"
}
