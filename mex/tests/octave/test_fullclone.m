% fullclone in Octave: copies share no storage with the original.
a = 5;
b = a;          % shares storage with a
c = fullclone (a);
increment (a);
assert (a, 6);
assert (b, 6);
assert (c, 5);
increment (c);
assert (a, 6);
assert (c, 6);

% Cells and structures: every element is copied too.
x = {1, {2, [3 4]}, "text", int8([1 2])};
y = fullclone (x);
assert (isequal (x, y));
increment (y{1});
increment (y{2}{2});
assert (x{1}, 1);
assert (x{2}{2}, [3 4]);
assert (y{2}{2}, [4 4]);

s = struct ("f", {7, 8}, "g", {{9}, "h"});
t = fullclone (s);
assert (isequal (s, t));
assert (size (t), [1 2]);
increment (t(2).f);
increment (t(1).g{1});
assert (s(2).f, 8);
assert (s(1).g{1}, 9);

% Any class and shape, empty arrays included.
vals = {int32([1 2; 3 4]), single(2.5), uint64(18446744073709551615), true(2, 3), ...
        "abc", complex(1, 2), sparse([0 1; 2 0]), zeros(0, 3), cell(2, 0), ...
        struct("a", {}), ones(2, 3, 4), {}};
for i = 1:numel (vals)
  v = vals{i};
  w = fullclone (v);
  assert (isequal (v, w));
  assert (class (w), class (v));
  assert (size (w), size (v));
  assert (issparse (w), issparse (v));
  assert (iscomplex (w), iscomplex (v));
end

expect_error (@() fullclone (), "fullclone: Invalid number of input arguments");
expect_error (@() fullclone (1, 2), "fullclone: Invalid number of input arguments");
expect_error (@() fullclone (1), "fullclone: Invalid number of output arguments", 2);
clear r1 r2;
try
  [r1, r2] = fullclone (1);
catch
end
assert (! exist ("r1", "var"));

% Its help names it as the safe start of a counter.
text = evalc ("help fullclone");
assert (! isempty (strfind (text, "t = fullclone (0)")), text);
