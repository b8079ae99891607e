function ring_checks (ringtool)
  % ring_checks (ringtool): the ring functions in Octave against rings
  % written by another process (the ringtool program at the given path), in
  % a private ring folder. Used for the build's folder and for the installed
  % package.
  dir = tempname ();
  mkdir (dir);
  old = getenv ("SHMRING_DIR");
  setenv ("SHMRING_DIR", dir);
  cleanup = onCleanup (@() restore (old, dir));
  push = @(ring, input) run (sprintf ("%s | '%s' push %s >/dev/null", input, ringtool, ring));

  % Records pushed by another process come back in order, padded with zeros.
  ringcreate ("live", 64, 16);
  t = ringtail ("live");
  assert (t, 0);
  push ("live", "printf 'first\\nsecond\\nthird\\n'");
  [data, n] = ringpop ("live", t, 10, 0);
  assert (class (data), "uint8");
  assert (size (data), [16 3]);
  assert (n, 3);
  assert (char (data(1:6, 2)'), ["second"]);
  assert (all (data(7:end, 2) == 0));
  [data, n] = ringpop ("live", t, 10, 0);
  assert (size (data), [16 0]);
  assert (n, 0);

  % Every record, in order, over several calls.
  ringcreate ("many", 1000, 16);
  tm = ringtail ("many");
  push ("many", "seq 1 700");
  got = [];
  do
    [data, n] = ringpop ("many", tm, 64, 0);
    assert (n <= 64);
    got = [got, numbers(data)];
  until (n == 0)
  assert (got, 1:700);

  % A live stream: the writer starts later; the loop waits for it.
  run (sprintf ("(sleep 0.3; seq 1 300 | '%s' push many) >/dev/null &", ringtool));
  got = [];
  tic;
  while (numel (got) < 300 && toc < 60)
    [data, n] = ringpop ("many", tm, 1000, 2000);
    got = [got, numbers(data)];
  end
  assert (got, 1:300);

  % A lapped tail gets no record that was not pushed: the ring moves it on
  % to the head, and the third output counts the records lost.
  ringcreate ("lap", 10, 16);
  tl = ringtail ("lap");
  push ("lap", "seq 1 5");
  [data, n, lost] = ringpop ("lap", tl, Inf, 0);
  assert (numbers (data), 1:5);
  assert (lost, 0);
  push ("lap", "seq 6 105");
  [data, n, lost] = ringpop ("lap", tl, Inf, 0);
  assert ([n, lost], [0, 100]);
  push ("lap", "seq 106 108");
  [data, n, lost] = ringpop ("lap", tl, Inf, 0);
  assert (numbers (data), 106:108);
  assert (lost, 0);

  % Waiting: an empty tail returns after its time-out.
  tic;
  [data, n] = ringpop ("live", t, 10, 200);
  assert (n, 0);
  assert (toc >= 0.19);

  % Pushed from Octave: columns of any numeric class, read back with typecast.
  ringpush ("live", int16 ([1; -2; 300]));
  ringpush ("live", ["ab"; "cd"]);
  [data, n] = ringpop ("live", t, 10, 0);
  assert (n, 3);
  assert (typecast (data(1:6, 1)', "int16"), int16 ([1 -2 300]));
  assert (char (data(1:2, 2:3)'), ["ac"; "bd"]);

  info = ringinfo ("live");
  assert (info.Name, "live");
  assert ([info.RecordCount, info.RecordSize, info.DataSize], [64 16 1024]);
  assert (info.TailMask, 1);
  assert (size (info.Tail), [1 8]);
  assert (info.Tail(t + 1), info.Head);
  assert (info.TailPercent(t + 1), info.HeadPercent);
  assert (class (info.UserData), "uint8");

  % Refusals: one message each, nothing written.
  head = info.Head;
  expect_error (@() ringpush ("live", zeros (3, 1)), ...
                "ringpush: A record of ring 'live' holds 16 bytes; each column of data has 24");
  expect_error (@() ringpush ("live", {1}), "ringpush: Data must be a real numeric or char array");
  expect_error (@() ringpop ("live", 5, 1, 0), "ringpop: Tail 5 of ring 'live' is not taken", 1);
  expect_error (@() ringpop ("live", 8, 1, 0), "ringpop: Tail must be a whole number from 0 to 7", 1);
  expect_error (@() ringpop ("nope", 0, 1, 0), "ringpop: No ring named 'nope'", 1);
  expect_error (@() ringcreate ("live", 64, 8), ...
                "ringcreate: Ring 'live' exists already with 64 records of 16 bytes");
  expect_error (@() ringtail ("nope"), "ringtail: No ring named 'nope'", 1);
  expect_error (@() ringcreate ("a\0b", 8, 16), "ringcreate: Ring name must not contain a NUL character");
  expect_error (@() ringcreate ("tiny", 2, 4), ["ringcreate: Cannot create ring 'tiny': " ...
                "2 records of 4 bytes hold only 1 record per lap of the ring (at least 2 needed)"]);
  expect_error (@() ringcreate ("tiny", 0, 4), ...
                "ringcreate: Record count must be a whole number from 1 to 2147483647");
  % Empty data holds no record, in either shape.
  ringpush ("live", zeros (5, 0));
  ringpush ("live", zeros (0, 5));
  ringpush ("live", "");
  assert (ringinfo ("live").Head, head);
  assert (! isfile (fullfile (dir, "nope.mmf")));
  assert (! isfile (fullfile (dir, "a.mmf")));
  assert (! isfile (fullfile (dir, "tiny.mmf")));

  % A tail whose event cannot be opened is named, with the reason.
  ringcreate ("sym", 8, 16);
  run (sprintf ("ln -s /dev/null '%s'", fullfile (dir, "sym.tail0")));
  expect_error (@() ringtail ("sym"), sprintf ("ringtail: Cannot take tail 0 of ring 'sym': %s is a symbolic link", ...
                                            fullfile (dir, "sym.tail0")), 1);

  ringrelease ("live", t);
  expect_error (@() ringrelease ("live", t), "ringrelease: Tail 0 of ring 'live' is not taken");
  assert (ringtail ("live"), 0);
  disp ("ring functions: all Octave tests passed");
end

function v = numbers (data)
  % Records that hold decimal text (zero-padded) as a row of numbers.
  v = zeros (1, columns (data));
  for k = 1:columns (data)
    v(k) = str2double (char (data(data(:, k) != 0, k)'));
  end
end

function run (command)
  [status, output] = system (command);
  assert (status, 0, output);
end

function restore (old, dir)
  if (isempty (old))
    unsetenv ("SHMRING_DIR");
  else
    setenv ("SHMRING_DIR", old);
  end
  confirm_recursive_rmdir (false, "local");
  rmdir (dir, "s");
end
