function extreme_checks (name)
  % Shape and argument checks shared by min and max on uint64 input.
  f = str2func (name);
  shape = [name ": This works only on 1-D arrays (i.e. vectors)"];
  expect_error (@() f (uint64 ([1 2; 3 4])), shape, 1);
  expect_error (@() f (uint64 (ones (2, 1, 3))), shape, 1);
  expect_error (@() f (uint64 (zeros (0, 0))), shape, 1);
  expect_error (@() f (uint64 (zeros (0, 1))), shape, 1);
  expect_error (@() f (uint64 (zeros (1, 0))), shape, 2);
  expect_error (@() f (uint64 ([1 2])), [name ": Invalid number of output arguments"], 3);
  clear v;
  try
    v = f (uint64 ([1 2; 3 4]));
  catch
  end
  assert (! exist ("v", "var"));
  % 1-by-1-by-5 is a vector of five elements.
  x = uint64 (reshape ([5 4 3 2 9], 1, 1, 5));
  [v, k] = f (x);
  if (strcmp (name, "min"))
    assert ([v, k], [uint64(2), 4]);
  else
    assert ([v, k], [uint64(9), 5]);
  end
end
