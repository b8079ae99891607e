% max in Octave through the @uint64 method (see test_min).
[v, k] = max (uint64 ([7 3 9 3]));
assert ([v, k], [uint64(9), 3]);
top = intmax ("uint64");
[v, k] = max ([uint64(0), top, uint64(5)]);
assert (v, top);
assert (k, 2);
[v, k] = max (uint64 ([9 9 1]));
assert (k, 1);
half = idivide (top, uint64 (2)) + 1;  % 2^63 orders above smaller values
[v, k] = max ([uint64(5), half, uint64(7)]);
assert ([v, k], [half, 2]);

assert (max ([4 2 8]), 8);
assert (max (uint64 ([5 1]), uint64 (3)), uint64 ([5 3]));
extreme_checks ("max");
