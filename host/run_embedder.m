function [Y, landmarks, costs] = run_embedder (X, varargin)
  % RUN_EMBEDDER  Embed the rows of X in 2 or 3 dimensions with the embedder program.
  %
  %   [Y, landmarks, costs] = run_embedder (X)
  %   [Y, landmarks, costs] = run_embedder (X, 'Name', value, ...)
  %
  %   X holds one point per row. Options:
  %     'Dims'         output dimensions (default 2)
  %     'Perplexity'   perplexity of the Gaussian affinities (default 30)
  %     'Landmarks'    a fraction in (0, 1] of the points to embed (default 1,
  %                    every point), or a whole count > 1 of points; the
  %                    program chooses which rows
  %     'LandmarkRows' an explicit list of at least two 1-based rows to embed
  %     'Program'      path of the embedder program; by default the setting
  %                    EMBEDDER_PROGRAM (environment), then the program
  %                    installed with this file (bin/embedder beside it, as
  %                    the Octave package installs it), then the build's
  %                    output next to this folder, then 'embedder' on the PATH
  %     'Quiet'        true to hide the program's progress lines
  %
  %   Y is numel(landmarks) x Dims; row r embeds X(landmarks(r), :). costs(r)
  %   is that landmark's share of the final Kullback-Leibler divergence.
  %   When only some points are landmarks, the others still shape the result
  %   through random walks over all points.
  %
  %   The program runs in a fresh temporary directory, which is removed
  %   afterwards; the caller's current directory is never touched.

  opts = parse_options (varargin);
  if (~(isnumeric (X) || islogical (X)) || ~isreal (X) || ndims (X) ~= 2 || isempty (X))
    error ('run_embedder:input', 'run_embedder: X must be a non-empty real matrix, one point per row');
  end
  X = double (full (X));
  [N, D] = size (X);

  list = [];
  spec = opts.Landmarks;
  if (~isempty (opts.LandmarkRows))
    list = double (opts.LandmarkRows(:));
    if (numel (list) < 2 || any (list ~= fix (list)) || any (list < 1) || any (list > N))
      error ('run_embedder:input', 'run_embedder: LandmarkRows must list at least two rows between 1 and %d', N);
    end
    spec = numel (list);
  elseif (spec > 1)
    % A count: the program draws the rows, from a fraction that rounds back
    % to exactly this count.
    if (spec ~= fix (spec) || spec > N)
      error ('run_embedder:input', 'run_embedder: a landmark count must be a whole number between 2 and %d', N);
    end
    spec = spec / N;
  end

  program = find_program (opts.Program);
  workdir = tempname ();
  if (~mkdir (workdir))
    error ('run_embedder:io', 'run_embedder: cannot create the temporary directory %s', workdir);
  end
  cleanup = onCleanup (@() remove_dir (workdir));

  write_data (fullfile (workdir, 'data.dat'), X, opts.Dims, opts.Perplexity, spec, list);
  [status, output] = run_program (program, workdir, opts.Quiet);

  lines = strsplit (strtrim (output), newline_char);
  last = strtrim (lines{end});
  ok = status == 0 && ~isempty (regexp (last, '^Wrote the \d+ x \d+ data matrix successfully!$', 'once'));
  if (~ok)
    msg = last;
    errs = lines(~cellfun (@isempty, regexp (lines, '^Error', 'once')));
    if (~isempty (errs))
      msg = strtrim (errs{end});
    end
    error ('run_embedder:failed', 'run_embedder: the embedder program failed (status %d): %s', status, msg);
  end
  [Y, landmarks, costs] = read_result (fullfile (workdir, 'result.dat'));
end

function opts = parse_options (args)
  opts = struct ('Dims', 2, 'Perplexity', 30, 'Landmarks', 1, 'LandmarkRows', [], ...
                 'Program', '', 'Quiet', false);
  if (mod (numel (args), 2) ~= 0)
    error ('run_embedder:input', 'run_embedder: options come as name-value pairs');
  end
  names = fieldnames (opts);
  for k = 1:2:numel (args)
    hit = strcmpi (names, args{k});
    if (~ischar (args{k}) || ~any (hit))
      error ('run_embedder:input', 'run_embedder: unknown option %s', disp_name (args{k}));
    end
    opts.(names{hit}) = args{k + 1};
  end
  if (~isscalar (opts.Dims) || opts.Dims < 1 || opts.Dims ~= fix (opts.Dims))
    error ('run_embedder:input', 'run_embedder: Dims must be a positive whole number');
  end
  if (~isscalar (opts.Perplexity) || ~(opts.Perplexity > 0))
    error ('run_embedder:input', 'run_embedder: Perplexity must be a positive number');
  end
  if (~isscalar (opts.Landmarks) || ~(opts.Landmarks > 0) || ~isfinite (opts.Landmarks))
    error ('run_embedder:input', 'run_embedder: Landmarks must be a fraction in (0, 1] or a count');
  end
end

function s = disp_name (x)
  if (ischar (x))
    s = x;
  else
    s = class (x);
  end
end

function program = find_program (given)
  program = given;
  if (isempty (program))
    program = getenv ('EMBEDDER_PROGRAM');
  end
  if (isempty (program))
    here = fileparts (mfilename ('fullpath'));
    installed = fullfile (here, 'bin', 'embedder');
    if (exist (installed, 'file'))
      program = installed;
    end
  end
  if (isempty (program))
    here = fileparts (mfilename ('fullpath'));
    built = fullfile (fileparts (here), 'build', 'embedder', 'embedder');
    if (exist (built, 'file'))
      program = built;
    end
  end
  if (isempty (program) && ispc ())
    % Windows package: embedder.exe in the folder above host\.
    here = fileparts (mfilename ('fullpath'));
    beside = fullfile (fileparts (here), 'embedder.exe');
    if (exist (beside, 'file'))
      program = beside;
    end
  end
  if (isempty (program))
    if (ispc ())
      [st, found] = system ('where embedder.exe');
      found = strtok (found, sprintf ('\r\n'));  % the first match
    else
      [st, found] = system ('command -v embedder');
    end
    if (st == 0)
      program = strtrim (found);
    end
  end
  if (isempty (program) || ~exist (program, 'file'))
    error ('run_embedder:program', ...
           'run_embedder: cannot find the embedder program; build it (make) or set EMBEDDER_PROGRAM');
  end
end

function write_data (path, X, dims, perplexity, spec, list)
  fid = fopen (path, 'w', 'ieee-le');
  if (fid < 0)
    error ('run_embedder:io', 'run_embedder: cannot write %s', path);
  end
  fwrite (fid, int32 ([size(X, 1), size(X, 2), dims]), 'int32');
  fwrite (fid, [perplexity, spec], 'double');
  fwrite (fid, X.', 'double');  % row after row
  if (~isempty (list))
    fwrite (fid, int32 (list - 1), 'int32');
  end
  if (fclose (fid) ~= 0)
    error ('run_embedder:io', 'run_embedder: cannot write %s', path);
  end
end

function [status, output] = run_program (program, workdir, quiet)
  if (ispc ())
    % cmd.exe: double quotes, and /d to change drive as well.
    cmd = sprintf ('cd /d "%s" && "%s" 2>&1', workdir, program);
  else
    cmd = sprintf ('cd %s && %s 2>&1', shell_quote (workdir), shell_quote (program));
  end
  if (exist ('OCTAVE_VERSION', 'builtin') && ~ispc ())
    % Show each line as the program prints it; the exit status follows as
    % a marker line.
    fid = popen ([cmd '; echo "@@status $?"'], 'r');
    output = '';
    status = -1;
    while (true)
      line = fgetl (fid);
      if (~ischar (line))
        break;
      end
      tok = regexp (line, '^@@status (\d+)$', 'tokens', 'once');
      if (~isempty (tok))
        status = str2double (tok{1});
        continue;
      end
      output = [output line newline_char];
      if (~quiet)
        fprintf ('%s\n', line);
        fflush (stdout);
      end
    end
    pclose (fid);
  elseif (quiet)
    [status, output] = system (cmd);
  else
    [status, output] = system (cmd, '-echo');
  end
end

function c = newline_char ()
  c = char (10);
end

function q = shell_quote (s)
  q = ['''' strrep(s, '''', '''\''''') ''''];
end

function [Y, landmarks, costs] = read_result (path)
  fid = fopen (path, 'r', 'ieee-le');
  if (fid < 0)
    error ('run_embedder:io', 'run_embedder: the program wrote no result file');
  end
  n = double (fread (fid, 1, 'int32'));
  d = double (fread (fid, 1, 'int32'));
  Y = reshape (fread (fid, n * d, 'double'), d, n).';
  landmarks = double (fread (fid, n, 'int32')) + 1;
  costs = fread (fid, n, 'double');
  fclose (fid);
  if (numel (costs) ~= n)
    error ('run_embedder:io', 'run_embedder: the result file is truncated');
  end
end

function remove_dir (d)
  if (exist (d, 'dir'))
    if (exist ('OCTAVE_VERSION', 'builtin'))
      confirm_recursive_rmdir (false, 'local');
    end
    rmdir (d, 's');
  end
end
