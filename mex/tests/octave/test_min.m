% min in Octave through the @uint64 method: ours for one uint64 input, the
% built-in min for every other class and form.
[v, k] = min (uint64 ([7 3 9 3]));
assert (v, uint64 (3));
assert (class (v), "uint64");
assert (k, 2);
assert (class (k), "double");
[v2, k2] = min (uint64 ([7; 3; 9; 3]));
assert ([v2, k2], [v, k]);
[v, k] = min (uint64 ([5 2 2]));
assert (k, 2);
big = intmax ("uint64");
[v, k] = min ([big, big - 1, big - 1]);
assert ([v, k], [big - 1, 2]);
assert (min (uint64 (42)), uint64 (42));

% The built-in min is untouched for other classes and forms.
assert (min ([4 2 8]), 2);
[v, k] = min (int8 ([3 1 1]));
assert ([v, k], [int8(1), 2]);
assert (min ([4 2; 1 5]), [1 2]);
assert (min (uint64 ([5 1]), uint64 (3)), uint64 ([3 1]));
assert (min (uint64 ([5 1; 0 7]), [], 2), uint64 ([1; 0]));

extreme_checks ("min");
