% wideacc in Octave: bit-identical to Fast2Sum written in m-code (every
% m-code operation is one rounded double operation), on both branches.
rand('seed', 4); randn('seed', 4);
n = 2000;
hi = randn(n, 1) .* 2 .^ round(20 * randn(n, 1));
lo = hi .* 2 ^ -60 .* randn(n, 1);
x = randn(n, 1) .* 2 .^ round(20 * randn(n, 1));
x(1:10) = 0; x(11) = Inf; hi(12) = NaN;
big = abs(x) > abs(hi);
s1 = x + hi;
lo1 = lo + (hi - (s1 - x));
e = lo + x;
err1 = lo - (e - x);
s2 = hi + e;
err2 = e - (s2 - hi);
lo2 = err2 + err1;
want_hi = s2; want_hi(big) = s1(big);
want_lo = lo2; want_lo(big) = lo1(big);
[h, l] = wideacc(hi, lo, x);
num_check_equal(h, want_hi, 'high parts');
num_check_equal(l, want_lo, 'low parts');
if ~any(big) || all(big), error('wideacc: test data should take both branches'); end

[h, l] = wideacc(1, 0, 1e-20);
num_check_equal([h l], [1 1e-20], 'small addend');
[h, l] = wideacc(1e-20, 0, 1);
num_check_equal([h l], [1 1e-20], 'first branch');
h = wideacc(1:5, zeros(1, 5), 10:14);
num_check_equal(h, 11, 'row count of hi sets the length');

% A long sum of tiny addends stays exact in the pair (a plain sum stays at 1).
h = 1; l = 0;
for k = 1:1024
  [h, l] = wideacc(h, l, 2^-60);
end
num_check_equal([h l], [1 + 2^-50, 0], 'long sum');

expect_error(@() wideacc(1, 2), 'wideacc: wideacc: requires 3 input arguments.', 1);
expect_error(@() wideacc(1, 2, 3), 'wideacc: wideacc: at most 2 output arguments.', 3);
expect_error(@() wideacc(1, single(2), 3), 'wideacc: wideacc: hi, lo and x must be full double arrays.', 1);
expect_error(@() wideacc([1; 2], 0, [3; 4]), 'wideacc: wideacc: lo and x need at least as many values as hi has rows.', 1);
disp('wideacc: all Octave tests passed');
