#!/bin/sh
# The Windows deliverables need no DLL beyond the system's (the GCC runtime
# is linked in), shmlisten.dll loads shmring.dll at load time, and each DLL
# exports its own interface and nothing of the static runtime.
#   check_binaries.sh OBJDUMP BINDIR
set -eu
objdump=$1 bin=$2
fail=0
imports() { "$objdump" -p "$bin/$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' '; }
exports() { "$objdump" -p "$bin/$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p'; }
expect_imports() {
    got=$(imports "$1")
    [ "$got" = "$2" ] || { echo "FAIL: $1 imports: $got(expected: $2)"; fail=1; }
}
expect_imports embedder.exe "KERNEL32.dll msvcrt.dll "
expect_imports shmring.dll "KERNEL32.dll msvcrt.dll "
expect_imports shmlisten.dll "KERNEL32.dll msvcrt.dll shmring.dll "
for sym in _ZN11TRingBufferC1EPKcji _ZN11TRingBuffer4PushEPKci _ZN11TRingBuffer3PopEPci \
           _Z9InitEventPKcb shmring_create Form2 Mmf4_Initialization; do
    exports shmring.dll | grep -q "\] $sym\$" || { echo "FAIL: shmring.dll does not export $sym"; fail=1; }
done
for sym in _Z13InitMMFthreadPKcPFvPciEiii _Z13FreeMMFthreadP10TMMFhandle shmlisten_init; do
    exports shmlisten.dll | grep -q "\] $sym\$" || { echo "FAIL: shmlisten.dll does not export $sym"; fail=1; }
done
for dll in shmring.dll shmlisten.dll; do
    if exports "$dll" | grep -Eq '\] (_Unwind_|pthread_|__cxa_|_ZNSt|__gcc)'; then
        echo "FAIL: $dll exports symbols of the static runtime"; fail=1
    fi
done
[ $fail -eq 0 ] && echo "imports and exports as expected"
exit $fail
