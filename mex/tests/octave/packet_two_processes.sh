#!/bin/sh
# Two separate Octave processes in one private IPC namespace: the first
# writes packet 42, the second reads it back. Run through
# run_private_ipc.sh.
set -eu
octave=$1 mexdir=$2
[ -n "${SHN_PARENT_IPC_NS:-}" ] || { echo "run through run_private_ipc.sh" >&2; exit 1; }
"$octave" --norc --no-history --quiet --eval "
  addpath ('$mexdir');
  writepacket (42, 11, 12, 13, 14, 15, int32 ([7 -8 9]));"
"$octave" --norc --no-history --quiet --eval "
  addpath ('$mexdir');
  [h1, h2, h3, h4, h5] = readpacket ();
  assert ([h1(42) h2(42) h3(42) h4(42) h5(42)], int32 ([11 12 13 14 15]));
  assert (readpacket (42, 4), int32 ([7 -8 9 0]));
  disp ('the second process read what the first wrote');"
