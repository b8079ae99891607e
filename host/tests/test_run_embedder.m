% Octave tests of run_embedder with real runs of the embedder program.
% Run: octave-cli --no-gui --eval "addpath('host'); addpath('host/tests'); test_run_embedder"
% with EMBEDDER_PROGRAM set to the built program.
function test_run_embedder ()
  failures = 0;
  cases = {@fraction_embeds_every_point_once, @explicit_rows_keep_their_order, ...
           @count_embeds_that_many_points, @program_error_is_raised_with_its_message, ...
           @missing_program_is_a_clear_error, @bad_options_are_refused, ...
           @caller_directory_is_untouched, @quiet_is_read_as_a_logical, ...
           @relative_program_path_is_resolved, @program_warning_becomes_a_warning, ...
           @bad_result_file_is_reported, @fast_method_with_a_seed_repeats_itself, ...
           @warnings_and_messages_come_from_standard_error, ...
           @saved_map_places_new_points_in_their_groups, @map_options_are_checked};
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
  % X has 6 rows and 4 columns. Each case: the arguments after X, and a
  % piece of the message.
  X = clusters (6);
  bad = {{'Dims', 0}, 'Dims must be'; {'Dims', Inf}, 'Dims must be'; ...
         {'Dims', 2^32 + 2}, 'Dims must be a whole number from 1 to 4'; ...
         {'Dims', 5}, 'from 1 to 4'; {'Dims', 2.5}, 'Dims must be'; ...
         {'Dims', '2'}, 'Dims must be'; {'Dims', [2 3]}, 'Dims must be'; ...
         {'Dims', NaN}, 'Dims must be'; {'Dims', true}, 'Dims must be'; ...
         {'Perplexity', -1}, 'Perplexity must be'; {'Perplexity', 0}, 'Perplexity must be'; ...
         {'Perplexity', '5'}, 'Perplexity must be'; {'Perplexity', Inf}, 'Perplexity must be'; ...
         {'Perplexity', NaN}, 'Perplexity must be'; {'Perplexity', 1i}, 'Perplexity must be'; ...
         {'Landmarks', NaN}, 'Landmarks must be'; {'Landmarks', '5'}, 'Landmarks must be'; ...
         {'Landmarks', 2.5}, 'landmark count'; {'Landmarks', Inf}, 'Landmarks must be'; ...
         {'LandmarkRows', [1 99]}, 'LandmarkRows'; {'LandmarkRows', 3}, 'LandmarkRows'; ...
         {'LandmarkRows', '12'}, 'LandmarkRows'; {'LandmarkRows', [1 NaN]}, 'LandmarkRows'; ...
         {'Quiet', 'no'}, 'Quiet must be'; {'Quiet', 2}, 'Quiet must be'; ...
         {'Quiet', [true false]}, 'Quiet must be'; {'Quiet', NaN}, 'Quiet must be'; ...
         {'Program', 5}, 'Program must be'; ...
         {'Method', 'quick'}, 'Method must be'; {'Method', 1}, 'Method must be'; ...
         {'Method', 'fast', 'Dims', 4}, 'fast method embeds in 1, 2 or 3'; ...
         {'Method', 'fast', 'Init', 'spectral'}, 'Init must be'; ...
         {'Method', 'fast', 'Init', 1}, 'Init must be'; ...
         {'Method', 'fast', 'Iterations', 0}, 'Iterations must be'; ...
         {'Method', 'fast', 'Iterations', 2.5}, 'Iterations must be'; ...
         {'Method', 'fast', 'Iterations', '100'}, 'Iterations must be'; ...
         {'Method', 'fast', 'Iterations', 1e6 + 1}, 'Iterations must be'; ...
         {'Init', 'random'}, 'apply to the fast method only'; ...
         {'Method', 'exact', 'Iterations', 10}, 'apply to the fast method only'; ...
         {'Seed', -1}, 'Seed must be'; {'Seed', 2^32}, 'Seed must be'; ...
         {'Seed', 1.5}, 'Seed must be'; {'Seed', '7'}, 'Seed must be'; ...
         {'Threads', 0}, 'Threads must be'; {'Threads', 4097}, 'Threads must be'; ...
         {'Threads', '; rm -rf x'}, 'Threads must be'; ...
         {'Colour', 1}, 'unknown option'; {'Dims'}, 'name-value pairs'};
  for k = 1:rows (bad)
    try
      run_embedder (X, bad{k, 1}{:});
      error ('accepted option set %d', k);
    catch err
      assert (strcmp (err.identifier, 'run_embedder:input'), sprintf ('set %d: %s', k, err.message));
      assert (! isempty (strfind (err.message, bad{k, 2})), sprintf ('set %d: %s', k, err.message));
    end
  end
  % X itself: every value finite.
  for v = [NaN, Inf, -Inf]
    Y = clusters (6);
    Y(4, 2) = v;
    try
      run_embedder (Y, 'Quiet', true);
      error ('accepted X with %g', v);
    catch err
      assert (strcmp (err.identifier, 'run_embedder:input'), err.message);
      assert (! isempty (strfind (err.message, 'X(4,2) is')), err.message);
    end
  end
end

function quiet_is_read_as_a_logical ()
  X = clusters (9);
  shown = evalc ("run_embedder (X, 'Perplexity', 2, 'Quiet', 0);");
  assert (! isempty (strfind (shown, 'Wrote the 9 x 2 data matrix successfully!')), shown);
  for q = {true, 1, int8(1)}
    hidden = evalc ("run_embedder (X, 'Perplexity', 2, 'Quiet', q{1});");
    assert (isempty (strfind (hidden, 'Wrote the')), hidden);
  end
end

function relative_program_path_is_resolved ()
  % The program runs from a temporary folder; a relative path given from
  % the caller's folder must still find it.
  [folder, name, ext] = fileparts (getenv ('EMBEDDER_PROGRAM'));
  here = pwd ();
  cd (folder);
  unwind_protect
    for given = {['.' filesep name ext], [name ext]}
      [Y, idx] = run_embedder (clusters (9), 'Perplexity', 2, 'Program', given{1}, 'Quiet', true);
      assert (size (Y), [9 2]);
    end
    try
      run_embedder (clusters (9), 'Program', ['.' filesep 'no-such-program'], 'Quiet', true);
      error ('no error raised');
    catch err
      assert (strcmp (err.identifier, 'run_embedder:program'), err.message);
    end
  unwind_protect_cleanup
    cd (here);
  end_unwind_protect
end

function program_warning_becomes_a_warning ()
  % 10 points allow a perplexity of at most 9: the program warns on its
  % standard error, the wrapper raises it once, and the progress shown holds
  % the program's own lines only.
  % (A disabled warning would not reach lastwarn: this one is shown.)
  X = clusters (10);
  lastwarn ('', '');
  shown = evalc ("[Y, idx] = run_embedder (X, 'Perplexity', 50);");
  [msg, id] = lastwarn ();
  assert (id, 'run_embedder:warning');
  assert (msg, ['run_embedder: perplexity 50 is more than 10 points allow (at most 9); ' ...
                'the affinities come out as even as they can be.']);
  assert (numel (strfind (shown, 'perplexity 50')), 1, shown);
  assert (isempty (strfind (shown, 'Warning:')), shown);
  assert (! isempty (strfind (shown, 'Computing Gaussian kernel...')), shown);
  assert (all (isfinite (Y(:))));
end

function warnings_and_messages_come_from_standard_error ()
  % Stand-in programs: a "Warning:" line on standard output is progress, on
  % standard error a warning; a failure with no Error line on standard
  % output is named by the last line of standard error.
  dir = tempname ();
  mkdir (dir);
  unwind_protect
    prepared = fullfile (dir, 'prepared.dat');
    fid = fopen (prepared, 'w');
    fwrite (fid, [typecast(int32([3 2]), 'uint8'), typecast(zeros(1, 6), 'uint8'), ...
                  typecast(int32([0 1 2]), 'uint8'), typecast(zeros(1, 3), 'uint8')], 'uint8');
    fclose (fid);
    fake = fullfile (dir, 'fake-embedder');
    fid = fopen (fake, 'w');
    fprintf (fid, ['#!/bin/sh\ncp ''%s'' result.dat\necho ''Warning: on stdout''\n' ...
                   'echo ''Warning: on stderr'' >&2\n' ...
                   'echo ''Wrote the 3 x 2 data matrix successfully!''\n'], prepared);
    fclose (fid);
    failing = fullfile (dir, 'failing-embedder');
    fid = fopen (failing, 'w');
    fprintf (fid, '#!/bin/sh\necho ''Starting iterations...''\necho ''terminate called'' >&2\nexit 134\n');
    fclose (fid);
    system (sprintf ('chmod +x ''%s'' ''%s''', fake, failing));

    lastwarn ('', '');
    shown = evalc ("Y = run_embedder (clusters (3), 'Perplexity', 1, 'Program', fake);");
    [msg, id] = lastwarn ();
    assert (id, 'run_embedder:warning');
    assert (msg, 'run_embedder: on stderr');
    assert (numel (strfind (shown, 'on stdout')), 1, shown);  % shown as progress
    assert (isempty (strfind (shown, 'run_embedder: on stdout')), shown);
    assert (Y, zeros (3, 2));
    try
      run_embedder (clusters (3), 'Perplexity', 1, 'Program', failing, 'Quiet', true);
      error ('no error raised');
    catch err
      assert (strcmp (err.identifier, 'run_embedder:failed'), err.message);
      assert (err.message, 'run_embedder: the embedder program failed (status 134): terminate called');
    end
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, 'local');
    rmdir (dir, 's');
  end_unwind_protect
end

function bad_result_file_is_reported ()
  % A stand-in program that reports success and leaves a prepared
  % result.dat; 3 points of X, 2 dimensions asked for.
  dir = tempname ();
  mkdir (dir);
  unwind_protect
    fake = fullfile (dir, 'fake-embedder');
    prepared = fullfile (dir, 'prepared.dat');
    fid = fopen (fake, 'w');
    fprintf (fid, '#!/bin/sh\ncp ''%s'' result.dat\necho ''Wrote the 3 x 2 data matrix successfully!''\n', prepared);
    fclose (fid);
    system (sprintf ('chmod +x ''%s''', fake));
    good = [typecast(int32([3 2]), 'uint8'), typecast(zeros(1, 6), 'uint8'), ...
            typecast(int32([0 1 2]), 'uint8'), typecast(zeros(1, 3), 'uint8')];
    cases = {uint8([3 0 0]), 'holds 3 bytes, less than its 8-byte header'; ...
             good(1:end - 1), 'holds 91 bytes; 3 points in 2 dimensions take 92'; ...
             [good, uint8(0)], 'holds 93 bytes'; ...
             [typecast(int32([4 2]), 'uint8'), good(9:end)], 'is for 4 points in 2 dimensions; 3 in 2'; ...
             [good(1:56), typecast(int32([0 1 7]), 'uint8'), good(69:end)], 'landmark rows'; ...
             [good(1:8), typecast(NaN, 'uint8'), good(17:end)], 'not finite'};
    for k = 1:rows (cases)
      fid = fopen (prepared, 'w');
      fwrite (fid, cases{k, 1}, 'uint8');
      fclose (fid);
      try
        run_embedder (clusters (3), 'Perplexity', 1, 'Program', fake, 'Quiet', true);
        error ('accepted result %d', k);
      catch err
        assert (strcmp (err.identifier, 'run_embedder:result'), sprintf ('case %d: %s', k, err.message));
        assert (! isempty (strfind (err.message, cases{k, 2})), sprintf ('case %d: %s', k, err.message));
      end
    end
    % The prepared file itself is accepted.
    fid = fopen (prepared, 'w');
    fwrite (fid, good, 'uint8');
    fclose (fid);
    [Y, idx] = run_embedder (clusters (3), 'Perplexity', 1, 'Program', fake, 'Quiet', true);
    assert (Y, zeros (3, 2));
    assert (idx, [1; 2; 3]);
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, 'local');
    rmdir (dir, 's');
  end_unwind_protect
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

function fast_method_with_a_seed_repeats_itself ()
  % The fast method, a fixed seed and thread count: the same embedding twice,
  % with the groups apart; from the principal components another seed gives
  % the same embedding, from the random start another one.
  n = 300;
  X = clusters (n);
  opts = {'Method', 'fast', 'Seed', 17, 'Threads', 2, 'Perplexity', 15, 'Quiet', true};
  [Y1, idx1, c1] = run_embedder (X, opts{:});
  [Y2, idx2, c2] = run_embedder (X, opts{:});
  assert (isequal (Y1, Y2) && isequal (idx1, idx2) && isequal (c1, c2));
  assert (size (Y1), [n 2]);
  Y3 = run_embedder (X, opts{1:2}, 'Seed', 18, opts{5:end});
  assert (isequal (Y1, Y3));
  R1 = run_embedder (X, opts{:}, 'Init', 'random', 'Iterations', 100);
  R2 = run_embedder (X, opts{1:2}, 'Seed', 18, opts{5:end}, 'Init', "random", 'Iterations', 100);
  assert (! isequal (R1, R2));
  % Along a line, in a short run.
  [Y5, idx5] = run_embedder (X, opts{:}, 'Dims', 1, 'Iterations', 300, 'Init', 'PCA');
  assert (size (Y5), [n 1]);
  [~, order] = sort (Y5);
  group5 = mod (idx5(order), 3);
  assert (mean (group5(1:end-1) == group5(2:end)) >= 0.95);
  D = sum ((permute (Y1, [1 3 2]) - permute (Y1, [3 1 2])) .^ 2, 3) + diag (inf (n, 1));
  [~, nearest] = min (D, [], 2);
  group = mod (idx1, 3);
  assert (mean (group(nearest) == group) >= 0.98);
  [Y4, idx4] = run_embedder (X, 'Method', 'Exact', 'Seed', 5, 'Dims', 3, 'Quiet', true);
  assert (size (Y4), [n 3]);
  assert (isequal (Y4, run_embedder (X, 'Method', 'exact', 'Seed', 5, 'Dims', 3, 'Quiet', true)));
end

function saved_map_places_new_points_in_their_groups ()
  % A fast run saved as a map (a relative name, from the current folder),
  % then new points of the same groups placed on it: each lands among
  % points of its own group, in the rows of X, the same whether placed all
  % at once or in two parts.
  here = pwd ();
  scratch = tempname ();
  mkdir (scratch);
  cd (scratch);
  unwind_protect
    n = 300;
    X = clusters (n);
    [Y, idx] = run_embedder (X, 'Method', 'fast', 'Seed', 4, 'Perplexity', 15, ...
                             'SaveMap', 'groups.map', 'Quiet', true);
    assert (exist (fullfile (scratch, 'groups.map'), 'file') == 2);
    rand ('seed', 8);
    g = mod ((1:60)', 3);
    Xnew = 10 * [g, 2 * g, -g, g .^ 2] + rand (60, 4);
    [P, rows, cost] = run_embedder (Xnew, 'AddTo', 'groups.map', 'Quiet', true);
    assert (size (P), [60 2]);
    assert (rows(:)', 1:60);
    assert (all (isfinite (cost)));
    D = sum ((permute (P, [1 3 2]) - permute (Y, [3 1 2])) .^ 2, 3);
    [~, nearest] = min (D, [], 2);
    assert (mean (mod (idx(nearest), 3)(:) == g) >= 0.95);
    parts = [run_embedder(Xnew(1:25, :), 'AddTo', fullfile (scratch, 'groups.map'), 'Quiet', true); ...
             run_embedder(Xnew(26:end, :), 'AddTo', 'groups.map', 'Quiet', true)];
    assert (isequal (parts, P));
  unwind_protect_cleanup
    cd (here);
    confirm_recursive_rmdir (false, 'local');
    rmdir (scratch, 's');
  end_unwind_protect
end

function map_options_are_checked ()
  X = clusters (30);
  f = [tempname() '.map'];
  bad = {{'SaveMap', f}, ...                                   % exact method
         {'Method', 'fast', 'SaveMap', f, 'Landmarks', 0.5}, ...
         {'Method', 'fast', 'SaveMap', 3}, ...
         {'AddTo', f, 'Landmarks', 0.5}, ...
         {'AddTo', f}};                                         % no such file
  for k = 1:numel (bad)
    try
      run_embedder (X, bad{k}{:}, 'Quiet', true);
      error ('case %d was accepted', k);
    catch err
      assert (strcmp (err.identifier, 'run_embedder:input'), sprintf ('case %d: %s', k, err.message));
    end
  end
  assert (exist (f, 'file') == 0);
  % A map of 4 input columns refuses points of 5, with the program's line.
  run_embedder (X, 'Method', 'fast', 'Seed', 1, 'Perplexity', 5, 'SaveMap', f, 'Quiet', true);
  unwind_protect
    try
      run_embedder ([X, X(:, 1)], 'AddTo', f, 'Quiet', true);
      error ('five columns were accepted');
    catch err
      assert (strcmp (err.identifier, 'run_embedder:failed'), err.message);
      assert (! isempty (strfind (err.message, 'data file has 5 input dimensions')), err.message);
    end
  unwind_protect_cleanup
    delete (f);
  end_unwind_protect
end
