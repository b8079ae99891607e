% mul64 in Octave: the low 64 bits of the 128-bit product.
assert (mul64 (uint64 (4294967296), uint64 (4294967296)), uint64 (0));
assert (mul64 (uint64 (4294967297), uint64 (4294967297)), uint64 (8589934593));
top = intmax ("uint64");
assert (mul64 (top, top), uint64 (1));
assert (mul64 (top, uint64 (3)), top - 2);
assert (mul64 (uint64 (7), uint64 ([0 1 2])), uint64 ([0 7 14]));
arith64_checks ("mul64");
