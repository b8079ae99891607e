function varargout = min (varargin)
  % min for uint64 arrays: a call with one input (a uint64 vector) goes to
  % the extension function min in the private folder beside this file,
  % which compares the values exactly as unsigned 64-bit integers and
  % returns the first position of the extreme; every other form
  % (min (a, b), min (x, [], dim), ...) goes to the host's own min.
  %
  % This method is found for uint64 arguments only, so the built-in min
  % keeps every other class.
  % Inside this folder min and max name the private functions, so the
  % output count is computed without them.
  nout = nargout;
  if (nout < 1)
    nout = 1;
  end
  if (nargin == 1)
    [varargout{1:nout}] = min (varargin{:});  % private/min
  else
    [varargout{1:nout}] = builtin ("min", varargin{:});
  end
end
