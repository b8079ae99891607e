function demo_digits (outdir)
  % DEMO_DIGITS  Embed the bundled handwritten digits (1797 x 64) in two
  % dimensions with run_embedder, write the embedding to outdir and report the
  % leave-one-out 10-nearest-neighbour accuracy of the digit labels.
  if (nargin < 1)
    outdir = 'demo-out';
  end
  here = fileparts (mfilename ('fullpath'));
  root = fileparts (here);
  if (! exist (outdir, 'dir'))
    mkdir (outdir);
  end

  csv = fullfile (tempdir (), sprintf ('digits-%d.csv', getpid ()));
  status = system (sprintf ('gzip -dc ''%s'' > ''%s''', fullfile (root, 'data', 'digits.csv.gz'), csv));
  if (status != 0)
    error ('demo_digits: cannot unpack data/digits.csv.gz');
  end
  raw = dlmread (csv, ',');
  delete (csv);
  X = raw(:, 1:64);
  labels = raw(:, 65);
  printf ('Embedding %d digits (%d features) in 2 dimensions, perplexity 30...\n', rows (X), columns (X));

  tic;
  [Y, idx, cost] = run_embedder (X, 'Dims', 2, 'Perplexity', 30);
  seconds = toc;
  lab = labels(idx);

  acc = knn_accuracy (Y, lab, 10);
  out = fullfile (outdir, 'digits_embedding.csv');
  fid = fopen (out, 'w');
  fprintf (fid, 'x,y,label,row,cost\n');
  fprintf (fid, '%.10g,%.10g,%d,%d,%.10g\n', [Y, lab, idx, cost].');
  fclose (fid);
  fid = fopen (fullfile (outdir, 'summary.txt'), 'w');
  fprintf (fid, 'points %d\nseconds %.1f\nknn10_accuracy %.4f\nkl_divergence %.4f\n', ...
           rows (Y), seconds, acc, sum (cost));
  fclose (fid);
  printf ('Embedding written to %s (%.1f s)\n', out, seconds);
  printf ('Final KL divergence: %.4f\n', sum (cost));
  printf ('10-nearest-neighbour accuracy of the labels (leave-one-out): %.4f\n', acc);
end

function acc = knn_accuracy (Y, labels, k)
  % Majority vote of the k nearest other points; ties go to the nearest
  % neighbour's label among the tied ones.
  n = rows (Y);
  sq = sum (Y .^ 2, 2);
  D = sq + sq.' - 2 * (Y * Y.');
  D(1:n+1:end) = inf;
  [~, order] = sort (D, 2);
  nn = labels(order(:, 1:k));
  correct = 0;
  for i = 1:n
    votes = accumarray (nn(i, :).' + 1, 1, [10 1]);
    best = find (votes == max (votes));
    if (numel (best) > 1)
      pick = nn(i, find (ismember (nn(i, :), best - 1), 1)) ;
    else
      pick = best - 1;
    end
    correct += (pick == labels(i));
  end
  acc = correct / n;
end
