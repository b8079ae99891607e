#!/bin/sh
# Runs the Linux and the Windows (under Wine) embedder on the same small
# "data.dat" files and checks that "result.dat" has the same layout and the
# same deterministic parts (sizes, landmark rows), and that the affinities P
# agree byte for byte.
#   compare_embedder.sh WORKDIR LINUX_EMBEDDER LINUX_AFFINITIES WINE_RUN \
#                       EMBEDDER_EXE AFFINITIES_EXE
set -eu
work=$1 lin_emb=$2 lin_aff=$3 wine_run=$4 win_emb=$5 win_aff=$6
rm -rf "$work"
mkdir -p "$work"
fail=0
say() { printf '%s\n' "$*"; }
bad() { say "FAIL: $*"; fail=1; }

# N D SPEC: Gaussian kernel over every point; random walks with a fraction;
# random walks with a listed set of landmarks.
for case in "45 5 1.0" "90 6 0.5" "70 4 12"; do
    set -- $case
    n=$1 d=$2 spec=$3
    dir="$work/case-$n-$d-$spec"
    mkdir -p "$dir/linux" "$dir/windows"
    (cd "$dir/linux" && "$lin_aff" make-data "$n" "$d" "$spec")
    cp "$dir/linux/data.dat" "$dir/windows/data.dat"
    # A result of an earlier run: the new one is renamed over it.
    printf 'stale' >"$dir/windows/result.dat"
    (cd "$dir/linux" && "$lin_emb" >stdout.txt && "$lin_aff" >/dev/null)
    (cd "$dir/windows" && "$wine_run" "$win_emb" >stdout.txt && "$wine_run" "$win_aff" >/dev/null)
    for side in linux windows; do
        [ -s "$dir/$side/result.dat" ] || bad "$case: no result.dat from $side"
        tail -n 1 "$dir/$side/stdout.txt" | tr -d '\r' >"$dir/$side/last.txt"
    done
    [ $fail -eq 0 ] || continue
    cmp -s "$dir/linux/last.txt" "$dir/windows/last.txt" ||
        bad "$case: last lines differ: $(cat "$dir/linux/last.txt") / $(cat "$dir/windows/last.txt")"
    grep -q '^Wrote the [0-9]* x 2 data matrix successfully!$' "$dir/windows/last.txt" ||
        bad "$case: Windows run did not end with the success line"
    size_l=$(wc -c <"$dir/linux/result.dat")
    size_w=$(wc -c <"$dir/windows/result.dat")
    # n landmarks, 2 dimensions: 8 + 16n + 4n + 8n bytes.
    lm=$(od -An -t d4 -N 4 "$dir/linux/result.dat" | tr -d ' ')
    [ "$size_l" -eq $((8 + 28 * lm)) ] || bad "$case: Linux result.dat has $size_l bytes for $lm landmarks"
    [ "$size_l" -eq "$size_w" ] || bad "$case: result.dat sizes $size_l (Linux) and $size_w (Windows)"
    # Header (count, dimensions), then the landmark rows after the embedding.
    cmp -s -n 8 "$dir/linux/result.dat" "$dir/windows/result.dat" || bad "$case: result.dat headers differ"
    skip=$((8 + 16 * lm))
    cmp -s -i "$skip:$skip" -n $((4 * lm)) "$dir/linux/result.dat" "$dir/windows/result.dat" ||
        bad "$case: landmark rows differ"
    cmp -s "$dir/linux/affinities.dat" "$dir/windows/affinities.dat" ||
        bad "$case: affinities differ"
    ls "$dir/windows" | grep -q '\.part$' && bad "$case: a temporary result file was left"
    [ $fail -eq 0 ] && say "ok: $case ($lm landmarks, result.dat $size_w bytes)"
done

# Refusals on Windows too: a NaN in the matrix gives status 1, one error line
# and no result.dat (the earlier one removed first).
dir="$work/refusal"
mkdir -p "$dir"
(cd "$dir" && "$lin_aff" make-data 20 3 1.0)
printf '\000\000\000\000\000\000\370\177' |
    dd of="$dir/data.dat" bs=1 seek=$((28 + 8 * 4)) conv=notrunc 2>/dev/null
status=0
(cd "$dir" && "$wine_run" "$win_emb" >stdout.txt) || status=$?
line=$(grep -v '^Detected ' "$dir/stdout.txt" | tr -d '\r')
[ "$status" -eq 1 ] || bad "refusal: status $status"
[ "$line" = "Error: data matrix value at row 1, column 1 (counting from 0) is NaN; every value must be finite." ] ||
    bad "refusal: output '$line'"
[ -e "$dir/result.dat" ] && bad "refusal: result.dat written"
[ $fail -eq 0 ] && say "ok: NaN in the matrix refused"
[ $fail -eq 0 ] || exit 1
say "Linux and Windows builds agree"
