% projout in Octave: the classical pass is r - B(:,1:k)*(B(:,1:k)'*r), the
% modified pass the same steps in m-code; repetition and the give-up rule.
randn('seed', 5);
n = 50; m = 8;
[B, ~] = qr(randn(n, m), 0);
r = randn(n, 1);
k = 5;
% factor 0: exactly one pass.
[r2, rn2, p] = projout(B, r, 0, 1:k, 0, 1);
want = r - B(:, 1:k) * (B(:, 1:k)' * r);
if norm(r2 - want) > 1e-12 * norm(r), error('projout: classical pass'); end
if abs(rn2 - norm(r2)) > 1e-14 * rn2, error('projout: norm'); end
num_check_equal(p, k, 'products, one pass');

cols = [7 2 5];
v = r;
for c = cols
  s = 0;
  for j = 1:n
    s = s + B(j, c) * v(j);
  end
  v = v - s * B(:, c);
end
[r2, rn2, p] = projout(B, r, 0, cols, 0, 1);  % method 1, but not 1..k: modified
if norm(r2 - v) > 1e-13 * norm(r), error('projout: modified pass'); end
num_check_equal(p, 3, 'products');

% Repeat while a pass removes more than the factor allows; give up after five.
[r2, rn2, p] = projout(B, B(:, 1:2) * [1; 2] + 1e-9 * r, 0, 1:3, 0.5, 1);
if p < 6 || abs(rn2 - norm(r2)) > 1e-14 * rn2, error('projout: repeated passes'); end
[r2, rn2, p] = projout(eye(4), [1; 1; 1; 1], 0, 1, 2, 0);
num_check_equal(r2, zeros(4, 1), 'gives up: zeros');
num_check_equal([rn2 p], [0 5], 'gives up: norm and products');
[r2, rn2, p] = projout(eye(4), [0; 0; 3; 4], 0, [1 2], 0.5, 1.9);
num_check_equal([r2' rn2 p], [0 0 3 4 5 2], 'orthogonal: unchanged');
[r2, rn2, p] = projout(eye(4), [1; 2; 2; 0], 0, [], 0.9, 1);
num_check_equal([r2' rn2 p], [1 2 2 0 3 0], 'no columns');
[r2, rn2, p] = projout(eye(4), [3; 0; 0; 4], 0, 1, NaN, 1);
num_check_equal(p, 1, 'NaN factor: one pass');
[a1, a2] = projout(B, r, 123, cols, 0.7, 0);
[b1, b2] = projout(B, r, -5, cols, 0.7, 0);
num_check_equal([a1; a2], [b1; b2], 'rnorm has no influence');

expect_error(@() projout(B, r, 0, 1, 0.5), 'projout: projout requires 6 input arguments', 1);
expect_error(@() projout(B, r, 0, 1, 0.5, 1), 'projout: projout requires at least 2 output arguments', 1);
expect_error(@() projout(B, r(1:3), 0, 1, 0.5, 1), 'projout: projout: r has fewer values than B has rows', 2);
expect_error(@() projout(B, r, 0, [1 9], 0.5, 1), 'projout: projout: column numbers must lie between 1 and the column count of B', 2);
expect_error(@() projout(B, r, 0, 1:9, 0.5, 1), 'projout: projout: column numbers must lie between 1 and the column count of B', 2);
expect_error(@() projout(single(B), r, 0, 1, 0.5, 1), 'projout: projout: B, r, rnorm, cols and factor must be full double arrays', 2);
disp('projout: all Octave tests passed');
