#!/bin/sh
# Checks every built extension module in the folder $1: the only defined
# dynamic symbols are mexFunction and mexVersion, both bound to the symbol
# version MEX, and the only libraries of this project it needs are the
# host's shnmx and shnmex.
set -eu
dir=$1
status=0
count=0
for f in "$dir"/*.mexa64; do
    count=$((count + 1))
    syms=$(readelf --dyn-syms -W "$f" | awk '$7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sort | tr '\n' ' ')
    if [ "$syms" != "mexFunction@@MEX mexVersion@@MEX " ]; then
        echo "$f exports: $syms" >&2
        status=1
    fi
    own=$(readelf -d -W "$f" | sed -n 's/.*Shared library: \[\(libshn[^]]*\)\].*/\1/p' | sort | tr '\n' ' ')
    if [ "$own" != "libshnmex.so libshnmx.so " ]; then
        echo "$f needs: $own" >&2
        status=1
    fi
done
[ "$count" -gt 0 ] || { echo "no modules in $dir" >&2; exit 1; }
[ $status -eq 0 ] && echo "$count modules export only mexFunction@@MEX and mexVersion@@MEX"
exit $status
