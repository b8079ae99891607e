#!/bin/sh
# Runs a command in a private System V IPC namespace, so that tests of the
# packet segment never touch a segment that something else on the machine
# uses. SHN_PARENT_IPC_NS lets the tests check that they are inside one.
# Needs root (as CI runs) or unprivileged user namespaces.
set -eu
parent=$(readlink /proc/self/ns/ipc)
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --ipc env SHN_PARENT_IPC_NS="$parent" "$@"
fi
exec unshare --ipc --map-root-user env SHN_PARENT_IPC_NS="$parent" "$@"
