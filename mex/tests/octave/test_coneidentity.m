% coneidentity in Octave: the identity of each cone kind, stored statistics,
% and refused structures.
r2 = sqrt(2);
num_check_equal(coneidentity(struct('l', 3)), [1; 1; 1], 'l only');
num_check_equal(coneidentity(struct('l', 1, 'q', [3 2])), [1; r2; 0; 0; r2; 0], 'Lorentz');
num_check_equal(coneidentity(struct('r', 3)), [1; 1; 0], 'rotated');
num_check_equal(coneidentity(struct('s', 2)), [1; 0; 0; 1], 'real block');
num_check_equal(coneidentity(struct('s', [2 1], 'rsdpN', 1)), [1; 0; 0; 1; 1; 0], 'Hermitian');
num_check_equal(coneidentity(struct('q', 0, 'l', 1)), 1, 'single zero list');
num_check_equal(coneidentity(struct('f', 5)), zeros(0, 1), 'free only');
% A larger cone against the layout built in m-code.
K = struct('l', 2, 'q', [2 4], 'r', [3 2], 's', [3 2 2], 'rsdpN', 2);
e = eye(3); e2 = eye(2);
want = [1; 1; r2; 0; r2; 0; 0; 0; 1; 1; 0; 1; 1; e(:); e2(:); e2(:); zeros(4, 1)];
num_check_equal(coneidentity(K), want, 'mixed cone');
K.rLen = 5; K.hLen = 2; K.qMaxn = 4; K.rMaxn = 3; K.hMaxn = 2;
K.blkstart = [1 3 7 7 16 20 28];  % qDim 6, rDim 13, hDim 8
num_check_equal(coneidentity(K), want, 'stored statistics');
K.blkstart(4) = 8;
expect_error(@() coneidentity(K), 'coneidentity: coneidentity: blkstart disagrees with the cone sizes.', 1);
K.blkstart = [1 3 7];
expect_error(@() coneidentity(K), 'coneidentity: coneidentity: blkstart is too short for the cones.', 1);

expect_error(@() coneidentity(), 'coneidentity: coneidentity: requires a cone structure as input.', 1);
expect_error(@() coneidentity([1 2]), 'coneidentity: coneidentity: requires a cone structure as input.', 1);
sizes = 'coneidentity: sizes must not be negative; Lorentz cones need at least 1 entry, rotated cones at least 2.';
expect_error(@() coneidentity(struct('q', [3 0])), ['coneidentity: ' sizes], 1);
expect_error(@() coneidentity(struct('r', 1)), ['coneidentity: ' sizes], 1);
expect_error(@() coneidentity(struct('l', -1)), ['coneidentity: ' sizes], 1);
expect_error(@() coneidentity(struct('s', 2, 'rsdpN', 2)), 'coneidentity: coneidentity: rsdpN must lie between 0 and the number of semidefinite blocks.', 1);
expect_error(@() coneidentity(struct('q', int32(3))), 'coneidentity: coneidentity: q, r, s and blkstart must be full double arrays, the other fields numeric scalars.', 1);
expect_error(@() coneidentity(struct('q', NaN)), 'coneidentity: coneidentity: cone sizes must be finite and fit in 32 bits.', 1);
disp('coneidentity: all Octave tests passed');
