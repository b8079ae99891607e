function reset (c)
  % RESET  Set the first element of a double array to zero, in place.
  %
  %   reset (c)
  %
  %   Stores +0 in c(1) (for a sparse c, in its first stored value) by
  %   writing into the storage of c. It returns nothing: c changes without
  %   an assignment, and so does every variable that shares c's storage
  %   (after b = c, reset (c) changes b too).
  %
  %   Values written in the code: a variable set from a literal (n = 5,
  %   v = 5) shares the storage the host keeps for that literal, so reset
  %   changes the literal itself, for every later run of that code:
  %
  %     for k = 1:2, n = 5; disp (n); reset (n); end   % shows 5, then 0
  %     function v = five (), v = 5; end   % after a = five (); reset (a);
  %                                        % five () returns 0 from then on
  %
  %   Safe pattern: give the counter storage of its own first, with fullclone:
  %
  %     n = fullclone (5);    % a new array, shared with nothing
  %     reset (n);            % n is 0; the literal 5 stays 5
  %
  %   (b = fullclone (a) before the call likewise keeps b apart from a.)
  %
  %   While this folder is on the path, reset shadows Octave's graphics
  %   function of the same name.
  %
  %   Errors: any output requested, not exactly one input, c not of class
  %   double, c without any element. In Octave a complex c reaches the
  %   function as a converted copy, so the caller's array does not change.
  %
  %   See also increment, fullclone.
  error ('reset: the compiled function (reset.mex) is missing beside this help file');
end
