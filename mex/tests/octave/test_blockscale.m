% blockscale in Octave: block-wise multiples against the same steps in m-code.
num_check_equal(blockscale([2 3], [1 2 3 4 5], [1 3 6]), [2; 4; 9; 12; 15], 'exact blocks');
num_check_equal(blockscale([2 3], [7 8 1 2 3 4 5], [1 3 6]), [2; 4; 9; 12; 15], 'leading values');
num_check_equal(blockscale(10, 1:6, [3 5]), [30; 40], 'absolute positions');
num_check_equal(blockscale(4, [1 2], [1 1]), zeros(0, 1), 'empty block');
rand('seed', 3);
for trial = 1:10
  nblk = 6;
  len = floor(rand(1, nblk) * 4);
  blkstart = cumsum([1 len]);
  alpha = randn(1, nblk);
  x = randn(1, sum(len));
  want = zeros(sum(len), 1);
  for i = 1:nblk
    idx = blkstart(i):blkstart(i + 1) - 1;
    want(idx) = alpha(i) * x(idx);
  end
  num_check_equal(blockscale(alpha, x, blkstart), want, 'random blocks');
end
expect_error(@() blockscale(1, 2), 'blockscale: blockscale: requires 3 input arguments.', 1);
expect_error(@() blockscale(1, int16([1 2]), [1 3]), 'blockscale: blockscale: alpha, x and blkstart must be full double arrays.', 1);
expect_error(@() blockscale([1 2], 1:5, [1 3]), 'blockscale: blockscale: blkstart needs one value more than alpha.', 1);
expect_error(@() blockscale([1 2], 1:5, [1 4 3]), 'blockscale: blockscale: blkstart must be non-decreasing.', 1);
expect_error(@() blockscale([1 2], 1:5, [4 6 8]), 'blockscale: blockscale: blocks reach outside x.', 1);
disp('blockscale: all Octave tests passed');
