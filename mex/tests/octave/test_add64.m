% add64 in Octave: wraps modulo 2^64 where Octave's own + saturates.
top = intmax ("uint64");
assert (add64 (top, uint64 (1)), uint64 (0));
assert (add64 (top, uint64 (2)), uint64 (1));
assert (top + uint64 (2), top);  % the built-in saturates
assert (add64 (uint64 ([1 2; 3 4]), uint64 (10)), uint64 ([11 12; 13 14]));
assert (add64 (uint64 (10), uint64 ([1 2 3])), uint64 ([11 12 13]));
assert (add64 (uint64 ([1 2 3]), uint64 ([4 5 6])), uint64 ([5 7 9]));
arith64_checks ("add64");
