function x = unsquash_peer (b, C, S, lendian)
  % A straightforward Octave decoder of the same stream as unsquash (big or
  % little byte order, the four code families, wrap-around), used as the
  % peer in the benchmark. No argument checks.
  b = double (b(:));
  if (lendian)
    words = b(1:2:end) * 256 + b(2:2:end);
  else
    words = b(1:2:end) + b(2:2:end) * 256;
  end
  n = C * S;
  x = zeros (n, 1);
  pos = 0;                      % bit position in the stream
  for i = 1:n
    code = getbits (4);
    if (code < 8)
      d = code - 8 * (code >= 4);
      v = x(i - C) + d;
    elseif (code < 12)
      f = bitand (code, 3) * 16 + getbits (4);
      v = x(i - C) + f - 64 * (f >= 32);
    elseif (code < 14)
      f = bitand (code, 1) * 256 + getbits (8);
      v = x(i - C) + f - 512 * (f >= 256);
    else
      f = getbits (12);
      v = f - 4096 * (f >= 2048);
    end
    x(i) = mod (v + 32768, 65536) - 32768;
  end

  function v = getbits (k)
    v = 0;
    for j = 1:k
      w = words(floor (pos / 16) + 1);
      v = v * 2 + bitand (floor (w / 2 ^ (15 - mod (pos, 16))), 1);
      pos = pos + 1;
    end
  end
end
