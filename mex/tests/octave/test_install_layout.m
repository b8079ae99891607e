function test_install_layout (folder)
  % The installed folder: functions at its top, min and max as @uint64
  % methods backed by private extension files, nothing that shadows the
  % built-in min and max.
  for name = {"reset", "increment", "fullclone", "add64", "sub64", "mul64", "copy64"}
    assert (isfile (fullfile (folder, [name{1} ".mex"])), name{1});
  end
  % Help files beside the in-place functions and fullclone.
  for name = {"reset", "increment", "fullclone"}
    assert (isfile (fullfile (folder, [name{1} ".m"])), [name{1} ".m"]);
  end
  for name = {"min", "max"}
    assert (! isfile (fullfile (folder, [name{1} ".mex"])));
    assert (isfile (fullfile (folder, "@uint64", [name{1} ".m"])));
    assert (isfile (fullfile (folder, "@uint64", "private", [name{1} ".mex"])));
  end
  top = intmax ("uint64");
  [v, k] = max ([uint64(1), top, top]);
  assert ([v, k], [top, 2]);
  [v, k] = min (uint64 ([4; 2; 2]));
  assert ([v, k], [uint64(2), 2]);
  expect_error (@() min (uint64 ([1 2; 3 4])), "min: This works only on 1-D arrays (i.e. vectors)", 1);
  assert (min ([3 1; 0 5]), [0 1]);       % built-in, double matrix
  assert (max (int16 ([3 -1 7])), int16 (7));
  assert (add64 (top, uint64 (1)), uint64 (0));
  c = 1;
  increment (c);
  assert (c, 2);
end
