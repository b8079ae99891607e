function num_check_equal(got, want, what)
  % Exact equality of class, size and every value; NaN matches NaN, and
  % signed zeros must match too.
  ok = strcmp(class(got), class(want)) && isequal(size(got), size(want));
  if ok
    g = got(:); w = want(:);
    same = (g == w & (g ~= 0 | (1 ./ g == 1 ./ w))) | (isnan(g) & isnan(w));
    ok = all(same);
  end
  if ~ok
    error('%s: got %s, want %s', what, mat2str(got, 17), mat2str(want, 17));
  end
end
