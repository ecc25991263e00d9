# Sourced by the build scripts: sets `launcher` to the cmake arguments that put the
# compiler cache in front of the compilers, when there is one. Paths are hashed relative
# to the tree, so a fresh clone of the same sources builds from the cache.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
