function bench_num()
  % The numerical extension functions (Octave builds) against their Octave
  % peers on large inputs. Prints one line per case: fastest of a few runs of
  % each, in seconds, and peer time / our time.
  warning('off', 'Octave:shadowed-function');
  rand('seed', 1); randn('seed', 1);
  printf('%-34s %12s %12s %9s\n', 'case', 'ours s', 'peer s', 'peer/ours');

  x = randn(2^20, 1);
  row('hadamard 2^20x1 vs m-code butterfly', @() hadamard(x), @() hadamard_mcode(x), 5);
  x = randn(1024, 1024);
  row('hadamard 1024x1024 vs m-code', @() hadamard(x), @() hadamard_mcode(x), 5);
  clear x;

  n = 10000; k = 200;
  [B, ~] = qr(randn(n, k), 0);
  r = randn(n, 1);
  row('projout classical 10000x200', @() proj(B, r, 1:k, 0.5, 1), ...
      @() classical_mcode(B, r, k, 0.5), 5);
  row('projout modified 10000x200', @() proj(B, r, 1:k, 0.5, 0), ...
      @() modified_mcode(B, r, 1:k, 0.5), 5);
  clear B;

  t = linspace(-1, 1, 2000);
  row('assocpoly l=20 m=5, 2000 points', @() assoc_loop(t), @() legendre(20, t), 3);

  A = randn(1e7, 1); A(A < 0) = 0;
  row('sparsecount 1e7 full vs nnz', @() sparsecount(A), @() nnz(A), 5);
  S = sprand(1e5, 1e3, 0.05);
  row('sparsecount sparse 5e6 nz vs nnz', @() sparsecount(S), @() nnz(S), 5);
  clear A S;

  blk = floor(rand(1e6, 1) * 10); v = randn(1e6, 1);
  row('blockfill 1e6 blocks vs repelem', @() blockfill(blk, v), @() repelem(v, blk), 5);
  clear blk v;

  hi = randn(1e7, 1); lo = hi * 1e-17; x = randn(1e7, 1);
  row('wideacc 1e7 vs m-code Fast2Sum', @() wide(hi, lo, x), @() fast2sum_mcode(hi, lo, x), 3);
end

function row(name, ours, peer, reps)
  a = best(ours, reps);
  b = best(peer, reps);
  printf('%-34s %12.6f %12.6f %9.1f\n', name, a, b, b / a);
end

function t = best(f, reps)
  t = Inf;
  for i = 1:reps
    tic; f(); t = min(t, toc);
  end
end

function p = assoc_loop(t)
  p = zeros(size(t));
  for i = 1:numel(t)
    p(i) = assocpoly(20, 5, t(i));
  end
end

function [r2, n2] = proj(B, r, cols, factor, method)
  [r2, n2] = projout(B, r, 0, cols, factor, method);
end

function [h, l] = wide(hi, lo, x)
  [h, l] = wideacc(hi, lo, x);
end

function [v, passes] = classical_mcode(B, v, k, factor)
  % The same passes as projout's classical method, in m-code.
  Bk = B(:, 1:k);
  vnorm = norm(v); prev = 0; passes = 0;
  while passes == 0 || factor * prev > vnorm
    v = v - Bk * (Bk' * v);
    prev = vnorm; vnorm = norm(v); passes++;
    if passes > 4, v(:) = 0; break; end
  end
end

function [v, passes] = modified_mcode(B, v, cols, factor)
  % The same passes as projout's modified method, column by column.
  vnorm = norm(v); prev = 0; passes = 0;
  while passes == 0 || factor * prev > vnorm
    for c = cols
      v = v - (B(:, c)' * v) * B(:, c);
    end
    prev = vnorm; vnorm = norm(v); passes++;
    if passes > 4, v(:) = 0; break; end
  end
end

function [s, lo2] = fast2sum_mcode(hi, lo, x)
  % wideacc's pairadd on whole vectors: both branches, then the choice.
  big = abs(x) > abs(hi);
  s1 = x + hi; l1 = lo + (hi - (s1 - x));
  e = lo + x; err1 = lo - (e - x); s = hi + e; err2 = e - (s - hi);
  lo2 = err2 + err1;
  s(big) = s1(big); lo2(big) = l1(big);
end
