function folder = install_shnative (folder)
  % INSTALL_SHNATIVE  Build every extension function with this host's mex command.
  %
  %   install_shnative ()          builds into <source tree>/build/host-mex
  %   install_shnative (folder)    builds into folder
  %   folder = install_shnative (...)
  %
  %   Builds each extension function listed in mex/CMakeLists.txt (the
  %   shn_add_mex lines) from the sources of this tree with the host's own
  %   mex command (Octave: mkoctfile --mex; MATLAB: mex), then adds the
  %   folder to the path (savepath keeps it for later sessions). min and max
  %   go to @uint64/private beside their @uint64 methods, so that the host's
  %   own min and max keep every other class. Beside each other function
  %   goes name.m, its help text (the leading comment of its source): the
  %   extension file comes first, `help name` reads the m-file. The ring
  %   functions (ringpop,
  %   ...) carry the ring library, compiled once from shmring/src for them.
  %   Needs a C++20 compiler set up for mex (GCC 10 or later); no CMake.
  %
  %   Tested in Octave; the MATLAB branch (options -R2017b, CXXFLAGS=...,
  %   -lmwblas) follows MATLAB's documented mex options and is not tested.

  root = fileparts (fileparts (mfilename ('fullpath')));
  if (nargin < 1 || isempty (folder))
    folder = fullfile (root, 'build', 'host-mex');
  end
  is_octave = exist ('OCTAVE_VERSION', 'builtin') ~= 0;
  list = fullfile (root, 'mex', 'CMakeLists.txt');
  if (~exist (list, 'file'))
    error ('install_shnative: this script builds from a source tree of shnative; %s is missing', list);
  end
  functions = read_function_list (list);
  if (isempty (functions))
    error ('install_shnative: no shn_add_mex lines in %s', fullfile (root, 'mex', 'CMakeLists.txt'));
  end
  make_dir (folder);
  scratch = tempname ();
  make_dir (scratch);
  here = pwd ();
  old_flags = getenv ('CXXFLAGS');
  cleanup = onCleanup (@() finish (here, scratch, old_flags, is_octave));

  mexdir = fullfile (root, 'mex');
  ring_include = ['-I' fullfile(root, 'shmring', 'include')];
  ring_objects = {};
  if (any ([functions.ring]))
    ring_objects = build_ring_library (root, fullfile (scratch, 'shmring'), is_octave);
  end

  for k = 1:numel (functions)
    f = functions(k);
    sources = cellfun (@(s) fullfile (mexdir, s), [{f.entry}, f.sources], 'UniformOutput', false);
    outdir = folder;
    if (f.method)
      outdir = fullfile (folder, '@uint64', 'private');
      make_dir (outdir);
      copyfile (fullfile (mexdir, 'octave', '@uint64', [f.name '.m']), fullfile (folder, '@uint64'));
    end
    args = {ring_include};
    libs = {};
    if (f.ring)
      libs = ring_objects;
      if (is_octave)
        libs{end + 1} = '-Wl,--exclude-libs,ALL';
      end
    end
    if (f.blas)
      if (is_octave)
        libs = [libs, strsplit(strtrim (mkoctfile ('-p', 'BLAS_LIBS')))];
      else
        libs{end + 1} = '-lmwblas';
      end
    end
    fprintf ('install_shnative: building %s\n', f.name);
    work = fullfile (scratch, f.name);
    make_dir (work);
    cd (work);
    if (is_octave)
      % mkoctfile reads the compiler flags from the environment.
      setenv ('CXXFLAGS', strtrim (['-O2 -std=gnu++17 ' f.fp]));
      mex ('-o', fullfile (outdir, [f.name '.mex']), args{:}, sources{:}, libs{:});
    else
      mex ('-R2017b', '-outdir', outdir, '-output', f.name, ...
           ['CXXFLAGS=$CXXFLAGS -std=c++17 ' f.fp], args{:}, sources{:}, libs{:});
    end
    cd (here);
    if (~f.method)
      write_help (fullfile (mexdir, f.entry), fullfile (folder, [f.name '.m']));
    end
  end
  addpath (folder);
  fprintf ('install_shnative: %d functions in %s (added to the path)\n', numel (functions), folder);
end

function functions = read_function_list (cmakelists)
  % One entry per shn_add_mex(name OPTIONS...) line.
  text = fileread (cmakelists);
  lines = regexp (text, '(?m)^shn_add_mex\(([^)]*)\)', 'tokens');
  functions = struct ('name', {}, 'entry', {}, 'sources', {}, 'blas', {}, 'method', {}, ...
                      'fp', {}, 'ring', {});
  for k = 1:numel (lines)
    words = strsplit (strtrim (lines{k}{1}));
    f = struct ('name', words{1}, 'entry', [words{1} '.cpp'], 'sources', {{}}, 'blas', false, ...
                'method', false, 'fp', '', 'ring', false);
    mode = '';
    for w = words(2:end)
      switch (w{1})
        case 'BLAS'
          f.blas = true; mode = '';
        case 'RING'
          f.ring = true; mode = '';
        case 'UINT64_METHOD'
          f.method = true; mode = '';
        case 'STRICT_FP'
          f.fp = '-ffp-contract=off -fno-fast-math'; mode = '';
        case {'ENTRY', 'SOURCES'}
          mode = w{1};
        otherwise
          if (strcmp (mode, 'ENTRY'))
            f.entry = w{1}; mode = '';
          elseif (strcmp (mode, 'SOURCES'))
            f.sources{end + 1} = w{1};
          end
      end
    end
    functions(end + 1) = f;
  end
end

function objects = build_ring_library (root, objdir, is_octave)
  % The ring library's sources (C++20), compiled once into objdir.
  src = fullfile (root, 'shmring', 'src');
  % What the backends share (src/platform), then this platform's backend;
  % the DLL entry of shmring.dll stays out of the extension functions.
  if (ispc ())
    platform = fullfile (src, 'platform', 'win32');
  else
    platform = fullfile (src, 'platform', 'linux');
  end
  backend = list_sources (platform);
  backend = backend(~cellfun (@(f) ~isempty (strfind (f, 'dll_main.cpp')), backend));
  files = [list_sources(src), list_sources(fullfile (src, 'platform')), backend];
  make_dir (objdir);
  includes = {['-I' fullfile(root, 'shmring', 'include')], ['-I' src]};
  fprintf ('install_shnative: building the ring library\n');
  here = pwd ();
  cd (objdir);
  if (is_octave)
    setenv ('CXXFLAGS', '-O2 -std=gnu++20 -pthread');
    mex ('-c', includes{:}, files{:});
  else
    mex ('-c', '-outdir', objdir, 'CXXFLAGS=$CXXFLAGS -std=c++20', includes{:}, files{:});
  end
  cd (here);
  found = [dir(fullfile (objdir, '*.o')); dir(fullfile (objdir, '*.obj'))];
  objects = cellfun (@(n) fullfile (objdir, n), {found.name}, 'UniformOutput', false);
end

function write_help (source, target)
  % The leading // comment block of source, as an m-file of comments.
  lines = strsplit (fileread (source), char (10));
  fid = fopen (target, 'w');
  if (fid < 0)
    error ('install_shnative: cannot write %s', target);
  end
  for k = 1:numel (lines)
    line = lines{k};
    if (numel (line) < 2 || ~strcmp (line(1:2), '//'))
      break;
    end
    fprintf (fid, '%%%s\n', line(3:end));
  end
  fclose (fid);
end

function files = list_sources (d)
  found = dir (fullfile (d, '*.cpp'));
  files = cellfun (@(n) fullfile (d, n), {found.name}, 'UniformOutput', false);
end

function make_dir (d)
  if (~exist (d, 'dir') && ~mkdir (d))
    error ('install_shnative: cannot create the folder %s', d);
  end
end

function finish (here, scratch, old_flags, is_octave)
  cd (here);
  if (is_octave)
    if (isempty (old_flags))
      unsetenv ('CXXFLAGS');
    else
      setenv ('CXXFLAGS', old_flags);
    end
    confirm_recursive_rmdir (false, 'local');
  end
  if (exist (scratch, 'dir'))
    rmdir (scratch, 's');
  end
end
