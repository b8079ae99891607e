function [Y, numbers] = stream_to_map (map_file, X, varargin)
  % STREAM_TO_MAP  Stream points through a ring to the serving program and draw their positions.
  %   [Y, numbers] = stream_to_map (map_file, X) starts
  %   "embedder --serve-map map_file" on two rings of its own, pushes the
  %   rows of X (m x D, the map's D) into the input ring with ringpush, reads
  %   each position back with ringpop as it is placed and, when there is a
  %   display, draws it onto the map at once. Then it sends the end record
  %   (a record of NaN values), waits for the program's end record and
  %   returns the positions Y (m x d, row i for row i of X) and the number
  %   each position came back with (uint64, 0..m-1 in arrival order).
  %
  %   Options (name, value):
  %     'Program'      path of the embedder program (default: the
  %                    environment's EMBEDDER_PROGRAM, then "embedder" on the path)
  %     'OutputDims'   d of the map (default 2)
  %     'MapPoints'    the map's own positions (n x d), drawn faint behind
  %     'Labels'       one label per row of X, colouring its point
  %     'Draw'         true to draw, false not to (default: when there is a display)
  %     'Chunk'        rows pushed at a time (default 100)
  %
  %   Example (a map made with run_embedder (X, 'Method', 'fast', 'SaveMap', F),
  %   or embedder --method fast --save-map F):
  %     Y = stream_to_map ('fashion.map', Xnew, 'MapPoints', Ymap, 'Labels', labels);
  %
  %   Needs the ring functions (ringcreate, ringtail, ringpush, ringpop,
  %   ringinfo, ringrelease) on the path.
  opts = struct ('Program', getenv ('EMBEDDER_PROGRAM'), 'OutputDims', 2, 'MapPoints', [], ...
                 'Labels', [], 'Draw', [], 'Chunk', 100);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  if (isempty (opts.Program))
    opts.Program = 'embedder';
  end
  if (isempty (opts.Draw))
    opts.Draw = ~isempty (getenv ('DISPLAY'));
  end
  [m, D] = size (X);
  d = opts.OutputDims;

  % The rings: the input for D float64 values a record, the output for a
  % uint64 number and d float64 values. Both are made here, and the tail of
  % the output ring taken, before the program starts: it writes nothing we
  % cannot read.
  tag = sprintf ('stream%d_%d', getpid (), floor (rand () * 1e6));
  in_ring = [tag '_in'];
  out_ring = [tag '_out'];
  capacity = 4096;
  ringcreate (in_ring, capacity, 8 * D);
  ringcreate (out_ring, capacity, 8 + 8 * d);
  t = ringtail (out_ring);
  log_file = [tempname() '.log'];
  cleanup = onCleanup (@() finish (out_ring, t, log_file));
  system (sprintf ('"%s" --serve-map "%s" --input-ring %s --output-ring %s > "%s" 2>&1 &', ...
                   opts.Program, map_file, in_ring, out_ring, log_file));
  % The program takes its tail of the input ring when it is ready.
  ready = false;
  for k = 1:600
    info = ringinfo (in_ring);
    if (info.TailMask ~= 0)
      ready = true;
      break;
    end
    pause (0.05);
  end
  if (~ready)
    error ('stream_to_map:program', 'stream_to_map: the serving program did not start: %s', ...
           fileread (log_file));
  end

  if (opts.Draw)
    figure ();
    hold on;
    if (~isempty (opts.MapPoints))
      plot (opts.MapPoints(:, 1), opts.MapPoints(:, 2), '.', 'color', [0.8 0.8 0.8]);
    end
    title (sprintf ('%d points streamed onto the map', m));
  end

  Y = NaN (m, d);
  numbers = zeros (m, 1, 'uint64');
  received = 0;
  pushed = 0;
  finished = false;
  while (~finished)
    % Push the next rows while the input ring has room for them (at most
    % half of it in flight: the program is never lapped).
    if (pushed < m && pushed - received < capacity / 2)
      rows = pushed + 1:min (m, pushed + opts.Chunk);
      ringpush (in_ring, X(rows, :)');
      pushed = rows(end);
      if (pushed == m)
        ringpush (in_ring, NaN (D, 1));   % the end record
      end
    end
    [data, n] = ringpop (out_ring, t, Inf, 200);
    for c = 1:n
      number = typecast (data(1:8, c), 'uint64');
      if (number == intmax ('uint64'))   % the program's end record
        finished = true;
        break;
      end
      received += 1;
      if (number ~= received - 1)
        error ('stream_to_map:order', 'stream_to_map: position %d came back as number %d', ...
               received - 1, number);
      end
      numbers(received) = number;
      Y(received, :) = typecast (data(9:end, c), 'double')';
    end
    if (opts.Draw && n > 0)
      new = received - n + 1:received;
      new = new(new >= 1);
      if (isempty (opts.Labels))
        plot (Y(new, 1), Y(new, 2), 'x');
      else
        scatter (Y(new, 1), Y(new, 2), 12, opts.Labels(new), 'x');
      end
      drawnow ();
    end
  end
  if (received ~= m)
    error ('stream_to_map:lost', 'stream_to_map: %d of %d positions came back', received, m);
  end
end

function finish (out_ring, t, log_file)
  ringrelease (out_ring, t);
  if (exist (log_file, 'file'))
    delete (log_file);
  end
end
