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

  % Per call: wall time and Octave's processor time (the latter depends
  % less on how busy the machine is).
  reps = 2000;
  rec = uint8 (1:100)';
  calls = {"ringpop on an empty tail", @() ringpop(name, t, 1000, 0);
           "ringinfo", @() ringinfo(name);
           "ringpush of one record", @() ringpush(name, rec);
           "add64 (no ring: the host's own call cost)", @() add64(uint64 (1), uint64 (2))};
  for c = 1:rows (calls)
    f = calls{c, 2};
    cpu0 = cputime ();
    tic;
    for k = 1:reps
      f ();
    end
    wall = toc;
    printf ("per call: %s %.1f us (CPU %.1f us)\n", calls{c, 1}, wall / reps * 1e6, ...
            (cputime () - cpu0) / reps * 1e6);
  end
  ringrelease (name, t);
  confirm_recursive_rmdir (false, "local");
  rmdir (dir, "s");
end
