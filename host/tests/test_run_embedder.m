% Octave tests of run_embedder with real runs of the embedder program.
% Run: octave-cli --no-gui --eval "addpath('host'); addpath('host/tests'); test_run_embedder"
% with EMBEDDER_PROGRAM set to the built program.
function test_run_embedder ()
  failures = 0;
  cases = {@fraction_embeds_every_point_once, @explicit_rows_keep_their_order, ...
           @count_embeds_that_many_points, @program_error_is_raised_with_its_message, ...
           @missing_program_is_a_clear_error, @bad_options_are_refused, ...
           @caller_directory_is_untouched};
  for k = 1:numel (cases)
    name = func2str (cases{k});
    try
      cases{k} ();
      printf ('PASS %s\n', name);
    catch err
      failures += 1;
      printf ('FAIL %s: %s\n', name, err.message);
    end
  end
  if (failures > 0)
    printf ('%d of %d cases failed\n', failures, numel (cases));
    exit (1);
  end
  printf ('all %d cases passed\n', numel (cases));
end

function X = clusters (n)
  % Three separated groups in 4 dimensions; row i belongs to group mod(i, 3).
  rand ('seed', 3);
  g = mod ((1:n)', 3);
  X = 10 * [g, 2 * g, -g, g .^ 2] + rand (n, 4);
end

function fraction_embeds_every_point_once ()
  % The program seeds from the clock, so the check is statistical: for most
  % points the majority of their 10 nearest neighbours in the embedding is
  % of their own group (small runs vary from seed to seed).
  n = 150;
  X = clusters (n);
  [Y, idx, cost] = run_embedder (X, 'Perplexity', 20, 'Quiet', true);
  assert (size (Y), [n 2]);
  assert (sort (idx)', 1:n);
  assert (numel (cost), n);
  assert (all (isfinite (Y(:))) && all (isfinite (cost)));
  D = sum ((permute (Y, [1 3 2]) - permute (Y, [3 1 2])) .^ 2, 3) + diag (inf (n, 1));
  [~, order] = sort (D, 2);
  group = mod (idx, 3);
  agree = mean (mode (group(order(:, 1:10)), 2) == group);
  assert (agree >= 0.85, sprintf ('only %.2f of points agree with their neighbours', agree));
end

function explicit_rows_keep_their_order ()
  X = clusters (12);
  rows = [12 3 7 1 5 9 11 2 4 6 8 10];
  [Y, idx] = run_embedder (X, 'LandmarkRows', rows, 'Dims', 3, 'Perplexity', 3, 'Quiet', true);
  assert (idx(:)', rows);
  assert (size (Y), [12 3]);
end

function count_embeds_that_many_points ()
  X = clusters (20);
  [Y, idx] = run_embedder (X, 'Landmarks', 20, 'Perplexity', 4, 'Quiet', true);
  assert (size (Y, 1), 20);
  assert (numel (unique (idx)), 20);
end

function program_error_is_raised_with_its_message ()
  X = clusters (10);
  try
    run_embedder (X, 'Landmarks', 0.01, 'Quiet', true);
    error ('no error raised');
  catch err
    assert (strcmp (err.identifier, 'run_embedder:failed'), err.message);
    assert (! isempty (strfind (err.message, 'selects no landmarks')), err.message);
  end
end

function missing_program_is_a_clear_error ()
  try
    run_embedder (clusters (5), 'Program', '/nonexistent/embedder', 'Quiet', true);
    error ('no error raised');
  catch err
    assert (strcmp (err.identifier, 'run_embedder:program'), err.message);
  end
end

function bad_options_are_refused ()
  bad = {{'Dims', 0}, {'Perplexity', -1}, {'Landmarks', NaN}, {'LandmarkRows', [1 99]}, ...
         {'LandmarkRows', 3}, {'Landmarks', 2.5}, {'Colour', 1}, {'Dims'}};
  for k = 1:numel (bad)
    try
      run_embedder (clusters (6), bad{k}{:});
      error ('accepted option set %d', k);
    catch err
      assert (strcmp (err.identifier, 'run_embedder:input'), err.message);
    end
  end
end

function caller_directory_is_untouched ()
  here = pwd ();
  scratch = tempname ();
  mkdir (scratch);
  cd (scratch);
  unwind_protect
    run_embedder (clusters (9), 'Perplexity', 2, 'Quiet', true);
    assert (isempty (dir (fullfile (scratch, '*.dat'))));
  unwind_protect_cleanup
    cd (here);
    confirm_recursive_rmdir (false, 'local');
    rmdir (scratch, 's');
  end_unwind_protect
end
