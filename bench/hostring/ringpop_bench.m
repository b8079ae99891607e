function ringpop_bench (feeder, count)
  % ringpop_bench (feeder, count): records per second delivered into
  % Octave by ringpop (100-byte records, maxcount 1000, each batch checked
  % for order with typecast), written by the program `feeder` in another
  % process; then the cost of one call (attach, work, detach) of ringpop on
  % an empty tail, ringinfo, and a one-record ringpush.
  if (nargin < 2)
    count = 2e6;
  end
  % A private ring folder in memory (tmpfs), as the default ring folder is.
  dir = tempname ("/dev/shm");
  mkdir (dir);
  setenv ("SHMRING_DIR", dir);
  name = "bench";
  ringcreate (name, 4096, 100);
  t = ringtail (name);
  system (sprintf ("'%s' %s %d &", feeder, name, count));
  got = 0;
  calls = 0;
  cpu0 = cputime ();
  tic;
  while (got < count)
    [data, n] = ringpop (name, t, 1000, 5000);
    if (n == 0)
      error ("ringpop_bench: no record for 5 s after %d", got);
    end
    seq = double (typecast (reshape (data(1:4, :), 1, []), "uint32"));
    if (seq(1) != got || seq(end) != got + n - 1)
      error ("ringpop_bench: records out of order after %d", got);
    end
    got += n;
    calls += 1;
  end
  elapsed = toc;
  cpu = cputime () - cpu0;
  printf ("ringpop into Octave: %d records of 100 bytes in %.3f s: %.2f M records/s (%.0f ns per record), %d calls, %.0f records per call; Octave CPU %.0f ns per record\n", ...
          count, elapsed, count / elapsed / 1e6, elapsed / count * 1e9, calls, count / calls, cpu / count * 1e9);

  reps = 2000;
  tic;
  for k = 1:reps
    ringpop (name, t, 1000, 0);
  end
  printf ("per call: ringpop on an empty tail %.1f us\n", toc / reps * 1e6);
  tic;
  for k = 1:reps
    ringinfo (name);
  end
  printf ("per call: ringinfo %.1f us\n", toc / reps * 1e6);
  rec = uint8 (1:100)';
  tic;
  for k = 1:reps
    ringpush (name, rec);
  end
  printf ("per call: ringpush of one record %.1f us\n", toc / reps * 1e6);
  ringrelease (name, t);
  confirm_recursive_rmdir (false, "local");
  rmdir (dir, "s");
end
