function increment (c)
  % INCREMENT  Add one to the first element of a double array, in place.
  %
  %   increment (c)
  %
  %   Adds 1 to c(1) (for a sparse c, to its first stored value) by writing
  %   into the storage of c. It returns nothing: c changes without an
  %   assignment, and so does every variable that shares c's storage (after
  %   b = c, increment (c) changes b too).
  %
  %   Values written in the code: a variable set from a literal (t = 0,
  %   v = 5) shares the storage the host keeps for that literal, so
  %   increment changes the literal itself, for every later run of that
  %   code:
  %
  %     for k = 1:3, t = 0; increment (t); end    % t ends 1, then 2, then 3
  %     function v = five (), v = 5; end          % after a = five (); increment (a);
  %                                               % five () returns 6 from then on
  %
  %   Safe pattern: give the counter storage of its own first, with fullclone:
  %
  %     t = fullclone (0);    % a new array, shared with nothing
  %     increment (t);        % t is 1; the literal 0 stays 0
  %
  %   (b = fullclone (a) before the call likewise keeps b apart from a.)
  %
  %   Errors: any output requested, not exactly one input, c not of class
  %   double, c without any element. In Octave a complex c reaches the
  %   function as a converted copy, so the caller's array does not change.
  %
  %   See also reset, fullclone.
  error ('increment: the compiled function (increment.mex) is missing beside this help file');
end
