function arith64_checks (name)
  % The argument checks shared by add64, sub64 and mul64, in their order.
  f = str2func (name);
  a = uint64 ([1 2 3]);
  type = [name ": Invalid type of input arguments (should be uint64)"];
  expect_error (@() f (a), [name ": Invalid number of input arguments"], 1);
  expect_error (@() f (a, a, a), [name ": Invalid number of input arguments"], 1);
  expect_error (@() f (a, a), [name ": Invalid number of output arguments"], 2);
  expect_error (@() f (1, 2), [name ": Invalid number of output arguments"], 2);
  expect_error (@() f (3, a), type, 1);
  expect_error (@() f (a, 3), type, 1);
  expect_error (@() f (a, int64 (3)), type, 1);
  expect_error (@() f (uint64 (ones (2, 3)), uint64 (ones (3, 2))), ...
                [name ": Invalid size of input arguments"], 1);
  expect_error (@() f (uint64 (zeros (0, 0)), uint64 (zeros (0, 1))), ...
                [name ": Invalid size of input arguments"], 1);

  % Shapes: scalar expansion, empty operands, more than two dimensions.
  assert (size (f (uint64 (1), uint64 (zeros (0, 5)))), [0 5]);
  assert (size (f (uint64 (zeros (0, 5)), uint64 (1))), [0 5]);
  assert (size (f (uint64 (zeros (0, 0)), uint64 (zeros (0, 0)))), [0 0]);
  assert (size (f (uint64 (ones (2, 3, 4)), uint64 (ones (2, 12)))), [2 12]);
  assert (class (f (uint64 (1), uint64 (2))), "uint64");

  % A failed call leaves no output.
  clear c;
  try
    c = f (a, 3);
  catch
  end
  assert (! exist ("c", "var"));
end
