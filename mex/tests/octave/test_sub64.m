% sub64 in Octave: A minus B modulo 2^64, also when A is the scalar.
top = intmax ("uint64");
assert (sub64 (uint64 (3), uint64 (5)), top - 1);
assert (sub64 (uint64 (0), uint64 (1)), top);
assert (uint64 (0) - uint64 (1), uint64 (0));  % the built-in saturates
assert (sub64 (uint64 (10), uint64 ([1 2 3])), uint64 ([9 8 7]));
assert (sub64 (uint64 ([1 2 3]), uint64 (10)), [top-8, top-7, top-6]);
arith64_checks ("sub64");
