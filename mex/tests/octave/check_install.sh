#!/bin/sh
# Installs the extension functions into a fresh prefix and checks, in
# Octave, that the installed folder alone provides them: the uint64 min/max
# through the @uint64 methods, the built-in min/max for everything else.
set -eu
build=$1 dest=$2 octave=$3 tests=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component mex --prefix "$prefix" >/dev/null
"$octave" --norc --no-history --quiet --eval "
  addpath ('$prefix/$dest', '$tests');
  test_install_layout ('$prefix/$dest');"
