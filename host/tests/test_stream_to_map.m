% Octave test of the streaming example, without a display: a map made by
% the program, points streamed through real rings to the serving program,
% positions compared with the program's --add-to for the same points.
% Run: octave-cli --no-gui --eval "addpath('host', 'host/tests', MEXDIR); test_stream_to_map"
% with EMBEDDER_PROGRAM set to the built program and MEXDIR the folder of
% the ring functions' .mex files.
function test_stream_to_map ()
  program = getenv ('EMBEDDER_PROGRAM');
  work = tempname ();
  mkdir (work);
  % The rings live in a folder of this test's own (the program inherits it).
  rings = fullfile (work, 'rings');
  mkdir (rings);
  setenv ('SHMRING_DIR', rings);
  cleanup = onCleanup (@() remove_folder (work));

  rand ('seed', 7);
  g = mod ((1:300)', 3);
  reference = 10 * [g, 2 * g, -g, g .^ 2] + rand (300, 4);
  map_file = fullfile (work, 'groups.map');
  run_program (program, work, reference, sprintf ('--method fast --seed 1 --save-map "%s"', map_file));

  h = mod ((1:120)', 3);
  X = 10 * [h, 2 * h, -h, h .^ 2] + rand (120, 4);
  [Y, numbers] = stream_to_map (map_file, X, 'Program', program, 'Draw', false, 'Chunk', 25);

  assert (isequal (numbers, uint64 ((0:119)')), 'numbers are not 0..119 in order');
  expected = run_program (program, work, X, sprintf ('--add-to "%s"', map_file));
  assert (isequal (typecast (Y(:), 'uint64'), typecast (expected(:), 'uint64')), ...
          'streamed positions differ from --add-to');
  % Each placed point sits among the map's points of its own group.
  Ymap = run_program (program, work, reference, '--method fast --seed 1');
  near = 0;
  for i = 1:rows (Y)
    [~, order] = sort (sum ((Ymap - Y(i, :)) .^ 2, 2));
    near += mode (g(order(1:10))) == h(i);
  end
  assert (near >= 0.9 * rows (Y), 'only %d of %d points placed among their own group', near, rows (Y));
  printf ('all cases passed\n');
end

% Runs the program on X in folder work with the given options; returns
% the positions of result.dat, row i for row i of X (the file lists its
% rows in an order of its own, with their numbers).
function Y = run_program (program, work, X, options)
  fid = fopen (fullfile (work, 'data.dat'), 'w', 'ieee-le');
  fwrite (fid, int32 ([rows(X), columns(X), 2]), 'int32');
  fwrite (fid, [30, 1], 'double');
  fwrite (fid, X.', 'double');
  fclose (fid);
  [status, output] = system (sprintf ('cd "%s" && "%s" %s', work, program, options));
  assert (status == 0, 'the program failed: %s', output);
  fid = fopen (fullfile (work, 'result.dat'), 'r', 'ieee-le');
  header = fread (fid, 2, 'int32');
  positions = fread (fid, [header(2), header(1)], 'double').';
  rows_of = fread (fid, header(1), 'int32') + 1;
  fclose (fid);
  Y = NaN (rows (X), header(2));
  Y(rows_of, :) = positions;
end

function remove_folder (work)
  confirm_recursive_rmdir (false);
  rmdir (work, 's');
end
