function [Y, landmarks, costs] = run_embedder (X, varargin)
  % RUN_EMBEDDER  Embed the rows of X in 1, 2 or 3 dimensions with the embedder program.
  %
  %   [Y, landmarks, costs] = run_embedder (X)
  %   [Y, landmarks, costs] = run_embedder (X, 'Name', value, ...)
  %
  %   X holds one point per row (real, finite values). Options:
  %     'Dims'         output dimensions, a whole number from 1 to the number
  %                    of columns of X or 3, whichever is larger (default 2)
  %     'Perplexity'   perplexity of the Gaussian affinities, a finite
  %                    number > 0 (default 30); one above the number of
  %                    points less one cannot be reached (the program warns)
  %     'Landmarks'    a fraction in (0, 1] of the points to embed (default 1,
  %                    every point), or a whole count > 1 of points; the
  %                    program chooses which rows
  %     'LandmarkRows' an explicit list of at least two 1-based rows to embed
  %     'Program'      path of the embedder program (a relative path is taken
  %                    from the current folder); by default the setting
  %                    EMBEDDER_PROGRAM (environment), then the program
  %                    installed with this file (bin/embedder beside it, as
  %                    the Octave package installs it), then the build's
  %                    output next to this folder, then 'embedder' on the PATH
  %     'Quiet'        true (or 1) to hide the program's progress lines;
  %                    false (or 0) shows them (default)
  %     'Method'       'exact' (default): every pair of points, as good as
  %                    the method gets, for up to tens of thousands of
  %                    points; 'fast': each point's nearest neighbours and a
  %                    repulsion interpolated on a grid, for up to millions
  %                    of points, Dims 1, 2 or 3 only
  %     'Seed'         a whole number from 0 to 4294967295: the optimiser
  %                    starts from this seed, so the same X, options, Seed
  %                    and Threads give the same Y (default: the clock)
  %     'Threads'      a whole number from 1 to 4096 of threads to use, of
  %                    which at most 4 per hardware thread are used
  %                    (default: one per processor it may use)
  %     'Init'         the fast method's start: 'pca' (default), the data's
  %                    first principal components scaled to a deviation of
  %                    1e-4, the same for every Seed; or 'random', a Gaussian
  %                    drawn from the Seed (the exact method's start)
  %     'Iterations'   the fast method's iteration count, a whole number from
  %                    1 to 1000000, run in full; the exaggerated phase
  %                    lasts min(250, Iterations / 3) of them (default: 1000,
  %                    or in 1-D and 2-D fewer from 800 on once the error
  %                    has settled)
  %     'SaveMap'      a file name: with 'Method' 'fast' and every point
  %                    embedded, also save the run as a map in this file
  %                    (a relative name is taken from the current folder)
  %     'AddTo'        a map file written by 'SaveMap': instead of embedding
  %                    X, place its rows on that map, which stays as it is;
  %                    X needs the map's number of columns, Dims defaults to
  %                    the map's, and Y(r,:) places X(r,:)
  %
  %   Y is numel(landmarks) x Dims; row r embeds X(landmarks(r), :). costs(r)
  %   is that landmark's share of the final Kullback-Leibler divergence.
  %   When only some points are landmarks, the others still shape the result
  %   through random walks over all points.
  %
  %   The program runs in a fresh temporary directory, which is removed
  %   afterwards; the caller's current directory is never touched. A
  %   "Warning: " line the program prints on standard error becomes a
  %   warning (identifier run_embedder:warning); an option that is not
  %   valid, a failure of the program and a result file that does not match
  %   the request each raise an error (run_embedder:input, :program,
  %   :failed, :result).

  [opts, given] = parse_options (varargin);
  if (~(isnumeric (X) || islogical (X)) || ~isreal (X) || ndims (X) ~= 2 || isempty (X))
    error ('run_embedder:input', 'run_embedder: X must be a non-empty real matrix, one point per row');
  end
  X = double (full (X));
  [N, D] = size (X);
  if (numel (X) > 2147483647)
    error ('run_embedder:input', 'run_embedder: X has %d values; the program takes at most 2147483647', numel (X));
  end
  bad = find (~isfinite (X), 1);
  if (~isempty (bad))
    [r, c] = ind2sub (size (X), bad);
    error ('run_embedder:input', 'run_embedder: X(%d,%d) is %s; every value must be finite', r, c, num2str (X(bad)));
  end
  if (~isempty (opts.AddTo))
    if (any (strcmpi (given, 'Landmarks')) || any (strcmpi (given, 'LandmarkRows')) || ~isempty (opts.SaveMap))
      error ('run_embedder:input', 'run_embedder: AddTo places every row of X; it takes no Landmarks, LandmarkRows or SaveMap');
    end
    map_dims = map_output_dims (opts.AddTo);
    if (~any (strcmpi (given, 'Dims')))
      opts.Dims = map_dims;
    end
  end
  if (~isempty (opts.SaveMap) && (~strcmp (opts.Method, 'fast') || ~isempty (opts.LandmarkRows) || opts.Landmarks ~= 1))
    error ('run_embedder:input', 'run_embedder: SaveMap needs Method ''fast'' with every point embedded (no Landmarks, no LandmarkRows)');
  end
  most = max (D, 3);
  if (opts.Dims > most)
    error ('run_embedder:input', 'run_embedder: Dims must be a whole number from 1 to %d (the columns of X or 3, whichever is larger)', most);
  end

  list = [];
  spec = opts.Landmarks;
  if (~isempty (opts.LandmarkRows))
    list = opts.LandmarkRows(:);
    if (numel (list) < 2 || any (list ~= fix (list)) || any (list < 1) || any (list > N))
      error ('run_embedder:input', 'run_embedder: LandmarkRows must list at least two rows between 1 and %d', N);
    end
    spec = numel (list);
    expected = numel (list);
  elseif (spec > 1)
    % A count: the program draws the rows, from a fraction that rounds back
    % to exactly this count.
    if (spec ~= fix (spec) || spec > N)
      error ('run_embedder:input', 'run_embedder: a landmark count must be a whole number between 2 and %d', N);
    end
    expected = spec;
    spec = spec / N;
  else
    expected = floor (N * spec + 0.5);
  end

  if (strcmp (opts.Method, 'fast') && opts.Dims > 3)
    error ('run_embedder:input', 'run_embedder: the fast method embeds in 1, 2 or 3 dimensions (Dims is %d)', opts.Dims);
  end
  if (~strcmp (opts.Method, 'fast') && (~isempty (opts.Init) || ~isempty (opts.Iterations)))
    error ('run_embedder:input', 'run_embedder: Init and Iterations apply to the fast method only');
  end

  program = find_program (opts.Program);
  workdir = tempname ();
  if (~mkdir (workdir))
    error ('run_embedder:io', 'run_embedder: cannot create the temporary directory %s', workdir);
  end
  cleanup = onCleanup (@() remove_dir (workdir));

  write_data (fullfile (workdir, 'data.dat'), X, opts.Dims, opts.Perplexity, spec, list);
  [status, output, messages] = run_program (program, program_arguments (opts), workdir, opts.Quiet);

  % Standard output: the progress lines, ending in "Wrote the ..." or an
  % "Error: ..." line. Standard error: warnings, and what a program that
  % could not even start says.
  lines = strsplit (strtrim (output), newline_char);
  last = strtrim (lines{end});
  messages = strtrim (strsplit (messages, newline_char));
  messages = messages(~cellfun (@isempty, messages));
  is_warning = ~cellfun (@isempty, regexp (messages, '^Warning: ', 'once'));
  others = messages(~is_warning);
  if (~opts.Quiet && ~isempty (others))
    fprintf ('%s\n', others{:});
  end
  ok = status == 0 && ~isempty (regexp (last, '^Wrote the \d+ x \d+ data matrix successfully!$', 'once'));
  if (~ok)
    msg = last;
    errs = lines(~cellfun (@isempty, regexp (lines, '^Error', 'once')));
    if (~isempty (errs))
      msg = strtrim (errs{end});
    elseif (~isempty (others))
      msg = others{end};
    end
    error ('run_embedder:failed', 'run_embedder: the embedder program failed (status %d): %s', status, msg);
  end
  warns = messages(is_warning);
  for k = 1:numel (warns)
    warning ('run_embedder:warning', 'run_embedder: %s', warns{k}(10:end));
  end
  [Y, landmarks, costs] = read_result (fullfile (workdir, 'result.dat'), expected, opts.Dims, N, list);
  if (~isempty (opts.AddTo))
    % Placed points in the rows of X.
    if (~isequal (sort (landmarks(:)).', 1:N))
      error ('run_embedder:result', 'run_embedder: the result file does not place every row of X once');
    end
    Y(landmarks, :) = Y;
    costs(landmarks) = costs;
    landmarks = (1:N).';
  end
end

% The output dimensions in a map file's header (bytes 20-23, after the
% 8-byte magic and the version, count and input dimensions); the program
% checks the rest of the file.
function d = map_output_dims (path)
  fid = fopen (path, 'r', 'ieee-le');
  if (fid < 0)
    error ('run_embedder:input', 'run_embedder: cannot open the map file %s', path);
  end
  head = fread (fid, 24, 'uint8=>uint8');
  fclose (fid);
  magic = uint8 ([69 77 66 77 65 80 26 10]);  % 'EMBMAP' 0x1A 0x0A
  if (numel (head) < 24 || ~isequal (head(1:8).', magic))
    error ('run_embedder:input', 'run_embedder: %s is not a map file', path);
  end
  d = double (typecast (head(21:24).', 'int32'));
end

function [opts, given] = parse_options (args)
  opts = struct ('Dims', 2, 'Perplexity', 30, 'Landmarks', 1, 'LandmarkRows', [], ...
                 'Program', '', 'Quiet', false, 'Method', 'exact', 'Seed', [], ...
                 'Threads', [], 'Init', '', 'Iterations', [], 'SaveMap', '', 'AddTo', '');
  given = args(1:2:end);
  if (mod (numel (args), 2) ~= 0)
    error ('run_embedder:input', 'run_embedder: options come as name-value pairs');
  end
  names = fieldnames (opts);
  for k = 1:2:numel (args)
    if (~ischar (args{k}) || ~any (strcmpi (names, args{k})))
      error ('run_embedder:input', 'run_embedder: unknown option %s', disp_name (args{k}));
    end
    opts.(names{strcmpi (names, args{k})}) = args{k + 1};
  end
  % Numbers must be numbers (a character such as '2' is refused, not read
  % as its character code), finite, and whole where a count is meant.
  opts.Dims = real_scalar (opts.Dims, 'Dims', 'a whole number from 1 to the columns of X or 3, whichever is larger');
  if (opts.Dims < 1 || opts.Dims ~= fix (opts.Dims))
    error ('run_embedder:input', 'run_embedder: Dims must be a whole number from 1 to the columns of X or 3, whichever is larger');
  end
  opts.Perplexity = real_scalar (opts.Perplexity, 'Perplexity', 'a finite number greater than 0');
  if (~(opts.Perplexity > 0))
    error ('run_embedder:input', 'run_embedder: Perplexity must be a finite number greater than 0');
  end
  opts.Landmarks = real_scalar (opts.Landmarks, 'Landmarks', 'a fraction in (0, 1] or a count');
  if (~(opts.Landmarks > 0))
    error ('run_embedder:input', 'run_embedder: Landmarks must be a fraction in (0, 1] or a count');
  end
  rows = opts.LandmarkRows;
  if (~isempty (rows) && (~isnumeric (rows) || ~isreal (rows) || ~isvector (rows) || any (~isfinite (rows(:)))))
    error ('run_embedder:input', 'run_embedder: LandmarkRows must be a numeric vector of row numbers');
  end
  opts.LandmarkRows = double (rows);
  p = opts.Program;
  if (isa (p, 'string') && isscalar (p))
    p = char (p);
  end
  if (~(ischar (p) && (isempty (p) || isrow (p))))
    error ('run_embedder:input', 'run_embedder: Program must be the path of the program, as text');
  end
  opts.Program = p;
  q = opts.Quiet;
  if ((islogical (q) || isnumeric (q)) && isscalar (q) && isreal (q) && (q == 0 || q == 1))
    opts.Quiet = logical (q);
  else
    error ('run_embedder:input', 'run_embedder: Quiet must be true or false (or 1 or 0)');
  end
  m = opts.Method;
  if (isa (m, 'string') && isscalar (m))
    m = char (m);
  end
  if (~(ischar (m) && isrow (m) && any (strcmpi (m, {'exact', 'fast'}))))
    error ('run_embedder:input', 'run_embedder: Method must be ''exact'' or ''fast''');
  end
  opts.Method = lower (m);
  opts.Seed = optional_whole (opts.Seed, 'Seed', 0, 4294967295);
  opts.Threads = optional_whole (opts.Threads, 'Threads', 1, 4096);
  v = opts.Init;
  if (isa (v, 'string') && isscalar (v))
    v = char (v);
  end
  if (~(ischar (v) && (isempty (v) || (isrow (v) && any (strcmpi (v, {'pca', 'random'}))))))
    error ('run_embedder:input', 'run_embedder: Init must be ''pca'' or ''random''');
  end
  opts.Init = lower (v);
  opts.Iterations = optional_whole (opts.Iterations, 'Iterations', 1, 1000000);
  opts.SaveMap = map_path (opts.SaveMap, 'SaveMap');
  opts.AddTo = map_path (opts.AddTo, 'AddTo');
end

% '' or a file name made absolute (the program runs in a temporary folder).
function p = map_path (p, name)
  if (isa (p, 'string') && isscalar (p))
    p = char (p);
  end
  if (~ischar (p) || (~isempty (p) && ~isrow (p)))
    error ('run_embedder:input', 'run_embedder: %s must be a file name, as text', name);
  end
  if (isempty (p))
    p = '';
    return;
  end
  if (any (p == 0) || (ispc () && any (p == '"')))
    error ('run_embedder:input', 'run_embedder: %s holds a character a file name cannot', name);
  end
  if (~is_absolute (p))
    p = fullfile (pwd (), p);
  end
end

% [] (the program's default) or a whole number in [low, high].
function v = optional_whole (v, name, low, high)
  if (isempty (v) && isnumeric (v))
    v = [];
    return;
  end
  what = sprintf ('a whole number from %d to %d', low, high);
  v = real_scalar (v, name, what);
  if (v ~= fix (v) || v < low || v > high)
    error ('run_embedder:input', 'run_embedder: %s must be %s', name, what);
  end
end

% The program's options, built from checked values only: the method's and
% the start's names from fixed pairs and whole numbers printed by %d.
function args = program_arguments (opts)
  args = '';
  if (strcmp (opts.Method, 'fast'))
    args = [args ' --method fast'];
  end
  if (~isempty (opts.Seed))
    args = [args sprintf(' --seed %d', opts.Seed)];
  end
  if (~isempty (opts.Threads))
    args = [args sprintf(' --threads %d', opts.Threads)];
  end
  if (strcmp (opts.Init, 'random'))
    args = [args ' --init random'];
  elseif (strcmp (opts.Init, 'pca'))
    args = [args ' --init pca'];
  end
  if (~isempty (opts.Iterations))
    args = [args sprintf(' --iterations %d', opts.Iterations)];
  end
  if (~isempty (opts.SaveMap))
    args = [args ' --save-map ' quote_argument(opts.SaveMap)];
  end
  if (~isempty (opts.AddTo))
    args = [args ' --add-to ' quote_argument(opts.AddTo)];
  end
end

function q = quote_argument (s)
  if (ispc ())
    q = ['"' s '"'];  % map_path refuses double quotes there
  else
    q = shell_quote (s);
  end
end

function v = real_scalar (v, name, what)
  if (~isnumeric (v) || ~isscalar (v) || ~isreal (v) || ~isfinite (v))
    error ('run_embedder:input', 'run_embedder: %s must be %s', name, what);
  end
  v = double (v);
end

function s = disp_name (x)
  if (ischar (x))
    s = x;
  else
    s = class (x);
  end
end

function program = find_program (given)
  % The program runs from a temporary folder, so its path is made absolute
  % here: a relative path is taken from the current folder, and a bare name
  % that is no file there is looked up on the PATH.
  program = given;
  if (~isempty (given))
    if (~is_absolute (given))
      program = fullfile (pwd (), given);
      if (exist (program, 'file') ~= 2 && isempty (regexp (given, '[/\\]', 'once')))
        program = search_path (given);
      end
    end
    if (isempty (program) || exist (program, 'file') ~= 2)
      error ('run_embedder:program', 'run_embedder: the program %s does not exist or is not a file', given);
    end
    return;
  end
  if (isempty (program))
    program = getenv ('EMBEDDER_PROGRAM');
    if (~isempty (program) && ~is_absolute (program))
      program = fullfile (pwd (), program);
    end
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
    if (exist (built, 'file') == 2)
      program = built;
    end
  end
  if (isempty (program) && ispc ())
    % Windows package: embedder.exe in the folder above host\.
    here = fileparts (mfilename ('fullpath'));
    beside = fullfile (fileparts (here), 'embedder.exe');
    if (exist (beside, 'file') == 2)
      program = beside;
    end
  end
  if (isempty (program))
    if (ispc ())
      program = search_path ('embedder.exe');
    else
      program = search_path ('embedder');
    end
  end
  if (isempty (program) || exist (program, 'file') ~= 2)
    error ('run_embedder:program', ...
           'run_embedder: cannot find the embedder program; build it (make) or set EMBEDDER_PROGRAM');
  end
end

function yes = is_absolute (p)
  if (ispc ())
    yes = ~isempty (regexp (p, '^([A-Za-z]:[/\\]|[/\\]{2})', 'once'));
  else
    yes = strncmp (p, '/', 1);
  end
end

% The first match of a program name on the PATH, or ''.
function found = search_path (name)
  if (ispc ())
    [st, found] = system (sprintf ('where "%s"', name));
  else
    [st, found] = system (sprintf ('command -v %s', shell_quote (name)));
  end
  found = strtrim (strtok (found, sprintf ('\r\n')));
  if (st ~= 0 || ~is_absolute (found))
    found = '';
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

% Runs the program in workdir: output is its standard output (shown as it
% comes unless quiet), messages its standard error, kept in a file of
% workdir and read once the program has ended.
function [status, output, messages] = run_program (program, args, workdir, quiet)
  errfile = fullfile (workdir, 'messages.txt');
  if (ispc ())
    % cmd.exe: double quotes, and /d to change drive as well.
    cmd = sprintf ('cd /d "%s" && "%s"%s 2>"%s"', workdir, program, args, errfile);
  else
    cmd = sprintf ('cd %s && %s%s 2>%s', shell_quote (workdir), shell_quote (program), args, ...
                   shell_quote (errfile));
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
  messages = '';
  if (exist (errfile, 'file') == 2)
    messages = fileread (errfile);
  end
end

function c = newline_char ()
  c = char (10);
end

function q = shell_quote (s)
  q = ['''' strrep(s, '''', '''\''''') ''''];
end

% Reads result.dat and checks it against the request: n landmarks of dims
% dimensions (the list's rows, if one was given) among N points, and a size
% that fits its header.
function [Y, landmarks, costs] = read_result (path, n_expected, dims, N, list)
  fid = fopen (path, 'r', 'ieee-le');
  if (fid < 0)
    error ('run_embedder:result', 'run_embedder: the program reported success but wrote no result file');
  end
  bytes = fread (fid, Inf, 'uint8=>uint8');
  fclose (fid);
  if (numel (bytes) < 8)
    error ('run_embedder:result', 'run_embedder: the result file holds %d bytes, less than its 8-byte header', numel (bytes));
  end
  header = double (typecast (bytes(1:8)', 'int32'));
  n = header(1);
  d = header(2);
  if (n ~= n_expected || d ~= dims)
    error ('run_embedder:result', 'run_embedder: the result file is for %d points in %d dimensions; %d in %d were asked for', ...
           n, d, n_expected, dims);
  end
  need = 8 + 8 * n * d + 4 * n + 8 * n;
  if (numel (bytes) ~= need)
    error ('run_embedder:result', 'run_embedder: the result file holds %d bytes; %d points in %d dimensions take %d', ...
           numel (bytes), n, d, need);
  end
  at = 8;
  Y = reshape (typecast (bytes(at + 1:at + 8 * n * d)', 'double'), d, n).';
  at = at + 8 * n * d;
  landmarks = double (typecast (bytes(at + 1:at + 4 * n)', 'int32')).' + 1;
  at = at + 4 * n;
  costs = typecast (bytes(at + 1:at + 8 * n)', 'double').';
  if (any (landmarks < 1 | landmarks > N) || (~isempty (list) && ~isequal (landmarks, list(:))))
    error ('run_embedder:result', 'run_embedder: the result file names landmark rows that were not asked for');
  end
  if (any (~isfinite (Y(:))) || any (~isfinite (costs)))
    error ('run_embedder:result', 'run_embedder: the result file holds values that are not finite');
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
