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

% A value from a literal shares the literal's storage: the write changes the
% literal for later runs of the same code (documented, kept). A counter
% started with fullclone has storage of its own.
seen = zeros (1, 3);
for k = 1:3
  t = 0;
  increment (t);
  seen(k) = t;
end
assert (seen, [1 2 3]);
for k = 1:3
  t = fullclone (0);
  increment (t);
  seen(k) = t;
end
assert (seen, [1 1 1]);

% The help beside the extension function says so, with the safe pattern.
text = evalc ("help increment");
assert (! isempty (strfind (text, "changes the literal itself")), text);
assert (! isempty (strfind (text, "t = fullclone (0);")), text);
