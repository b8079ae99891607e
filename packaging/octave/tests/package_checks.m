function package_checks (ringtool)
  % package_checks (ringtool): after `pkg install`, in a fresh Octave:
  % `pkg load shnative` brings every function of the package's INDEX,
  % run_embedder finds the installed program by itself, the ring functions
  % work, and `pkg unload shnative` gives Octave its own min, max, reset and
  % hadamard back.
  builtin_min = which ("min");
  builtin_reset = which ("reset");
  builtin_hadamard = which ("hadamard");
  assert (exist ("ringpop"), 0);
  assert (isempty (getenv ("EMBEDDER_PROGRAM")));
  [status, ~] = system ("command -v embedder");
  assert (status != 0);

  pkg load shnative
  installed = pkg ("list", "shnative");
  dir = installed{1}.dir;
  names = index_functions (fullfile (dir, "packinfo", "INDEX"));
  assert (numel (names) >= 27);
  for k = 1:numel (names)
    name = names{k};
    switch (name)
      case "run_embedder"
        assert (exist (name), 2);
      case {"min", "max"}
        % Methods of uint64 backed by private extension files; the
        % built-in keeps its name and every other class.
        assert (which (name), builtin_min);
        assert (isfile (fullfile (dir, "@uint64", [name ".m"])));
        assert (isfile (fullfile (dir, "@uint64", "private", [name ".mex"])));
      otherwise
        assert (exist (name), 3, name);
    end
  end

  assert (! isempty (strfind (help ("ringpop"), "maxcount")));
  assert (! isempty (strfind (help ("add64"), "modulo")));

  top = intmax ("uint64");
  [v, k] = max (uint64 ([1, top, top]));
  assert ([v, k], [top, 2]);
  expect_error (@() min (uint64 ([1 2; 3 4])), "min: This works only on 1-D arrays (i.e. vectors)", 1);
  assert (min ([3 1; 0 5]), [0 1]);
  assert (add64 (top, uint64 (1)), uint64 (0));
  c = 5;
  reset (c);
  assert (c, 0);
  assert (hadamard ([0; 0; 1; 0]), [1; 1; -1; -1]);
  assert (blockscale ([2 3], [1 2 3 4 5], [1 3 6]), [2; 4; 9; 12; 15]);

  % The program installed with the package (bin/ of the package, which
  % pkg load also puts on the program path), with no setting.
  assert (isfile (fullfile (dir, "bin", "embedder")));
  rand ("seed", 3);
  X = [rand(30, 4); rand(30, 4) + 3];
  [Y, rows] = run_embedder (X, "Perplexity", 10, "Quiet", true);
  assert (size (Y), [60 2]);
  assert (sort (rows(:)), (1:60)');
  assert (all (isfinite (Y(:))));

  ring_checks (ringtool);

  pkg unload shnative
  assert (exist ("ringpop"), 0);
  assert (exist ("add64"), 0);
  assert (which ("min"), builtin_min);
  assert (which ("reset"), builtin_reset);
  assert (which ("hadamard"), builtin_hadamard);
  assert (min (uint64 ([1 2; 3 4])), uint64 ([1 2]));
  assert (size (hadamard (4)), [4 4]);
  disp ("package: installed, loaded, used and unloaded");
end

function names = index_functions (index)
  % Function names of an INDEX file: the lines that start with a space.
  names = {};
  for line = strsplit (fileread (index), "\n")
    if (! isempty (line{1}) && line{1}(1) == " ")
      names = [names, strsplit(strtrim (line{1}))];
    end
  end
end
