# Sourced by the build scripts: compilations go through ccache, keyed on paths relative to the
# source folder, so a second clone or a rebuild after a configure reuses what was compiled. A
# caller's own launcher setting, or CCACHE_DISABLE=1, wins.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
