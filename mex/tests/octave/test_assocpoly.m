% assocpoly in Octave: agrees with legendre (Condon-Shortley phase included).
for l = 0:8
  x = linspace(-1, 1, 41);
  P = legendre(l, x);
  for m = 0:l
    got = arrayfun(@(t) assocpoly(l, m, t), x);
    if max(abs(got - P(m + 1, :))) > 1e-10 * max(1, max(abs(P(m + 1, :))))
      error('assocpoly: l %d m %d disagrees with legendre', l, m);
    end
  end
end
num_check_equal(assocpoly(2, 0, 0.5), -0.125, 'P_2^0(0.5)');
num_check_equal(assocpoly(2, 2, 0), 3, 'P_2^2(0)');
num_check_equal(assocpoly(3, 1.9, 0.2), assocpoly(3, 1, 0.2), 'm truncated');
num_check_equal(assocpoly(-0.5, 0, 0), 1, 'l truncated');
num_check_equal(assocpoly(2, 1, 1), -0, 'signed zero at 1');
num_check_equal(assocpoly(2, 1, -1), 0, 'signed zero at -1');
num_check_equal(assocpoly(0, 0, NaN), 1, 'NaN with l = m = 0');
if ~isnan(assocpoly(3, 1, NaN)), error('assocpoly: NaN x'); end
expect_error(@() assocpoly(2, 1), 'assocpoly: invalid number of arguments for ASSOCPOLY', 1);
expect_error(@() assocpoly(1, 2, 0), 'assocpoly: Bad arguments in routine assocpoly', 1);
expect_error(@() assocpoly(2, -1, 0), 'assocpoly: Bad arguments in routine assocpoly', 1);
expect_error(@() assocpoly(2, 1, 1.5), 'assocpoly: Bad arguments in routine assocpoly', 1);
disp('assocpoly: all Octave tests passed');
