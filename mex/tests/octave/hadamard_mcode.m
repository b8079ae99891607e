function y = hadamard_mcode(x)
  % Butterfly Walsh-Hadamard transform in m-code, stage by stage from the
  % smallest stride; every sum and difference rounds as the described loop.
  [n, c] = size(x);
  y = x;
  a = 1;
  while a < n
    y = reshape(y, a, 2, n / (2 * a), c);
    u = y(:, 1, :, :);
    v = y(:, 2, :, :);
    y = cat(2, u + v, u - v);
    a = 2 * a;
  end
  y = reshape(y, n, c);
end
