% sparsecount in Octave: agrees with nnz on full and sparse arrays.
rand('seed', 1);
for trial = 1:20
  A = rand(7, 5);
  A(A < 0.5) = 0;
  A(1, 1) = NaN;
  A(2, 2) = -Inf;
  A(3, 3) = -0;
  num_check_equal(sparsecount(A), nnz(A), 'full');
  num_check_equal(sparsecount(sparse(A)), nnz(sparse(A)), 'sparse');
end
num_check_equal(sparsecount([]), 0, 'empty');
num_check_equal(sparsecount(zeros(0, 3)), 0, 'empty 0x3');
num_check_equal(sparsecount(sparse(4, 5)), 0, 'sparse without entries');
num_check_equal(sparsecount([0 + 1i, 2, 0]), 1, 'complex: real part only');
num_check_equal(sparsecount(ones(2, 3, 4)), 24, '3-d');

expect_error(@() sparsecount(1, 2), 'sparsecount: sparsecount: requires 1 input arguments.', 3);
expect_error(@() sparsecount(1), 'sparsecount: sparsecount: requires 1 output argument.', 2);
expect_error(@() sparsecount(int32([1 2])), 'sparsecount: sparsecount: A must be a double array.', 1);
expect_error(@() sparsecount(true(2)), 'sparsecount: sparsecount: A must be a double array.', 1);
expect_error(@() sparsecount(single(1)), 'sparsecount: sparsecount: A must be a double array.', 1);
disp('sparsecount: all Octave tests passed');
