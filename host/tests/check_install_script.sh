#!/bin/sh
# install_shnative in a fresh Octave: builds every extension function with
# Octave's mex command into an empty folder, which then works on its own
# (layout, uint64 methods, built-ins kept) and holds working ring functions.
set -eu
octave=$1 ringtool=$2 root=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$octave" --norc --no-history --quiet --eval "
  addpath ('$root/host', '$root/mex/tests/octave');
  folder = install_shnative ('$work/mex');
  assert (any (strcmp (strsplit (path (), pathsep ()), '$work/mex')));
  test_install_layout (folder);
  assert (! isempty (strfind (help ('ringpop'), 'maxcount')));
  assert (hadamard ([0; 0; 1; 0]), [1; 1; -1; -1]);
  ring_checks ('$ringtool');
  assert (isempty (getenv ('CXXFLAGS')));"
