% increment in Octave: in-place write through the argument.
a = 5;
increment (a);
assert (a, 6);

% A variable assigned from the counter shares its storage and sees the change.
b = a;
increment (a);
assert (a, 7);
assert (b, 7);

m = [1 2; 3 4];
increment (m);
assert (m, [2 2; 3 4]);

s = sparse ([0 2; 5 0]);
increment (s);
assert (full (s), [0 2; 6 0]);

% Octave keeps complex values interleaved and hands an extension function a
% converted copy of a complex array, so an in-place write does not reach the
% caller there (it does in MATLAB and in our host).
z = complex (3, 4);
increment (z);
assert (z, complex (3, 4));

big = 9007199254740992;
increment (big);
assert (big, 9007199254740992);

expect_error (@() increment (int32 (5)), "increment: Invalid type of input arguments (should be double)");
expect_error (@() increment (single (5)), "increment: Invalid type of input arguments (should be double)");
expect_error (@() increment (), "increment: Invalid number of input arguments");
expect_error (@() increment (1, 2), "increment: Invalid number of input arguments");
expect_error (@() increment (zeros (0, 3)), "increment: Input array has no element to change");
expect_error (@() increment (sparse (2, 2)), "increment: Input array has no element to change");
expect_error (@() increment (a), "increment: Invalid number of output arguments", 1);

% A call whose result is assigned fails and leaves no variable behind.
clear y;
try
  y = increment (a);
catch
end
assert (! exist ("y", "var"));
assert (a, 7);
