function expect_error (f, msg, nout)
  % expect_error (f, msg [, nout]): calls f with nout outputs (default 0) and
  % checks that it fails with exactly the message msg. Octave puts the
  % extension function's name and ": " before the message.
  if (nargin < 3)
    nout = 0;
  end
  try
    if (nout == 0)
      f ();
    else
      out = cell (1, nout);
      [out{:}] = f ();
    end
  catch err
    if (! strcmp (err.message, msg))
      error ("expected error '%s' but got '%s'", msg, err.message);
    end
    return;
  end
  error ("expected error '%s' but the call succeeded", msg);
end
