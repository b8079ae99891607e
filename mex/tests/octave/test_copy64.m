% copy64 in Octave.
x = uint64 ([1 2 3; 4 5 6]);
y = copy64 (x);
assert (y, x);
assert (class (y), "uint64");
assert (size (copy64 (uint64 (ones (2, 3, 2)))), [2 6]);
assert (size (copy64 (uint64 (zeros (0, 4)))), [0 4]);
top = intmax ("uint64");
assert (copy64 (top), top);
expect_error (@() copy64 ([1 2]), "copy64: Invalid type of input arguments (should be uint64)", 1);
expect_error (@() copy64 (x, x), "copy64: Invalid number of input arguments", 1);
expect_error (@() copy64 (x), "copy64: Invalid number of output arguments", 2);
