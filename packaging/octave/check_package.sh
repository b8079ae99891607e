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
  pkg install -local '$tarball';" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
cat "$work/install.log"
# The build on the user's machine prints no compiler notes or warnings
# (they would read as a fault of the package).
if grep -E '(note|warning): ' "$work/install.log" >&2; then
  echo "check_package: pkg install printed the compiler messages above" >&2
  exit 1
fi
"$octave" --norc --no-history --quiet --eval "$setup
  addpath ('$here/tests', '$root/mex/tests/octave');
  package_checks ('$ringtool');"
