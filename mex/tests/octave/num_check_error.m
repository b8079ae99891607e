function num_check_error(nout, fname, message, varargin)
  % Calls fname with the given inputs and nout outputs and checks that it
  % fails with message (Octave puts "fname: " in front of an extension's text).
  try
    if nout == 0
      feval(fname, varargin{:});
    else
      out = cell(1, nout);
      [out{:}] = feval(fname, varargin{:});
    end
  catch err
    if ~(strcmp(err.message, message) || strcmp(err.message, [fname ': ' message]))
      error('%s: expected error "%s", got "%s"', fname, message, err.message);
    end
    return;
  end
  error('%s: expected error "%s", but the call succeeded', fname, message);
end
