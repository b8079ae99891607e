function varargout = max (varargin)
  % max for uint64 arrays: a call with one input (a uint64 vector) goes to
  % the extension function max in the private folder beside this file,
  % which compares the values exactly as unsigned 64-bit integers and
  % returns the first position of the extreme; every other form
  % (max (a, b), max (x, [], dim), ...) goes to the host's own max.
  %
  % This method is found for uint64 arguments only, so the built-in max
  % keeps every other class.
  % Inside this folder min and max name the private functions, so the
  % output count is computed without them.
  nout = nargout;
  if (nout < 1)
    nout = 1;
  end
  if (nargin == 1)
    [varargout{1:nout}] = max (varargin{:});  % private/max
  else
    [varargout{1:nout}] = builtin ("max", varargin{:});
  end
end
