function d = fullclone (a)
  % FULLCLONE  Deep copy of any array, sharing no storage with it.
  %
  %   d = fullclone (a)
  %
  %   Returns a copy of a (any class, shape, sparsity or complexity; the
  %   cells and fields of cell and structure arrays are copied too). An
  %   in-place change made by increment or reset to the one is not seen
  %   through the other.
  %
  %   This is the safe way to start a counter that increment or reset will
  %   change: t = fullclone (0) rather than t = 0, which would let them
  %   change the literal 0 of that line for every later run of the code.
  %
  %   See also increment, reset.
  error ('fullclone: the compiled function (fullclone.mex) is missing beside this help file');
end
