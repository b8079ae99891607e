% blockfill in Octave: agrees with repelem on truncated, non-negative sizes.
rand('seed', 2);
for trial = 1:20
  blk = floor(rand(1, 9) * 5) + (rand(1, 9) > 0.5) * 0.7;
  x = rand(9, 1);
  num_check_equal(blockfill(blk, x), repelem(x, fix(blk)), 'random blocks');
end
num_check_equal(blockfill([2 0 3], [5 6 7]), [5; 5; 7; 7; 7], 'example');
num_check_equal(blockfill([1.9 1.1], [4 8]), [4; 8], 'truncation');
num_check_equal(blockfill([2 -3 1], [1 2 3]), [1; 1; 3], 'negative size counts as 0');
num_check_equal(blockfill([], []), zeros(0, 1), 'empty');

expect_error(@() blockfill([1 2]), 'blockfill: blockfill: requires 2 input arguments.', 1);
expect_error(@() blockfill([1 2], [1 2]), 'blockfill: blockfill: requires 1 output argument.', 2);
expect_error(@() blockfill([1 2], [1 2 3]), 'blockfill: blockfill: size of blk and x incompatible.', 1);
expect_error(@() blockfill(int8([1 2]), [1 2]), 'blockfill: blockfill: blk and x must be full double arrays.', 1);
expect_error(@() blockfill(sparse([1 2]), [1 2]), 'blockfill: blockfill: blk and x must be full double arrays.', 1);
expect_error(@() blockfill(zeros(0, 3), zeros(0, 3)), 'blockfill: blockfill: blk and x must hold one value per block.', 1);
expect_error(@() blockfill([NaN 1], [1 2]), 'blockfill: blockfill: block sizes must be finite and below 2^31.', 1);
expect_error(@() blockfill([2^31-1 1], [1 2]), 'blockfill: blockfill: output longer than 2^31-1 values.', 1);
disp('blockfill: all Octave tests passed');
