function bench_uint64 (floor_gbs)
  % Times add64, mul64, min, max and copy64 on 1e7-element uint64 arrays in
  % Octave, beside Octave's own uint64 operations (which saturate instead of
  % wrapping), and relates each to the memory-bandwidth floor floor_gbs
  % (GB/s of a plain copy, read + write bytes). Best of 7 runs.
  n = 1e7;
  a = uint64 (1:n)' * uint64 (2654435761);
  b = uint64 (n:-1:1)';
  bytes = 8 * n;
  ops = {
    "add64",  @() add64 (a, b),  "a + b",       @() a + b,          3 * bytes;
    "mul64",  @() mul64 (a, b),  "a .* b",      @() a .* b,         3 * bytes;
    "min",    @() ext2 ("min", a), "builtin min", @() ext2b ("min", a), bytes;
    "max",    @() ext2 ("max", a), "builtin max", @() ext2b ("max", a), bytes;
    "copy64", @() copy64 (a),    "y = a; y(1)=0", @() touch_copy (a), 2 * bytes;
  };
  printf ("%-8s %10s %8s %8s   %-14s %10s %8s\n", "function", "ours [s]", "GB/s", ...
          "x floor", "octave", "[s]", "GB/s");
  for i = 1:rows (ops)
    t1 = best (ops{i, 2});
    t2 = best (ops{i, 4});
    floor_t = ops{i, 5} / (floor_gbs * 1e9);
    printf ("%-8s %10.4f %8.2f %8.2f   %-14s %10.4f %8.2f\n", ops{i, 1}, t1, ...
            ops{i, 5} / t1 / 1e9, t1 / floor_t, ops{i, 3}, t2, ops{i, 5} / t2 / 1e9);
  end
end

function t = best (f)
  t = Inf;
  for r = 1:7
    tic;
    f ();
    t = min (t, toc);
  end
end

function [v, k] = ext2 (name, x)
  % through the @uint64 method, as users call it
  [v, k] = feval (name, x);
end

function [v, k] = ext2b (name, x)
  % Octave's own function on the same uint64 array
  [v, k] = builtin (name, x);
end

function y = touch_copy (x)
  y = x;
  y(1) = 0;
end
