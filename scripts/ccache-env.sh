# Compiler-cache settings shared by every build of this tree (sourced with $root set to the source
# directory). Paths are made relative to the source directory and the build directory is left out
# of the hash, so a fresh clone elsewhere reuses what another clone compiled.
# Precompiled headers need the sloppiness for ccache to cache them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
# The normal and the sanitizer build together outgrow the default 5 GB cache.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
