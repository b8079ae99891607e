#!/bin/sh
# The Octave package as a user gets it: made from this tree, installed with
# `pkg install` into a private prefix by one fresh Octave, then loaded,
# used and unloaded by another (packaging/octave/tests/package_checks.m).
set -eu
octave=$1 ringtool=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarball=$("$here/make-package" "$work/dist" | tail -n 1)
# A user without the build: no setting that names the program, no
# embedder on the PATH, a home folder of its own.
unset EMBEDDER_PROGRAM
export HOME="$work/home"
mkdir -p "$HOME"
setup="pkg prefix '$work/pkg' '$work/pkg'; pkg local_list '$work/octave_packages';"
"$octave" --norc --no-history --quiet --eval "$setup
  warning ('off', 'all');
  pkg install -local '$tarball';"
"$octave" --norc --no-history --quiet --eval "$setup
  addpath ('$here/tests', '$root/mex/tests/octave');
  package_checks ('$ringtool');"
