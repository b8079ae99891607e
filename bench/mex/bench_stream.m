function bench_stream (stream_file)
  % unsquash in Octave on 1e8 samples (16 channels, the mix of mex_bench)
  % from stream_file, beside the straightforward Octave decoder on the first
  % 1e5 samples of the same stream (it is far slower), in samples per second.
  % Also writepacket/readpacket round trips when SHN_PARENT_IPC_NS is set
  % (inside a private IPC namespace).
  f = fopen (stream_file, "rb");
  b = fread (f, Inf, "uint8=>uint8");
  fclose (f);
  C = 16;
  S = 6250000;
  t = Inf;
  for r = 1:3
    tic;
    x = unsquash (b, C, S, 1);
    t = min (t, toc);
  end
  printf ("%-28s %10.4f s %8.1f M samples/s\n", "octave unsquash 1e8", t, C * S / t / 1e6);
  n = 100000;
  tic;
  y = unsquash_peer (b, C, n / C, 1);
  tp = toc;
  assert (y, x(1:n));
  printf ("%-28s %10.4f s %8.3f M samples/s (first 1e5 samples)\n", "octave peer (m-code)", ...
          tp, n / tp / 1e6);
  % The same 1e8 samples in 100 calls of 1e6.
  tic;
  % (each block is decoded from the start of its own stream in mex_bench;
  % here: 100 decodes of the first 1e6 samples)
  for k = 1:100
    z = unsquash (b, C, 62500, 1);
  end
  t100 = toc;
  printf ("%-28s %10.4f s %8.1f M samples/s\n", "octave unsquash 100 x 1e6", t100, 1e8 / t100 / 1e6);

  if (! isempty (getenv ("SHN_PARENT_IPC_NS")))
    d = int32 (1:28160);
    trips = 500;
    tic;
    for k = 1:trips
      writepacket (17, k, 0, 0, 0, 0, d);
      v = readpacket (17);
    end
    tt = toc;
    assert (v, d);
    printf ("%-28s %10.0f round trips/s (%.1f us each)\n", "octave write+readpacket", ...
            trips / tt, tt / trips * 1e6);
  end
end
