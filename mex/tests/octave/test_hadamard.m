% hadamard in Octave: the explicit Sylvester matrix for small sizes, and an
% m-code butterfly (same stages, same order) bit for bit for larger ones.
warning('off', 'Octave:shadowed-function');
H = 1;
for p = 1:7
  H = [H H; H -H];
  x = round(20 * randn(2^p, 3));
  num_check_equal(hadamard(x), H * x, sprintf('Sylvester %d', 2^p));
end
num_check_equal(hadamard([1; 0]), [1; 1], 'example');
num_check_equal(hadamard([0; 0; 1; 0]), [1; 1; -1; -1], 'example 4');
num_check_equal(hadamard(zeros(4, 0)), zeros(4, 0), '4x0');
randn('seed', 6);
for n = 2 .^ [1 5 11 12 14 16]
  x = randn(n, 2) .* 2 .^ round(10 * randn(n, 2));
  y = hadamard_mcode(x);
  num_check_equal(hadamard(x), y, sprintf('butterfly %d', n));
end
x = randn(64, 1);
num_check_equal(hadamard(hadamard(x)) / 64, x, 'twice is N times') ;

expect_error(@() hadamard([1; 2], [1; 2]), 'hadamard: One and only one input required.', 1);
expect_error(@() hadamard([1; 2]), 'hadamard: Too many output arguments.', 2);
expect_error(@() hadamard([1 2 3 4]), 'hadamard: Vector length must be greater than 1.', 1);
expect_error(@() hadamard([]), 'hadamard: Vector length must be greater than 1.', 1);
expect_error(@() hadamard(ones(6, 1)), 'hadamard: Vector length must be power of 2.', 1);
expect_error(@() hadamard(complex(ones(3, 1), 1)), 'hadamard: Vector length must be power of 2.', 1);
expect_error(@() hadamard(complex(ones(4, 1), 1)), 'hadamard: Input must be real.', 1);
expect_error(@() hadamard(int8(ones(4, 1))), 'hadamard: Input must be a full double matrix.', 1);
expect_error(@() hadamard(sparse(ones(4, 1))), 'hadamard: Input must be a full double matrix.', 1);
disp('hadamard: all Octave tests passed');
