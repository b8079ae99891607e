% reset in Octave: in-place write of +0 through the argument.
a = 5;
b = a;
reset (a);
assert (a, 0);
assert (b, 0);

n = -3;
reset (n);
assert (1 / n, Inf);  % +0, not -0

s = sparse ([0 2; 5 0]);
reset (s);
assert (full (s), [0 2; 0 0]);

% Complex arrays reach the function as a converted copy in Octave (see
% test_increment): the call succeeds and the caller's array is unchanged.
z = complex ([3 1], [4 2]);
reset (z);
assert (z, complex ([3 1], [4 2]));

expect_error (@() reset (int32 (5)), "reset: Invalid type of input arguments (should be double)");
expect_error (@() reset ([]), "reset: Input array has no element to change");
expect_error (@() reset (1, 2), "reset: Invalid number of input arguments");
expect_error (@() reset (a), "reset: Invalid number of output arguments", 1);

% A value from a literal shares the literal's storage: the write changes the
% literal for later runs of the same code (documented, kept). A counter
% started with fullclone has storage of its own.
seen = zeros (1, 2);
for k = 1:2
  n = 5;
  seen(k) = n;
  reset (n);
end
assert (seen, [5 0]);
for k = 1:2
  n = fullclone (5);
  seen(k) = n;
  reset (n);
end
assert (seen, [5 5]);

% The help beside the extension function says so, with the safe pattern.
text = evalc ("help reset");
assert (! isempty (strfind (text, "changes the literal itself")), text);
assert (! isempty (strfind (text, "n = fullclone (5);")), text);
